// The native-messaging session: one browser connection from start to end.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "lanip/lanip.h"

namespace host {

// Runs one session: opens the LAN listener on `listen_addr` (IPv4 only),
// serves the relay there, sends READY through `out`, and handles the
// extension's framed messages from `in` until it ends. Returns Ok when `in`
// ended cleanly between messages; an error for every other ending.
base::Status Run(base::Reader& in, base::Writer& out, const base::Logger& log,
                 std::string_view version, const std::string& listen_addr,
                 const lanip::Func& lan_ips);

}  // namespace host
