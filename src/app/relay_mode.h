// The standalone relay: the LAN relay served on a given address for both
// roles, phone and extension over WebSocket. For development and parity
// testing.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace app {

// Opens an IPv4 listener on `addr`, logs "Veltrane relay listening" and serves
// until serving ends. Returns the listener's error unchanged when it cannot
// be opened.
base::Status RunRelay(const base::Logger& log, const std::string& addr);

}  // namespace app
