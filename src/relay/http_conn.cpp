// The HTTP connection: reads HTTP/1.1 requests on an accepted socket, gives
// every plain request the relay's one-line answer, refuses bad handshakes,
// and hands a WebSocket request that passes the checks over to the
// WebSocket connection after the 101 answer.
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "base/utf8.h"
#include "relay/handshake.h"
#include "relay/http_server.h"

namespace relay {

namespace http = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kMaxDiscardedBody = 256 << 10;
constexpr std::string_view kPlainBody = "Veltrane relay server running\n";

std::string_view FirstValue(const Request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

class HttpConn final : public Tracked, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(HttpServer::Impl& http, tcp::socket sock) : http_(http), sock_(std::move(sock)), timer_(http.io) {
    pos_ = http_.http_conns.insert(http_.http_conns.end(), this);
  }

  ~HttpConn() { http_.http_conns.erase(pos_); }

  void Start() {
    error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
    // The first request's header must arrive within the limit from now.
    ReadHeader();
  }

  void Stop() override { CloseSocket(); }

 private:
  void CloseSocket() {
    error_code ignored;
    sock_.cancel(ignored);  // see the WebSocket connection's CloseSocket
    sock_.close(ignored);
    timer_.cancel();
  }

  void StartHeaderTimer() {
    timer_.expires_after(http_.limits.header);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](const error_code& ec) {
      if (!ec && gen == self->timer_gen_) self->CloseSocket();
    });
  }

  void ReadHeader() {
    StartHeaderTimer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are dropped
    discarded_ = 0;
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  // A later request: its header limit starts with its first byte.
  void AwaitRequest() {
    if (buf_.size() > 0) {
      ReadHeader();
      return;
    }
    sock_.async_read_some(buf_.prepare(1024),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            if (ec) {
                              self->CloseSocket();
                              return;
                            }
                            self->buf_.commit(n);
                            self->ReadHeader();
                          });
  }

  void OnHeader(const error_code& ec) {
    ++timer_gen_;
    timer_.cancel();
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteAndClose(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        WriteAndClose(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
      } else {
        CloseSocket();
      }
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
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this(), keep](const error_code& ec, size_t) {
                        if (ec || !keep) {
                          self->ShutdownAndClose();
                          return;
                        }
                        self->DiscardBody();
                      });
  }

  void WriteAndClose(std::string_view bytes) {
    out_.assign(bytes);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code&, size_t) {
                        self->ShutdownAndClose();
                      });
  }

  void ShutdownAndClose() {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    CloseSocket();
  }

  // Reads and drops the rest of the request's body, then the next request.
  void DiscardBody() {
    if (parser_->is_done()) {
      AwaitRequest();
      return;
    }
    if (discarded_ > kMaxDiscardedBody) {
      ShutdownAndClose();
      return;
    }
    parser_->get().body().data = http_.scratch;
    parser_->get().body().size = sizeof http_.scratch;
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->discarded_ += sizeof self->http_.scratch - self->parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->DiscardBody();
    });
  }

  // The WebSocket handshake: the checks in order, each refusal answered and
  // logged; success hands the socket to the WebSocket connection.
  void Handshake(const Request& req) {
    if (std::optional<HandshakeRefusal> no = CheckHandshake(req)) {
      return Refuse(req, no->status, std::move(no->err));
    }
    if (buf_.size() > 0) {
      http_.dispatcher->Rejected(remote_, "websocket: client sent data before handshake is complete");
      CloseSocket();
      return;
    }
    out_ = SwitchingProtocols(req);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->http_.dispatcher->Rejected(self->remote_, ec.message());
                          self->CloseSocket();
                          return;
                        }
                        ServeWebSocket(self->http_, std::move(self->sock_), std::move(self->remote_));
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
  std::list<Tracked*>::iterator pos_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  size_t discarded_ = 0;
  std::string out_;
};

}  // namespace

void ServeHttp(HttpServer::Impl& http, tcp::socket sock) {
  std::make_shared<HttpConn>(http, std::move(sock))->Start();
}

}  // namespace relay
