#include "app/entry.h"

#include <string>

#include "platform/platform.h"

namespace app {

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "-version") {
    (void)platform::Stderr().Write(std::string("veltrane-host ") + kVersion + "\n");
    return 0;
  }
  (void)platform::Stderr().Write("veltrane-host: no mode selected\n");
  return 1;
}

}  // namespace app
