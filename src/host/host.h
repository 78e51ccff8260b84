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
// ended cleanly between messages; otherwise the ending:
//   "listen <addr>: <cause>"          the listener could not be opened (the
//                                     extension gets ERROR "listen_failed")
//   "reading stdin: <cause>"          `in` broke off inside a frame, sent a
//                                     frame over the limit, or failed
//   "browser stopped reading stdout"  64 messages waited behind a stuck write
//   "writing stdout: <cause>"         a write to `out` failed
// On the way out it closes the listener and the HTTP server and waits at most
// 1 second for queued messages to reach `out`.
//
// `lan_ips` gives the addresses for READY (called once) and for the relay's
// own messages. `log` gets every record of the session and of the relay.
//
// The threads that read `in` and write `out` are not waited for: one may be
// blocked in a read, the other stuck in a write the browser never takes. They
// keep what they share alive themselves, but `in` and `out` must outlive them
// (in the program they are the standard streams, and the process ends right
// after Run returns).
base::Status Run(base::Reader& in, base::Writer& out, const base::Logger& log,
                 std::string_view version, const std::string& listen_addr,
                 const lanip::Func& lan_ips);

}  // namespace host
