/*
 * Gives a browser test its two peers without a thread for the command server: its accepts, reads
 * and writes advance only while a call runs the io_context. A complete request is queued and left
 * unanswered until Call writes the next command as its response; the result then arrives as the
 * body of another request. Hello therefore comes first, to wait for a request that Call can
 * answer. Phone wraps a WebSocket client and turns its outcomes into errors that name the cause.
 */
#include "browser/net.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <optional>

#include "support/wsclient.h"

namespace browsertest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Rounds up, so that a short wait is not reported as 0 s: 1500 ms gives (1500 + 999) / 1000 = 2.
std::string Seconds(Duration d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

// Runs `io` until `done` holds or the deadline passes; returns `done`.
bool RunUntil(asio::io_context& io, const bool& done, Clock::time_point deadline) {
  // `done` is a reference because the handlers run below set it. It is tested after each single
  // handler, so the loop stops as soon as it holds, and a condition that already holds succeeds
  // even past the deadline.
  while (!done) {
    // An io_context that ran out of work stays stopped, and would return 0 at once without this.
    io.restart();
    if (io.run_one_until(deadline) == 0) break;  // the deadline, or nothing left to run
  }
  return done;
}

// Starts one asynchronous operation with `start(handler)` and runs `io`
// until it completes. At the deadline `cancel` aborts it, and the result is
// the timed_out error.
template <class Start, class Cancel>
beast::error_code RunOne(asio::io_context& io, Duration timeout, Start start, Cancel cancel) {
  bool done = false;
  beast::error_code result;
  // The trailing pack takes whatever else the operation reports, such as the byte count of a
  // write.
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  if (RunUntil(io, done, Clock::now() + timeout)) return result;
  cancel();
  // The handler refers to `done` and `result` in this frame, so the aborted operation gets time to
  // call it before they go. Its own error is dropped in favour of timed_out.
  RunUntil(io, done, Clock::now() + std::chrono::seconds(5));
  return asio::error::timed_out;
}

}  // namespace

// ---- Phone

struct Phone::Impl {
  explicit Impl(uint16_t port) : ws(port) {}
  testsupport::WsClient ws;
};

Phone::Phone(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Phone::~Phone() = default;

base::Result<std::unique_ptr<Phone>> Phone::Connect(uint16_t port) {
  auto impl = std::make_unique<Impl>(port);
  if (!impl->ws.ok()) {
    return base::Error("phone: no WebSocket connection to ws://127.0.0.1:" + std::to_string(port) + "/");
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Phone>(new Phone(std::move(impl)));
}

base::Status Phone::Send(std::string_view text) {
  if (!impl_->ws.Send(text)) {
    return base::Error("phone: sending " + std::to_string(text.size()) + " bytes failed");
  }
  return base::Ok();
}

base::Result<std::string> Phone::Receive(Duration timeout) {
  std::optional<std::string> message = impl_->ws.Read(timeout);
  // Tested before the general case, so that a close by the relay is reported with its code and
  // reason and not as a timeout.
  if (!message && impl_->ws.closeCode() != -1) {
    return base::Error("phone: the relay closed the connection with code " +
                       std::to_string(impl_->ws.closeCode()) + " \"" + impl_->ws.closeReason() + "\"");
  }
  if (!message) {
    return base::Error("phone: no message from the relay within " + Seconds(timeout) +
                       ", or the connection failed");
  }
  if (!impl_->ws.gotText()) return base::Error("phone: got a binary message: " + *message);
  return *std::move(message);
}

// ---- CommandServer

struct CommandServer::Impl {
  // One connection with one request and its response. The handlers hold it by shared_ptr, because
  // the socket, buffer and messages must outlive the asynchronous operations that use them.
  struct Exchange {
    explicit Exchange(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  // Declared first and so destroyed last: the acceptor and the sockets in `waiting` depend on it.
  asio::io_context io;
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor listens as
  // soon as it is constructed.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::deque<std::shared_ptr<Exchange>> waiting;  // complete requests, not yet answered
  // Has to be updated with each push and pop, or RunUntil would wait beside a full queue or
  // NextBody would read an empty one.
  bool has_waiting = false;                       // !waiting.empty(), for RunUntil

  Impl() { Accept(); }

  void Accept() {
    auto exchange = std::make_shared<Exchange>(io);
    acceptor.async_accept(exchange->socket, [this, exchange](beast::error_code ec) {
      if (ec) return;  // the server is closing
      // The next accept starts before this connection is read, so an idle connection holds up no
      // other.
      Accept();
      http::async_read(exchange->socket, exchange->buffer, exchange->request,
                       [this, exchange](beast::error_code ec, size_t) {
                         // A connection that ends without a whole request (a
                         // browser's spare connection) is dropped.
                         if (ec) return;
                         waiting.push_back(exchange);
                         has_waiting = true;
                       });
    });
  }

  base::Result<std::string> NextBody(Duration timeout) {
    if (!RunUntil(io, has_waiting, Clock::now() + timeout)) {
      return base::Error("no answer from the test extension within " + Seconds(timeout));
    }
    // The request stays at the front of the queue, since Answer still needs its connection.
    return waiting.front()->request.body();
  }

  // Needs a waiting request, which Call checks. The exchange leaves the queue before the write, so
  // a failed answer is not tried again.
  base::Status Answer(std::string_view command, Duration timeout) {
    std::shared_ptr<Exchange> exchange = waiting.front();
    waiting.pop_front();
    has_waiting = !waiting.empty();
    auto& response = exchange->response;
    response.result(http::status::ok);
    response.version(11);
    // The extension's origin differs from ours.
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::content_type, "application/json");
    // An exchange serves one request, so the extension's next one comes over a new connection.
    response.keep_alive(false);
    response.body() = std::string(command);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    response.prepare_payload();
    beast::error_code ec = RunOne(
        io, timeout, [&](auto handler) { http::async_write(exchange->socket, response, handler); },
        [&] {
          beast::error_code ignored;
          exchange->socket.close(ignored);
        });
    beast::error_code ignored;
    // Errors are ignored here: `ec` already holds the outcome of the write, and after a timeout
    // the socket is closed already.
    exchange->socket.shutdown(tcp::socket::shutdown_both, ignored);
    exchange->socket.close(ignored);
    if (ec) return base::Error("answering the test extension: " + ec.message());
    return base::Ok();
  }
};

CommandServer::CommandServer() : impl_(std::make_unique<Impl>()) {}
CommandServer::~CommandServer() = default;

uint16_t CommandServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Leaves the request unanswered, so a second Hello before a Call returns the same body.
base::Result<std::string> CommandServer::Hello(Duration timeout) {
  return impl_->NextBody(timeout);
}

base::Result<std::string> CommandServer::Call(std::string_view command, Duration timeout) {
  // One deadline covers the answer and the wait for the result: with 10 s given and 2 s spent on
  // the write, 8 s are left for NextBody.
  auto deadline = Clock::now() + timeout;
  if (!impl_->has_waiting) return base::Error("no request of the test extension to answer");
  if (base::Status answered = impl_->Answer(command, timeout); !answered) return answered.error();
  return impl_->NextBody(std::chrono::duration_cast<Duration>(deadline - Clock::now()));
}

}  // namespace browsertest
