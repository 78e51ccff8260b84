// The handshake checks and the 101 answer: pure functions over a parsed
// request (see handshake.h).
#include "relay/handshake.h"

#include <boost/beast/websocket/detail/hybi13.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace relay {

namespace http = boost::beast::http;

namespace {

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Field values reach us without control characters other than tab (the
// parser refuses them), so ASCII white space is the values' white space.
std::string_view Trim(std::string_view s) { return base::TrimAsciiSpace(s); }

// An absent field reads the same as an empty one. The view points into `req` and must not outlive
// it.
std::string_view FirstValue(const Request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : SV(it->value());
}

// A Sec-WebSocket-Key must be the padded Base64 form of 16 bytes.
bool ValidChallengeKey(std::string_view key) {
  auto is_b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Base64 carries 6 bits a character, so 128 bits need 22 characters, and two '=' pad them to 24.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!is_b64(key[i])) return false;
  }
  return true;
}

}  // namespace

// A field can occur several times, each time with a comma-separated list, so both levels are
// searched. "keep-alive, Upgrade" matches "upgrade" at its second element, since case and
// surrounding space are ignored.
bool HeaderHasToken(const Request& req, http::field name, std::string_view token) {
  auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view v = SV(it->value());
    for (size_t start = 0;;) {
      size_t comma = v.find(',', start);
      // Without a further comma the count is far past the end, and substr stops at the end of the
      // value.
      if (base::EqualFold(Trim(v.substr(start, comma - start)), token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// Looser than CheckHandshake: an Upgrade field with any text will do here, so a request for
// another protocol passes this test and gets its 400 there.
bool WantsWebSocket(const Request& req) {
  return HeaderHasToken(req, http::field::connection, "upgrade") &&
         !FirstValue(req, http::field::upgrade).empty();
}

// The first check that fails decides the answer, and nullopt means the handshake is acceptable. A
// POST without the upgrade token therefore gets 400, not 405.
std::optional<HandshakeRefusal> CheckHandshake(const Request& req) {
  constexpr std::string_view kNotWs = "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(req, http::field::connection, "upgrade")) {
    return HandshakeRefusal{400, std::string(kNotWs) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(req, http::field::upgrade, "websocket")) {
    return HandshakeRefusal{400, std::string(kNotWs) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method_string() != "GET") {
    return HandshakeRefusal{405, std::string(kNotWs) + "request method is not GET"};
  }
  if (!HeaderHasToken(req, http::field::sec_websocket_version, "13")) {
    return HandshakeRefusal{400,
                            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!ValidChallengeKey(FirstValue(req, http::field::sec_websocket_key))) {
    return HandshakeRefusal{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                            "Base64 encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

// Offered "a, b", this gives "a"; with no comma it gives the whole value, and with no offer an
// empty view. Like FirstValue, it returns a view into `req`.
std::string_view ChosenSubprotocol(const Request& req) {
  std::string_view offered = Trim(FirstValue(req, http::field::sec_websocket_protocol));
  return Trim(offered.substr(0, offered.find(',')));
}

// Call it only once CheckHandshake has returned nullopt: the key is used here without another look
// at its form.
std::string SwitchingProtocols(const Request& req) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  std::string_view key = FirstValue(req, http::field::sec_websocket_key);
  // The accept value is derived from the key's text as received, not from the 16 bytes it encodes;
  // the client compares it with its own result.
  boost::beast::websocket::detail::make_sec_ws_accept(accept, boost::beast::string_view(key.data(), key.size()));
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  out.append(accept.data(), accept.size()).append("\r\n");
  // The first subprotocol offered, whatever it is.
  std::string_view chosen = ChosenSubprotocol(req);
  // Left out when nothing was offered, because a client must fail the connection on a subprotocol
  // it did not ask for.
  if (!chosen.empty()) out.append("Sec-WebSocket-Protocol: ").append(chosen).append("\r\n");
  // The empty line ends the header; what follows on the connection is WebSocket frames.
  out.append("\r\n");
  return out;
}

}  // namespace relay
