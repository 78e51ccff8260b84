// Acting on the extension's messages: each frame the browser sends is decoded,
// checked, and turned into a call on the relay, or answered with a refusal.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "host/port.h"
#include "relay/relay.h"

namespace host {

// Handles one frame from the extension, on the session thread. Answers go
// through `p`; the relay holds `p` as the extension of the sessions it binds.
//   BIND_SESSION sid  -> the port becomes the extension of session sid; BOUND
//   END_SESSION sid   -> the port leaves session sid, if it is its extension
//   ACK sid           -> the session's phone gets {"type":"ACK"}, written
//                        at `held`'s Flush when given
// Refusals, answered with ERROR and never ending the session: "bad_message"
// (not one JSON object, or null), "unknown_type" (any other type, letter case
// included), "missing_sid" (a known type whose sid is not a non-empty string).
void Handle(const base::Logger& log, relay::Server& server, Port& p, std::string_view message,
            relay::Held* held = nullptr);

// A session id as the native side's records show it: unchanged up to 8 code
// points, else the first 8 followed by "…".
std::string Abbrev(std::string_view sid);

}  // namespace host
