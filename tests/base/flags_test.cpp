#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The program's own flag set.
struct ProgramFlags {
  std::string relay_addr;
  bool version, install, uninstall, prime_firewall;
  int64_t prime_seconds;
  FlagSet set{"veltrane-host"};

  ProgramFlags() {
    set.Text(&relay_addr, "relay-addr", "",
             "serve the legacy server.js relay protocol on `addr` (e.g. 0.0.0.0:8080) for both "
             "roles; development and parity testing only");
    set.Switch(&version, "version", false, "print the version to stderr and exit");
    set.Switch(&install, "install", false,
               "register this binary with Chrome and Firefox for the current user");
    set.Switch(&uninstall, "uninstall", false, "remove what -install registered");
    set.Switch(&prime_firewall, "prime-firewall", false,
               "bind a LAN listener briefly, then exit, so Windows shows its firewall prompt "
               "during installation instead of during the first pairing");
    set.Int(&prime_seconds, "prime-seconds", 5, "how long -prime-firewall keeps the listener open");
  }

  // The parsed values in one line, for comparing whole outcomes.
  std::string State(const std::vector<std::string>& args) const {
    std::string s = "addr=" + relay_addr + " v=" + std::to_string(version) +
                    " i=" + std::to_string(install) + " u=" + std::to_string(uninstall) +
                    " p=" + std::to_string(prime_firewall) + " s=" + std::to_string(prime_seconds) +
                    " args=[";
    for (size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + args[i];
    return s + "]";
  }
};

const char kProgramUsage[] =
    "Usage of veltrane-host:\n"
    "  -install\n"
    "    \tregister this binary with Chrome and Firefox for the current user\n"
    "  -prime-firewall\n"
    "    \tbind a LAN listener briefly, then exit, so Windows shows its firewall prompt during "
    "installation instead of during the first pairing\n"
    "  -prime-seconds int\n"
    "    \thow long -prime-firewall keeps the listener open (default 5)\n"
    "  -relay-addr addr\n"
    "    \tserve the legacy server.js relay protocol on addr (e.g. 0.0.0.0:8080) for both roles; "
    "development and parity testing only\n"
    "  -uninstall\n"
    "    \tremove what -install registered\n"
    "  -version\n"
    "    \tprint the version to stderr and exit\n";

TEST(FlagsTest, UsageListingIsExact) {
  ProgramFlags f;
  EXPECT_EQ(f.set.Usage(), kProgramUsage);
}

struct OkCase {
  std::vector<std::string> args;
  std::string state;
};

TEST(FlagsTest, AcceptedCommandLines) {
  const std::string d = "addr= v=0 i=0 u=0 p=0 s=5 args=[]";
  const OkCase cases[] = {
      {{}, d},
      // One or two dashes; switches alone or with a joined boolean.
      {{"-version"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"--install", "-uninstall"}, "addr= v=0 i=1 u=1 p=0 s=5 args=[]"},
      {{"-version=true"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version=1"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version=t"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version=T"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version=TRUE"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version=True"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[]"},
      {{"-version", "-version=false"}, d},
      {{"-version", "--version=0"}, d},
      {{"-version", "-version=f"}, d},
      {{"-version", "-version=F"}, d},
      {{"-version", "-version=FALSE"}, d},
      {{"-version", "-version=False"}, d},
      // A switch never takes the next argument: it starts the positional ones.
      {{"-version", "false"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[false]"},
      // Text values joined or separate; the next argument is taken whatever it is.
      {{"-relay-addr", "0.0.0.0:8080"}, "addr=0.0.0.0:8080 v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"--relay-addr=a=b"}, "addr=a=b v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"-relay-addr", "-version"}, "addr=-version v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"-relay-addr=x", "-relay-addr="}, d},
      // Integers: sign, bases, limits; the last of repeated flags wins.
      {{"-prime-seconds", "10", "-prime-seconds=20"}, "addr= v=0 i=0 u=0 p=0 s=20 args=[]"},
      {{"-prime-seconds=0"}, "addr= v=0 i=0 u=0 p=0 s=0 args=[]"},
      {{"-prime-seconds=-5"}, "addr= v=0 i=0 u=0 p=0 s=-5 args=[]"},
      {{"-prime-seconds=+5"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"-prime-seconds=0x1f"}, "addr= v=0 i=0 u=0 p=0 s=31 args=[]"},
      {{"-prime-seconds=0X1F"}, "addr= v=0 i=0 u=0 p=0 s=31 args=[]"},
      {{"-prime-seconds=-0x10"}, "addr= v=0 i=0 u=0 p=0 s=-16 args=[]"},
      {{"-prime-seconds=0o17"}, "addr= v=0 i=0 u=0 p=0 s=15 args=[]"},
      {{"-prime-seconds=0O17"}, "addr= v=0 i=0 u=0 p=0 s=15 args=[]"},
      {{"-prime-seconds=017"}, "addr= v=0 i=0 u=0 p=0 s=15 args=[]"},
      {{"-prime-seconds=00"}, "addr= v=0 i=0 u=0 p=0 s=0 args=[]"},
      {{"-prime-seconds=0b101"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"-prime-seconds=0B101"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[]"},
      {{"-prime-seconds=9223372036854775807"},
       "addr= v=0 i=0 u=0 p=0 s=9223372036854775807 args=[]"},
      {{"-prime-seconds=-9223372036854775808"},
       "addr= v=0 i=0 u=0 p=0 s=-9223372036854775808 args=[]"},
      {{"-prime-seconds=0x7fffffffffffffff"},
       "addr= v=0 i=0 u=0 p=0 s=9223372036854775807 args=[]"},
      // Parsing stops at the first argument that is not a flag, or after "--".
      {{"chrome-extension://abc/", "-version"},
       "addr= v=0 i=0 u=0 p=0 s=5 args=[chrome-extension://abc/,-version]"},
      {{"-install", "C:\\m.json", "ext@id"}, "addr= v=0 i=1 u=0 p=0 s=5 args=[C:\\m.json,ext@id]"},
      {{"-", "-version"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[-,-version]"},
      {{"", "-version"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[,-version]"},
      {{"--", "-version"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[-version]"},
      {{"-version", "--", "--", "x"}, "addr= v=1 i=0 u=0 p=0 s=5 args=[--,x]"},
      {{"x", "-h"}, "addr= v=0 i=0 u=0 p=0 s=5 args=[x,-h]"},
  };
  for (const OkCase& c : cases) {
    ProgramFlags f;
    StringWriter out;
    FlagSet::Parsed p = f.set.Parse(c.args, out);
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << where;
    EXPECT_EQ(f.State(p.args), c.state) << where;
    EXPECT_EQ(out.data(), "") << where;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagsTest, RefusedCommandLinesPrintMessageAndUsage) {
  const ErrorCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-version"}, "flag provided but not defined: -nope"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      {{"-version", "-x", "chrome-extension://abc/"}, "flag provided but not defined: -x"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-relay-addr"}, "flag needs an argument: -relay-addr"},
      {{"-version", "--prime-seconds"}, "flag needs an argument: -prime-seconds"},
      {{"-prime-seconds=abc"}, "invalid value \"abc\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds", ""}, "invalid value \"\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=-"}, "invalid value \"-\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=--5"}, "invalid value \"--5\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=08"}, "invalid value \"08\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=0x"}, "invalid value \"0x\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=0b2"}, "invalid value \"0b2\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=1.5"}, "invalid value \"1.5\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds= 5"}, "invalid value \" 5\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=1_000"}, "invalid value \"1_000\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=a\tb\""},
       "invalid value \"a\\tb\\\"\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -prime-seconds: value out of range"},
      {{"-prime-seconds=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -prime-seconds: value out of range"},
      {{"-prime-seconds=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -prime-seconds: value out of range"},
      {{"-prime-seconds=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -prime-seconds: value out of range"},
      {{"-prime-seconds=x99999999999999999999"},
       "invalid value \"x99999999999999999999\" for flag -prime-seconds: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-install="}, "invalid boolean value \"\" for -install: parse error"},
      {{"-install=tRUE"}, "invalid boolean value \"tRUE\" for -install: parse error"},
  };
  for (const ErrorCase& c : cases) {
    ProgramFlags f;
    StringWriter out;
    FlagSet::Parsed p = f.set.Parse(c.args, out);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.message;
    EXPECT_EQ(out.data(), c.message + "\n" + kProgramUsage);
  }
}

TEST(FlagsTest, HelpRequestPrintsUsageOnly) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"-version", "-h", "-nope"}}) {
    ProgramFlags f;
    StringWriter out;
    EXPECT_EQ(f.set.Parse(args, out).outcome, FlagSet::Outcome::kHelp) << args[0];
    EXPECT_EQ(out.data(), kProgramUsage);
  }
}

TEST(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  FlagSet set("t");
  set.Switch(&h, "h", false, "help me");
  StringWriter out;
  EXPECT_EQ(set.Parse({"-h"}, out).outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(out.data(), "");
}

TEST(FlagsTest, UsageValueNamesAndDefaults) {
  std::string named, plain, quoted;
  bool on;
  int64_t zero;
  FlagSet set("tool");
  set.Text(&named, "named", "", "read `file` then `more`");
  set.Text(&plain, "plain", "", "a `lone back-quote");
  set.Text(&quoted, "quoted", "a b", "two\nlines");
  set.Switch(&on, "on", true, "a `word` on a switch");
  set.Int(&zero, "zero", 0, "no default shown");
  EXPECT_EQ(quoted, "a b");
  EXPECT_TRUE(on);
  EXPECT_EQ(set.Usage(),
            "Usage of tool:\n"
            "  -named file\n"
            "    \tread file then `more`\n"
            "  -on word\n"
            "    \ta word on a switch (default true)\n"
            "  -plain string\n"
            "    \ta `lone back-quote\n"
            "  -quoted string\n"
            "    \ttwo\n"
            "    \tlines (default \"a b\")\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace base
