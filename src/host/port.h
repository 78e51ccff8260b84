// The extension port: the only way out to the browser extension in the
// native-messaging mode. Every message for the extension (the session's own
// READY, BOUND and ERROR, and the phone messages the relay forwards) is queued
// here and framed onto standard output in queue order, one write at a time.
//
// Who writes. Send only queues; Flush, right after it, writes what is queued
// on the calling thread when the pipe has room for all of it and no write is
// under way: a message then costs one system call and no thread hand-over.
// Otherwise Flush wakes the writer thread, which may wait for the browser.
// A write under way, by either, takes what was queued meanwhile after it.
//
// No caller ever waits for the browser. A browser that stops reading leaves
// the writer thread blocked in a write to standard output: with 64 messages
// waiting behind that write, the next Send drops its message, closes the port
// and posts StoppedReading() to `dead`. A failed write closes the port and
// posts "writing stdout: <cause>". The session loop learns of either only
// through `dead`; the relay only through Open.
//
// Why a full queue alone is not the verdict: the writer thread may simply not
// have run yet. A relay thread can queue 64 messages within its time slice
// while the writer, woken by the first, waits for a core; schedulers let a
// running thread finish its slice before a woken one runs, and a writer can
// lose its core in the middle of a write as well. So 64 waiting messages mean
// a browser that stopped reading only while the writer is inside a write that
// may have to wait for the browser: one the pipe had no room for, as far as
// the sink can tell (nativemsg::Writer::MayWait). Otherwise they are queued,
// up to kMaxQueued messages or kMaxQueuedBytes, beyond which the port fails
// the same way. What the port holds is bounded in sum either way.
//
// The writer takes everything queued at once and writes it as one gathered
// write (each message still its own frame, in order), so a burst costs one
// wake-up and one system call rather than one per message. Only when the
// sink may lack room for all of it does it write one message at a time, so
// that a browser that stopped reading leaves one message stuck in the write
// and the rest counted against kCapacity.
//
// Use:
//   Port p(wake);                                  // wake: see below
//   nativemsg::Writer frames(stdout);
//   std::thread writer([&] { p.WriteLoop(frames); });
//   p.Reply(ReadyMsg{...});                        // any thread, any time
//   ...                                            // relay threads: Open, Send, Flush
//   p.SetClosed();                                 // when stdin ends
//   p.Drain(std::chrono::seconds(1));              // once, on the way out
//
// Threads and what they call:
//   session thread  Reply (Run), SetClosed, TakeDead, Drain (once)
//   reader thread   Reply (Handle)
//   relay threads   Open and Send, while holding the relay Server's lock;
//                   Flush, without it
//   writer thread   WriteLoop, its only caller
// One lock, mu_, guards all of the port's state: the queue, its closing, the
// flags and `dead`. It is held only for a few steps that never wait and is
// never held while calling out (into the Writer, on_dead or anything else), so
// it is always the last lock taken: after the relay's lock on relay threads,
// after the session loop's own lock around TakeDead. The writer thread waits
// on one condition (a message was queued, or the queue was closed) and Drain
// on the other (the writer thread has ended); each is signalled after mu_ is
// released, so the woken thread need not wait for it.
//
// Waiting on `dead` together with another source. The port calls `on_dead` once,
// right after the first fatal error has been posted and mu_ released; the
// session loop gives it a function that wakes its own wait, and polls TakeDead
// under the same lock:
//
//   base::Mutex mu;                 // also guards the reader's hand-over
//   base::CondVar cv;
//   Port p([&] { base::MutexLock lock(mu); cv.Signal(); });
//   ...
//   base::MutexLock lock(mu);
//   std::optional<base::Error> dead;
//   while (!handedOver && !(dead = p.TakeDead())) cv.Wait(mu);
//
// Taking `mu` inside on_dead is what makes the wake-up impossible to miss: the
// error is posted before on_dead runs, and the loop checks TakeDead while it
// holds `mu`. on_dead runs on the thread that hit the error: the writer thread,
// or a relay thread inside Send holding the relay's lock. So it must only take
// a lock that is never held while calling into the relay, must not wait
// otherwise, and must not call into the port (TakeDead under its own lock, on
// the session thread, is the one call allowed) or the relay.
//
// Lifetime: the writer thread may still be stuck in a write when the session
// ends. The port, its Writer and what on_dead touches must outlive that thread,
// or the process must end first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/messages.h"
#include "nativemsg/nativemsg.h"
#include "relay/extension.h"

namespace host {

// "browser stopped reading stdout": the port's queue was full.
const base::Error& StoppedReading();

class Port final : public relay::Extension {
 public:
  // Messages that may wait behind a write in progress.
  static constexpr size_t kCapacity = 64;
  // What may wait while the writer is not inside a write: well above any
  // burst of the phones a LAN holds (20 phones with 16 messages in flight
  // each are 320), and in bytes 128 of the largest messages the relay
  // accepts.
  static constexpr size_t kMaxQueued = 1024;
  static constexpr size_t kMaxQueuedBytes = 8 << 20;

  // Open, with an empty queue. `on_dead`, if set, is called as described above.
  explicit Port(std::function<void()> on_dead = nullptr) : on_dead_(std::move(on_dead)) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // True while the port accepts messages. Never waits.
  bool Open() override EXCLUDES(mu_);

  // Queues one message (a complete JSON document); Flush sends it on.
  // Dropped when the port is closed or drained. When kCapacity messages wait
  // and the writer is inside a write that may wait for the browser, or the
  // queue is at kMaxQueued messages
  // or kMaxQueuedBytes, the message is dropped, the port closes and
  // StoppedReading() is posted. Never waits and never calls anything outside
  // the port except on_dead.
  void Send(std::string message) override EXCLUDES(mu_);

  // Writes what is queued on this thread when the sink has room for all of
  // it and no write is under way; otherwise wakes the writer thread, unless
  // a write under way will take it. Never waits for the browser.
  void Flush() override EXCLUDES(mu_);

  // Encodes a ReadyMsg, BoundMsg or ErrorMsg, sends and flushes it.
  template <class Msg>
  void Reply(const Msg& m) EXCLUDES(mu_) {
    Send(Encode(m));
    Flush();
  }

  // Stops accepting messages; those already queued are still written.
  void SetClosed() EXCLUDES(mu_);

  // Closes the port and its queue, then waits until the writer thread has
  // written what was queued and ended, or `span` has passed. Call once, at the
  // end of the session.
  void Drain(std::chrono::milliseconds span) EXCLUDES(mu_);

  // The writer thread's body: writes the queued messages as one frame each,
  // in order, all that are queued in one write when the Writer has room for
  // them and one per write otherwise, until the queue is closed and empty or
  // a write fails. Of a batch taken at once, the messages before one that is
  // too large to frame are written; it and those after it are not. Flush
  // writes through `w` too while this runs; `w` must outlive it.
  void WriteLoop(nativemsg::Writer& w) EXCLUDES(mu_);

  // The fatal error, if one has been posted and not taken yet. Never waits.
  // Only the first fatal error is ever posted; later ones are dropped, also
  // after it was taken.
  std::optional<base::Error> TakeDead() EXCLUDES(mu_);

 private:
  // Closes the port and posts `err` to `dead` unless an error was posted
  // before. True when it was posted: the caller then runs on_dead once it has
  // released mu_.
  bool Fail(base::Error err) REQUIRES(mu_);

  // Runs on_dead, if set; with mu_ free.
  void NotifyDead() EXCLUDES(mu_);

  // Moves the first `take` queued messages into `batch`.
  void Take(size_t take, std::vector<std::string>& batch) REQUIRES(mu_);
  // Frames `batch` and writes it through `w`, with mu_ free; the error that
  // ends the port, if any. Empties `batch`.
  static base::Status WriteBatch(nativemsg::Writer& w, std::vector<std::string>& batch,
                                 std::string& frames);

  base::Mutex mu_;
  base::CondVar queued_;    // the writer's wait: out_ not empty, or drained_
  base::CondVar ended_cv_;  // Drain's wait: ended_ turned true

  // Messages waiting for the writer thread; those being written are no
  // longer here. out_bytes_ is the sum of their sizes.
  std::vector<std::string> out_ GUARDED_BY(mu_);
  size_t out_bytes_ GUARDED_BY(mu_) = 0;
  // The writer is inside a write that may have to wait for the browser.
  bool write_may_wait_ GUARDED_BY(mu_) = false;
  // A write is under way, by the writer thread or by Flush.
  bool writing_ GUARDED_BY(mu_) = false;
  // The messages and frames of the write under way: used only by whoever
  // set writing_, without mu_. batch_ is swapped with out_ when all is
  // taken, so both keep their room and a message costs no allocation.
  std::vector<std::string> batch_;
  std::string frames_;
  // WriteLoop's Writer while it runs, for Flush.
  nativemsg::Writer* w_ GUARDED_BY(mu_) = nullptr;
  bool open_ GUARDED_BY(mu_) = true;      // accepts messages
  bool drained_ GUARDED_BY(mu_) = false;  // out_ is closed: nothing more is put
  bool ended_ GUARDED_BY(mu_) = false;    // WriteLoop has returned

  std::optional<base::Error> dead_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;  // an error was posted, maybe taken since
  const std::function<void()> on_dead_;
};

}  // namespace host
