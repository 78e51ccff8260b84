// The WebSocket entry over any request the HTTP parser accepts: which
// requests ask for a WebSocket, the handshake checks in their order with
// their answers, and for an accepted one a 101 answer that an HTTP parser
// reads back with the same accept key and subprotocol. For ASCII requests
// the decisions are checked against a plain reading of the header fields.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "relay/handshake.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The view borrows from the request, so it is valid only while the parser that owns the request
// lives.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Folds A to Z only, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The plain reading: the comma-separated items of every field of that name.
bool HasToken(const relay::Request& req, http::field name, std::string_view token) {
  // A field may be repeated, so each occurrence is searched. Only the item is lower-cased, so
  // `token` must be given in lower case.
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    std::string_view v = SV(it->value());
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      // For "keep-alive, Upgrade" the comma is at 10, so the first item is "keep-alive"; the next
      // starts at 11 and is trimmed and lowered to "upgrade". A trailing comma leaves an empty
      // last item, which is harmless because substr accepts a start equal to the size.
      size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
      if (Lower(Trim(v.substr(start, len))) == token) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// An absent field and one with an empty value both give an empty view.
std::string_view First(const relay::Request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : SV(it->value());
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Sixteen bytes are 128 bits: 22 characters of 6 bits hold them, and "==" pads to 24. The four
// spare bits of the last character are not checked.
bool Base64Of16(std::string_view k) {
  if (k.size() != 24 || !k.ends_with("==")) return false;
  for (char c : k.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(1 << 20);
  beast::error_code ec;
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const relay::Request& req = parser.get();

  bool wants = relay::WantsWebSocket(req);
  std::optional<relay::HandshakeRefusal> refusal = relay::CheckHandshake(req);
  if (refusal) {
    CHECK(refusal->status == 400 || refusal->status == 405);
    CHECK(refusal->err.starts_with("websocket: "));
  }
  // Holds for non-ASCII requests too, so it stays outside the block below.
  CHECK(!wants || relay::HeaderHasToken(req, http::field::connection, "upgrade"));

  bool ascii = Ascii(in);
  if (ascii) {
    // A non-empty Upgrade value is enough here: "Upgrade: h2c" with "Connection: Upgrade" asks for
    // a WebSocket, yet the table below expects 400 for it.
    CHECK(wants ==
          (HasToken(req, http::field::connection, "upgrade") && !First(req, http::field::upgrade).empty()));
    // The first failing check decides, so the order matters: a POST without the Connection token
    // gives 400, not 405. Zero stands for no refusal.
    int want = !HasToken(req, http::field::connection, "upgrade")  ? 400
               : !HasToken(req, http::field::upgrade, "websocket") ? 400
               : req.method_string() != "GET"                      ? 405
               : !HasToken(req, http::field::sec_websocket_version, "13") ? 400
               : !Base64Of16(First(req, http::field::sec_websocket_key))  ? 400
                                                                          : 0;
    CHECK(want == (refusal ? refusal->status : 0));
  }
  if (refusal) return 0;

  // Accepted: the relay's 101 answer, read back by an HTTP parser.
  std::string_view key = First(req, http::field::sec_websocket_key);
  CHECK(Base64Of16(key));
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, beast::string_view(key.data(), key.size()));
  std::string_view chosen = relay::ChosenSubprotocol(req);
  // The explicit length 4 keeps the NUL in the set; without it the literal would end there.
  CHECK(chosen.find_first_of(std::string_view("\r\n\0,", 4)) == std::string_view::npos);
  CHECK(Trim(chosen) == chosen);
  std::string answer = relay::SwitchingProtocols(req);
  http::response_parser<http::empty_body> rp;
  // Using up the whole answer shows that nothing follows the header, where a client would expect
  // WebSocket frames.
  size_t used = rp.put(boost::asio::buffer(answer), ec);
  CHECK(!ec && rp.is_header_done() && used == answer.size());
  const auto& res = rp.get();
  CHECK(res.result_int() == 101);
  CHECK(SV(res[http::field::sec_websocket_accept]) == SV(beast::string_view(accept.data(), accept.size())));
  CHECK(SV(res[http::field::sec_websocket_protocol]) == chosen);
  // Without a subprotocol there are three fields, with one four; repeated fields count separately,
  // so a stray or doubled one fails here.
  CHECK(std::distance(res.begin(), res.end()) == (chosen.empty() ? 3 : 4));
  return 0;
}
