// Firewall priming: a LAN listener held open briefly, so that Windows asks for
// the firewall permission while the installer runs rather than at the first
// pairing.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace app {

// Opens an IPv4 TCP listener on 0.0.0.0 with a port chosen by the system,
// accepts nothing, and closes it after `seconds` (at once when <= 0). Returns
// the error of opening it.
base::Status PrimeFirewall(int64_t seconds);

}  // namespace app
