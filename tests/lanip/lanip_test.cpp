/*
 * Checks how a machine's LAN addresses are gathered, filtered and sorted. Raw interface records go
 * through CandidatesFrom, which yields pairs of address and interface, and Order turns such pairs
 * into a list of texts with the preferred one first. The table tests feed each step fixed input
 * and so do not depend on the host. The last test asks the real system and can check only what
 * must hold on any machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanip/lanip.h"
#include "lanip/rank.h"

namespace lanip {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// addrs is in gathering order, which matters because addresses that tie must come out in that
// order. An empty default_ip means no default route.
struct OrderCase {
  const char* name;
  std::vector<Addr> addrs;
  std::string default_ip;
  std::vector<std::string> want;
};

TEST(Order, Table) {
  const OrderCase cases[] = {
      {"virtual adapters last, private ranges in order",
       {{"172.20.0.1", "vEthernet (WSL)"}, {"10.0.0.5", "Ethernet"}, {"192.168.1.20", "Wi-Fi"}},
       "192.168.1.20",
       {"192.168.1.20", "10.0.0.5", "172.20.0.1"}},
      {"the default route beats the range rank",
       {{"192.168.1.20", "Wi-Fi"}, {"10.0.0.5", "Ethernet"}},
       "10.0.0.5",
       {"10.0.0.5", "192.168.1.20"}},
      {"a default route on a virtual adapter gets no preference",
       {{"100.101.102.103", "Tailscale"}, {"192.168.1.20", "Wi-Fi"}},
       "100.101.102.103",
       {"192.168.1.20", "100.101.102.103"}},
      {"no default route: range order alone",
       {{"172.16.4.2", "Ethernet"}, {"10.1.1.1", "Wi-Fi"}},
       "",
       {"10.1.1.1", "172.16.4.2"}},
      {"equal keys keep the gathering order",
       {{"10.0.0.9", "Ethernet 2"}, {"10.0.0.5", "Ethernet"}, {"8.8.8.8", "Ethernet 3"}},
       "192.168.1.1",
       {"10.0.0.9", "10.0.0.5", "8.8.8.8"}},
      {"a default route that no candidate carries changes nothing",
       {{"10.0.0.5", "Ethernet"}, {"192.168.1.20", "Wi-Fi"}},
       "192.168.7.7",
       {"192.168.1.20", "10.0.0.5"}},
      {"the same address twice, each with its interface",
       {{"10.0.0.5", "docker0"}, {"10.0.0.5", "Ethernet"}, {"not an ip", "Ethernet"}},
       "10.0.0.5",
       {"10.0.0.5", "not an ip", "10.0.0.5"}},
      {"public and odd ranges after the private ones",
       {{"11.0.0.1", "eth0"}, {"172.32.0.1", "eth0"}, {"192.169.0.1", "eth0"},
        {"172.31.255.254", "eth0"}},
       "",
       {"172.31.255.254", "11.0.0.1", "172.32.0.1", "192.169.0.1"}},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(Order(c.addrs, c.default_ip), c.want) << c.name;
  }
}

TEST(Order, LeavesItsInputAloneAndAnswersEmptyForNothing) {
  std::vector<Addr> addrs = {{"10.0.0.5", "Ethernet"}, {"192.168.1.20", "Wi-Fi"}};
  // Comparing ip alone is enough to show a reordering, since the expected answer is the reverse of
  // the input.
  std::vector<Addr> before = addrs;
  EXPECT_THAT(Order(addrs, ""), ElementsAre("192.168.1.20", "10.0.0.5"));
  ASSERT_EQ(addrs.size(), before.size());
  for (size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(addrs[i].ip, before[i].ip);
  EXPECT_THAT(Order({}, "10.0.0.5"), IsEmpty());
}

TEST(RangeRank, Table) {
  const std::pair<const char*, int> cases[] = {
      {"192.168.0.1", 0},     {"192.168.255.255", 0}, {"10.0.0.1", 1},
      {"10.255.255.255", 1},  {"172.16.0.1", 2},      {"172.31.255.254", 2},
      {"172.15.0.1", 3},      {"172.32.0.1", 3},      {"192.169.0.1", 3},
      {"11.0.0.1", 3},        {"100.64.0.1", 3},      {"8.8.8.8", 3},
      {"::ffff:10.1.2.3", 1}, {"::FFFF:192.168.1.2", 0}, {"0:0:0:0:0:ffff:ac10:1", 2},
      {"::ffff:a01:203", 1},  {"::1", 4},             {"fe80::1", 4},
      {"::10.1.2.3", 4},      {"2001:db8::1", 4},     {"not an ip", 4},
      {"", 4},                {"10.0.0", 4},          {"10.0.0.1.2", 4},
      {"010.0.0.1", 4},       {"10.0.0.256", 4},      {" 10.0.0.1", 4},
      {"10.0.0.1 ", 4},       {"::ffff:10.1.2", 4},   {"1:2:3:4:5:6:7:8:9", 4},
      {"::ffff::10.1.2.3", 4}, {"1::2::3", 4},         {"12345::", 4},
      {"::ffff:10.1.2.3%eth0", 4},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(RangeRank(ip), want) << ip;
}

TEST(LooksVirtual, Table) {
  // A name matches at its start only, whatever its case. Near misses mark where a prefix ends:
  // "br-4f2a" matches, "Bridge" does not.
  const std::pair<const char*, bool> cases[] = {
      {"DOCKER0", true},
      {"Docker Desktop", true},
      {"my-docker", false},
      {"Tunnel adapter", true},
      {"Bridge", false},
      {"br-4f2a", true},
      {"vEthernet (Default Switch)", true},
      {"VirtualBox Host-Only Network", true},
      {"VMware Network Adapter VMnet8", true},
      {"Tailscale", true},
      {"ZeroTier One", false},
      {"zt7nnig26", true},
      {"wg0", true},
      {"Wi-Fi", false},
      {"Ethernet", false},
      {"", false},
      {"v", false},
      // U+0130 lower-cases to 'i': a Unicode mapping, not only ASCII.
      {"V\xC4\xB0RTUALBOX", true},
      {"\xC3\x84thernet", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(LooksVirtual(name), want) << name;
}

TEST(LooksVirtual, PrefixesAreLowerCaseAndMatchThemselves) {
  for (std::string_view p : kVirtualPrefixes) {
    // Names are lower-cased before the comparison, so a prefix containing a capital could not
    // match even itself.
    EXPECT_TRUE(LooksVirtual(p)) << p;
    std::string later = "x";
    later.append(p);
    EXPECT_FALSE(LooksVirtual(later)) << p;
  }
}

std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const char bytes[4] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                         static_cast<char>(d)};
  return std::string(bytes, 4);
}

// Right-aligns tail in 16 zero bytes: {0, 1} gives ::1, and {0xff, 0xff, 192, 168, 1, 20} gives
// ::ffff:192.168.1.20. tail may hold at most 16 bytes, or the start index would wrap around.
std::string V6(std::initializer_list<uint8_t> tail) {
  std::string b(16, '\0');
  size_t i = 16 - tail.size();
  for (uint8_t x : tail) b[i++] = static_cast<char>(x);
  return b;
}

std::vector<std::string> Ips(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const Addr& a : addrs) out.push_back(a.ip + "@" + a.iface);
  return out;
}

TEST(CandidatesFrom, KeepsUsableIPv4OnUpRunningNonLoopbackInterfaces) {
  std::string ipv6_global = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  std::vector<platform::Interface> ifaces = {
      {"lo", true, true, true, {V4(127, 0, 0, 1), V4(10, 9, 9, 9)}},
      {"down", false, false, false, {V4(10, 0, 0, 1)}},
      {"up not running", true, false, false, {V4(10, 0, 0, 2)}},
      {"Ethernet", true, true, false,
       {V4(127, 0, 0, 2), V4(169, 254, 10, 20), V4(10, 0, 0, 5), ipv6_global,
        V6({0xff, 0xff, 192, 168, 1, 20}), V6({0, 1}), std::string("\x01\x02\x03", 3),
        V4(169, 253, 1, 1), V4(172, 16, 0, 1)}},
      {"only IPv6", true, true, false, {ipv6_global, V6({0, 1})}},
      {"ppp0 (point-to-point)", true, true, false, {V4(100, 64, 1, 2)}},
      {"Wi-Fi", true, true, false, {V4(10, 0, 0, 5)}},
      {"no addresses", true, true, false, {}},
  };
  EXPECT_THAT(Ips(CandidatesFrom(ifaces)),
              ElementsAre("10.0.0.5@Ethernet", "192.168.1.20@Ethernet", "169.253.1.1@Ethernet",
                          "172.16.0.1@Ethernet", "100.64.1.2@ppp0 (point-to-point)",
                          "10.0.0.5@Wi-Fi"));
  EXPECT_THAT(CandidatesFrom({}), IsEmpty());
  EXPECT_THAT(CandidatesFrom({{"lo", true, true, true, {V4(127, 0, 0, 1)}}}), IsEmpty());
}

TEST(CandidatesFrom, AFilteredInterfaceGivesItsDefaultRouteNoPreference) {
  std::vector<platform::Interface> ifaces = {
      {"Ethernet", true, false, false, {V4(10, 0, 0, 5)}},
      {"Wi-Fi", true, true, false, {V4(172, 16, 0, 9)}},
      {"Ethernet 2", true, true, false, {V4(10, 0, 0, 7)}},
  };
  EXPECT_THAT(Order(CandidatesFrom(ifaces), "10.0.0.5"), ElementsAre("10.0.0.7", "172.16.0.9"));
}

// The real system: whatever it has, the answer holds only usable IPv4 texts,
// and the default-route address, when there is one, is a dotted quad.
TEST(IPv4s, SystemAnswerIsUsableIPv4) {
  for (const std::string& ip : IPv4s()) {
    std::optional<std::array<uint8_t, 4>> b = ParseIPv4(ip);
    // ASSERT rather than EXPECT, because the next lines dereference b.
    ASSERT_TRUE(b.has_value()) << ip;
    EXPECT_NE((*b)[0], 127) << ip;
    EXPECT_FALSE((*b)[0] == 169 && (*b)[1] == 254) << ip;
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  }
  std::string route = DefaultRouteIP();
  if (!route.empty()) {
    EXPECT_TRUE(ParseIPv4(route).has_value()) << route;
    EXPECT_EQ(route.find(':'), std::string::npos) << route;
  }
}

}  // namespace
}  // namespace lanip
