// The HTTP side of the WebSocket entry, without I/O: which requests ask for
// a WebSocket, the handshake checks the relay applies to them, and what the
// 101 answer echoes. httpConn runs these on each request it has parsed.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

using request = boost::beast::http::request<boost::beast::http::buffer_body>;

// Whether one of the comma-separated items of the field equals `token`,
// ignoring case (Unicode simple folding).
bool headerHasToken(const request& req, boost::beast::http::field name, std::string_view token);

// A request asks for a WebSocket when "Connection" has the token "upgrade"
// and the first "Upgrade" value is not empty; the method and path play no
// part.
bool wantsWebSocket(const request& req);

// The refusal of a handshake: the status to answer (400 or 405) and the
// error text for the "websocket handshake rejected" record.
struct handshakeRefusal {
  int status;
  std::string err;
};

// The handshake checks in order (Connection, Upgrade, method, version, key).
// Nothing when the request passes them all.
std::optional<handshakeRefusal> checkHandshake(const request& req);

// The subprotocol the 101 answer echoes: the first one offered, trimmed;
// empty for none.
std::string_view chosenSubprotocol(const request& req);

}  // namespace relay
