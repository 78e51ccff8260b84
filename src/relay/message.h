// The relay's message set: the records the relay writes to WebSocket peers,
// the reading of what peers send, and the small text helpers of the relay's
// records. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Sent first on every connection.
struct helloMsg {
  static constexpr std::string_view type = "HELLO";
  std::vector<std::string> lanIps;
};

// The answer to a successful REGISTER.
struct registeredMsg {
  static constexpr std::string_view type = "REGISTERED";
  std::string role;
  std::vector<std::string> lanIps;
};

// A refusal; reason is one of the kReason texts below.
struct errorMsg {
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

// Compact JSON, members in field order, '<' '>' '&' not escaped, no newline.
std::string frame(const helloMsg& m);
std::string frame(const registeredMsg& m);
std::string frame(const errorMsg& m);

// `b` unchanged when it is valid UTF-8; otherwise with each maximal invalid
// run replaced by one U+FFFD.
std::string textPayload(std::string b);

// A top-level member of a peer's message as the relay sees it.
struct jsonValue {
  enum class Kind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kAbsent;
  bool boolean = false;
  double number = 0;
  std::string str;

  bool isString() const { return kind == Kind::kString; }
};

// The presence test: false for absent, null, false, 0 and ""; true for
// true, other numbers, other strings, and any array or object.
bool truthy(const jsonValue& v);

// What the relay reads of a peer's message.
struct inMsg {
  std::string type;  // "type" when it is a JSON string, else empty
  jsonValue sid;
  jsonValue role;
};

// Reads `payload` as one JSON value (white space around it allowed). Member
// names match exactly, the last repeat wins, bytes that are not valid UTF-8
// read as U+FFFD each, numbers are doubles (one that overflows makes the
// payload non-JSON), nesting deeper than 10000 is refused. `validUtf8` says
// the caller already knows the payload is valid UTF-8. Returns false when
// the payload is not JSON.
bool readMsg(std::string_view payload, bool validUtf8, inMsg& out);

// A session id as the relay's records show it: "(none)" for the empty id,
// else its first 8 code points (each invalid byte one U+FFFD) and "…".
std::string abbrev(std::string_view id);

}  // namespace relay
