/*
 * Runs one test client connection, from connect to end, as a chain of Asio callbacks. Start
 * connects, sends the upgrade request unless the connection is raw, and begins the read loop.
 * onRead then collects raw bytes or passes the input through parseHandshake and parseFrames, which
 * call the handlers. Outgoing bytes queue in out_ and are written one item at a time. Closing and
 * failed reads lead to end(), which takes effect once. Nothing is locked, so a started connection
 * belongs to its io_context's thread.
 */
#include "load/client.h"

#include <boost/asio/write.hpp>
#include <cstring>

namespace loadtest {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kRawKept = 65536;

// n is at most 8. The cast to an unsigned byte prevents sign extension: bytes 03 F1 give 1009.
uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

std::string ClientFrame(uint8_t first, std::string_view payload, uint32_t key) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(first));
  size_t n = payload.size();
  // The length takes the shortest form, and 0x80 marks the frame as masked: a payload of 65,000
  // bytes gets FE FD E8.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(uint64_t{n} >> (8 * i)));
  }
  char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
               static_cast<char>(key)};
  f.append(k, 4);
  size_t at = f.size();
  f.append(payload);
  if (key != 0) {
    for (size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ k[i & 3]);
  }
  return f;
}

std::shared_ptr<Conn> Conn::Make(asio::io_context& io, uint16_t port, Options options) {
  return std::shared_ptr<Conn>(new Conn(io, port, options));
}

Conn::Conn(asio::io_context& io, uint16_t port, Options options)
    : sock_(io), port_(port), options_(options), buf_(new char[kReadChunk]) {
  // Masked with a key of the connection's own, now and then none at all.
  static uint32_t next = 0x9e3779b9;
  // The low three bits of next run through all eight values in turn, so one connection in eight
  // gets key 0, the fifth being the first.
  next = next * 1664525 + 1013904223;
  key_ = next % 8 == 0 ? 0 : next;
}

void Conn::Start() {
  startedAt_ = std::chrono::steady_clock::now();
  error_code ec;
  sock_.open(tcp::v4(), ec);
  // Buffer and segment size come before connecting because they shape what the TCP handshake
  // announces. Each step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec && options_.rcvbuf > 0) sock_.set_option(asio::socket_base::receive_buffer_size(options_.rcvbuf), ec);
  if (!ec && options_.segment > 0) SetSegmentSize(sock_, options_.segment, ec);
  if (!ec && !options_.local.empty()) sock_.bind(tcp::endpoint(asio::ip::make_address_v4(options_.local), 0), ec);
  if (ec) {
    failure = "socket: " + ec.message();
    end();
    return;
  }
  tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port_);
  // self keeps the connection alive until the callback has run, as in the reads and writes below.
  sock_.async_connect(server, [self = shared_from_this()](const error_code& ec) {
    if (ec) {
      self->failure = "connect: " + ec.message();
      self->end();
      return;
    }
    error_code ignored;
    tcp::endpoint me = self->sock_.local_endpoint(ignored);
    self->local_ = me.address().to_string() + ":" + std::to_string(me.port());
    self->sock_.set_option(tcp::no_delay(true), ignored);
    if (self->options_.kind == Kind::kRaw) {
      self->open_ = true;
      if (self->onOpen) self->onOpen();
    } else {
      self->SendRaw(
          "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(self->port_) +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n");
    }
    self->read();
  });
}

void Conn::Send(std::string_view text) { SendRaw(ClientFrame(0x81, text, key_)); }

void Conn::SendRaw(std::string bytes) { SendShared(std::make_shared<const std::string>(std::move(bytes))); }

void Conn::SendShared(std::shared_ptr<const std::string> bytes) {
  if (ended_ || writeFailed_) return;
  out_.push_back(std::move(bytes));
  write();
}

void Conn::write() {
  if (writing_ || out_.empty() || ended_ || writeFailed_) return;
  writing_ = true;
  // The item stays at the front until its write completes, since the buffer only points into it.
  // writing_ stops a second write from mixing its bytes in.
  asio::async_write(sock_, asio::buffer(*out_.front()), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writing_ = false;
    if (ec) {
      // A reader goes on until it has what arrived before the end; a
      // connection that no longer reads ends here.
      self->out_.clear();
      self->writeFailed_ = true;
      if (!self->reading_) self->end();
      return;
    }
    self->out_.pop_front();
    if (self->out_.empty()) {
      if (self->onDrained) self->onDrained();
    } else {
      self->write();
    }
  });
}

void Conn::read() {
  // One read at a time, because they all fill buf_.
  if (ended_ || reading_) return;
  reading_ = true;
  sock_.async_read_some(asio::buffer(buf_.get(), kReadChunk),
                        [self = shared_from_this()](const error_code& ec, size_t n) {
                          self->reading_ = false;
                          self->onRead(ec, n);
                        });
}

void Conn::onRead(const error_code& ec, size_t n) {
  if (ec) {
    // A read cancelled by Close or Abort also arrives here; end() then does nothing.
    reset = ec == asio::error::connection_reset;
    end();
    return;
  }
  if (options_.kind == Kind::kRaw) {
    rawBytes += n;
    // With 60,000 bytes kept and 16,384 arriving, 5,536 are appended; rawBytes still counts them
    // all.
    if (raw.size() < kRawKept) raw.append(buf_.get(), std::min(n, kRawKept - raw.size()));
    read();
    return;
  }
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.append(buf_.get(), n);
  // On false, parseHandshake has either started the next read or closed the connection. On true,
  // frames that came with the answer are parsed at once.
  if (!upgraded_ && !parseHandshake()) return;
  parseFrames();
  if (!paused_) read();
}

bool Conn::parseHandshake() {
  size_t end = in_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (in_.size() > 65536) {
      failure = "handshake: answer too long";
      Close();
      return false;
    }
    read();
    return false;
  }
  if (!in_.starts_with("HTTP/1.1 101 ")) {
    failure = "handshake: " + in_.substr(0, in_.find("\r\n"));
    Close();
    return false;
  }
  upgraded_ = true;
  inPos_ = end + 4;
  open_ = true;
  // Set before onOpen, so that the handler may already call Resume.
  if (options_.readMessages == 0) paused_ = true;
  if (onOpen) onOpen();
  return true;
}

// Takes complete frames off in_ and leaves a partial one for the next read. Both flags are tested
// again for each frame, because handling one can pause or end the connection.
void Conn::parseFrames() {
  while (!paused_ && !ended_) {
    size_t have = in_.size() - inPos_;
    const char* p = in_.data() + inPos_;
    if (have < 2) break;
    uint8_t first = static_cast<uint8_t>(p[0]);
    uint8_t len7 = static_cast<uint8_t>(p[1]) & 0x7F;
    size_t hdr = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (have < hdr) break;
    uint64_t len = len7 == 126 ? BigEndian(p + 2, 2) : len7 == 127 ? BigEndian(p + 2, 8) : len7;
    // have is at least hdr here, so the subtraction cannot wrap, while hdr + len could with a
    // 64-bit length.
    if (have - hdr < len) break;
    std::string payload(p + hdr, static_cast<size_t>(len));
    inPos_ += hdr + static_cast<size_t>(len);
    bool fin = first & 0x80;
    switch (first & 0x0F) {
      case 0x0:
      case 0x1:
      case 0x2:
        fragments_.append(payload);
        if (fin) {
          std::string m = std::move(fragments_);
          fragments_.clear();
          ++messages;
          if (onMessage) onMessage(m);
          // With readMessages at 2, the second message is still delivered; then the loop stops and
          // later frames wait in in_.
          if (options_.readMessages >= 0 && messages >= static_cast<uint64_t>(options_.readMessages)) {
            paused_ = true;
          }
        }
        break;
      case 0x8:
        closeCode = payload.size() >= 2 ? static_cast<int>(BigEndian(payload.data(), 2)) : 1005;
        closeReason = payload.size() > 2 ? payload.substr(2) : "";
        if (!closeSent_) {
          closeSent_ = true;
          // Echoes the code without the reason, and only once. The socket stays open until a read
          // fails or the owner closes it.
          SendRaw(ClientFrame(0x88, payload.substr(0, 2), key_));
        }
        break;
      case 0x9:
        SendRaw(ClientFrame(0x8A, payload, key_));
        break;
      case 0xA:
        ++pongs;
        lastPong = std::move(payload);
        break;
    }
  }
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    // Erasing moves the remaining bytes to the front, so it waits until more than 64 KiB are used
    // up.
    inPos_ = 0;
  } else if (inPos_ > 65536) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
}

void Conn::Resume() {
  if (!paused_ || ended_) return;
  paused_ = false;
  // Without lifting the limit, the next message would pause reading again, as messages has already
  // reached it.
  options_.readMessages = -1;
  parseFrames();
  read();
}

void Conn::Close() {
  error_code ignored;
  sock_.close(ignored);
  end();
}

void Conn::Abort() {
  error_code ignored;
  // With a linger time of zero, close drops unsent data and sends RST, so this must come first.
  sock_.set_option(asio::socket_base::linger(true, 0), ignored);
  sock_.close(ignored);
  end();
}

void Conn::end() {
  if (ended_) return;
  // Set before onEnd runs, so a handler that calls Close does not start this again.
  ended_ = true;
  open_ = false;
  endedAt_ = std::chrono::steady_clock::now();
  error_code ignored;
  sock_.close(ignored);
  // A write under way still uses the first item.
  out_.erase(writing_ ? out_.begin() + 1 : out_.begin(), out_.end());
  if (onEnd) onEnd();
}

}  // namespace loadtest
