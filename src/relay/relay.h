// The LAN relay: the WebSocket server that phones (and, in the standalone
// relay, extensions) connect to. It pairs the two parties of each session by
// their session id and passes the phone's CREDENTIALS and KEY_EXCHANGE to the
// session's extension unchanged, and the extension's acknowledgement back.
//
// Two pieces:
//   - Server: the sessions and the dispatch of messages, guarded by one lock.
//     The native side reaches it through BindExtension, UnbindExtension and
//     AckFromExtension, from any thread (which then writes an ACK itself
//     where the phone's writer sleeps).
//   - HttpServer: an HTTP/1.1 server on an IPv4 listener. Every request that
//     is not a WebSocket upgrade gets "Veltrane relay server running"; an
//     upgrade becomes a relay connection of the Server. One thread (the one
//     that calls Serve) runs every socket, timer and write, but for those
//     ACKs.
//
// Typical owner:
//   auto http = relay::HttpServer::Listen("0.0.0.0:0", relay::ProcessLimits());  // check ok()
//   auto server = relay::Server::New(log, lanip::IPv4s, relay::Config{});
//   std::thread t([&] { (void)(*http)->Serve(*server, log); });
//   ... server->BindExtension(sid, &port); ...
//   (*http)->CloseListener(); (*http)->Close(); t.join();
// The Server must outlive the HttpServer that serves it.
//
// Inside, one file per concern: handshake.* (the handshake checks and the
// 101 answer), http_conn.cpp (the HTTP connection), ws_conn.cpp (the
// WebSocket connection), http_server.* (the listener and HttpServer),
// dispatcher.h (all the connections reach of the Server), server.cpp (the
// dispatch Server and its sessions), conn.* (a connection as the dispatcher
// sees it, and its queue), message.* (the message set), wsframe.* (frames),
// budget.* (the input all connections hold), slots.* (the connections held).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "lanip/lanip.h"
#include "relay/budget.h"
#include "relay/dispatcher.h"
#include "relay/extension.h"
#include "relay/message.h"

namespace relay {

struct Config {
  // Set: an extension may register over the WebSocket in the role
  // "extension" and acknowledge there (standalone relay). Clear: only phones
  // register over the LAN; the extension is bound through BindExtension.
  bool lan_extension = false;
  // Set: the records the connections cause are rate-limited (see New).
  bool limit_peer_records = true;
};

class Peer;

// Parties whose writes were queued and held back, so that a caller with
// several messages at hand (those of one read) writes them at once: the
// phones of the native side's ACKs, and the Server's own record of the
// extensions it relayed to. Flush before waiting for more, and once Count
// reaches kMaxHeld, so that no connection's queue fills meanwhile.
class Held {
 public:
  static constexpr size_t kMaxHeld = 8;

  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  size_t Count() const { return count_; }
  void Flush();

 private:
  friend class Server;
  void Add(std::shared_ptr<Peer> p);

  std::vector<std::shared_ptr<Peer>> peers_;
  size_t count_ = 0;
};

// The sessions and the dispatch of every message the connections read.
// mu_ guards the session map and, through each Conn, every connection's
// state; under it nothing waits. Lock order: mu_ before any lock an
// Extension takes inside Open and Send (the native side's port). That lock
// belongs to another module's object, so the order is stated here and on
// Extension rather than with ACQUIRED_BEFORE.
class Server final : public Dispatcher {
 public:
  // Starts nothing and does no I/O. `log` receives every record of the
  // relay: those of the native side's operations as they are, those the
  // connections cause rate-limited (base::Logger::RateLimited) unless
  // cfg.limit_peer_records is clear, for any host on the LAN may cause them
  // by the thousand. `lan_ips` is called for every HELLO and REGISTERED.
  static std::unique_ptr<Server> New(const base::Logger& log, lanip::Func lan_ips, Config cfg);
  ~Server();

  // The operations of the native side. Each queues under the relay's lock;
  // what it queued for a connection whose writer sleeps it then writes
  // itself, without waiting, once the lock is released. Callable from any
  // thread, never from inside Extension::Open, Send or Flush, and each must
  // have returned before the HttpServer serving this Server stops. `e` must
  // stay valid while bound, and until that HttpServer has stopped: its
  // thread may still flush `e` just after it was unbound.
  //
  // Puts `e` into the extension slot of session `sid` (made when missing),
  // closing a WebSocket extension that held it.
  void BindExtension(const std::string& sid, Extension* e) EXCLUDES(mu_);
  // Empties the slot when it holds `e`; removes the session when no phone
  // remains. No change for another Extension or an unknown session.
  void UnbindExtension(const std::string& sid, Extension* e) EXCLUDES(mu_);
  // Sends {"type":"ACK"} to the session's phone; false when there is no
  // session, no phone or a phone that is closing. With `held`, the write
  // waits for held->Flush.
  bool AckFromExtension(const std::string& sid, Held* held = nullptr) EXCLUDES(mu_);

 private:
  struct Session {
    std::shared_ptr<Peer> extension;
    std::shared_ptr<Peer> android;
  };

  Server(const base::Logger& log, lanip::Func lan_ips, Config cfg);

  // Dispatcher, for the connections.
  std::shared_ptr<Conn> Greet(std::string remote, ConnIO* io) override EXCLUDES(mu_);
  bool Receive(const std::shared_ptr<Conn>& c, std::string payload, bool binary) override EXCLUDES(mu_);
  void Closed(const std::shared_ptr<Conn>& c, int code) override EXCLUDES(mu_);
  void Rejected(std::string_view remote, std::string_view err) override;
  void Flush() override EXCLUDES(mu_);

  // `msg` is what ReadMsg read of `payload`; nothing when it is not JSON.
  void Handle(const std::shared_ptr<Conn>& c, std::string payload, bool valid_utf8,
              std::optional<InMsg> msg) REQUIRES(mu_);
  void RegisterConn(const std::shared_ptr<Conn>& c, std::string sid, std::string role) REQUIRES(mu_);
  void RelayToExtension(Conn& c, std::string payload, bool valid_utf8, const std::string& type,
                        const std::string& target) REQUIRES(mu_);
  // `log` gets the record: log_ for the native side, peer_log_ for a
  // WebSocket extension. The phone, or null when it got nothing.
  std::shared_ptr<Peer> AckAndroid(const std::string& sid, const base::Logger& log) REQUIRES(mu_);
  void RemoveFromSessions(const Conn& c) REQUIRES(mu_);
  // Tells both parties of `s`, when it has both, that it gained them (+1)
  // or is about to lose one (-1).
  void CountPaired(Session& s, int delta) REQUIRES(mu_);

  base::Logger log_;       // the native side's records
  base::Logger peer_log_;  // what connections cause: rate-limited
  lanip::Func lan_ips_;
  Config cfg_;
  base::Mutex mu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);
  // The native side's extensions that messages of the read being handled
  // were relayed to, for Flush; only the I/O thread uses it.
  Held relayed_;
};

// The descriptors a relay process asks for: its soft limit is raised toward
// this where the hard limit allows (a desktop session gives a browser's
// children 1,024). Of those it may open, kDescriptorReserve are not for the
// connections it serves: half for its other files (the standard streams, the
// log, the listener, the I/O context's own, a LAN-address probe, a
// connection being refused), half for connections on their way out
// (Limits::closing).
inline constexpr uint64_t kDescriptorCeiling = 4096;
inline constexpr uint64_t kDescriptorReserve = 64;

// The connections a relay serves at once in a process that may open
// `descriptors`: those up to kDescriptorCeiling less kDescriptorReserve (half
// of a limit too small for that).
constexpr size_t ConnectionCap(uint64_t descriptors) {
  uint64_t n = descriptors < kDescriptorCeiling ? descriptors : kDescriptorCeiling;
  return static_cast<size_t>(n > 2 * kDescriptorReserve ? n - kDescriptorReserve : n / 2);
}

// Limits of the HTTP and WebSocket layers. Tests shorten them.
struct Limits {
  // Reading a request's header: the first from the connection's accept, a
  // later one from its first byte.
  std::chrono::milliseconds header{10000};
  // Writing one WebSocket frame.
  std::chrono::milliseconds write{10000};
  // Writing a control reply (pong, close answer), waiting included.
  std::chrono::milliseconds control{1000};
  // From sending a close frame to closing the connection.
  std::chrono::milliseconds close_grace{30000};
  // Ending a connection whose peer may still be sending (a close frame for
  // an over-long message or a protocol fault, a refusing answer, the header
  // timer): after the last frame or answer the relay shuts down its sending
  // side and reads and drops what still comes, for at most this long and at
  // most drain_bytes (twice a message at its limit), before it closes the
  // socket. The peer then sees the end of the stream after the answer, not a
  // reset that could discard it.
  std::chrono::milliseconds drain{1000};
  size_t drain_bytes = 128 << 10;
  // The bytes of unfinished input (request headers, WebSocket messages not
  // yet whole) that all connections together may hold; see InputBudget.
  size_t input_budget = InputBudget::kDefault;
  // The connections, upgraded or not, served at once: at the cap a new one
  // takes the place of the oldest that is not in a session with both of its
  // parties. And beyond them, those on their way out that may still keep
  // their sockets (relay/slots.h).
  size_t connections = ConnectionCap(kDescriptorCeiling);
  size_t closing = kDescriptorReserve / 2;
};

// The Limits of the process's own relay: the connection cap from the
// descriptors the process may open, after raising its limit toward
// kDescriptorCeiling.
Limits ProcessLimits();

class HttpServer {
 public:
  // Opens a TCP listener over IPv4 only on "host:port": an empty host is
  // 0.0.0.0, a host name is resolved to an IPv4 address, port 0 asks for a
  // free port. Errors read "listen tcp4 <addr>: <cause>".
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr,
                                                          Limits limits = {});
  ~HttpServer();

  // The bound port, and the bound address as "0.0.0.0:8080".
  uint16_t Port() const;
  std::string Address() const;

  // Serves `server` on the calling thread until Close: accepts connections,
  // answers plain requests, upgrades WebSocket requests into relay
  // connections. Temporary accept failures are retried (5 ms doubling to
  // 1 s), each logged at WARN on `log` as "http: Accept error: <err>;
  // retrying in <wait>" (give a RateLimited logger for a LAN any host may
  // flood). While it serves, this thread is the alarm of `log`
  // (base::Logger::SetAlarm).
  // Returns Ok after Close, or the error when accepting fails for good. Call
  // at most once.
  base::Status Serve(Server& server, const base::Logger& log);

  // From any thread. CloseListener stops accepting; the open connections go
  // on. Close also closes the connections not yet upgraded and makes Serve
  // return; upgraded WebSocket connections are not tracked by the HTTP side
  // and stop with it (they are closed when the HttpServer is destroyed).
  void CloseListener();
  void Close();

  // The listener, its I/O context and its connections (http_server.h).
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> im);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
