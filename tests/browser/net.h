// The two network peers that a browser test plays: the phone on the relay's
// WebSocket, and the HTTP server through which it drives the test extension.
// Both run on the calling thread; every wait has a deadline, and an error
// says what was waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace browsertest {

using Duration = std::chrono::milliseconds;

// A phone on the relay: a WebSocket client that sends and receives whole
// text messages, each in one frame, as the phone app does.
class Phone {
 public:
  // Connects to ws://127.0.0.1:<port>/ (the wait for the handshake is the
  // test client's own).
  static base::Result<std::unique_ptr<Phone>> Connect(uint16_t port);
  ~Phone();

  base::Status Send(std::string_view text);
  // The next message; an error when it is not a text message, when the relay
  // closes the connection, or at the deadline.
  base::Result<std::string> Receive(Duration timeout);

 private:
  struct Impl;
  explicit Phone(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The test extension's remote control on 127.0.0.1. The extension POSTs the
// result of its last command (at start: its hello) and gets its next command
// as the answer; so a call answers the waiting request and returns the body
// of the next one. Any number of connections are accepted; requests are
// taken in the order they complete.
class CommandServer {
 public:
  CommandServer();
  ~CommandServer();

  uint16_t port() const;

  // The body of the extension's first request.
  base::Result<std::string> Hello(Duration timeout);
  // Answers the waiting request with `command` and returns the body of the
  // next request: the command's result.
  base::Result<std::string> Call(std::string_view command, Duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace browsertest
