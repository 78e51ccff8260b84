/*
 * Runs small flag sets on tables of command lines and compares whole outcomes: the parse result,
 * the values with the leftover arguments, and everything printed. Accepted lines print nothing,
 * refused ones print a message and then the usage, and a help request prints the usage alone.
 * Registering a flag stores its default in the target variable and Parse overwrites it later, so
 * registration comes first and every table case starts from a new set.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// A text flag with a value name, two switches and an integer with a default.
// (The program's own listing is checked byte for byte by its tests.)
struct TestFlags {
  std::string addr;
  // These need no initialisers: the constructor registers every flag, and registration stores the
  // default before a test can read the value.
  bool on, other;
  int64_t n;
  FlagSet set{"tool"};

  TestFlags() {
    // The set keeps the addresses of this object's members and Parse writes through them, so the
    // object must stay in place while the set is in use.
    set.Text(&addr, "addr", "", "listen on `host:port`");
    set.Switch(&on, "on", false, "turn it on");
    set.Switch(&other, "other", false, "the other one");
    set.Int(&n, "n", 5, "how many");
  }

  // The parsed values in one line, for comparing whole outcomes.
  std::string State(const std::vector<std::string>& args) const {
    std::string s = "addr=" + addr + " on=" + std::to_string(on) +
                    " other=" + std::to_string(other) + " n=" + std::to_string(n) + " args=[";
    // The comma goes before every argument but the first, so {"", "-on"} becomes "[,-on]". A
    // single empty argument would look the same as none.
    for (size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + args[i];
    return s + "]";
  }
};

// The order is alphabetical, not that of registration. The back-quoted part of a description names
// the value, a switch shows no value name, and only the default 5 is printed because the others
// are empty or false.
const char kUsage[] =
    "Usage of tool:\n"
    "  -addr host:port\n"
    "    \tlisten on host:port\n"
    "  -n int\n"
    "    \thow many (default 5)\n"
    "  -on\n"
    "    \tturn it on\n"
    "  -other\n"
    "    \tthe other one\n";

TEST(FlagsTest, UsageListsFlagsAlphabetically) {
  TestFlags f;
  EXPECT_EQ(f.set.Usage(), kUsage);
}

struct OkCase {
  std::vector<std::string> args;
  std::string state;
};

TEST(FlagsTest, AcceptedCommandLines) {
  // The state with every default in place, also expected where a later flag undoes an earlier one,
  // as in "-on -on=false".
  const std::string d = "addr= on=0 other=0 n=5 args=[]";
  // Integer prefixes choose the base: 0x1f is 1*16+15 = 31, while 017 and 0o17 are both 1*8+7 =
  // 15. The two decimal limits are the ends of int64_t, and the lower one has no positive
  // counterpart, so the sign has to be part of the range check.
  const OkCase cases[] = {
      {{}, d},
      // One or two dashes; switches alone or with a joined boolean.
      {{"-on"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"--on", "-other"}, "addr= on=1 other=1 n=5 args=[]"},
      {{"-on=true"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on=1"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on=t"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on=T"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on=TRUE"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on=True"}, "addr= on=1 other=0 n=5 args=[]"},
      {{"-on", "-on=false"}, d},
      {{"-on", "--on=0"}, d},
      {{"-on", "-on=f"}, d},
      {{"-on", "-on=F"}, d},
      {{"-on", "-on=FALSE"}, d},
      {{"-on", "-on=False"}, d},
      // A switch never takes the next argument: it starts the positional ones.
      {{"-on", "false"}, "addr= on=1 other=0 n=5 args=[false]"},
      // Text values joined or separate; the next argument is taken whatever it is.
      {{"-addr", "0.0.0.0:8080"}, "addr=0.0.0.0:8080 on=0 other=0 n=5 args=[]"},
      {{"--addr=a=b"}, "addr=a=b on=0 other=0 n=5 args=[]"},
      {{"-addr", "-on"}, "addr=-on on=0 other=0 n=5 args=[]"},
      {{"-addr=x", "-addr="}, d},
      // Integers: sign, bases, limits; the last of repeated flags wins.
      {{"-n", "10", "-n=20"}, "addr= on=0 other=0 n=20 args=[]"},
      {{"-n=0"}, "addr= on=0 other=0 n=0 args=[]"},
      {{"-n=-5"}, "addr= on=0 other=0 n=-5 args=[]"},
      {{"-n=+5"}, "addr= on=0 other=0 n=5 args=[]"},
      {{"-n=0x1f"}, "addr= on=0 other=0 n=31 args=[]"},
      {{"-n=0X1F"}, "addr= on=0 other=0 n=31 args=[]"},
      {{"-n=-0x10"}, "addr= on=0 other=0 n=-16 args=[]"},
      {{"-n=0o17"}, "addr= on=0 other=0 n=15 args=[]"},
      {{"-n=0O17"}, "addr= on=0 other=0 n=15 args=[]"},
      {{"-n=017"}, "addr= on=0 other=0 n=15 args=[]"},
      {{"-n=00"}, "addr= on=0 other=0 n=0 args=[]"},
      {{"-n=0b101"}, "addr= on=0 other=0 n=5 args=[]"},
      {{"-n=0B101"}, "addr= on=0 other=0 n=5 args=[]"},
      {{"-n=9223372036854775807"}, "addr= on=0 other=0 n=9223372036854775807 args=[]"},
      {{"-n=-9223372036854775808"}, "addr= on=0 other=0 n=-9223372036854775808 args=[]"},
      {{"-n=0x7fffffffffffffff"}, "addr= on=0 other=0 n=9223372036854775807 args=[]"},
      // Parsing stops at the first argument that is not a flag, or after "--".
      {{"chrome-extension://abc/", "-on"},
       "addr= on=0 other=0 n=5 args=[chrome-extension://abc/,-on]"},
      {{"-on", "C:\\m.json", "ext@id"}, "addr= on=1 other=0 n=5 args=[C:\\m.json,ext@id]"},
      {{"-", "-on"}, "addr= on=0 other=0 n=5 args=[-,-on]"},
      {{"", "-on"}, "addr= on=0 other=0 n=5 args=[,-on]"},
      {{"--", "-on"}, "addr= on=0 other=0 n=5 args=[-on]"},
      {{"-on", "--", "--", "x"}, "addr= on=1 other=0 n=5 args=[--,x]"},
      {{"x", "-h"}, "addr= on=0 other=0 n=5 args=[x,-h]"},
  };
  for (const OkCase& c : cases) {
    // A new set for each case, since values stored by one Parse would otherwise show up in the
    // next state.
    TestFlags f;
    StringWriter out;
    FlagSet::Parsed p = f.set.Parse(c.args, out);
    // The first argument labels a failure; the check for an empty list keeps c.args[0] from
    // reading past the end.
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << where;
    EXPECT_EQ(f.State(p.args), c.state) << where;
    EXPECT_EQ(out.data(), "") << where;
  }
}

// The message is stored without its newline or the usage text, both of which the test appends.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagsTest, RefusedCommandLinesPrintMessageAndUsage) {
  // Messages name the flag with one dash however it was typed, so "--n" is reported as "-n".
  // Digits are read from the left and the first problem decides: "99999999999999999999x" overflows
  // before the 'x' is reached and is out of range, while "x99999999999999999999" fails at once as
  // a parse error. "08" is refused because the leading 0 selects octal.
  const ErrorCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-on"}, "flag provided but not defined: -nope"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      {{"-on", "-x", "chrome-extension://abc/"}, "flag provided but not defined: -x"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-on", "--n"}, "flag needs an argument: -n"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=-"}, "invalid value \"-\" for flag -n: parse error"},
      {{"-n=--5"}, "invalid value \"--5\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=0b2"}, "invalid value \"0b2\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n= 5"}, "invalid value \" 5\" for flag -n: parse error"},
      {{"-n=1_000"}, "invalid value \"1_000\" for flag -n: parse error"},
      {{"-n=a\tb\""}, "invalid value \"a\\tb\\\"\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-n=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -n: value out of range"},
      {{"-n=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -n: value out of range"},
      {{"-n=x99999999999999999999"},
       "invalid value \"x99999999999999999999\" for flag -n: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"-on=tRUE"}, "invalid boolean value \"tRUE\" for -on: parse error"},
  };
  for (const ErrorCase& c : cases) {
    TestFlags f;
    StringWriter out;
    FlagSet::Parsed p = f.set.Parse(c.args, out);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.message;
    // Comparing the entire output also proves that only one message is printed, even when more
    // arguments follow the bad one.
    EXPECT_EQ(out.data(), c.message + "\n" + kUsage);
  }
}

TEST(FlagsTest, HelpRequestPrintsUsageOnly) {
  // A value joined to the help flag does not matter, as "-h=1" shows. In the last list parsing
  // ends at "-h", so the unknown "-nope" behind it is not reported.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"-on", "-h", "-nope"}}) {
    TestFlags f;
    StringWriter out;
    EXPECT_EQ(f.set.Parse(args, out).outcome, FlagSet::Outcome::kHelp) << args[0];
    EXPECT_EQ(out.data(), kUsage);
  }
}

TEST(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  FlagSet set("t");
  // Once "h" is registered, "-h" sets the switch and the parse succeeds instead of asking for
  // help.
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
  // Only the first back-quoted pair names the value and loses its quotes; the second pair stays in
  // the text as written.
  set.Text(&named, "named", "", "read `file` then `more`");
  // One back-quote makes no pair, so the text is left alone and the value name falls back to the
  // type, "string".
  set.Text(&plain, "plain", "", "a `lone back-quote");
  // A line break in the description is followed by the same indent as the first line, and a text
  // default is printed in quotes.
  set.Text(&quoted, "quoted", "a b", "two\nlines");
  // A switch has a value name only when its description gives one, and its default is shown here
  // because it is true.
  set.Switch(&on, "on", true, "a `word` on a switch");
  // A default of 0 is left out of the usage, unlike the 5 of the "n" flag above.
  set.Int(&zero, "zero", 0, "no default shown");
  // Parse has not run, so these values can only come from registration.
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
