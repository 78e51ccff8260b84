// What the relay's connections need of the Server, and all they reach of
// it: a greeting for each new WebSocket connection, each message it reads,
// its end, and the record of a refused handshake. The Server implements it;
// the connections call it on the I/O thread without holding any lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace relay {

class Conn;
class ConnIO;

class Dispatcher {
 public:
  // A WebSocket connection from `remote` was accepted; `io` is its socket
  // side. Logs "new connection", makes the Conn and queues HELLO on it, the
  // first message every peer receives.
  virtual std::shared_ptr<Conn> Greet(std::string remote, ConnIO* io) = 0;
  // One whole message read from `c`. A text message that is not valid UTF-8
  // closes the connection with 1007 and returns false: the connection hands
  // no further message in.
  virtual bool Receive(const std::shared_ptr<Conn>& c, std::string payload, bool binary) = 0;
  // The reader of `c` ended, with the peer's close code, 1006 for a TCP
  // connection that ended without a close frame, or -1. Logs "connection
  // closed" and takes `c` out of every session; nothing is queued on it any
  // more.
  virtual void Closed(const std::shared_ptr<Conn>& c, int code) = 0;
  // A WebSocket handshake from `remote` was refused with `err`.
  virtual void Rejected(std::string_view remote, std::string_view err) = 0;
  // After the messages of one read, with no lock held: writes what they
  // relayed to the native side's extension, which waits for this where a
  // connection's writer would have been woken.
  virtual void Flush() = 0;

 protected:
  ~Dispatcher() = default;
};

}  // namespace relay
