// LAN IPv4 discovery: the machine's usable IPv4 addresses, best first.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lanip {

// The LAN-address function the relay and the native session call for their
// messages: dotted-decimal texts, best first; an empty list when none.
using Func = std::function<std::vector<std::string>()>;

// Lists the interfaces, probes the default route and orders the addresses.
// Never fails; recomputed on every call.
std::vector<std::string> IPv4s();

}  // namespace lanip
