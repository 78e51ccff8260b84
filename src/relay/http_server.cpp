// The listener and HttpServer: opens the IPv4 listener, accepts connections
// (retrying temporary failures) and starts an HTTP connection on each, runs
// the I/O context on the thread that calls Serve, and closes on request.
#include "relay/http_server.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "platform/platform.h"

namespace relay {

namespace {

// Codes are compared as generic conditions, so that each platform's native error numbers match
// too. True makes OnAccept wait and try again; false ends Serve with the error.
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

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void HttpServer::Impl::ConnectionEnded() {
  // The second counts from the first close of a group: later closes find trim_armed set and do not
  // push it back. Close sets closed first, so stopping its connections arms nothing.
  if (trim_armed || closed) return;
  trim_armed = true;
  trim_timer.expires_after(std::chrono::seconds(1));
  trim_timer.async_wait([this](const error_code& ec) {
    trim_armed = false;
    if (!ec) platform::ReleaseFreeMemory();
  });
}

void HttpServer::Impl::Arm(int64_t at) {
  // A timer must not be used from two threads at once, so the work is moved to the I/O thread.
  // `at` counts milliseconds on the steady clock.
  asio::post(io, [this, at] {
    // A new expiry cancels the wait before it, whose handler then gets an error and does not tick:
    // the latest time set wins.
    log_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(at)));
    log_timer.async_wait([this](const error_code& ec) {
      if (!ec) log->Tick();
    });
  });
}

bool HttpServer::Impl::DrainSome(tcp::socket& sock, size_t& drained) {
  // The socket must be non-blocking, or read_some would hold up the I/O thread. The limit is
  // checked before each read, so the total can pass drain_bytes by almost one read_buf (64 KiB).
  while (drained < limits.drain_bytes) {
    error_code ec;
    size_t n = sock.read_some(asio::buffer(read_buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;  // the end of the stream, or a failure
    drained += n;
  }
  return false;
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket s) {
  if (!ec) {
    accept_delay = std::chrono::milliseconds(0);
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    ServeHttp(*this, std::move(s));
    Accept();
    return;
  }
  // An accept that had succeeded before the listener closed is still served, and the Accept after
  // it fails on the closed acceptor. The flag keeps that from becoming a failure of Serve.
  if (listener_closed || ec == asio::error::operation_aborted) return;
  if (TemporaryAcceptError(ec)) {
    using std::chrono::milliseconds;
    // The wait doubles with each failure in a row: 5, 10, 20 and so on to 640 ms, then 1000 ms. A
    // successful accept sets it back to 0.
    accept_delay =
        accept_delay.count() == 0 ? milliseconds(5) : std::min(accept_delay * 2, milliseconds(1000));
    log->Warn("http: Accept error: accept tcp " + address + ": " + ec.message() + "; retrying in " +
              DurationText(accept_delay));
    accept_timer.expires_after(accept_delay);
    accept_timer.async_wait([this](const error_code& e) {
      if (!e && !listener_closed) Accept();
    });
    return;
  }
  failure = base::Error("accept tcp " + address + ": " + ec.message());
  io.stop();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, Limits limits) {
  auto im = std::make_unique<Impl>(limits);
  auto fail = [&addr](const std::string& cause) {
    return base::Error("listen tcp4 " + addr + ": " + cause);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  // At most five digits reach stoi, so it cannot overflow. A port that is not all digits goes to
  // the resolver as a service name, and 0 lets the system choose one.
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
  // Read back from the socket, because port 0 in addr has been replaced by the port the system
  // chose.
  tcp::endpoint bound = im->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname: " + ec.message());
  im->address = EndpointText(bound);
  im->port = bound.port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(im)));
}

Limits ProcessLimits() {
  Limits l;
  l.connections = ConnectionCap(platform::RaiseDescriptorLimit(kDescriptorCeiling));
  return l;
}

HttpServer::HttpServer(std::unique_ptr<Impl> im) : impl_(std::move(im)) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return impl_->address; }

base::Status HttpServer::Serve(Server& server, const base::Logger& log) {
  Impl& im = *impl_;
  im.dispatcher = &server;
  im.log.emplace(log);
  // Close may have come before Serve. One that comes after this check is not lost: its posted
  // handler stops the context once run() is under way.
  if (im.closed) return base::Ok();
  im.log->SetAlarm(&im);
  im.Accept();
  try {
    im.io.run();
  } catch (const std::exception& e) {
    im.failure = base::Error(std::string("serving: ") + e.what());
  }
  im.log->SetAlarm(nullptr);
  // What is left stops here: upgraded connections are not served any more.
  for (Tracked* w : im.ws_conns) w->Stop();
  if (im.failure) return *im.failure;
  return base::Ok();
}

// Serve goes on with the open connections and returns by itself once the context has no work left,
// pending timers included.
void HttpServer::CloseListener() {
  asio::post(impl_->io, [im = impl_.get()] {
    im->listener_closed = true;
    error_code ignored;
    im->acceptor.close(ignored);
    im->accept_timer.cancel();
  });
}

void HttpServer::Close() {
  impl_->closed = true;
  asio::post(impl_->io, [im = impl_.get()] {
    im->listener_closed = true;
    error_code ignored;
    im->acceptor.close(ignored);
    im->accept_timer.cancel();
    // The list must stay intact during this walk: an HttpConn erases itself only in its
    // destructor, and its pending handlers keep it alive past Stop.
    for (Tracked* c : im->http_conns) c->Stop();
    im->io.stop();
  });
}

}  // namespace relay
