// Inside the relay: the parties of a session (peer), a WebSocket connection
// as the dispatcher sees it (conn), and the native side's extension as a
// party (extPeer). Every operation here runs with the Server's mu held and
// never waits: a conn only queues, and its socket side does the writing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/extension.h"

namespace relay {

// One party of a session.
class peer {
 public:
  virtual ~peer() = default;
  // Ends the party's connection with this close code and reason, where the
  // kind of party allows it.
  virtual void close(int code, std::string_view reason) = 0;
  // Whether messages can still reach the party.
  virtual bool isOpen() const = 0;
  // Passes one message to the party without waiting.
  virtual void send(std::string data) = 0;
  // The same party: the same conn, or an extPeer around the same Extension.
  virtual bool same(const peer& other) const = 0;
  virtual const Extension* extension() const { return nullptr; }
};

// One item waiting to be written to a WebSocket peer.
struct outFrame {
  std::string data;  // a text message (close false)
  bool close = false;  // a close frame, the last thing written
  int code = 0;
  std::string closeReason{};
};

// First in, first out, at most kCapacity items; grows on demand so an idle
// connection holds almost nothing.
class frameQueue {
 public:
  static constexpr size_t kCapacity = 32;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // False when full.
  bool push(outFrame f);
  const outFrame& front() const { return ring_[head_]; }  // not empty
  outFrame pop();
  void clear();

 private:
  std::vector<outFrame> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// What a conn needs of its socket side. Called with mu held; both only
// schedule work on the I/O thread.
class connIO {
 public:
  // Items are waiting in `out`.
  virtual void wake() = 0;
  // Close the network connection at once, without a close frame.
  virtual void drop() = 0;

 protected:
  ~connIO() = default;
};

// A WebSocket connection. Its fields are guarded by the Server's mu.
class conn final : public peer {
 public:
  explicit conn(std::string remote) : remote(std::move(remote)) {}

  // Queues a text message; a full queue drops the connection.
  void send(std::string data) override;
  bool isOpen() const override { return open; }
  // Queues a close frame and marks the connection closing.
  void close(int code, std::string_view reason) override;
  bool same(const peer& other) const override { return &other == this; }

  const std::string remote;  // "ip:port"
  frameQueue out;
  bool open = true;
  std::string role;
  std::string sid;
  // Set while the writer has been woken and has not yet found `out` empty.
  bool writerAwake = false;
  // The socket side; null once it has stopped.
  connIO* io = nullptr;
};

// The native side's extension as a party.
class extPeer final : public peer {
 public:
  explicit extPeer(Extension* e) : e_(e) {}
  void close(int, std::string_view) override {}
  bool isOpen() const override { return e_->Open(); }
  void send(std::string data) override { e_->Send(std::move(data)); }
  bool same(const peer& other) const override { return other.extension() == e_; }
  const Extension* extension() const override { return e_; }

 private:
  Extension* e_;
};

}  // namespace relay
