// The descriptor limit on Windows: sockets are kernel handles, not entries
// of a descriptor table that a limit caps, so there is nothing to raise.
#include "platform/platform.h"

namespace platform {

uint64_t RaiseDescriptorLimit(uint64_t want) { return want; }

}  // namespace platform
