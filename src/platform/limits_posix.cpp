// The descriptor limit on POSIX: RLIMIT_NOFILE.
#include <sys/resource.h>

#include <algorithm>

#include "platform/platform.h"

namespace platform {

// Caps the wish at the hard limit and calls setrlimit only to go up: with soft 1024, hard 4096 and
// `want` 10000, it sets and returns 4096.
uint64_t RaiseDescriptorLimit(uint64_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t wanted = std::min<rlim_t>(static_cast<rlim_t>(want), lim.rlim_max);
  if (lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace platform
