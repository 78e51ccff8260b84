// The relay's sockets: the listener, HTTP/1.1 requests and the WebSocket
// handshake (httpConn), and each WebSocket connection's reader and writer
// (wsConn). One io_context thread runs all of it. The Server's mu is taken
// only to hand a received message to the dispatcher and to take a queued
// frame; no lock is held across I/O.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <limits>
#include <list>
#include <optional>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "relay/conn.h"
#include "relay/handshake.h"
#include "relay/message.h"
#include "relay/relay.h"
#include "relay/wsframe.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kMaxDiscardedBody = 256 << 10;
constexpr size_t kReadMin = 2048;
constexpr size_t kReadMax = ws::kReadLimit + 14;
constexpr std::string_view kPlainBody = "Veltrane relay server running\n";
constexpr clock::time_point kNever = clock::time_point::max();
// Messages of one read handled before the writers they woke get their turn:
// few enough that a burst leaves room in a 32-item queue, enough that those
// writers send several at once.
constexpr int kBurst = 8;

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view FirstValue(const request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : SV(it->value());
}

// A Sec-WebSocket-Key must be the padded Base64 form of 16 bytes.
bool ValidChallengeKey(std::string_view key) {
  auto isB64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!isB64(key[i])) return false;
  }
  return true;
}

bool TemporaryAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::interrupted || ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block || ec == errc::protocol_error;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

bool headerHasToken(const request& req, http::field name, std::string_view token) {
  auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view v = SV(it->value());
    for (size_t start = 0;;) {
      size_t comma = v.find(',', start);
      if (base::EqualFold(Trim(v.substr(start, comma - start)), token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

bool wantsWebSocket(const request& req) {
  return headerHasToken(req, http::field::connection, "upgrade") &&
         !FirstValue(req, http::field::upgrade).empty();
}

std::optional<handshakeRefusal> checkHandshake(const request& req) {
  constexpr std::string_view kNotWs = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, http::field::connection, "upgrade")) {
    return handshakeRefusal{400, std::string(kNotWs) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(req, http::field::upgrade, "websocket")) {
    return handshakeRefusal{400, std::string(kNotWs) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method_string() != "GET") {
    return handshakeRefusal{405, std::string(kNotWs) + "request method is not GET"};
  }
  if (!headerHasToken(req, http::field::sec_websocket_version, "13")) {
    return handshakeRefusal{400,
                            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!ValidChallengeKey(FirstValue(req, http::field::sec_websocket_key))) {
    return handshakeRefusal{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                            "Base64 encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

std::string_view chosenSubprotocol(const request& req) {
  std::string_view offered = Trim(FirstValue(req, http::field::sec_websocket_protocol));
  return Trim(offered.substr(0, offered.find(',')));
}

class httpConn;
class wsConn;

struct HttpServer::impl {
  explicit impl(Limits l) : limits(l) {}

  void accept();
  void onAccept(const error_code& ec, tcp::socket s);

  // Touched only on the I/O thread (and by the destructor after it).
  std::list<httpConn*> httpConns;  // connections not yet upgraded
  std::list<wsConn*> wsConns;      // upgraded connections, while they run
  Limits limits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptTimer{io};
  std::string address;
  uint16_t port = 0;
  std::atomic<bool> closed{false};
  bool listenerClosed = false;
  Server* server = nullptr;
  std::optional<base::Logger> log;
  std::optional<base::Error> failure;
  std::chrono::milliseconds acceptDelay{0};
  char scratch[8192];  // request bodies are read into it and dropped
};

// ---- wsConn: one WebSocket connection -----------------------------------------

class wsConn final : public connIO, public std::enable_shared_from_this<wsConn> {
 public:
  wsConn(HttpServer::impl& http, Server& server, tcp::socket sock, std::string remote)
      : http_(http),
        server_(server),
        sock_(std::move(sock)),
        timer_(http.io),
        c_(std::make_shared<conn>(std::move(remote))) {}

  ~wsConn() {
    detach();
    if (listed_) http_.wsConns.erase(pos_);
  }

  // Serves the connection: HELLO first, then every message read.
  void start() {
    c_->io = this;
    pos_ = http_.wsConns.insert(http_.wsConns.end(), this);
    listed_ = true;
    server_.log_.Info("new connection", {{"remote", c_->remote}});
    std::string hello = frame(helloMsg{server_.lanIPs_()});
    {
      std::lock_guard lock(server_.mu_);
      c_->send(std::move(hello));
    }
    read();
  }

  // The I/O thread stops: nothing reaches this connection any more.
  void detach() {
    if (detached_) return;
    detached_ = true;
    std::lock_guard lock(server_.mu_);
    c_->io = nullptr;
    c_->open = false;
  }

  // connIO, called with mu held from any thread.
  void wake() override {
    if (auto self = weak_from_this().lock()) {
      asio::post(http_.io, [self = std::move(self)] { self->pump(); });
    }
  }
  void drop() override {
    if (auto self = weak_from_this().lock()) {
      asio::post(http_.io, [self = std::move(self)] { self->closeSocket(); });
    }
  }

 private:
  enum class writeKind { kNone, kData, kClose, kControl };

  // ---- Reading

  void read() {
    if (sockClosed_) {
      readEnd(-1);
      return;
    }
    if (growBuffer_ || !rbuf_) {
      rcap_ = rbuf_ ? std::min(rcap_ * 2, kReadMax) : kReadMin;
      rbuf_ = std::make_unique<char[]>(rcap_);
      growBuffer_ = false;
    }
    sock_.async_read_some(asio::buffer(rbuf_.get(), rcap_),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->onRead(ec, n);
                          });
  }

  void onRead(const error_code& ec, size_t n) {
    if (ec) {
      // The peer ending the TCP connection without a close frame is 1006;
      // anything else, a local close included, has no code.
      readEnd(ec == asio::error::eof && !sockClosed_ ? ws::kCloseAbnormal : -1);
      return;
    }
    growBuffer_ = n == rcap_ && rcap_ < kReadMax;
    pending_ = std::string_view(rbuf_.get(), n);
    process();
  }

  // Handles the events in the bytes read; pauses while a control reply is
  // on its way and reads more when the bytes are used up.
  void process() {
    int messages = 0;
    while (!readerEnded_) {
      if (sockClosed_) {
        readEnd(-1);
        return;
      }
      if (ctlPending_) return;  // afterControl resumes
      std::optional<ws::Event> ev = reader_.Next(pending_);
      if (!ev) {
        read();
        return;
      }
      bool message = ev->kind == ws::Event::Kind::kMessage;
      onEvent(*ev);
      if (message && ++messages == kBurst && !pending_.empty()) {
        // More messages were read at once: let the writers woken by these
        // run first, so a burst does not pile up in the queues.
        asio::post(http_.io, [self = shared_from_this()] { self->process(); });
        return;
      }
    }
  }

  void onEvent(ws::Event& ev) {
    using K = ws::Event::Kind;
    switch (ev.kind) {
      case K::kMessage: {
        if (closedForUtf8_) return;
        bool validText = !ev.binary && base::ValidUtf8(ev.data);
        std::lock_guard lock(server_.mu_);
        if (!ev.binary && !validText) {
          c_->close(ws::kCloseInvalidPayload, "invalid UTF-8 sequence");
          closedForUtf8_ = true;
        } else {
          server_.handle(c_, std::move(ev.data), validText);
        }
        return;
      }
      case K::kPing:
        queueControl(ws::EncodeControl(ws::kPong, ev.data), false);
        return;
      case K::kPong:
        return;
      case K::kClose:
        queueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ev.code, {})), true);
        readEnd(ev.code);
        return;
      case K::kFault:
        queueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ws::kCloseProtocolError, ev.data)),
                     true);
        readEnd(-1);
        return;
      case K::kTooBig:
        queueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ws::kCloseTooBig, {})), true);
        readEnd(-1);
        return;
    }
  }

  // The reader is done: leave the sessions, stop the writer (queued items
  // are dropped) and close the network connection once a pending control
  // reply is out.
  void readEnd(int code) {
    readerEnded_ = true;
    server_.log_.Info("connection closed", {{"remote", c_->remote}, {"code", code}});
    {
      std::lock_guard lock(server_.mu_);
      c_->open = false;
      server_.removeFromSessions(*c_);
      c_->io = nullptr;
      c_->out.clear();
    }
    detached_ = true;
    if (!ctlPending_) closeSocket();
  }

  // ---- Writing: one write at a time; a control reply goes ahead of queued
  // frames, and nothing follows a close frame.

  void queueControl(std::string frame, bool isClose) {
    if (closeSent_ || sockClosed_) return;
    ctl_ = std::move(frame);
    ctlIsClose_ = isClose;
    ctlPending_ = true;
    ctlDeadline_ = clock::now() + http_.limits.control;
    armFor(ctlDeadline_);
    pump();
  }

  // The control reply was written, failed or timed out.
  void afterControl() {
    if (readerEnded_) {
      closeSocket();
      return;
    }
    process();
  }

  void pump() {
    if (sockClosed_ || writing_ != writeKind::kNone) return;
    if (ctlPending_) {
      if (closeSent_ || clock::now() >= ctlDeadline_) {
        ctlPending_ = false;
        ctl_.clear();
        afterControl();
        return;
      }
      writing_ = writeKind::kControl;
      writeDeadline_ = ctlDeadline_;
      asio::async_write(sock_, asio::buffer(ctl_),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->onWritten(ec);
                        });
      return;
    }
    if (readerEnded_ || closeSent_) return;
    {
      std::lock_guard lock(server_.mu_);
      if (c_->out.empty()) {
        c_->writerAwake = false;
        return;
      }
      if (c_->out.front().close) {
        closing_ = c_->out.pop();
      } else {
        // Every text message waiting goes out in one gathered write.
        while (!c_->out.empty() && !c_->out.front().close) batch_.push_back(c_->out.pop());
      }
    }
    writeDeadline_ = clock::now() + http_.limits.write;
    armFor(writeDeadline_);
    if (batch_.empty()) {
      writing_ = writeKind::kClose;
      closing_.data = ws::EncodeControl(ws::kClose, ws::ClosePayload(closing_.code, closing_.closeReason));
      asio::async_write(sock_, asio::buffer(closing_.data),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->onWritten(ec);
                        });
      return;
    }
    writing_ = writeKind::kData;
    hdrs_.resize(batch_.size() * ws::kMaxHeaderSize);
    for (size_t i = 0; i < batch_.size(); ++i) {
      uint8_t* h = hdrs_.data() + i * ws::kMaxHeaderSize;
      bufs_.push_back(asio::buffer(h, ws::EncodeHeader(h, ws::kText, batch_[i].data.size())));
      bufs_.push_back(asio::buffer(batch_[i].data));
    }
    writeSome();
  }

  // Writes what is left of the batch. Each frame has the write limit from
  // the moment its first byte can go, as if written alone.
  void writeSome() {
    sock_.async_write_some(std::span(bufs_).subspan(sent_),
                           [self = shared_from_this()](const error_code& ec, size_t n) {
                             self->onWroteSome(ec, n);
                           });
  }

  void onWroteSome(const error_code& ec, size_t n) {
    if (!ec) {
      size_t frameBefore = sent_ / 2;
      // Whole buffers written (an empty payload's too), then part of one.
      for (; sent_ < bufs_.size() && n >= bufs_[sent_].size(); ++sent_) n -= bufs_[sent_].size();
      if (n > 0) bufs_[sent_] += n;
      if (sent_ < bufs_.size()) {
        if (sent_ / 2 != frameBefore) {
          writeDeadline_ = clock::now() + http_.limits.write;
          armFor(writeDeadline_);
        }
        if (!sockClosed_) {
          writeSome();
          return;
        }
      }
    }
    batch_.clear();
    bufs_.clear();
    sent_ = 0;
    onWritten(ec ? ec : sockClosed_ ? asio::error::operation_aborted : error_code());
  }

  void onWritten(const error_code& ec) {
    writeKind kind = writing_;
    writing_ = writeKind::kNone;
    switch (kind) {
      case writeKind::kControl:
        ctlPending_ = false;
        ctl_.clear();
        if (ctlIsClose_) closeSent_ = true;
        if (ec) closeSocket();
        afterControl();
        return;
      case writeKind::kClose:
        // A failure is ignored; the peer gets closeGrace to answer.
        closeSent_ = true;
        closing_ = outFrame{};
        graceDeadline_ = clock::now() + http_.limits.closeGrace;
        graceArmed_ = true;
        armFor(graceDeadline_);
        pump();
        return;
      case writeKind::kData:
        if (ec) {
          closeSocket();
          return;
        }
        pump();
        return;
      case writeKind::kNone:
        return;
    }
  }

  void closeSocket() {
    if (sockClosed_) return;
    sockClosed_ = true;
    error_code ignored;
    // Cancelling first ends a stuck read or write on every system: Wine's
    // closesocket leaves overlapped operations pending.
    sock_.cancel(ignored);
    sock_.close(ignored);
    timer_.cancel();
    armedAt_ = kNever;
    if (ctlPending_ && writing_ != writeKind::kControl) {
      // A reply that was waiting behind a frame: gone with the socket. A
      // reader paused for it goes on and ends.
      ctlPending_ = false;
      ctl_.clear();
      if (!readerEnded_) asio::post(http_.io, [self = shared_from_this()] { self->process(); });
    }
  }

  // ---- Deadlines: one timer, armed for the earliest one that matters.
  // A write deadline that moves later does not re-arm it; the timer re-arms
  // itself when it fires early.

  void armFor(clock::time_point t) {
    if (sockClosed_ || t >= armedAt_) return;
    armedAt_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    clock::time_point now = clock::now();
    if (now < armedAt_) return;  // a wait that ended as the timer was re-armed
    armedAt_ = kNever;
    clock::time_point next = kNever;
    if (writing_ != writeKind::kNone) {
      if (now >= writeDeadline_) {
        closeSocket();
        return;
      }
      next = std::min(next, writeDeadline_);
    }
    if (ctlPending_ && writing_ != writeKind::kControl) {
      if (now >= ctlDeadline_) {
        ctlPending_ = false;
        ctl_.clear();
        afterControl();
        if (sockClosed_) return;
      } else {
        next = std::min(next, ctlDeadline_);
      }
    }
    if (graceArmed_) {
      if (now >= graceDeadline_) {
        closeSocket();
        return;
      }
      next = std::min(next, graceDeadline_);
    }
    if (next != kNever) armFor(next);
  }

  HttpServer::impl& http_;
  Server& server_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::shared_ptr<conn> c_;
  std::list<wsConn*>::iterator pos_;
  bool listed_ = false;
  bool detached_ = false;

  ws::FrameReader reader_;
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0;
  bool growBuffer_ = false;
  std::string_view pending_;
  bool closedForUtf8_ = false;
  bool readerEnded_ = false;
  bool sockClosed_ = false;

  writeKind writing_ = writeKind::kNone;
  outFrame closing_;                    // the close item being written
  std::vector<outFrame> batch_;         // the text messages being written
  std::vector<uint8_t> hdrs_;           // their frame headers
  std::vector<asio::const_buffer> bufs_;  // header and payload of each
  size_t sent_ = 0;                     // bufs_ before this one are written
  clock::time_point writeDeadline_ = kNever;
  std::string ctl_;
  bool ctlPending_ = false;
  bool ctlIsClose_ = false;
  clock::time_point ctlDeadline_ = kNever;
  bool closeSent_ = false;
  bool graceArmed_ = false;
  clock::time_point graceDeadline_ = kNever;
  clock::time_point armedAt_ = kNever;
};

// ---- httpConn: HTTP/1.1 requests until an upgrade --------------------------------

class httpConn final : public std::enable_shared_from_this<httpConn> {
 public:
  httpConn(HttpServer::impl& http, tcp::socket sock)
      : http_(http), sock_(std::move(sock)), timer_(http.io) {}

  ~httpConn() {
    if (listed_) http_.httpConns.erase(pos_);
  }

  void start() {
    pos_ = http_.httpConns.insert(http_.httpConns.end(), this);
    listed_ = true;
    error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
    // The first request's header must arrive within the limit from now.
    readHeader();
  }

  void closeSocket() {
    error_code ignored;
    sock_.cancel(ignored);  // see the relay connection's closeSocket
    sock_.close(ignored);
    timer_.cancel();
  }

 private:
  void startHeaderTimer() {
    timer_.expires_after(http_.limits.header);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](const error_code& ec) {
      if (!ec && gen == self->timerGen_) self->closeSocket();
    });
  }

  void readHeader() {
    startHeaderTimer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are dropped
    discarded_ = 0;
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  // A later request: its header limit starts with its first byte.
  void awaitRequest() {
    if (buf_.size() > 0) {
      readHeader();
      return;
    }
    sock_.async_read_some(buf_.prepare(1024),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            if (ec) {
                              self->closeSocket();
                              return;
                            }
                            self->buf_.commit(n);
                            self->readHeader();
                          });
  }

  void onHeader(const error_code& ec) {
    ++timerGen_;
    timer_.cancel();
    if (ec) {
      if (ec == http::error::header_limit) {
        writeAndClose(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeAndClose(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
      } else {
        closeSocket();
      }
      return;
    }
    const request& req = parser_->get();
    if (wantsWebSocket(req)) {
      handshake(req);
    } else {
      answer(req, 200, "OK", "text/plain", kPlainBody, {});
    }
  }

  // Writes one answer; keeps the connection for the next request when the
  // client wants that.
  void answer(const request& req, int status, std::string_view reason, std::string_view type,
              std::string_view body, std::string_view extraHeaders) {
    bool keep = req.keep_alive();
    // A client waiting for "100 Continue" never sends its body: no reuse.
    if (!parser_->is_done() && base::EqualFold(FirstValue(req, http::field::expect), "100-continue")) {
      keep = false;
    }
    std::string& out = out_;
    out.clear();
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason);
    out.append("\r\nContent-Type: ").append(type).append("\r\n").append(extraHeaders);
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!keep) {
      out.append("Connection: close\r\n");
    } else if (req.version() == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (req.method() != http::verb::head) out.append(body);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this(), keep](const error_code& ec, size_t) {
                        if (ec || !keep) {
                          self->shutdownAndClose();
                          return;
                        }
                        self->discardBody();
                      });
  }

  void writeAndClose(std::string_view bytes) {
    out_.assign(bytes);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code&, size_t) {
                        self->shutdownAndClose();
                      });
  }

  void shutdownAndClose() {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    closeSocket();
  }

  // Reads and drops the rest of the request's body, then the next request.
  void discardBody() {
    if (parser_->is_done()) {
      awaitRequest();
      return;
    }
    if (discarded_ > kMaxDiscardedBody) {
      shutdownAndClose();
      return;
    }
    parser_->get().body().data = http_.scratch;
    parser_->get().body().size = sizeof http_.scratch;
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->discarded_ += sizeof self->http_.scratch - self->parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->closeSocket();
        return;
      }
      self->discardBody();
    });
  }

  // The WebSocket handshake: the checks in order, each refusal answered and
  // logged; success hands the socket to a wsConn.
  void handshake(const request& req) {
    if (std::optional<handshakeRefusal> no = checkHandshake(req)) {
      return refuse(req, no->status, std::move(no->err));
    }
    if (buf_.size() > 0) {
      rejected("websocket: client sent data before handshake is complete");
      closeSocket();
      return;
    }
    beast::websocket::detail::sec_ws_accept_type accept;
    std::string_view key = FirstValue(req, http::field::sec_websocket_key);
    beast::websocket::detail::make_sec_ws_accept(accept, beast::string_view(key.data(), key.size()));
    out_.assign(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ");
    out_.append(accept.data(), accept.size()).append("\r\n");
    // The first subprotocol offered, whatever it is.
    std::string_view chosen = chosenSubprotocol(req);
    if (!chosen.empty()) out_.append("Sec-WebSocket-Protocol: ").append(chosen).append("\r\n");
    out_.append("\r\n");
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->rejected(ec.message());
                          self->closeSocket();
                          return;
                        }
                        self->upgrade();
                      });
  }

  void refuse(const request& req, int status, std::string err) {
    rejected(err);
    std::string_view reason = status == 405 ? "Method Not Allowed" : "Bad Request";
    std::string body = std::string(reason) + "\n";
    answer(req, status, reason, "text/plain; charset=utf-8", body,
           "Sec-Websocket-Version: 13\r\nX-Content-Type-Options: nosniff\r\n");
  }

  void rejected(std::string_view err) {
    http_.server->log_.Warn("websocket handshake rejected", {{"remote", remote_}, {"err", err}});
  }

  void upgrade() {
    auto ws = std::make_shared<wsConn>(http_, *http_.server, std::move(sock_), std::move(remote_));
    ws->start();
  }

  HttpServer::impl& http_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  std::list<httpConn*>::iterator pos_;
  bool listed_ = false;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  size_t discarded_ = 0;
  std::string out_;
};

// ---- The listener ---------------------------------------------------------------

void HttpServer::impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

void HttpServer::impl::onAccept(const error_code& ec, tcp::socket s) {
  if (!ec) {
    acceptDelay = std::chrono::milliseconds(0);
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<httpConn>(*this, std::move(s))->start();
    accept();
    return;
  }
  if (listenerClosed || ec == asio::error::operation_aborted) return;
  if (TemporaryAcceptError(ec)) {
    using std::chrono::milliseconds;
    acceptDelay = acceptDelay.count() == 0 ? milliseconds(5) : std::min(acceptDelay * 2, milliseconds(1000));
    log->Warn("http: Accept error: accept tcp " + address + ": " + ec.message() + "; retrying in " +
              DurationText(acceptDelay));
    acceptTimer.expires_after(acceptDelay);
    acceptTimer.async_wait([this](const error_code& e) {
      if (!e && !listenerClosed) accept();
    });
    return;
  }
  failure = base::Error("accept tcp " + address + ": " + ec.message());
  io.stop();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, Limits limits) {
  auto im = std::make_unique<impl>(limits);
  auto fail = [&addr](const std::string& cause) {
    return base::Error("listen tcp4 " + addr + ": " + cause);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (port.empty() || (numeric && (port.size() > 5 || std::stoi(port) > 65535))) {
    return fail("address " + port + ": invalid port");
  }
  error_code ec;
  tcp::resolver resolver(im->io);
  auto results = resolver.resolve(tcp::v4(), host, port, ec);
  if (ec || results.empty()) {
    return fail("lookup " + host + ": " + (ec ? ec.message() : "no IPv4 address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  im->acceptor.open(tcp::v4(), ec);
  if (ec) return fail("socket: " + ec.message());
#if !defined(_WIN32)
  // As usual for servers on POSIX; on Windows this option would let others
  // take over the port.
  im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  im->acceptor.bind(ep, ec);
  if (ec) return fail("bind: " + ec.message());
  im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  tcp::endpoint bound = im->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname: " + ec.message());
  im->address = EndpointText(bound);
  im->port = bound.port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(im)));
}

HttpServer::HttpServer(std::unique_ptr<impl> im) : impl_(std::move(im)) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return impl_->address; }

base::Status HttpServer::Serve(Server& server, const base::Logger& log) {
  impl& im = *impl_;
  im.server = &server;
  im.log.emplace(log);
  if (im.closed) return base::Ok();
  im.accept();
  try {
    im.io.run();
  } catch (const std::exception& e) {
    im.failure = base::Error(std::string("serving: ") + e.what());
  }
  // What is left stops here: upgraded connections are not served any more.
  for (wsConn* w : im.wsConns) w->detach();
  if (im.failure) return *im.failure;
  return base::Ok();
}

void HttpServer::CloseListener() {
  asio::post(impl_->io, [im = impl_.get()] {
    im->listenerClosed = true;
    error_code ignored;
    im->acceptor.close(ignored);
    im->acceptTimer.cancel();
  });
}

void HttpServer::Close() {
  impl_->closed = true;
  asio::post(impl_->io, [im = impl_.get()] {
    im->listenerClosed = true;
    error_code ignored;
    im->acceptor.close(ignored);
    im->acceptTimer.cancel();
    for (httpConn* c : im->httpConns) c->closeSocket();
    im->io.stop();
  });
}

}  // namespace relay
