// Clients of the relay for the load test: a thousand and more of them on one
// Asio thread, each an event-driven WebSocket client (masked frames, as a
// phone or a browser sends them) or a raw TCP client for the traffic no
// WebSocket library would send. Everything runs on the io_context's thread;
// the handlers are called there and the fields are read there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loadtest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A client frame: first header byte `first` (FIN, RSV bits, opcode), masked
// with `key` (0 is a valid key and leaves the payload as it is).
std::string ClientFrame(uint8_t first, std::string_view payload, uint32_t key = 0);

// Sets the largest segment the socket sends and announces (TCP_MAXSEG).
void SetSegmentSize(tcp::socket& s, int bytes, error_code& ec);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class Kind {
    kWebSocket,  // connects, upgrades, then speaks frames
    kRaw,        // connects and keeps what arrives; the test writes the bytes
  };
  struct Options {
    Kind kind = Kind::kWebSocket;
    // A slow reader: SO_RCVBUF and the segment size (TCP_MAXSEG) set before
    // connecting, when not 0. On loopback, with its 64 KiB segments, the
    // relay's side would buffer some MB for a peer that does not read; a
    // segment size as on a LAN keeps that to tens of KB, as there.
    int rcvbuf = 0;
    int segment = 0;
    // The local address, when not empty: another one of 127.0.0.0/8 keeps a
    // connection's "ip:port" apart from those of the many that come and go
    // (and reuse ports) on 127.0.0.1.
    std::string local = {};
    int readMessages = -1;  // stops reading after this many messages; -1: never
  };

  static std::shared_ptr<Conn> Make(asio::io_context& io, uint16_t port, Options options);

  // Connects (and upgrades). onOpen follows, or onEnd when that failed.
  void Start();

  // Handlers; each may be left empty.
  std::function<void()> onOpen;
  std::function<void(std::string& message)> onMessage;  // text or binary
  std::function<void()> onDrained;  // every queued write has been written
  std::function<void()> onEnd;      // the connection ended (once)

  void Send(std::string_view text);  // one text message
  void SendRaw(std::string bytes);   // bytes as they are
  // The same bytes for many connections, without a copy each.
  void SendShared(std::shared_ptr<const std::string> bytes);
  // Reads again after readMessages stopped it: what is buffered first.
  void Resume();
  void Close();  // closes the socket (FIN)
  void Abort();  // closes with a reset (RST)

  bool open() const { return open_; }  // upgraded (or connected, raw) and not ended
  bool ended() const { return ended_; }
  size_t queued() const { return out_.size(); }
  const std::string& local() const { return local_; }  // "127.0.0.1:port"
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
  std::chrono::steady_clock::time_point endedAt() const { return endedAt_; }

  int closeCode = -1;  // the code of the close frame received; -1 when none
  std::string closeReason;
  uint64_t messages = 0;
  uint64_t pongs = 0;
  std::string lastPong;
  std::string raw;  // raw connections: the first 64 KiB received
  uint64_t rawBytes = 0;
  std::string failure;  // why the connection could not be opened, when it could not
  bool reset = false;   // the peer ended the connection with a reset, not end-of-stream

 private:
  Conn(asio::io_context& io, uint16_t port, Options options);
  void read();
  void onRead(const error_code& ec, size_t n);
  bool parseHandshake();
  void parseFrames();
  void write();
  void end();

  tcp::socket sock_;
  uint16_t port_;
  Options options_;
  uint32_t key_;
  std::string in_;
  size_t inPos_ = 0;
  std::string fragments_;
  bool upgraded_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool closeSent_ = false;
  std::deque<std::shared_ptr<const std::string>> out_;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::string local_;
  std::chrono::steady_clock::time_point startedAt_, endedAt_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace loadtest
