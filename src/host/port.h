// The extension port: the only way out to the browser extension in the
// native-messaging mode. Every message for the extension (the session's own
// READY, BOUND and ERROR, and the phone messages the relay forwards) is queued
// here, and one writer thread frames them onto standard output in queue order.
//
// No caller ever waits for the browser. A browser that stops reading only
// fills the queue: with 64 messages waiting behind the one being written, the
// next Send drops its message, closes the port and posts StoppedReading() to
// `dead`. A failed write closes the port and posts "writing stdout: <cause>".
// The session loop learns of either only through `dead`; the relay only
// through Open.
//
// Use:
//   port p(wake);                                  // wake: see below
//   nativemsg::Writer frames(stdout);
//   std::thread writer([&] { p.writeLoop(frames); });
//   p.reply(readyMsg{...});                        // any thread, any time
//   ...                                            // relay threads: Open, Send
//   p.setClosed();                                 // when stdin ends
//   p.drain(std::chrono::seconds(1));              // once, on the way out
//
// Waiting on `dead` together with another source. The port calls `onDead` once,
// right after the first fatal error has been posted; the session loop gives it
// a function that wakes its own wait, and polls takeDead under the same lock:
//
//   std::mutex mu;                  // also guards the reader's hand-over
//   std::condition_variable cv;
//   port p([&] { std::lock_guard lock(mu); cv.notify_all(); });
//   ...
//   std::unique_lock lock(mu);
//   std::optional<base::Error> dead;
//   cv.wait(lock, [&] { return handedOver || (dead = p.takeDead()); });
//
// Taking `mu` inside onDead is what makes the wake-up impossible to miss: the
// error is posted before onDead runs, and the loop checks takeDead while it
// holds `mu`. onDead runs on the thread that hit the error: the writer thread,
// or a relay thread inside Send holding the relay's lock and the port's own.
// So it must only take a lock that is never held while calling into the port
// or the relay (takeDead alone is allowed under it), must not wait otherwise,
// and must not call into the port or the relay.
//
// Lifetime: the writer thread may still be stuck in a write when the session
// ends. The port, its Writer and what onDead touches must outlive that thread,
// or the process must end first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/messages.h"
#include "nativemsg/nativemsg.h"
#include "relay/extension.h"

namespace host {

// "browser stopped reading stdout": the port's queue was full.
const base::Error& StoppedReading();

class port final : public relay::Extension {
 public:
  // Messages that may wait behind the one being written.
  static constexpr size_t kCapacity = 64;

  // Open, with an empty queue. `onDead`, if set, is called as described above.
  explicit port(std::function<void()> onDead = nullptr) : on_dead_(std::move(onDead)) {}
  port(const port&) = delete;
  port& operator=(const port&) = delete;

  // True while the port accepts messages. Never waits.
  bool Open() override;

  // Queues one message (a complete JSON document) for the writer thread.
  // Dropped when the port is closed or drained; when the queue is full, the
  // message is dropped, the port closes and StoppedReading() is posted. Never
  // waits and never calls anything outside the port except onDead.
  void Send(std::string message) override;

  // Encodes a readyMsg, boundMsg or errorMsg and sends it.
  template <class Msg>
  void reply(const Msg& m) {
    Send(encode(m));
  }

  // Stops accepting messages; those already queued are still written.
  void setClosed();

  // Closes the port and its queue, then waits until the writer thread has
  // written what was queued and ended, or `span` has passed. Call once, at the
  // end of the session.
  void drain(std::chrono::milliseconds span);

  // The writer thread's body: writes each queued message as one frame, in
  // order, until the queue is closed and empty or a write fails.
  void writeLoop(nativemsg::Writer& w);

  // The fatal error, if one has been posted and not taken yet. Never waits.
  // Only the first fatal error is ever posted; later ones are dropped, also
  // after it was taken.
  std::optional<base::Error> takeDead();

 private:
  // A FIFO of at most kCapacity messages, closed once. Puts never wait.
  class queue {
   public:
    bool tryPut(std::string m);  // false (and `m` dropped) when full
    std::optional<std::string> take();  // waits; nullopt once closed and empty
    void close();

   private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    bool closed_ = false;
  };

  // A signal raised once, which others can wait for with a time limit.
  class oneShot {
   public:
    void raise();
    void waitFor(std::chrono::milliseconds span);

   private:
    std::mutex mu_;
    std::condition_variable raised_cv_;
    bool raised_ = false;
  };

  // Posts `err` to `dead` unless an error was posted before; then onDead.
  void fail(base::Error err);

  queue out_;  // closed only by drain, under mu_, as drained_ turns true

  std::mutex dead_mu_;  // guards dead_ and failed_; never held across a call
  std::optional<base::Error> dead_;
  bool failed_ = false;
  const std::function<void()> on_dead_;

  oneShot written_;  // raised when writeLoop ends

  std::mutex mu_;  // guards open_, drained_ and the puts into out_ against its closing
  bool open_ = true;
  bool drained_ = false;
};

}  // namespace host
