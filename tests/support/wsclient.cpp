/*
 * Drives a WebSocket or plain TCP connection to a loopback port from the calling thread, one
 * blocking call at a time. Each client owns an io_context that runs only inside its calls, so
 * nothing advances between them. Most operations start asynchronously and go through RunUntil,
 * which turns them into a call with a deadline; WsClient's Read instead lets its operation outlive
 * the call. RawClient gathers received bytes in one buffer from which its read methods take their
 * share, while ClientFrame and CloseBody build bytes for it to send.
 */
#include "support/wsclient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the io_context until `done` or the deadline; at the deadline cancels
// the operation and lets it finish. Returns whether it finished in time.
bool RunUntil(asio::io_context& io, Clock::time_point deadline, const bool& done,
              const std::function<void()>& cancel) {
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  io.restart();
  auto now = Clock::now();
  if (deadline > now) io.run_for(deadline - now);
  if (done) return true;
  // The handlers hold references to their callers' locals, so the aborted operation must deliver
  // its handler before this returns. The answer stays false even if the operation completes during
  // this last run.
  cancel();
  io.restart();
  io.run();
  return false;
}

tcp::endpoint Local(uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

std::string Text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- WsClient -------------------------------------------------------------------

struct WsClient::impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  bool ok = false;
  std::string local;
  std::string subprotocol;
  int closeCode = -1;
  std::string closeReason;
  // True from the start of an async_read until Read collects its result. It prevents a second read
  // on the stream while one is pending.
  bool reading = false;
  bool readDone = false;
  error_code readEc;

  void Cancel() {
    error_code ignored;
    beast::get_lowest_layer(ws).cancel(ignored);
  }

  // The bytes aren't copied, only referenced, which is enough because the write has finished or
  // been cancelled by the time this returns.
  bool Write(std::string_view bytes) {
    bool done = false;
    error_code ec;
    ws.async_write(asio::buffer(bytes.data(), bytes.size()), [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    return RunUntil(io, Clock::now() + kSocketWait, done, [this] { Cancel(); }) && !ec;
  }
};

WsClient::WsClient(uint16_t port, std::string subprotocols) : impl_(std::make_unique<impl>()) {
  error_code ec;
  impl_->ws.next_layer().connect(Local(port), ec);
  if (ec) return;
  // Taken before the handshake, so local() also works when the server refuses the upgrade.
  impl_->local = Text(impl_->ws.next_layer().local_endpoint(ec));
  if (!subprotocols.empty()) {
    // Beast applies the decorator while building the upgrade request, so it must be set before
    // async_handshake.
    impl_->ws.set_option(websocket::stream_base::decorator([subprotocols](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, subprotocols);
    }));
  }
  websocket::response_type res;
  bool done = false;
  impl_->ws.async_handshake(res, "127.0.0.1", "/", [&](const error_code& e) {
    ec = e;
    done = true;
  });
  // An early return here or after the connect leaves ok false, which is how callers learn of the
  // failure.
  if (!RunUntil(impl_->io, Clock::now() + kSocketWait, done, [this] { impl_->Cancel(); }) || ec) return;
  impl_->subprotocol = std::string(res[beast::http::field::sec_websocket_protocol]);
  impl_->ws.auto_fragment(false);  // one frame per message, as the phone app sends
  impl_->ok = true;
}

WsClient::~WsClient() = default;

bool WsClient::ok() const { return impl_->ok; }
std::string WsClient::local() const { return impl_->local; }
std::string WsClient::subprotocol() const { return impl_->subprotocol; }
bool WsClient::gotText() const { return impl_->ws.got_text(); }
int WsClient::closeCode() const { return impl_->closeCode; }
std::string WsClient::closeReason() const { return impl_->closeReason; }

bool WsClient::Send(std::string_view text) {
  // The message type is a setting that persists on the stream, so both send methods set it each
  // time.
  impl_->ws.text(true);
  return impl_->Write(text);
}

bool WsClient::SendBinary(std::string_view bytes) {
  impl_->ws.binary(true);
  return impl_->Write(bytes);
}

std::optional<std::string> WsClient::Read(Duration timeout) {
  impl& im = *impl_;
  // A read that outlives its deadline stays pending for the next call:
  // cancelling it would break the stream.
  if (!im.reading) {
    im.buf.clear();
    im.reading = true;
    im.readDone = false;
    // The handler refers to the heap-held impl, not to locals, because it may run in a later call.
    // If it runs during a Send, the next Read returns that message without starting another read.
    im.ws.async_read(im.buf, [&im](const error_code& e, size_t) {
      im.readEc = e;
      im.readDone = true;
    });
  }
  im.io.restart();
  im.io.run_for(timeout);
  if (!im.readDone) return std::nullopt;
  im.reading = false;
  // Beast reports this error once the closing handshake is done, and only then is the peer's
  // reason copied. Other errors leave closeCode as it was.
  if (im.readEc == websocket::error::closed) {
    im.closeCode = im.ws.reason().code;
    im.closeReason = std::string(im.ws.reason().reason.data(), im.ws.reason().reason.size());
    return std::nullopt;
  }
  if (im.readEc) return std::nullopt;
  return beast::buffers_to_string(im.buf.data());
}

void WsClient::Close(int code) {
  bool done = false;
  impl_->ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                        [&done](const error_code&) { done = true; });
  RunUntil(impl_->io, Clock::now() + kSocketWait, done, [this] { impl_->Cancel(); });
}

// ---- RawClient ------------------------------------------------------------------

struct RawClient::impl {
  asio::io_context io;
  tcp::socket s{io};
  // Bytes received but not yet returned. What one read method leaves here is where the next
  // begins.
  std::string buf;
  bool ended = false;
  error_code endEc;

  // Reads more bytes into buf; false at the deadline or end of stream.
  bool More(Clock::time_point deadline) {
    if (ended) return false;
    char tmp[16384];
    bool done = false;
    error_code ec;
    size_t got = 0;
    s.async_read_some(asio::buffer(tmp), [&](const error_code& e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    if (!RunUntil(io, deadline, done, [this] {
          error_code ignored;
          s.cancel(ignored);
        })) {
      return false;
    }
    buf.append(tmp, got);
    // Only a stream error sets ended; a deadline doesn't. ReadToEnd relies on that difference.
    if (ec) {
      ended = true;
      endEc = ec;
    }
    return !ec;
  }

  bool Need(size_t n, Clock::time_point deadline) {
    while (buf.size() < n) {
      if (!More(deadline)) return false;
    }
    return true;
  }
};

RawClient::RawClient(uint16_t port, int rcvbuf) : impl_(std::make_unique<impl>()) {
  error_code ec;
  impl_->s.open(tcp::v4(), ec);
  // Set between open and connect because TCP settles its window scaling while connecting.
  if (rcvbuf > 0) impl_->s.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
  impl_->s.connect(Local(port), ec);
}

RawClient::~RawClient() = default;

std::string RawClient::local() const {
  error_code ec;
  return Text(impl_->s.local_endpoint(ec));
}

void RawClient::Send(std::string_view bytes) {
  error_code ec;
  asio::write(impl_->s, asio::buffer(bytes.data(), bytes.size()), ec);
}

// The buffer is searched before any wait. With "ab\r\n\r\nXY" buffered and "\r\n\r\n" as needle,
// it returns "ab\r\n\r\n" and keeps "XY". On failure the buffered bytes stay.
std::string RawClient::ReadUntil(std::string_view needle, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t at = impl_->buf.find(needle);
    if (at != std::string::npos) {
      std::string head = impl_->buf.substr(0, at + needle.size());
      impl_->buf.erase(0, at + needle.size());
      return head;
    }
    if (!impl_->More(deadline)) return "";
  }
}

std::optional<std::string> RawClient::ReadToEnd(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (impl_->More(deadline)) {
  }
  // A reset counts as an end too; endedInOrder tells the two apart.
  if (!impl_->ended) return std::nullopt;
  return std::exchange(impl_->buf, {});
}

bool RawClient::endedInOrder() const { return impl_->ended && impl_->endEc == asio::error::eof; }

bool RawClient::Upgrade() {
  Send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // A timeout gives "" and so false. Frames that arrive together with the answer stay buffered for
  // ReadFrame.
  return ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 ");
}

// One deadline covers header and payload. Nothing is erased until the whole frame is there, so a
// later call can parse the same frame from its start.
std::optional<RawClient::Frame> RawClient::ReadFrame(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  impl& im = *impl_;
  if (!im.Need(2, deadline)) return std::nullopt;
  // Without the cast, a byte such as 0x81 could turn negative where char is signed and spoil the
  // length.
  auto byte = [&im](size_t i) { return static_cast<uint8_t>(im.buf[i]); };
  uint64_t len = byte(1) & 0x7F;
  size_t hdr = 2;
  if (len >= 126) {
    size_t ext = len == 126 ? 2 : 8;
    if (!im.Need(2 + ext, deadline)) return std::nullopt;
    len = 0;
    // Big-endian: the bytes 0x01 0x2C give 300, and the payload then starts at offset 4.
    for (size_t i = 0; i < ext; ++i) len = len << 8 | byte(2 + i);
    hdr += ext;
  }
  if (!im.Need(hdr + len, deadline)) return std::nullopt;
  Frame f{byte(0), im.buf.substr(hdr, len)};
  im.buf.erase(0, hdr + len);
  return f;
}

void RawClient::Shutdown() {
  error_code ignored;
  // Receiving stays open, so the server's remaining bytes can still be read.
  impl_->s.shutdown(tcp::socket::shutdown_send, ignored);
}

std::string ClientFrame(uint8_t first, std::string_view payload, bool mask,
                        std::optional<uint64_t> declared) {
  // Only the header follows `declared`: 70000 with a 3-byte payload writes the 8-byte length form
  // and then just 3 payload bytes.
  uint64_t len = declared.value_or(payload.size());
  std::string f(1, static_cast<char>(first));
  uint8_t maskBit = mask ? 0x80 : 0;
  // The shortest form is chosen: 125 fits the second byte, 126 to 65535 take two more bytes, and
  // larger lengths take eight.
  if (len < 126) {
    f.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  }
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes; 'H' (0x48) at index 0 becomes 0x48 ^ 0x37 = 0x7F.
    f.push_back(static_cast<char>(mask ? payload[i] ^ key[i % 4] : payload[i]));
  }
  return f;
}

std::string CloseBody(int code, std::string_view reason) {
  // High byte first: 1000 becomes 0x03 0xE8. The braces make a string of these two characters;
  // parentheses would select the count-and-character constructor.
  std::string b{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  b.append(reason);
  return b;
}

}  // namespace testsupport
