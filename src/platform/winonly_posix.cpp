// The Windows-only readers of platform.h: nothing to read on this system.
#include "platform/platform.h"

namespace platform {

const base::Error& NotSupported() {
  static const base::Error err("not supported on this system");
  return err;
}

base::Result<RegistryKey> ReadRegistryKey(RegistryRoot, RegistryView, const std::string&) {
  return NotSupported();
}

base::Result<Firewall> ReadFirewall() { return NotSupported(); }

base::Result<std::vector<ConnectedNetwork>> ConnectedNetworks() { return NotSupported(); }

}  // namespace platform
