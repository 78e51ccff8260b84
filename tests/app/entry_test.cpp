// The command line of the built program: version, help, parse errors, mode
// selection and firewall priming.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace app {
namespace {

using testsupport::Binary;
using testsupport::Outcome;

// Compared byte for byte with standard error after help and after each parse error, so a changed
// flag, default or wording in the program has to be repeated here.
const char kUsage[] =
    "Usage of veltrane-host:\n"
    "  -doctor\n"
    "    \texamine this machine for the current user and report why the extension or the phone "
    "cannot reach this program, and how to fix it; changes nothing\n"
    "  -install\n"
    "    \tregister this binary with Chrome and Firefox for the current user\n"
    "  -json\n"
    "    \twith -doctor: print the report as one JSON document\n"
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

Outcome RunProgram(std::vector<std::string> args) {
  return testsupport::Run(Binary(), {.args = std::move(args)});
}

// The version is spelled out, so raising it in the program fails this test until the text here
// follows.
TEST(EntryTest, VersionGoesToStderr) {
  Outcome r = RunProgram({"-version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "veltrane-host 1.1.0\n");
}

// Asking for help exits with 2, as a parse error does, but no message line comes before the usage.
TEST(EntryTest, HelpPrintsUsageAndExits2) {
  for (const char* flag : {"-h", "--help"}) {
    Outcome r = RunProgram({flag});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(EntryTest, ParseErrorsPrintMessageAndUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // One or two dashes introduce a flag, three are a syntax error. The twenty-digit number is well
  // formed but more than 64 bits hold, so its message differs from that for "abc". In the "abc"
  // case a valid -prime-firewall comes first: exit code 2 shows that the later error keeps it from
  // running.
  const Case cases[] = {
      {{"-nope", "chrome-extension://abc/"}, "flag provided but not defined: -nope"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-relay-addr"}, "flag needs an argument: -relay-addr"},
      {{"-prime-firewall", "-prime-seconds=abc"},
       "invalid value \"abc\" for flag -prime-seconds: parse error"},
      {{"-prime-seconds", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -prime-seconds: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const Case& c : cases) {
    Outcome r = RunProgram(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
  }
}

TEST(EntryTest, PrimeFirewallWithoutWaitExitsAtOnce) {
  // prime-firewall also wins over relay-addr.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-prime-firewall", "-prime-seconds", "0"},
           {"-prime-firewall", "-prime-seconds=-3"},
           {"-prime-seconds=0", "-relay-addr", "127.0.0.1:0", "--prime-firewall"}}) {
    // A wait of zero or less must not hold the listener open. In the third case a relay that won
    // over priming would go on serving instead of exiting with 0.
    Outcome r = testsupport::Run(Binary(), {.args = args}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.code, 0) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

#ifdef __linux__
// Whether process `pid` holds a listening IPv4 TCP socket on 0.0.0.0.
bool ListensOnAllAddresses(int pid) {
  namespace fs = std::filesystem;
  // Sockets are matched by inode: the process's descriptors give the numbers it holds, the TCP
  // table gives state and address for each number.
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the listing gives an empty target, which the prefix test below
    // drops.
    std::string target = fs::read_symlink(fd.path(), ec).string();
    // "socket:[12345]" has 14 characters: 8 of prefix, then 14 - 9 = 5 digits, which leaves out
    // the closing bracket.
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  // Despite the pid in its path, this table covers the whole network namespace, hence the inode
  // check. IPv6 sockets are listed elsewhere, so a listener on IPv6 alone is not found.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    bool mine = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    if (mine && state == "0A" && local.starts_with("00000000:") && local != "00000000:0000") {
      return true;
    }
  }
  return false;
}

TEST(EntryTest, PrimeFirewallHoldsAnIPv4ListenerThenExits0) {
  testsupport::Child child(Binary(), {.args = {"-prime-firewall", "-prime-seconds", "2"}});
  bool seen = false;
  // Up to 150 pauses of 10 ms, about 1.5 s, fit in the 2 s the child listens.
  for (int i = 0; i < 150 && !seen; ++i) {
    seen = ListensOnAllAddresses(child.pid());
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_EQ(child.Stderr(), "");
}
#else
TEST(EntryTest, PrimeFirewallHoldsAnIPv4ListenerThenExits0) {
  GTEST_SKIP() << "reads the listener from /proc: Linux only";
}
#endif

}  // namespace
}  // namespace app
