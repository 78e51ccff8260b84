// The relay's message set: the records the relay writes to WebSocket peers,
// the reading of what peers send, and the small text helpers of the relay's
// records. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Sent first on every connection.
struct HelloMsg {
  static constexpr std::string_view type = "HELLO";
  std::vector<std::string> lan_ips;
};

// The answer to a successful REGISTER.
struct RegisteredMsg {
  static constexpr std::string_view type = "REGISTERED";
  std::string role;
  std::vector<std::string> lan_ips;
};

// A refusal; reason is one of the kReason texts below.
struct ErrorMsg {
  static constexpr std::string_view type = "ERROR";
  std::string_view reason;
};

inline constexpr std::string_view kReasonMissingSidOrRole = "missing_sid_or_role";
inline constexpr std::string_view kReasonUnknownRole = "unknown_role";
inline constexpr std::string_view kReasonUnauthorized = "unauthorized";
inline constexpr std::string_view kReasonNoSession = "no_session";
inline constexpr std::string_view kReasonExtensionNotConnected = "extension_not_connected";

// The acknowledgement the phone receives, exactly these 14 bytes.
inline constexpr std::string_view kAckMsg = R"({"type":"ACK"})";

// The record's JSON text: compact, members in field order, '<' '>' '&' not
// escaped, no newline.
std::string ToJson(const HelloMsg& m);
std::string ToJson(const RegisteredMsg& m);
std::string ToJson(const ErrorMsg& m);

// `b` unchanged when it is valid UTF-8; otherwise with each maximal invalid
// run replaced by one U+FFFD.
std::string TextPayload(std::string b);

// A top-level member of a peer's message as the relay sees it.
struct JsonValue {
  enum class Kind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kAbsent;
  bool boolean = false;
  double number = 0;
  std::string str;

  bool IsString() const { return kind == Kind::kString; }
};

// The presence test: false for absent, null, false, 0 and ""; true for
// true, other numbers, other strings, and any array or object.
bool Truthy(const JsonValue& v);

// What the relay reads of a peer's message.
struct InMsg {
  std::string type;  // "type" when it is a JSON string, else empty
  JsonValue sid;
  JsonValue role;
};

// Reads `payload` as one JSON value (white space around it allowed).
// Member names match exactly, the last repeat wins, bytes that are not valid
// UTF-8 and escaped lone surrogates read as U+FFFD each, numbers are doubles
// (one that overflows makes the payload non-JSON), nesting deeper than 10000
// is refused. `valid_utf8` says the caller already knows the payload is valid
// UTF-8. False when the payload is not JSON.
//
// A scanner of its own rather than nlohmann-json (which the fuzzer holds it
// to): every message passes through it on the relay's one I/O thread, and it
// skips what it does not keep (the payload of a CREDENTIALS, up to 64 KiB)
// eight bytes at a time, where nlohmann's lexer copies every string byte by
// byte: 1.3 against 38 us for a 4 KiB message, 26 against 1,600 us for 64 KiB.
bool ReadMsg(std::string_view payload, bool valid_utf8, InMsg& out);

// A session id as the relay's records show it: "(none)" for the empty id,
// else its first 8 code points (each invalid byte one U+FFFD) and "…".
std::string Abbrev(std::string_view id);

}  // namespace relay
