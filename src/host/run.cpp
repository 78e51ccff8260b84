#include "host/host.h"

namespace host {

// The session loop arrives with the native session; until then the native
// mode reports that it is not available.
base::Status Run(base::Reader&, base::Writer&, const base::Logger&, std::string_view,
                 const std::string&, const lanip::Func&) {
  return base::Error("native session not available in this build");
}

}  // namespace host
