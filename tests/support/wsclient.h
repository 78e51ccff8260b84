// Peers of the relay on 127.0.0.1: a well-behaved WebSocket client
// (Boost.Beast's), as phones and extensions are, and a raw TCP client for
// traffic a WebSocket library would never send. Every wait has a deadline,
// so no test hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

using Duration = std::chrono::milliseconds;
inline constexpr Duration kSocketWait{10000};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake, offering
  // `subprotocols` (a Sec-WebSocket-Protocol value) when not empty.
  explicit WsClient(uint16_t port, std::string subprotocols = "");
  ~WsClient();

  bool ok() const;
  // The client's own address as the server sees it: "127.0.0.1:port".
  std::string local() const;
  // The server's Sec-WebSocket-Protocol answer, "" when none.
  std::string subprotocol() const;

  // Each sends one message in one frame; false once the connection is gone.
  bool Send(std::string_view text);
  bool SendBinary(std::string_view bytes);

  // The next message; nullopt when the server closed (see closeCode and
  // closeReason), the connection failed, or the deadline passed.
  std::optional<std::string> Read(Duration timeout = kSocketWait);
  // Whether the last message read was a text message (not binary).
  bool gotText() const;
  // The close frame the server sent: its code (-1 when none arrived).
  int closeCode() const;
  std::string closeReason() const;

  // Sends a close frame with `code` and waits for the server's answer.
  void Close(int code);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; a receive buffer of `rcvbuf` bytes when not 0.
  explicit RawClient(uint16_t port, int rcvbuf = 0);
  ~RawClient();

  std::string local() const;
  void Send(std::string_view bytes);
  // Reads until `needle` has arrived and returns all bytes up to and with
  // it (the rest stays buffered); "" at the deadline or end of stream.
  std::string ReadUntil(std::string_view needle, Duration timeout = kSocketWait);
  // Everything until the server ends the connection; nullopt at the
  // deadline.
  std::optional<std::string> ReadToEnd(Duration timeout = kSocketWait);
  // Once a read has met the end: whether the server ended the stream in
  // order (FIN), not with a reset or another failure.
  bool endedInOrder() const;
  // Sends a WebSocket upgrade request and reads the 101 answer; false when
  // another answer came.
  bool Upgrade();

  struct Frame {
    int first;  // the first header byte: FIN, RSV bits and opcode
    std::string payload;
    int opcode() const { return first & 0x0F; }
  };
  // The next frame from the server; nullopt at the deadline or end of stream.
  std::optional<Frame> ReadFrame(Duration timeout = kSocketWait);

  void Shutdown();  // ends sending (FIN)

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A client frame: first header byte `first` (FIN, RSV, opcode), masked unless
// `mask` is false. `declared` overrides the length written in the header.
std::string ClientFrame(uint8_t first, std::string_view payload, bool mask = true,
                        std::optional<uint64_t> declared = std::nullopt);

// A close frame payload: the code in two bytes and the reason.
std::string CloseBody(int code, std::string_view reason = "");

}  // namespace testsupport
