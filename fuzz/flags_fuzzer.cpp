// The flag parser over the program's own flag set: any argument list (the
// input split at NUL bytes, which no process argument holds) ends in one of
// the three outcomes with the right output, parsed values survive a second
// round in canonical form, and integers agree with a reference reading built
// on std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/io.h"
#include "check.h"

namespace {

struct Values {
  std::string relayAddr;
  bool version, install, uninstall, primeFirewall;
  int64_t primeSeconds;

  bool operator==(const Values&) const = default;
};

struct Parsed {
  base::FlagSet::Parsed result;
  std::string output;
  std::string usage;
  Values v;
};

// The program's flag set (names, kinds, defaults).
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  base::FlagSet flags("veltrane-host");
  flags.Text(&p.v.relayAddr, "relay-addr", "",
             "serve the legacy server.js relay protocol on `addr` (e.g. 0.0.0.0:8080) for both roles; "
             "development and parity testing only");
  flags.Switch(&p.v.version, "version", false, "print the version to stderr and exit");
  flags.Switch(&p.v.install, "install", false,
               "register this binary with Chrome and Firefox for the current user");
  flags.Switch(&p.v.uninstall, "uninstall", false, "remove what -install registered");
  flags.Switch(&p.v.primeFirewall, "prime-firewall", false, "bind a LAN listener briefly, then exit");
  flags.Int(&p.v.primeSeconds, "prime-seconds", 5, "how long -prime-firewall keeps the listener open");
  base::StringWriter out;
  p.result = flags.Parse(args, out);
  p.output = out.data();
  if (p.result.outcome != base::FlagSet::Outcome::kOk) p.usage = flags.Usage();
  return p;
}

enum class IntOutcome { kOk, kSyntax, kRange };

// A signed 64-bit integer: optional sign, then 0x/0o/0b (three characters
// at least) or a leading 0 for octal, else decimal. A digit run that
// overflows before the first bad character is out of range.
IntOutcome RefInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntOutcome::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? s[1] : '\0';
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The run of digits of this base (std::from_chars also takes them).
  size_t run = 0;
  for (; run < s.size(); ++run) {
    char c = s[run];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) break;
  }
  uint64_t n = 0;
  if (run > 0) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + run, n, base);
    if (ec == std::errc::result_out_of_range) return IntOutcome::kRange;
    CHECK(ec == std::errc() && ptr == s.data() + run);
  }
  if (run < s.size()) return IntOutcome::kSyntax;
  if (n > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return IntOutcome::kRange;
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntOutcome::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!in.empty()) {
    for (size_t start = 0;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  if (args.size() > 64) return -1;  // not worth keeping

  Parsed p = Parse(args);
  using O = base::FlagSet::Outcome;
  switch (p.result.outcome) {
    case O::kOk: {
      CHECK(p.output.empty());
      const std::vector<std::string>& pos = p.result.args;
      CHECK(pos.size() <= args.size());
      size_t flagArgs = args.size() - pos.size();
      CHECK(std::equal(pos.begin(), pos.end(), args.begin() + static_cast<ptrdiff_t>(flagArgs)));
      // Parsing stopped at a non-flag or right after "--".
      bool afterDashes = flagArgs > 0 && args[flagArgs - 1] == "--";
      if (!afterDashes && !pos.empty()) CHECK(pos[0].size() < 2 || pos[0][0] != '-');

      // The same values again from canonical arguments.
      std::vector<std::string> canon = {
          "-relay-addr=" + p.v.relayAddr,
          std::string("--version=") + (p.v.version ? "true" : "false"),
          std::string("-install=") + (p.v.install ? "1" : "0"),
          std::string("-uninstall=") + (p.v.uninstall ? "T" : "F"),
          std::string("-prime-firewall=") + (p.v.primeFirewall ? "True" : "False"),
          "-prime-seconds",
          std::to_string(p.v.primeSeconds),
          "--"};
      canon.insert(canon.end(), pos.begin(), pos.end());
      Parsed again = Parse(canon);
      CHECK(again.result.outcome == O::kOk);
      CHECK(again.v == p.v);
      CHECK(again.result.args == pos);
      break;
    }
    case O::kHelp:
      CHECK(p.output == p.usage);
      break;
    case O::kError: {
      CHECK(p.output.ends_with("\n" + p.usage));
      // One message line, though a flag name is shown as given, line breaks included.
      std::string_view line(p.output.data(), p.output.size() - p.usage.size() - 1);
      CHECK(line.starts_with("flag provided but not defined: -") || line.starts_with("bad flag syntax: ") ||
            line.starts_with("flag needs an argument: -") || line.starts_with("invalid value \"") ||
            line.starts_with("invalid boolean value \""));
      break;
    }
  }

  // A single argument is also read as the integer flag's value, against the
  // reference reading.
  if (args.size() == 1) {
    Parsed one = Parse({"--prime-seconds=" + args[0]});
    int64_t want = 0;
    IntOutcome ref = RefInt(args[0], want);
    switch (ref) {
      case IntOutcome::kOk:
        CHECK(one.result.outcome == O::kOk && one.v.primeSeconds == want);
        break;
      case IntOutcome::kSyntax:
        CHECK(one.result.outcome == O::kError && one.output.find(": parse error\n") != std::string::npos);
        break;
      case IntOutcome::kRange:
        CHECK(one.result.outcome == O::kError &&
              one.output.find(": value out of range\n") != std::string::npos);
        break;
    }
  }
  return 0;
}
