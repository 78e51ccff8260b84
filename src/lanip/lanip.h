// LAN IPv4 discovery: the machine's usable IPv4 addresses, best first.
//
// Best means: the default-route address on an adapter that does not look
// virtual; then the other addresses on such adapters; then those on virtual
// adapters (hypervisor switches, containers, VPN tunnels). Within each group
// 192.168.0.0/16 comes before 10.0.0.0/8, then 172.16.0.0/12, then the rest,
// and equal addresses keep the system's order. Nothing is cached; every call
// looks again. Safe to call from several threads at once.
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

// One candidate: an IPv4 address in dotted-decimal form and the name of the
// interface that carries it, as the system reports it.
struct Addr {
  std::string ip;
  std::string iface;
};

// The addresses' texts in ranked order (see above). `default_ip` is the
// default-route address, or empty when unknown. Does not change `addrs`.
std::vector<std::string> Order(const std::vector<Addr>& addrs, const std::string& default_ip);

}  // namespace lanip
