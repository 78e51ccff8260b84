// The LAN relay: the WebSocket server that phones (and, in the standalone
// relay, extensions) connect to. It pairs the two parties of each session by
// their session id and passes the phone's CREDENTIALS and KEY_EXCHANGE to the
// session's extension unchanged, and the extension's acknowledgement back.
//
// Two pieces:
//   - Server: the sessions and the dispatch of messages, guarded by one lock.
//     The native side reaches it through BindExtension, UnbindExtension and
//     AckFromExtension, from any thread.
//   - HttpServer: an HTTP/1.1 server on an IPv4 listener. Every request that
//     is not a WebSocket upgrade gets "Veltrane relay server running"; an
//     upgrade becomes a relay connection of the Server. One thread (the one
//     that calls Serve) runs every socket, timer and write.
//
// Typical owner:
//   auto http = relay::HttpServer::Listen("0.0.0.0:0");       // check ok()
//   auto server = relay::Server::New(log, lanip::IPv4s, relay::Config{});
//   std::thread t([&] { (void)(*http)->Serve(*server, log); });
//   ... server->BindExtension(sid, &port); ...
//   (*http)->CloseListener(); (*http)->Close(); t.join();
// The Server must outlive the HttpServer that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "lanip/lanip.h"
#include "relay/extension.h"

namespace relay {

struct Config {
  // Set: an extension may register over the WebSocket in the role
  // "extension" and acknowledge there (standalone relay). Clear: only phones
  // register over the LAN; the extension is bound through BindExtension.
  bool LANExtension = false;
};

class peer;
class conn;
class wsConn;
class httpConn;

class Server {
 public:
  // Starts nothing and does no I/O. `log` receives every record of the
  // relay; `lanIPs` is called for every HELLO and REGISTERED.
  static std::unique_ptr<Server> New(const base::Logger& log, lanip::Func lanIPs, Config cfg);
  ~Server();

  // The operations of the native side. Each takes the relay's lock for its
  // whole length and only queues; callable from any thread, never from
  // inside Extension::Open or Send. `e` must stay valid while bound.
  //
  // Puts `e` into the extension slot of session `sid` (made when missing),
  // closing a WebSocket extension that held it.
  void BindExtension(const std::string& sid, Extension* e);
  // Empties the slot when it holds `e`; removes the session when no phone
  // remains. No change for another Extension or an unknown session.
  void UnbindExtension(const std::string& sid, Extension* e);
  // Sends {"type":"ACK"} to the session's phone; false when there is no
  // session, no phone or a phone that is closing.
  bool AckFromExtension(const std::string& sid);

 private:
  friend class wsConn;
  friend class httpConn;

  struct session {
    std::shared_ptr<peer> extension;
    std::shared_ptr<peer> android;
  };

  Server(const base::Logger& log, lanip::Func lanIPs, Config cfg);

  // The rest needs mu_ held.
  void handle(const std::shared_ptr<conn>& c, std::string payload, bool validUtf8);
  void registerConn(const std::shared_ptr<conn>& c, std::string sid, std::string role);
  void relayToExtension(conn& c, std::string payload, bool validUtf8, const std::string& type,
                        const std::string& target);
  bool ackAndroid(const std::string& sid);
  void removeFromSessions(const conn& c);

  base::Logger log_;
  lanip::Func lanIPs_;
  Config cfg_;
  std::mutex mu_;
  std::unordered_map<std::string, session> sessions_;
};

// Time limits of the HTTP and WebSocket layers. Tests shorten them.
struct Limits {
  // Reading a request's header: the first from the connection's accept, a
  // later one from its first byte.
  std::chrono::milliseconds header{10000};
  // Writing one WebSocket frame.
  std::chrono::milliseconds write{10000};
  // Writing a control reply (pong, close answer), waiting included.
  std::chrono::milliseconds control{1000};
  // From sending a close frame to closing the connection.
  std::chrono::milliseconds closeGrace{30000};
};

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
  // retrying in <wait>". Returns Ok after Close, or the error when accepting
  // fails for good. Call at most once.
  base::Status Serve(Server& server, const base::Logger& log);

  // From any thread. CloseListener stops accepting; the open connections go
  // on. Close also closes the connections not yet upgraded and makes Serve
  // return; upgraded WebSocket connections are not tracked by the HTTP side
  // and stop with it (they are closed when the HttpServer is destroyed).
  void CloseListener();
  void Close();

  struct impl;

 private:
  explicit HttpServer(std::unique_ptr<impl> im);
  std::unique_ptr<impl> impl_;
};

}  // namespace relay
