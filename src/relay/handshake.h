// The HTTP side of the WebSocket entry, without I/O: which requests ask for
// a WebSocket, the handshake checks the relay applies to them, and the 101
// answer that accepts one. The HTTP connection runs these on each request it
// has parsed.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

using Request = boost::beast::http::request<boost::beast::http::buffer_body>;

// Whether one of the comma-separated items of the field equals `token`,
// ignoring case (Unicode simple folding).
bool HeaderHasToken(const Request& req, boost::beast::http::field name, std::string_view token);

// A request asks for a WebSocket when "Connection" has the token "upgrade"
// and the first "Upgrade" value is not empty; the method and path play no
// part.
bool WantsWebSocket(const Request& req);

// The refusal of a handshake: the status to answer (400 or 405) and the
// error text for the "websocket handshake rejected" record.
struct HandshakeRefusal {
  int status;
  std::string err;
};

// The handshake checks in order (Connection, Upgrade, method, version, key).
// Nothing when the request passes them all.
std::optional<HandshakeRefusal> CheckHandshake(const Request& req);

// The subprotocol the 101 answer echoes: the first one offered, trimmed;
// empty for none.
std::string_view ChosenSubprotocol(const Request& req);

// The whole answer that accepts a request which passed CheckHandshake:
// "HTTP/1.1 101 Switching Protocols", Upgrade, Connection, the accept key of
// its Sec-WebSocket-Key, and the chosen subprotocol when there is one.
std::string SwitchingProtocols(const Request& req);

}  // namespace relay
