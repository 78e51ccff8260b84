/*
 * Builds the ranked address list in steps that pass dotted text between them. IPv4s takes the
 * usable addresses from Candidates and the probe's answer from DefaultRouteIP, and hands both to
 * Order, which sorts by a three-part key. Order parses each text again to find its range, so the
 * parsers here serve the ranking as well as outside callers. Nothing is kept between calls.
 */
#include <algorithm>
#include <tuple>

#include "base/ascii.h"
#include "base/utf8.h"
#include "lanip/lanip.h"
#include "lanip/rank.h"

namespace lanip {
namespace {

using IPv4 = std::array<uint8_t, 4>;

// Four decimal numbers 0-255 joined by dots, without leading zeros.
std::optional<IPv4> ParseDotted(std::string_view s) {
  IPv4 ip{};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    // The scan stops after a fourth digit, so v stays at most 9999 and can't overflow, while
    // "1921" still gives n = 4 and is refused below.
    for (; n < s.size() && n < 4 && base::IsAsciiDigit(s[n]); ++n) v = v * 10 + (s[n] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    ip[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

// The textual forms of RFC 4291 section 2.2: groups of one to four hex
// digits, one "::" for a run of zero groups, an IPv4 address as the last
// 32 bits. No zone.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  int j = 0;
  // A leading "::" is taken here because the loop expects a group before each colon. For "::"
  // alone the loop never runs and all sixteen bytes stay zero.
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && j < 16) {
    size_t k = 0;
    int v = 0;
    for (; k < s.size() && k < 5 && base::HexDigitValue(s[k]) >= 0; ++k) {
      v = v * 16 + base::HexDigitValue(s[k]);
    }
    if (k < s.size() && s[k] == '.') {
      // The digits just scanned are the first number of a dotted address, so s is not advanced and
      // ParseDotted reads them again. Without "::" the address must start at byte 12; with it,
      // earlier is fine as long as four bytes remain.
      if ((ellipsis < 0 && j != 12) || j > 12) return std::nullopt;
      std::optional<IPv4> v4 = ParseDotted(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + j);
      j += 4;
      s = {};
      break;
    }
    if (k == 0 || k > 4) return std::nullopt;
    ip[j] = static_cast<uint8_t>(v >> 8);
    ip[j + 1] = static_cast<uint8_t>(v);
    j += 2;
    s.remove_prefix(k);
    if (s.empty()) break;
    // A lone trailing colon, as in "1:", is refused; the size test also guarantees that s[0]
    // exists after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + j, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + (16 - j), 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" stands for at least one group
  }
  return ip;
}

// A 4-byte address, or the last four bytes of ::ffff:a.b.c.d.
std::optional<IPv4> ToIPv4(std::string_view bytes) {
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // The explicit length is needed: a view made from the pointer alone would end at the first zero
  // byte.
  if (bytes.size() == 16 && bytes.substr(0, 12) == std::string_view(kMapped, 12)) {
    bytes.remove_prefix(12);
  }
  if (bytes.size() != 4) return std::nullopt;
  IPv4 ip;
  std::copy(bytes.begin(), bytes.end(), ip.begin());
  return ip;
}

std::string Dotted(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

std::optional<IPv4> ParseIPv4(std::string_view text) {
  // A colon selects the IPv6 parser. "::1" parses there, but ToIPv4 then drops it because its
  // prefix is not the mapped one.
  if (text.find(':') == std::string_view::npos) return ParseDotted(text);
  std::optional<std::array<uint8_t, 16>> ip6 = ParseIPv6(text);
  if (!ip6) return std::nullopt;
  return ToIPv4(std::string_view(reinterpret_cast<const char*>(ip6->data()), ip6->size()));
}

int RangeRank(std::string_view text) {
  std::optional<IPv4> ip = ParseIPv4(text);
  if (!ip) return 4;
  if ((*ip)[0] == 192 && (*ip)[1] == 168) return 0;
  if ((*ip)[0] == 10) return 1;
  if ((*ip)[0] == 172 && (*ip)[1] >= 16 && (*ip)[1] <= 31) return 2;
  return 3;
}

bool LooksVirtual(std::string_view iface) {
  std::string lower = base::ToLowerUtf8(iface);
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::vector<Addr> CandidatesFrom(const std::vector<platform::Interface>& ifaces) {
  std::vector<Addr> out;
  for (const platform::Interface& iface : ifaces) {
    if (!iface.up || !iface.running || iface.loopback) continue;
    for (const std::string& bytes : iface.addrs) {
      std::optional<IPv4> ip = ToIPv4(bytes);
      if (!ip) continue;                                       // true IPv6
      if ((*ip)[0] == 127) continue;                           // loopback
      if ((*ip)[0] == 169 && (*ip)[1] == 254) continue;        // link-local
      out.push_back(Addr{Dotted(*ip), iface.name});
    }
  }
  return out;
}

std::vector<Addr> Candidates() {
  base::Result<std::vector<platform::Interface>> ifaces = platform::Interfaces();
  // A failed listing looks the same to callers as a machine without usable addresses.
  if (!ifaces.ok()) return {};
  return CandidatesFrom(*ifaces);
}

std::vector<std::string> Order(const std::vector<Addr>& addrs, const std::string& default_ip) {
  struct Keyed {
    std::tuple<int, int, int> key;  // default preference, virtual, range rank
    const Addr* addr;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(addrs.size());
  for (const Addr& a : addrs) {
    bool virt = LooksVirtual(a.iface);
    int preferred = !default_ip.empty() && a.ip == default_ip && !virt ? 0 : 1;
    keyed.push_back(Keyed{{preferred, virt ? 1 : 0, RangeRank(a.ip)}, &a});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.addr->ip);
  return out;
}

std::vector<std::string> IPv4s() { return Order(Candidates(), DefaultRouteIP()); }

}  // namespace lanip
