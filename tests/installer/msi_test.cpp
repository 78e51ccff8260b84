// The Windows Installer package (veltrane-host-<version>-x64.msi of this
// build), installed by msiexec for real: silent install, the program
// started through the installed manifest, repair, a major upgrade from the
// package of an earlier build (version 1.0.0), the downgrade refused, and
// removal. Under Wine only, whose user is an administrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/child.h"
#include "support/tempdir.h"
#include "system.h"

namespace {

namespace fs = std::filesystem;
using namespace installertest;

std::string CurrentMsi() { return BuildDir() + "\\veltrane-host-" VELTRANE_VERSION "-x64.msi"; }
std::string EarlierMsi() { return BuildDir() + "\\installer-tests\\veltrane-host-1.0.0-x64.msi"; }

// msiexec's exit code when an installation fails, here when a newer version
// is installed.
constexpr int kInstallFailure = 1603;
constexpr char kUninstallEntries[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct Entry {
  std::string product_code;
  std::string version;
};

// The package's entries in Apps & features, which Windows Installer keeps
// under the ProductCode. (Wine's MsiEnumRelatedProducts loses the
// UpgradeCode in a major upgrade, so the entries are read themselves.)
std::vector<Entry> Entries() {
  std::vector<Entry> entries;
  for (const std::string& code : RegSubkeys(Hive::kMachine, kUninstallEntries)) {
    const std::string key = std::string(kUninstallEntries) + "\\" + code;
    if (code.starts_with("{") && RegString(Hive::kMachine, key, "DisplayName") == "Veltrane") {
      entries.push_back({code, RegString(Hive::kMachine, key, "DisplayVersion").value_or("")});
    }
  }
  return entries;
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "installs for every user of this machine: runs under Wine";
    ASSERT_TRUE(Exists(CurrentMsi())) << CurrentMsi();
    ASSERT_TRUE(Exists(EarlierMsi())) << EarlierMsi();
    program_ = testsupport::ReadFile(BuildDir() + "\\veltrane-host.exe").value_or("");
    earlier_program_ =
        testsupport::ReadFile(BuildDir() + "\\installer-tests\\veltrane-host-earlier.exe").value_or("");
    ASSERT_FALSE(program_.empty());
    dir_ = ProgramFiles() + "\\Veltrane";
    for (const Entry& e : Entries()) Msiexec("/x " + e.product_code + " /qn");
    for (const char* key : {kUninstallKey, kChromeKey, kFirefoxKey}) DeleteRegKey(Hive::kMachine, key);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int Msiexec(const std::string& args) { return RunCommandLine("msiexec " + args, kRun); }

  // One installed version, `version`, carrying `program`: the program and
  // the manifests in dir_, the browsers' HKLM keys (64-bit view) pointing
  // at the manifests, nothing under HKCU.
  void ExpectInstalled(const std::string& version, const std::string& program) {
    SCOPED_TRACE("installed by the MSI, version " + version);
    EXPECT_EQ(FolderNames(dir_), (std::vector<std::string>{"chrome-host-manifest.json",
                                                           "firefox-host-manifest.json", "veltrane-host.exe"}));
    EXPECT_TRUE(testsupport::ReadFile(dir_ + "\\veltrane-host.exe") == program) << "not the program of " << version;
    EXPECT_EQ(testsupport::ReadFile(dir_ + "\\chrome-host-manifest.json"), ChromeManifest("veltrane-host.exe"));
    EXPECT_EQ(testsupport::ReadFile(dir_ + "\\firefox-host-manifest.json"), FirefoxManifest("veltrane-host.exe"));
    EXPECT_EQ(RegString(Hive::kMachine, kChromeKey, ""), dir_ + "\\chrome-host-manifest.json");
    EXPECT_EQ(RegString(Hive::kMachine, kFirefoxKey, ""), dir_ + "\\firefox-host-manifest.json");
    for (const char* key : {kChromeKey, kFirefoxKey}) {
      EXPECT_FALSE(RegKeyExists(Hive::kMachine32, key)) << "in the 32-bit view: " << key;
      EXPECT_FALSE(RegKeyExists(Hive::kUser, key)) << "under HKCU: " << key;
    }
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u) << "one entry in Apps & features";
    EXPECT_EQ(entries[0].version, version);
  }

  void ExpectNothing() {
    SCOPED_TRACE("nothing of the MSI");
    EXPECT_FALSE(Exists(dir_)) << testing::PrintToString(FolderNames(dir_));
    for (const char* key : {kChromeKey, kFirefoxKey}) EXPECT_FALSE(RegKeyExists(Hive::kMachine, key)) << key;
    EXPECT_TRUE(Entries().empty());
  }

  std::string program_, earlier_program_, dir_;
};

// Installed silently, the program answers through the manifest; a repair
// puts back a deleted manifest and key; removal leaves nothing.
TEST_F(MsiTest, InstallRepairUninstall) {
  ASSERT_EQ(Msiexec("/i " + Quoted(CurrentMsi()) + " /qn"), 0);
  ExpectInstalled(VELTRANE_VERSION, program_);
  for (const char* key : {kChromeKey, kFirefoxKey}) {
    std::unique_ptr<testsupport::Child> host = StartThroughManifest(Hive::kMachine, key);
    ASSERT_TRUE(host);
    ExpectServingToTheEnd(*host);
  }

  std::error_code ec;
  fs::remove(dir_ + "\\chrome-host-manifest.json", ec);
  DeleteRegKey(Hive::kMachine, kFirefoxKey);
  // Wine's msiexec has no /f: the same repair, spelt out.
  ASSERT_EQ(Msiexec("/i " + Quoted(CurrentMsi()) + " REINSTALL=ALL REINSTALLMODE=amus /qn"), 0);
  ExpectInstalled(VELTRANE_VERSION, program_);

  ASSERT_EQ(Msiexec("/x " + Quoted(CurrentMsi()) + " /qn"), 0);
  ExpectNothing();
}

// A newer package replaces an older one; an older one over a newer one is
// refused, and the newer stays. (After a major upgrade Wine has forgotten
// the UpgradeCode, which Windows keeps: the downgrade is tried over a fresh
// installation.)
TEST_F(MsiTest, MajorUpgradeAndRefusedDowngrade) {
  ASSERT_EQ(Msiexec("/i " + Quoted(EarlierMsi()) + " /qn"), 0);
  ExpectInstalled(kEarlierVersion, earlier_program_);
  ASSERT_EQ(Msiexec("/i " + Quoted(CurrentMsi()) + " /qn"), 0);
  ExpectInstalled(VELTRANE_VERSION, program_);
  ASSERT_EQ(Msiexec("/x " + Quoted(CurrentMsi()) + " /qn"), 0);
  ExpectNothing();

  ASSERT_EQ(Msiexec("/i " + Quoted(CurrentMsi()) + " /qn"), 0);
  EXPECT_EQ(Msiexec("/i " + Quoted(EarlierMsi()) + " /qn"), kInstallFailure);
  ExpectInstalled(VELTRANE_VERSION, program_);
  EXPECT_EQ(QueryPackage(EarlierMsi(), "SELECT `Description` FROM `LaunchCondition`"),
            std::vector<std::string>{
                "A newer version of Veltrane is already installed: remove it first to install this one."});

  ASSERT_EQ(Msiexec("/x " + Quoted(CurrentMsi()) + " /qn"), 0);
  ExpectNothing();
}

}  // namespace
