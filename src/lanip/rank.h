// The parts of LAN discovery that IPv4s puts together, for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanip/lanip.h"
#include "platform/platform.h"

namespace lanip {

// Lower-case prefixes of the names of virtual adapters, in the order tried.
inline constexpr std::array<std::string_view, 17> kVirtualPrefixes = {
    "vethernet", "virtualbox", "vmware", "vbox",   "vmnet",   "docker",
    "br-",       "veth",       "virbr",  "podman", "cni",     "flannel",
    "tailscale", "zt",         "tun",    "tap",    "wg"};

// The usable IPv4 addresses of `ifaces`, in their order: interfaces that are
// up, running and not loopback; 4-byte and IPv4-mapped 16-byte addresses;
// never 127.0.0.0/8 or 169.254.0.0/16.
std::vector<Addr> CandidatesFrom(const std::vector<platform::Interface>& ifaces);

// CandidatesFrom the system's interfaces; empty when they can't be listed.
std::vector<Addr> Candidates();

// The local address the routing table picks toward the outside, or empty.
std::string DefaultRouteIP();

// The four bytes of an IPv4 address written as IPv4 or as IPv4-mapped IPv6
// ("::ffff:10.1.2.3"); nothing for other texts.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// 0 for 192.168.0.0/16, 1 for 10.0.0.0/8, 2 for 172.16.0.0/12, 3 for other
// IPv4 addresses, 4 for texts that are not IPv4.
int RangeRank(std::string_view ip);

// Whether the name, lower-cased, begins with one of kVirtualPrefixes.
bool LooksVirtual(std::string_view iface);

}  // namespace lanip
