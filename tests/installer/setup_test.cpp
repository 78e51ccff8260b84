// The Windows installer (veltrane-host-<version>-setup.exe of this build) and
// its uninstaller, run for real: silent and with its pages clicked through,
// fresh, again, over an earlier build while that build's host runs, into
// another folder, and failing half-way. Every case checks what is on disk
// and in the registry afterwards, not only the exit code.
//
// They change the current user's registry and install into the user's
// folders, so they run only under Wine (scripts/wine-check gives them a
// throw-away prefix) or when VELTRANE_INSTALLER_TESTS=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "system.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace installertest;

constexpr char kNoWindows[] =
    "no windows can be made here (a Wine prefix needs a display driver; scripts/wine-check sets the null one)";

std::string CurrentSetup() { return BuildDir() + "\\veltrane-host-" VELTRANE_VERSION "-setup.exe"; }
std::string EarlierSetup() { return BuildDir() + "\\installer-tests\\veltrane-host-1.0.0-setup.exe"; }

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!installertest::UnderWine() && platform::Getenv("VELTRANE_INSTALLER_TESTS") != "1") {
      GTEST_SKIP() << "changes this user's registry: runs under Wine (scripts/wine-check) or with "
                      "VELTRANE_INSTALLER_TESTS=1";
    }
    ASSERT_TRUE(Exists(CurrentSetup())) << CurrentSetup();
    ASSERT_TRUE(Exists(EarlierSetup())) << EarlierSetup();
    program_ = testsupport::ReadFile(BuildDir() + "\\veltrane-host.exe").value_or("");
    earlier_program_ =
        testsupport::ReadFile(BuildDir() + "\\installer-tests\\veltrane-host-earlier.exe").value_or("");
    ASSERT_FALSE(program_.empty());
    ASSERT_NE(earlier_program_, program_);
    for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) installertest::DeleteUserKey(key);
  }

  // Runs `setup` silently with `switches`; /D= goes last, as the installer
  // wants it.
  int Install(const std::string& setup, const std::string& switches, const std::string& dir = "") {
    std::string cmd = Quoted(setup) + " /S";
    if (!switches.empty()) cmd += " " + switches;
    if (!dir.empty()) cmd += " /D=" + dir;
    return installertest::RunCommandLine(cmd, kRun);
  }

  // The uninstaller's waiting form: a copy of it, run with _?=<folder>,
  // removes the installation in that folder and ends when it is done.
  // (_?= goes last.)
  std::string UninstallerFor(const std::string& dir, const std::string& switches) {
    const std::string copy = tmp_.Join("uninstall-copy.exe");
    std::error_code ec;
    fs::copy_file(dir + "\\uninstall.exe", copy, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return Quoted(copy) + switches + " _?=" + dir;
  }
  int UninstallAndWait(const std::string& dir) {
    return installertest::RunCommandLine(UninstallerFor(dir, " /S"), kRun);
  }

  // Everything an installation in `dir` consists of, for `version` carrying
  // the program `program`.
  void ExpectInstalled(const std::string& dir, const std::string& version, const std::string& program) {
    ExpectSetupInstallation(Hive::kUser, dir, version, program);
  }

  // Nothing of an installation in `dir`, nor its registration.
  void ExpectNothing(const std::string& dir) {
    SCOPED_TRACE("nothing in " + dir);
    EXPECT_FALSE(Exists(dir)) << testing::PrintToString(FolderNames(dir));
    EXPECT_FALSE(installertest::UserKeyExists(kUninstallKey));
    EXPECT_FALSE(installertest::UserKeyExists(kChromeKey));
    EXPECT_FALSE(installertest::UserKeyExists(kFirefoxKey));
  }

  testsupport::TempDir tmp_;
  std::string program_, earlier_program_;
};

// The default folder; the same again; the quiet uninstall that Apps &
// features' entry names, which returns before it has finished.
TEST_F(InstallerTest, SilentInstallReinstallAndQuietUninstall) {
  if (!installertest::UnderWine()) GTEST_SKIP() << "installs into this user's own folder";
  const std::string dir = installertest::LocalAppData() + "\\Programs\\Veltrane";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("install, round " + std::to_string(round));
    ASSERT_EQ(Install(CurrentSetup(), ""), 0);
    ExpectInstalled(dir, VELTRANE_VERSION, program_);
    // Apps & features shows the version that the program states.
    EXPECT_EQ(UserString(kUninstallKey, "DisplayVersion"), VersionOf(dir + "\\veltrane-host.exe"));
  }

  const std::string quiet = UserString(kUninstallKey, "QuietUninstallString").value_or("");
  ASSERT_EQ(installertest::RunCommandLine(quiet, kRun), 0);
  const auto deadline = std::chrono::steady_clock::now() + kRun;
  while ((Exists(dir) || installertest::UserKeyExists(kUninstallKey)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ExpectNothing(dir);
}

// Over the earlier build, in the folder that build was installed to, while a
// browser runs that build's host; then removed while a browser runs the new
// one. The hosts go on serving their sessions.
TEST_F(InstallerTest, UpgradeAndUninstallWhileHostsRun) {
  const std::string dir = tmp_.Join("Veltrane");
  ASSERT_EQ(Install(EarlierSetup(), "", dir), 0);
  ExpectInstalled(dir, kEarlierVersion, earlier_program_);
  std::unique_ptr<testsupport::Child> earlier = StartHost(dir + "\\veltrane-host.exe");

  ASSERT_EQ(Install(CurrentSetup(), ""), 0);
  ExpectInstalled(dir, VELTRANE_VERSION, program_);
  std::unique_ptr<testsupport::Child> current = StartHost(dir + "\\veltrane-host.exe");

  EXPECT_EQ(UninstallAndWait(dir), 0);
  ExpectNothing(dir);

  ExpectServingToTheEnd(*earlier);
  ExpectServingToTheEnd(*current);
}

// Folders with spaces; a second install into another folder takes the
// installation along, leaving nothing in the first.
TEST_F(InstallerTest, IntoAnotherFolder) {
  const std::string first = tmp_.Join("Program Files\\Veltrane Host");
  const std::string second = tmp_.Join("Other Place\\Veltrane");
  ASSERT_EQ(Install(CurrentSetup(), "/PRIMEFIREWALL", first), 0);
  ExpectInstalled(first, VELTRANE_VERSION, program_);

  ASSERT_EQ(Install(CurrentSetup(), "", second), 0);
  ExpectInstalled(second, VELTRANE_VERSION, program_);
  EXPECT_FALSE(Exists(first)) << testing::PrintToString(FolderNames(first));
  EXPECT_TRUE(Exists(tmp_.Join("Program Files")));  // not the installer's

  EXPECT_EQ(UninstallAndWait(second), 0);
  ExpectNothing(second);
}

// A reg.exe first on the search path refuses what -install asks of it
// (test_install.exe plays it).
class RefusingReg {
 public:
  explicit RefusingReg(const testsupport::TempDir& tmp)
      : log_(tmp.Join("reg.log")),
        path_("PATH", Bin(tmp) + ";" + platform::Getenv("PATH")),
        log_env_("FAKE_REG_LOG", log_),
        exit_("FAKE_REG_EXIT", "5"),
        output_("FAKE_REG_OUTPUT", "ERROR: Access is denied.\r\n") {}

  // The registry tool's arguments, as it logged them.
  std::string Log() const { return testsupport::ReadFile(log_).value_or(""); }

 private:
  static std::string Bin(const testsupport::TempDir& tmp) {
    const std::string bin = tmp.Join("fakebin");
    std::error_code ec;
    fs::create_directories(bin, ec);
    fs::copy_file(BuildDir() + "\\test_install.exe", bin + "\\reg.exe", ec);
    EXPECT_FALSE(ec) << ec.message();
    return bin;
  }

  std::string log_;
  testsupport::ScopedEnv path_, log_env_, exit_, output_;
};

TEST_F(InstallerTest, FailedFreshInstallLeavesNothing) {
  const std::string dir = tmp_.Join("New Folder\\Veltrane");
  RefusingReg reg(tmp_);
  EXPECT_EQ(Install(CurrentSetup(), "", dir), 2);
  EXPECT_TRUE(reg.Log().starts_with(std::string("reg\n[add]\n[HKCU\\") + kChromeKey + "]\n")) << reg.Log();
  ExpectNothing(dir);
  EXPECT_FALSE(Exists(tmp_.Join("New Folder")));
}

// The upgrade fails half-way: the earlier installation stays as it was,
// registered, and its program runs. Moving to another folder, the failure
// comes after the Chrome key was pointed at the new folder: the key is put
// back, and the new folder keeps only what was there before.
TEST_F(InstallerTest, FailedUpgradeKeepsTheEarlierInstallation) {
  enum class Obstacle { kRefusingReg, kHeldProgram, kFirefoxManifestIsAFolder };
  const struct {
    const char* name;
    Obstacle obstacle;
  } cases[] = {
      {"reg.exe refuses", Obstacle::kRefusingReg},
      {"the program is held open", Obstacle::kHeldProgram},
      {"to another folder, whose Firefox manifest can't be written", Obstacle::kFirefoxManifestIsAFolder},
  };
  const std::string dir = tmp_.Join("Veltrane");
  const std::string other = tmp_.Join("Other");
  const std::string exe = dir + "\\veltrane-host.exe";
  ASSERT_EQ(Install(EarlierSetup(), "", dir), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::optional<RefusingReg> reg;
      std::optional<installertest::HeldFile> held;
      std::string target;
      switch (c.obstacle) {
        case Obstacle::kRefusingReg:
          reg.emplace(tmp_);
          break;
        case Obstacle::kHeldProgram:
          held.emplace(exe);
          ASSERT_TRUE(held->ok());
          break;
        case Obstacle::kFirefoxManifestIsAFolder:
          fs::create_directories(other + "\\firefox-host-manifest.json");
          target = other;
          break;
      }
      EXPECT_EQ(Install(CurrentSetup(), "", target), 2);
    }
    ExpectInstalled(dir, kEarlierVersion, earlier_program_);
    EXPECT_EQ(VersionOf(exe), VELTRANE_VERSION);
    if (c.obstacle == Obstacle::kFirefoxManifestIsAFolder) {
      EXPECT_EQ(FolderNames(other), std::vector<std::string>{"firefox-host-manifest.json"});
    }
  }
}

// Cancelled on its first page: exit code 1, and nothing was made.
TEST_F(InstallerTest, CancelledOnTheFirstPage) {
  if (!installertest::CanMakeWindows()) GTEST_SKIP() << kNoWindows;
  const std::string dir = tmp_.Join("Veltrane");
  EXPECT_EQ(installertest::CancelOnFirstPage(Quoted(CurrentSetup()) + " /D=" + dir, kRun), 1);
  ExpectNothing(dir);
}

// With its pages: the details list stays and shows the program's own lines.
TEST_F(InstallerTest, PagesShowWhatTheProgramDid) {
  if (!installertest::CanMakeWindows()) GTEST_SKIP() << kNoWindows;
  const std::string dir = tmp_.Join("Veltrane");
  const std::string chrome = dir + "\\chrome-host-manifest.json";
  const std::string firefox = dir + "\\firefox-host-manifest.json";
  installertest::PagesRun install =
      installertest::ClickThroughPages(Quoted(CurrentSetup()) + " /D=" + dir, kRun);
  EXPECT_EQ(install.exit_code, 0);
  ExpectInstalled(dir, VELTRANE_VERSION, program_);
  ASSERT_EQ(install.details.size(), 1u);
  const std::vector<std::string>& lines = install.details[0];
  const std::vector<std::string> registered = {
      "wrote    " + chrome + " (chrome)", "registry HKCU\\" + std::string(kChromeKey) + " = " + chrome,
      "wrote    " + firefox + " (firefox)", "registry HKCU\\" + std::string(kFirefoxKey) + " = " + firefox};
  auto at = std::search(lines.begin(), lines.end(), registered.begin(), registered.end());
  EXPECT_NE(at, lines.end()) << testing::PrintToString(lines);

  installertest::PagesRun uninstall = installertest::ClickThroughPages(UninstallerFor(dir, ""), kRun);
  EXPECT_EQ(uninstall.exit_code, 0);
  ExpectNothing(dir);
  ASSERT_EQ(uninstall.details.size(), 1u);
  const std::vector<std::string> removed = {
      "removed  " + chrome + " (chrome)", "removed  registry HKCU\\" + std::string(kChromeKey),
      "removed  " + firefox + " (firefox)", "removed  registry HKCU\\" + std::string(kFirefoxKey)};
  at = std::search(uninstall.details[0].begin(), uninstall.details[0].end(), removed.begin(), removed.end());
  EXPECT_NE(at, uninstall.details[0].end()) << testing::PrintToString(uninstall.details[0]);
}

}  // namespace
