#include "app/relay_mode.h"

namespace app {

base::Status RunRelay(const base::Logger&, const std::string&) {
  return base::Error("relay not available in this build");
}

}  // namespace app
