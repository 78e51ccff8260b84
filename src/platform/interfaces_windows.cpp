// The network interfaces on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/win32.h"

namespace platform {

// Windows reports one operational state per adapter; a disabled adapter is
// either absent or not up, so `up` is always true and `running` carries the
// state.
base::Result<std::vector<Interface>> Interfaces() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<ULONGLONG> buf;  // 8-byte aligned, as the records need
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size / sizeof(ULONGLONG) + 1);
    size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<Interface> result;
  if (rc == ERROR_NO_DATA) return result;
  if (rc != NO_ERROR) return SysError("GetAdaptersAddresses", rc);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface iface;
    iface.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string();
    iface.up = true;
    iface.running = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        iface.addrs.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        iface.addrs.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      }
    }
    result.push_back(std::move(iface));
  }
  return result;
}

}  // namespace platform
