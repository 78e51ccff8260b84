// The HTTP connection: reads HTTP/1.1 requests on an accepted socket, gives
// every plain request the relay's one-line answer, refuses bad handshakes,
// and hands a WebSocket request that passes the checks over to the
// WebSocket connection after the 101 answer.
//
// It reads in its own steps, not Beast's: it waits until the socket is
// readable, reads into the I/O thread's buffer and copies what it must keep
// into buf_, which grows only after the input budget has made room. A
// request's header is charged from its first byte until the request is whole
// (its body read and dropped), as its parsed form is held until then. An
// evicted connection ends as an over-long header does (431). Every way the
// relay ends the connection while the client may still be sending (a 4xx
// answer, the header timer, eviction) ends it in order: the sending side
// shut down after the answer, then what still comes read and dropped for a
// moment, so that the client sees the answer and the end of the stream.
#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "relay/handshake.h"
#include "relay/http_server.h"

namespace relay {

namespace http = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kMaxDiscardedBody = 256 << 10;
// The smallest buffer a request is gathered in; it grows in powers of two.
constexpr size_t kBufferMin = 1024;
constexpr std::string_view kPlainBody = "Veltrane relay server running\n";

std::string_view FirstValue(const Request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

class HttpConn final : public Tracked,
                       public InputBudget::Holder,
                       public Slots::Slot,
                       public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(HttpServer::Impl& http, tcp::socket sock)
      : Holder(http.budget), http_(http), sock_(std::move(sock)), timer_(http.io) {
    pos_ = http_.http_conns.insert(http_.http_conns.end(), this);
  }

  ~HttpConn() {
    http_.slots.Leave(*this);
    http_.http_conns.erase(pos_);
  }

  void Start() {
    error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
    if (!http_.slots.Admit(*this)) {
      http_.log->Warn("connection refused", {{"remote", remote_}});
      CloseSocket();
      return;
    }
    sock_.non_blocking(true, ec);
    // The first request's header must arrive within the limit from now.
    StartHeaderTimer();
    NewRequest();
  }

  void Stop() override { CloseSocket(); }

  // Slots::Slot: not upgraded, so in no session; made room for by closing.
  bool Paired() const override { return false; }
  void Vacate() override {
    http_.log->Warn("connection evicted", {{"remote", remote_}});
    CloseSocket();
  }
  void Cut() override { CloseSocket(); }

 private:
  enum class Phase {
    kHeader,  // reading a request's header
    kAnswer,  // writing an answer
    kBody,    // reading and dropping a request's body
    kEnding,  // shut down for sending, dropping what still comes
  };

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    sock_.cancel(ignored);  // see the WebSocket connection's CloseSocket
    sock_.close(ignored);
    timer_.cancel();
    http_.slots.Leave(*this);
    http_.ConnectionEnded();
  }

  void StartHeaderTimer() {
    header_timer_ = true;
    timer_.expires_after(http_.limits.header);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](const error_code& ec) {
      // Disconnected without an answer, in order.
      if (!ec && gen == self->timer_gen_) self->Finish();
    });
  }

  void StopTimer() {
    ++timer_gen_;
    timer_.cancel();
    header_timer_ = false;
  }

  // The next request: a new parser, the last request's header given up, the
  // buffer cut down to what is already there of the next one.
  void NewRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are dropped
    discarded_ = 0;
    request_held_ = 0;
    phase_ = Phase::kHeader;
    if (buf_.size() == 0) {
      buf_ = boost::beast::flat_buffer();
    } else if (buf_.capacity() > std::bit_ceil(std::max(buf_.size(), kBufferMin))) {
      Regrow(std::bit_ceil(std::max(buf_.size(), kBufferMin)));
    }
    Charge(buf_.capacity());
    ParseHeader();
  }

  void ParseHeader() {
    if (buf_.size() > 0) {
      // A later request's limit starts with its first byte.
      if (!header_timer_) StartHeaderTimer();
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec && ec != http::error::need_more) {
        HeaderFailed(ec);
        return;
      }
      if (parser_->is_header_done()) {
        OnHeader(used);
        return;
      }
    }
    WaitReadable();
  }

  // One wait at a time, for the request or, at the end, for the drain.
  void WaitReadable() {
    if (waiting_ || closed_) return;
    waiting_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->waiting_ = false;
      self->OnReadable(ec);
    });
  }

  void OnReadable(const error_code& ec) {
    if (closed_) return;
    if (phase_ == Phase::kEnding) {
      Drain(ec);
      return;
    }
    if (evicted_ || phase_ == Phase::kAnswer) return;
    if (ec) {
      CloseSocket();
      return;
    }
    // A header is read no further than its limit.
    size_t want = sizeof http_.read_buf;
    if (phase_ == Phase::kHeader) want = std::min(want, kHeaderLimit - buf_.size());
    error_code e;
    size_t n = sock_.read_some(asio::buffer(http_.read_buf, want), e);
    if (e == asio::error::would_block || e == asio::error::try_again) {
      WaitReadable();
      return;
    }
    if (e) {  // the client ended the connection, or it failed
      CloseSocket();
      return;
    }
    if (!Reserve(buf_.size() + n)) {
      // More than the whole budget: refused as an over-long header.
      if (phase_ == Phase::kHeader) {
        StopTimer();
        WriteAndClose(kTooLarge);
      } else {
        Finish();
      }
      return;
    }
    buf_.commit(asio::buffer_copy(buf_.prepare(n), asio::buffer(http_.read_buf, n)));
    if (phase_ == Phase::kHeader) {
      ParseHeader();
    } else {
      DiscardBody();
    }
  }

  // Room for `size` bytes in buf_. It grows in powers of two, and each step
  // is charged to the budget before the memory is taken; false when the
  // budget cannot make room.
  bool Reserve(size_t size) {
    if (size <= buf_.capacity()) return true;
    size_t cap = std::bit_ceil(std::max(size, kBufferMin));
    if (!Charge(cap + request_held_)) return false;
    Regrow(cap);
    return true;
  }

  void Regrow(size_t cap) {
    boost::beast::flat_buffer grown;
    grown.reserve(cap);
    grown.commit(asio::buffer_copy(grown.prepare(buf_.size()), buf_.data()));
    buf_ = std::move(grown);
  }

  // Gives up the request, the buffer and their charge.
  void Release() {
    parser_.reset();
    buf_ = boost::beast::flat_buffer();
    request_held_ = 0;
    Charge(0);
  }

  // InputBudget::Holder: what is held goes now, the connection ends on the
  // next step.
  void Evict() override {
    evicted_ = true;
    Release();
    asio::post(http_.io, [self = shared_from_this()] { self->OnEvicted(); });
  }

  void OnEvicted() {
    if (closed_ || phase_ == Phase::kEnding) return;
    http_.log->Warn("input budget exceeded", {{"remote", remote_}});
    switch (phase_) {
      case Phase::kHeader:
        StopTimer();
        WriteAndClose(kTooLarge);
        return;
      case Phase::kBody:
        Finish();
        return;
      case Phase::kAnswer:  // the answer's end ends the connection
      case Phase::kEnding:
        return;
    }
  }

  void HeaderFailed(const error_code& ec) {
    StopTimer();
    if (ec == http::error::header_limit) {
      WriteAndClose(kTooLarge);
    } else if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      WriteAndClose(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request");
    } else {
      CloseSocket();
    }
  }

  // `bytes`: the header's length; its parsed form is held, and charged,
  // until the request is whole.
  void OnHeader(size_t bytes) {
    StopTimer();
    request_held_ = bytes;
    if (!Charge(buf_.capacity() + request_held_)) {
      WriteAndClose(kTooLarge);
      return;
    }
    const Request& req = parser_->get();
    if (WantsWebSocket(req)) {
      Handshake(req);
    } else {
      Answer(req, 200, "OK", "text/plain", kPlainBody, {});
    }
  }

  // Writes one answer; keeps the connection for the next request when the
  // client wants that.
  void Answer(const Request& req, int status, std::string_view reason, std::string_view type,
              std::string_view body, std::string_view extra_headers) {
    bool keep = req.keep_alive();
    // A client waiting for "100 Continue" never sends its body: no reuse.
    if (!parser_->is_done() && base::EqualFold(FirstValue(req, http::field::expect), "100-continue")) {
      keep = false;
    }
    std::string& out = out_;
    out.clear();
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason);
    out.append("\r\nContent-Type: ").append(type).append("\r\n").append(extra_headers);
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!keep) {
      out.append("Connection: close\r\n");
    } else if (req.version() == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (req.method() != http::verb::head) out.append(body);
    phase_ = Phase::kAnswer;
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this(), keep](const error_code& ec, size_t) {
                        if (ec) {
                          self->CloseSocket();
                        } else if (!keep || self->evicted_) {
                          self->Finish();
                        } else {
                          self->DiscardBody();
                        }
                      });
  }

  void WriteAndClose(std::string_view bytes) {
    phase_ = Phase::kAnswer;
    out_.assign(bytes);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->CloseSocket();
                        } else {
                          self->Finish();
                        }
                      });
  }

  // The end in order: the sending side shut down after the answer, then what
  // the client still sends read and dropped for at most Limits::drain and
  // drain_bytes, then the socket closed.
  void Finish() {
    if (closed_ || phase_ == Phase::kEnding) return;
    phase_ = Phase::kEnding;
    http_.slots.Ending(*this);
    Release();
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(http_.limits.drain);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](const error_code& ec) {
      if (!ec && gen == self->timer_gen_) self->CloseSocket();
    });
    Drain({});
  }

  void Drain(const error_code& ec) {
    if (closed_) return;
    if (!ec && http_.DrainSome(sock_, drained_)) {
      WaitReadable();
      return;
    }
    CloseSocket();
  }

  // Reads and drops the rest of the request's body, then the next request.
  void DiscardBody() {
    phase_ = Phase::kBody;
    while (!parser_->is_done()) {
      if (discarded_ > kMaxDiscardedBody) {
        Finish();
        return;
      }
      if (buf_.size() == 0) {
        WaitReadable();
        return;
      }
      parser_->get().body().data = http_.scratch;
      parser_->get().body().size = sizeof http_.scratch;
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      discarded_ += sizeof http_.scratch - parser_->get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more || (!ec && used == 0)) {
        WaitReadable();
        return;
      }
      if (ec) {
        Finish();
        return;
      }
    }
    NewRequest();
  }

  // The WebSocket handshake: the checks in order, each refusal answered and
  // logged; success hands the socket to the WebSocket connection.
  void Handshake(const Request& req) {
    if (std::optional<HandshakeRefusal> no = CheckHandshake(req)) {
      return Refuse(req, no->status, std::move(no->err));
    }
    if (buf_.size() > 0) {
      http_.dispatcher->Rejected(remote_, "websocket: client sent data before handshake is complete");
      Finish();
      return;
    }
    out_ = SwitchingProtocols(req);
    phase_ = Phase::kAnswer;
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->http_.dispatcher->Rejected(self->remote_, ec.message());
                          self->CloseSocket();
                          return;
                        }
                        if (self->evicted_) {
                          self->Finish();
                          return;
                        }
                        self->Release();
                        ServeWebSocket(self->http_, std::move(self->sock_), std::move(self->remote_), *self);
                      });
  }

  void Refuse(const Request& req, int status, std::string err) {
    http_.dispatcher->Rejected(remote_, err);
    std::string_view reason = status == 405 ? "Method Not Allowed" : "Bad Request";
    std::string body = std::string(reason) + "\n";
    Answer(req, status, reason, "text/plain; charset=utf-8", body,
           "Sec-Websocket-Version: 13\r\nX-Content-Type-Options: nosniff\r\n");
  }

  HttpServer::Impl& http_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool header_timer_ = false;  // the running timer is the header's
  std::list<Tracked*>::iterator pos_;
  std::string remote_;
  Phase phase_ = Phase::kHeader;
  boost::beast::flat_buffer buf_;  // read and not yet parsed
  std::optional<http::request_parser<http::buffer_body>> parser_;
  size_t request_held_ = 0;  // the length of the header being answered
  size_t discarded_ = 0;
  std::string out_;
  bool waiting_ = false;  // for the socket to become readable
  bool evicted_ = false;  // by the input budget
  bool closed_ = false;
  size_t drained_ = 0;
};

}  // namespace

void ServeHttp(HttpServer::Impl& http, tcp::socket sock) {
  std::make_shared<HttpConn>(http, std::move(sock))->Start();
}

}  // namespace relay
