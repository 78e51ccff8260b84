// Inside the HttpServer: its I/O context, listener and time limits, the
// connections it keeps track of, and how a connection of each kind starts.
// Everything here runs on the one thread that calls Serve (and in the
// HttpServer's destructor, after it).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "relay/budget.h"
#include "relay/dispatcher.h"
#include "relay/relay.h"
#include "relay/slots.h"

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A connection that closing the HttpServer must reach.
class Tracked {
 public:
  // Stops serving the connection: an HTTP connection closes its socket, a
  // WebSocket connection detaches from its Conn.
  virtual void Stop() = 0;

 protected:
  ~Tracked() = default;
};

// A writer woken on the I/O thread while a connection's read is handled:
// pumped once that is done, with a write tried at once, instead of by a
// handler of its own (ws_conn.cpp).
class Woken {
 public:
  virtual void PumpWriter() = 0;

 protected:
  ~Woken() = default;
};

// It is also the logger's alarm while it serves: the rate limit's reports
// of records held back run on this thread, at the time the logger asks for.
struct HttpServer::Impl final : base::Alarm {
  explicit Impl(Limits l) : limits(l), budget(l.input_budget), slots(l.connections, l.closing) {}

  // base::Alarm, from any thread.
  void Arm(int64_t at) override;

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket s);
  // A connection's socket was closed: freed memory goes back to the system
  // a moment later, once for all the connections that end together.
  void ConnectionEnded();
  // The end of a connection whose peer may still be sending: reads and
  // drops what has come, into read_buf, adding it to `drained`. True when
  // the socket has nothing more for now and the peer may send more (wait
  // until it is readable and call again); false when the stream ended or
  // failed or drain_bytes have been dropped (close the socket).
  bool DrainSome(tcp::socket& sock, size_t& drained);

  std::list<Tracked*> http_conns;  // connections not yet upgraded
  std::list<Tracked*> ws_conns;    // upgraded connections, while they run
  int handling = 0;                // reads being handled (nested)
  std::vector<std::shared_ptr<Woken>> woken;  // writers to pump after them
  Limits limits;
  // Shared by every connection; before io, as the connections end with io.
  InputBudget budget;
  Slots slots;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_timer{io};
  std::string address;
  uint16_t port = 0;
  std::atomic<bool> closed{false};
  bool listener_closed = false;
  Dispatcher* dispatcher = nullptr;
  std::optional<base::Logger> log;
  std::optional<base::Error> failure;
  std::chrono::milliseconds accept_delay{0};
  asio::steady_timer trim_timer{io};
  bool trim_armed = false;
  asio::steady_timer log_timer{io};
  char scratch[8192];  // request bodies are read into it and dropped
  // Every read of a connection goes here first; what the connection must
  // keep of it (a header not yet complete, a message being joined) it copies
  // out, so that no connection holds a read buffer while it waits.
  char read_buf[64 << 10];
};

// Serves HTTP/1.1 requests on an accepted socket until it closes, or until
// a WebSocket handshake hands it to ServeWebSocket (http_conn.cpp).
void ServeHttp(HttpServer::Impl& http, tcp::socket sock);

// Serves an upgraded socket as one relay connection, in the slot of the
// HTTP connection `from` (ws_conn.cpp).
void ServeWebSocket(HttpServer::Impl& http, tcp::socket sock, std::string remote, Slots::Slot& from);

// "ip:port"
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace relay
