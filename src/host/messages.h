// The messages of the native-messaging channel: the records this program
// sends to the browser extension (READY, BOUND, ERROR) with their exact
// encoding, and the record the extension's own messages (ACK, BIND_SESSION,
// END_SESSION) are read into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace host {

// The protocol version this build speaks, sent in READY.
inline constexpr int kProtocolVersion = 1;

// READY: where the relay listens. Sent once, first.
struct ReadyMsg {
  std::string host_version;
  int protocol_version = kProtocolVersion;
  int port = 0;
  std::vector<std::string> lan_ips;  // best first; written as [] when empty
};

// BOUND: the answer to BIND_SESSION.
struct BoundMsg {
  std::string sid;
};

// ERROR: a refusal; `reason` is one of the words below.
struct ErrorMsg {
  std::string reason;
};

inline constexpr const char* kListenFailed = "listen_failed";
inline constexpr const char* kBadMessage = "bad_message";
inline constexpr const char* kUnknownType = "unknown_type";
inline constexpr const char* kMissingSid = "missing_sid";

// One compact JSON object, members in field order after "type", strings
// HTML-safe escaped and invalid UTF-8 written as U+FFFD:
//   {"type":"BOUND","sid":"abc"}
std::string Encode(const ReadyMsg& m);
std::string Encode(const BoundMsg& m);
std::string Encode(const ErrorMsg& m);

// A message from the extension. Only "type" and "sid" are read; every other
// member is ignored.
struct Incoming {
  std::string type;                // empty when absent or null
  std::optional<std::string> sid;  // set only when "sid" is a JSON string
};

// Reads one frame: exactly one JSON value with only white space around it.
// Member names match "type" and "sid" without regard to case, the last of
// repeated members counts (a null "type" changes nothing), and text that is not valid UTF-8 (bytes, or
// escaped lone surrogates) inside strings reads as U+FFFD. A top-level null
// gives an empty record. An error when the frame is not JSON, holds more than
// one value, is neither an object nor null, or has a "type" that is neither a
// string nor null.
base::Result<Incoming> DecodeIncoming(std::string_view frame);

}  // namespace host
