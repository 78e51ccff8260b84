// The Windows installer for every user of the machine (/ALLUSERS), run for
// real: silent, over the earlier build while its host runs, failing
// half-way, beside a per-user installation, and with its pages. Every case
// checks Program Files and HKLM (the 64-bit view), and that nothing went to
// the user's keys; the program is started as a browser starts it, through
// the manifest that the browser's key names. Under Wine only: the prefix's
// user is an administrator, so the installer never needs to ask for rights.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/child.h"
#include "support/tempdir.h"
#include "system.h"

namespace {

namespace fs = std::filesystem;
using namespace installertest;

std::string CurrentSetup() { return BuildDir() + "\\veltrane-host-" VELTRANE_VERSION "-setup.exe"; }
std::string EarlierSetup() { return BuildDir() + "\\installer-tests\\veltrane-host-1.0.0-setup.exe"; }

constexpr char kFirewallRule[] = "Veltrane LAN relay";

class AllUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "installs for every user of this machine: runs under Wine";
    ASSERT_TRUE(Exists(CurrentSetup())) << CurrentSetup();
    program_ = testsupport::ReadFile(BuildDir() + "\\veltrane-host.exe").value_or("");
    earlier_program_ =
        testsupport::ReadFile(BuildDir() + "\\installer-tests\\veltrane-host-earlier.exe").value_or("");
    ASSERT_FALSE(program_.empty());
    dir_ = ProgramFiles() + "\\Veltrane";
    for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) {
      DeleteRegKey(Hive::kUser, key);
      DeleteRegKey(Hive::kMachine, key);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int Install(const std::string& setup, const std::string& switches) {
    return RunCommandLine(Quoted(setup) + " /S " + switches, kRun);
  }

  // The uninstaller's waiting form (a copy, with _?=<folder> last).
  std::string UninstallerFor(const std::string& dir, const std::string& switches) {
    const std::string copy = tmp_.Join("uninstall-" + std::to_string(++copies_) + ".exe");
    std::error_code ec;
    fs::copy_file(dir + "\\uninstall.exe", copy, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return Quoted(copy) + switches + " _?=" + dir;
  }
  int UninstallAndWait(const std::string& dir) { return RunCommandLine(UninstallerFor(dir, " /S"), kRun); }

  // Everything an installation for all users in dir_ consists of, for
  // `version` carrying `program`; nothing of it under HKCU.
  void ExpectInstalled(const std::string& version, const std::string& program) {
    ExpectSetupInstallation(Hive::kMachine, dir_, version, program);
    for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) {
      EXPECT_FALSE(RegKeyExists(Hive::kMachine32, key)) << "in the 32-bit view: " << key;
      EXPECT_FALSE(RegKeyExists(Hive::kUser, key)) << "under HKCU: " << key;
    }
  }

  void ExpectNothing() {
    SCOPED_TRACE("nothing for all users");
    EXPECT_FALSE(Exists(dir_)) << testing::PrintToString(FolderNames(dir_));
    for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) {
      EXPECT_FALSE(RegKeyExists(Hive::kMachine, key)) << key;
    }
  }

  testsupport::TempDir tmp_;
  int copies_ = 0;
  std::string program_, earlier_program_, dir_;
};

// Each executable we ship names itself and its version.
void ExpectVersionResource(const std::string& path) {
  SCOPED_TRACE(path);
  std::optional<VersionResource> r = ReadVersionResource(path);
  ASSERT_TRUE(r.has_value()) << "no version resource";
  EXPECT_EQ(r->file_version, VELTRANE_VERSION ".0");
  EXPECT_EQ(r->product_version, VELTRANE_VERSION ".0");
  EXPECT_EQ(r->strings["ProductName"], "Veltrane");
  EXPECT_EQ(r->strings["CompanyName"], "Sorvani");
  EXPECT_EQ(r->strings["LegalCopyright"], "Sorvani");
  EXPECT_EQ(r->strings["FileVersion"], VELTRANE_VERSION);
  EXPECT_EQ(r->strings["ProductVersion"], VELTRANE_VERSION);
  EXPECT_TRUE(r->strings["FileDescription"].starts_with("Veltrane ")) << r->strings["FileDescription"];
}

// Silent install; both browsers start the program through their manifests;
// the files carry their version; the quiet uninstall of the entry removes it
// all.
TEST_F(AllUsersTest, SilentInstallServesBothBrowsersAndUninstalls) {
  ASSERT_EQ(Install(CurrentSetup(), "/ALLUSERS"), 0);
  ExpectInstalled(VELTRANE_VERSION, program_);
  for (const char* key : {kChromeKey, kFirefoxKey}) {
    std::unique_ptr<testsupport::Child> host = StartThroughManifest(Hive::kMachine, key);
    ASSERT_TRUE(host);
    ExpectServingToTheEnd(*host);
  }
  for (const std::string& exe : {dir_ + "\\veltrane-host.exe", dir_ + "\\uninstall.exe", CurrentSetup()}) {
    ExpectVersionResource(exe);
  }

  const std::string quiet = RegString(Hive::kMachine, kUninstallKey, "QuietUninstallString").value_or("");
  ASSERT_EQ(RunCommandLine(quiet, kRun), 0);
  const auto deadline = std::chrono::steady_clock::now() + kRun;
  while ((Exists(dir_) || RegKeyExists(Hive::kMachine, kUninstallKey)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ExpectNothing();
}

// A failed upgrade keeps the earlier installation: when the program can't
// be replaced, and when, moving to another folder, the Firefox manifest
// can't be written there after the Chrome key was pointed at it. The
// upgrade then goes through while a browser runs the earlier host, which
// goes on serving.
TEST_F(AllUsersTest, UpgradeFailingAndWhileTheHostRuns) {
  ASSERT_EQ(Install(EarlierSetup(), "/ALLUSERS"), 0);
  ExpectInstalled(kEarlierVersion, earlier_program_);
  {
    HeldFile held(dir_ + "\\veltrane-host.exe");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(Install(CurrentSetup(), "/ALLUSERS"), 2);
  }
  ExpectInstalled(kEarlierVersion, earlier_program_);
  const std::string other = tmp_.Join("Other");
  fs::create_directories(other + "\\firefox-host-manifest.json");
  EXPECT_EQ(Install(CurrentSetup(), "/ALLUSERS /D=" + other), 2);
  ExpectInstalled(kEarlierVersion, earlier_program_);
  EXPECT_EQ(FolderNames(other), std::vector<std::string>{"firefox-host-manifest.json"});

  std::unique_ptr<testsupport::Child> earlier = StartThroughManifest(Hive::kMachine, kChromeKey);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(Install(CurrentSetup(), "/ALLUSERS"), 0);
  ExpectInstalled(VELTRANE_VERSION, program_);
  EXPECT_EQ(UninstallAndWait(dir_), 0);
  ExpectNothing();
  ExpectServingToTheEnd(*earlier);
}

// Per user and for all users on one machine: each has its own keys, entry
// and files, and removing one leaves the other.
TEST_F(AllUsersTest, BesidePerUserInstallation) {
  const std::string own = tmp_.Join("Own\\Veltrane");
  ASSERT_EQ(Install(CurrentSetup(), "/D=" + own), 0);
  ASSERT_EQ(Install(CurrentSetup(), "/ALLUSERS"), 0);
  for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) {
    EXPECT_TRUE(RegKeyExists(Hive::kMachine, key)) << key;
    EXPECT_TRUE(RegKeyExists(Hive::kUser, key)) << key;
  }
  EXPECT_EQ(RegString(Hive::kUser, kUninstallKey, "InstallLocation"), own);

  EXPECT_EQ(UninstallAndWait(dir_), 0);
  ExpectNothing();
  EXPECT_EQ(RegString(Hive::kUser, kChromeKey, ""), own + "\\chrome-host-manifest.json");
  EXPECT_EQ(RegString(Hive::kUser, kFirefoxKey, ""), own + "\\firefox-host-manifest.json");
  EXPECT_EQ(RegString(Hive::kUser, kUninstallKey, "InstallLocation"), own);
  std::unique_ptr<testsupport::Child> host = StartThroughManifest(Hive::kUser, kChromeKey);
  ASSERT_TRUE(host);
  ExpectServingToTheEnd(*host);

  ASSERT_EQ(Install(CurrentSetup(), "/ALLUSERS"), 0);
  EXPECT_EQ(UninstallAndWait(own), 0);
  EXPECT_FALSE(Exists(own));
  for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) EXPECT_FALSE(RegKeyExists(Hive::kUser, key));
  ExpectInstalled(VELTRANE_VERSION, program_);
  EXPECT_EQ(UninstallAndWait(dir_), 0);
  ExpectNothing();
}

// With its pages, for all users by the choice on the first page: the
// details list shows the registration for all users and the firewall rule
// that netsh is asked for (Wine's netsh only accepts it: the rule itself
// can't be read back here), and its removal.
TEST_F(AllUsersTest, PagesShowRegistrationAndFirewallRule) {
  if (!CanMakeWindows()) GTEST_SKIP() << "no windows can be made here";
  const std::string exe = dir_ + "\\veltrane-host.exe";
  const std::string chrome = dir_ + "\\chrome-host-manifest.json";
  const std::string firefox = dir_ + "\\firefox-host-manifest.json";
  const std::string netsh = Quoted(SystemFolder() + "\\netsh.exe") + " advfirewall firewall ";
  const std::string rule = "name=\"" + std::string(kFirewallRule) + "\"";

  PagesRun install = ClickThroughPages(Quoted(CurrentSetup()), kRun, "For &all users of this computer");
  EXPECT_EQ(install.exit_code, 0);
  ExpectInstalled(VELTRANE_VERSION, program_);
  ASSERT_EQ(install.details.size(), 1u);
  const std::vector<std::string>& lines = install.details[0];
  const auto shown = [&lines](const std::vector<std::string>& expected) {
    return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
  };
  EXPECT_TRUE(shown({"wrote    " + chrome + " (chrome)", "registry HKLM\\" + std::string(kChromeKey) + " = " + chrome,
                     "wrote    " + firefox + " (firefox)",
                     "registry HKLM\\" + std::string(kFirefoxKey) + " = " + firefox}))
      << testing::PrintToString(lines);
  EXPECT_TRUE(shown({netsh + "delete rule " + rule + " program=" + Quoted(exe),
                     netsh + "add rule " + rule + " dir=in action=allow program=" + Quoted(exe) +
                         " protocol=TCP profile=private"}))
      << testing::PrintToString(lines);

  PagesRun uninstall = ClickThroughPages(UninstallerFor(dir_, ""), kRun);
  EXPECT_EQ(uninstall.exit_code, 0);
  ExpectNothing();
  ASSERT_EQ(uninstall.details.size(), 1u);
  const std::vector<std::string>& removed = uninstall.details[0];
  for (const std::string& line : {netsh + "delete rule " + rule + " program=" + Quoted(exe),
                                  "removed  registry HKLM\\" + std::string(kChromeKey),
                                  "removed  registry HKLM\\" + std::string(kFirefoxKey)}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), line), removed.end())
        << line << " not in " << testing::PrintToString(removed);
  }
}

}  // namespace
