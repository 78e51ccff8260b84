// Inside the relay: the parties of a session (Peer), a WebSocket connection
// as the dispatcher sees it (Conn), and the native side's extension as a
// party (ExtPeer). A Conn's state is guarded by the Server's lock: the
// dispatcher's operations run with it held and never wait (a Conn only
// queues); the socket side takes it briefly to take frames and to detach.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "relay/extension.h"

namespace relay {

// One party of a session.
class Peer {
 public:
  virtual ~Peer() = default;
  // Ends the party's connection with this close code and reason, where the
  // kind of party allows it.
  virtual void Close(int code, std::string_view reason) = 0;
  // Whether messages can still reach the party.
  virtual bool IsOpen() const = 0;
  // Passes one message to the party without waiting.
  virtual void Send(std::string data) = 0;
  // The same party: the same Conn, or an ExtPeer around the same Extension.
  virtual bool Same(const Peer& other) const = 0;
  virtual const Extension* extension() const { return nullptr; }
  // After Send, without the Server's lock: sends on what Send took, where
  // the kind of party waits for it.
  virtual void Flush() {}
  // A session of the party's now has both parties (+1), or no longer has
  // them (-1).
  virtual void CountPaired(int delta) = 0;
};

// One item waiting to be written to a WebSocket peer.
struct OutFrame {
  std::string data;    // a text message (close false)
  bool close = false;  // a close frame, the last thing written
  int code = 0;
  std::string close_reason{};
};

// First in, first out, at most kCapacity items; grows on demand so an idle
// connection holds almost nothing.
class FrameQueue {
 public:
  static constexpr size_t kCapacity = 32;

  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  // False when full.
  bool Push(OutFrame f);
  const OutFrame& Front() const { return ring_[head_]; }  // not empty
  OutFrame Pop();
  void Clear();

 private:
  std::vector<OutFrame> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// What a Conn needs of its socket side. Wake and Drop are called with the
// Server's lock held, from any thread; Hold and Flush without it.
class ConnIO {
 public:
  // Items are waiting to be taken. On the I/O thread the writer runs soon;
  // on another thread, at that thread's Flush.
  virtual void Wake() = 0;
  // Close the network connection at once, without a close frame.
  virtual void Drop() = 0;
  // Keeps the socket side alive while a thread flushes; null once it is
  // going.
  virtual std::shared_ptr<ConnIO> Hold() = 0;
  // After a Wake on this thread: writes what waits when the writer sleeps,
  // else leaves it to the I/O thread.
  virtual void Flush() = 0;

 protected:
  ~ConnIO() = default;
};

// A WebSocket connection. The Server makes it with its own lock, `mu`, which
// guards everything here but `remote`.
class Conn final : public Peer {
 public:
  Conn(base::Mutex& mu, std::string remote, ConnIO* io) : mu(mu), remote(std::move(remote)), io_(io) {}

  // Peer; each needs `mu` held. Send queues a text message, and a full
  // queue drops the connection; Close queues a close frame and marks the
  // connection closing.
  void Send(std::string data) override REQUIRES(mu);
  bool IsOpen() const override REQUIRES(mu) { return open_; }
  void Close(int code, std::string_view reason) override REQUIRES(mu);
  bool Same(const Peer& other) const override { return &other == this; }
  void CountPaired(int delta) override REQUIRES(mu) {
    paired_.store(paired_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // In a session with both of its parties: kept when the relay makes room
  // for a new connection. Read on the I/O thread without `mu`.
  bool Paired() const { return paired_.load(std::memory_order_relaxed) > 0; }
  // Closes the connection to make room for a new one: 1013 "try again
  // later" after its pending frames.
  void Evict() EXCLUDES(mu);

  // Peer: writes what Send queued from a thread other than the I/O
  // thread, on that thread when the writer sleeps.
  void Flush() override EXCLUDES(mu);

  // The socket side, without `mu` held. Take moves the frames to write
  // next into `into`: every text message up to the first close item, or
  // that close item alone. kNothing when nothing waits; the writer then
  // sleeps until ConnIO::Wake. TakeTexts is Take for a writer that writes
  // text messages only: kClose when a close item is next, which stays
  // queued and leaves the writer awake.
  enum class Taken { kNothing, kTexts, kClose };
  Taken Take(std::vector<OutFrame>& into) EXCLUDES(mu) { return TakeSome(into, true); }
  Taken TakeTexts(std::vector<OutFrame>& into) EXCLUDES(mu) { return TakeSome(into, false); }
  // The socket side has stopped: nothing is queued or written any more.
  void Detach() EXCLUDES(mu);

  base::Mutex& mu;
  const std::string remote;  // "ip:port"
  std::string role GUARDED_BY(mu);
  std::string sid GUARDED_BY(mu);

 private:
  void Queue(OutFrame f) REQUIRES(mu);
  Taken TakeSome(std::vector<OutFrame>& into, bool close_too) EXCLUDES(mu);

  FrameQueue out_ GUARDED_BY(mu);
  bool open_ GUARDED_BY(mu) = true;
  // The sessions with both parties that it is in; changed under `mu`.
  std::atomic<int> paired_{0};
  // Set while the writer has been woken and has not yet found `out_` empty.
  bool writer_awake_ GUARDED_BY(mu) = false;
  // The socket side; null once it has stopped.
  ConnIO* io_ GUARDED_BY(mu);
};

// The native side's extension as a party.
class ExtPeer final : public Peer {
 public:
  explicit ExtPeer(Extension* e) : e_(e) {}
  void Close(int, std::string_view) override {}
  void CountPaired(int) override {}
  bool IsOpen() const override { return e_->Open(); }
  void Send(std::string data) override { e_->Send(std::move(data)); }
  void Flush() override { e_->Flush(); }
  bool Same(const Peer& other) const override { return other.extension() == e_; }
  const Extension* extension() const override { return e_; }

 private:
  Extension* e_;
};

}  // namespace relay
