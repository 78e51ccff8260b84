// Registration and removal on Windows through the built program: a copy of
// it in a temporary folder (so the manifests land there), and a fake `reg`
// first on PATH that records its arguments and answers as the test says.
// (Linux: register_linux_test.cpp.)
#include <gtest/gtest.h>
#ifdef _WIN32

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/install.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// The fake reg appends one line "reg" and one "[arg]" line per argument to
// $FAKE_REG_LOG, prints $FAKE_REG_OUTPUT and exits with $FAKE_REG_EXIT.
// It is a copy of this test program, which plays reg when it finds
// FAKE_REG_LOG set: only its children see that variable.
const bool kIsFakeReg = [] {
  std::string log = platform::Getenv("FAKE_REG_LOG");
  if (log.empty()) return false;
  std::string calls = "reg\n";
  for (const std::string& a : platform::Args(0, nullptr)) calls += "[" + a + "]\n";
  std::ofstream(log, std::ios::binary | std::ios::app) << calls;
  (void)platform::Stdout().Write(platform::Getenv("FAKE_REG_OUTPUT"));
  std::string code = platform::Getenv("FAKE_REG_EXIT");
  platform::Exit(code.empty() ? 0 : std::stoi(code));
}();
const char kProgramName[] = "veltrane-host.exe";
const char kPathListSeparator[] = ";";

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name with a space: the manifest path must reach reg whole.
    fs::create_directories(tmp_.Join("Veltrane Host"));
    const std::string program = tmp_.Join("Veltrane Host/" + std::string(kProgramName));
    fs::copy_file(testsupport::Binary(), program);
    program_ = fs::canonical(program).string();
    dir_ = fs::path(program_).parent_path().string();
    chrome_ = (fs::path(dir_) / "chrome-host-manifest.json").string();
    firefox_ = (fs::path(dir_) / "firefox-host-manifest.json").string();
    // The keys as the manifest tests pin them.
    chrome_key_ = (*Targets(program_))[0].registry;
    firefox_key_ = (*Targets(program_))[1].registry;
    ASSERT_FALSE(kIsFakeReg);
    fs::create_directories(tmp_.Join("bin"));
    fs::copy_file(*platform::SelfPath(), tmp_.Join("bin/reg.exe"));
    fs::create_directories(tmp_.Join("empty"));
  }

  testsupport::Outcome RunProgram(std::vector<std::string> args, std::string reg_exit = "0",
                           std::string reg_output = "", bool reg_on_path = true) {
    const char* path = std::getenv("PATH");
    std::string search =
        reg_on_path ? tmp_.Join("bin") + kPathListSeparator + (path ? path : "") : tmp_.Join("empty");
    return testsupport::Run(program_, {.args = std::move(args),
                                       .setenv = {{"PATH", search},
                                                  {"FAKE_REG_LOG", tmp_.Join("reg.log")},
                                                  {"FAKE_REG_EXIT", reg_exit},
                                                  {"FAKE_REG_OUTPUT", reg_output}}});
  }

  // The calls of reg so far, and forget them.
  std::string RegCalls() {
    std::string calls = ReadFile(tmp_.Join("reg.log")).value_or("");
    fs::remove(tmp_.Join("reg.log"));
    return calls;
  }

  std::string AddCall(const std::string& key, const std::string& manifest) {
    return "reg\n[add]\n[" + key + "]\n[/ve]\n[/t]\n[REG_SZ]\n[/d]\n[" + manifest + "]\n[/f]\n";
  }

  testsupport::TempDir tmp_;
  std::string program_, dir_, chrome_, firefox_;
  std::string chrome_key_, firefox_key_;
};

TEST_F(RegisterTest, InstallWritesManifestsAndPointsKeysAtThem) {
  const std::string lines = "wrote    " + chrome_ + " (chrome)\n" +
                            "registry " + chrome_key_ + " = " + chrome_ + "\n" +
                            "wrote    " + firefox_ + " (firefox)\n" +
                            "registry " + firefox_key_ + " = " + firefox_ + "\n";
  // Registering twice overwrites everything and says the same.
  for (int round = 0; round < 2; ++round) {
    testsupport::Outcome r = RunProgram({"-install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(chrome_), *Manifest("chrome", program_));
    EXPECT_EQ(ReadFile(firefox_), *Manifest("firefox", program_));
    EXPECT_EQ(RegCalls(), AddCall(chrome_key_, chrome_) + AddCall(firefox_key_, firefox_));
  }
}

TEST_F(RegisterTest, InstallWinsOverUninstall) {
  EXPECT_EQ(RunProgram({"-uninstall", "-install"}).code, 0);
  EXPECT_TRUE(fs::exists(chrome_));
  EXPECT_TRUE(fs::exists(firefox_));
}

TEST_F(RegisterTest, VersionWinsOverInstall) {
  testsupport::Outcome r = RunProgram({"-install", "-version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "veltrane-host 1.1.0\n");
  EXPECT_FALSE(fs::exists(chrome_));
  EXPECT_EQ(RegCalls(), "");
}

TEST_F(RegisterTest, UninstallRemovesManifestsAndKeys) {
  ASSERT_EQ(RunProgram({"-install"}).code, 0);
  RegCalls();
  testsupport::Outcome r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed  " + chrome_ + " (chrome)\n" +
                       "removed  registry " + chrome_key_ + "\n" +
                       "removed  " + firefox_ + " (firefox)\n" +
                       "removed  registry " + firefox_key_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(chrome_));
  EXPECT_FALSE(fs::exists(firefox_));
  EXPECT_EQ(RegCalls(), std::string("reg\n[delete]\n[") + chrome_key_ + "]\n[/f]\n" +
                            "reg\n[delete]\n[" + firefox_key_ + "]\n[/f]\n");
}

TEST_F(RegisterTest, UninstallingNothingReportsOnlyTheFiles) {
  // Missing files count as removed; failed key deletions, or no reg at all,
  // write nothing.
  for (bool reg_on_path : {true, false}) {
    testsupport::Outcome r = RunProgram({"-uninstall"}, "1", "ERROR: not found", reg_on_path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "removed  " + chrome_ + " (chrome)\n" + "removed  " + firefox_ + " (firefox)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RegisterTest, RefusedKeyStopsAfterTheChromeManifest) {
  testsupport::Outcome r = RunProgram({"-install"}, "1", "\r\n  ERROR: Access is denied.\r\n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "wrote    " + chrome_ + " (chrome)\n");
  EXPECT_EQ(r.err, std::string("veltrane-host: reg add ") + chrome_key_ +
                       ": exit status 1: ERROR: Access is denied.\n");
  EXPECT_TRUE(fs::exists(chrome_));
  EXPECT_FALSE(fs::exists(firefox_));
  EXPECT_EQ(RegCalls(), AddCall(chrome_key_, chrome_));
}

TEST_F(RegisterTest, MissingRegFailsWithEmptyOutputPart) {
  testsupport::Outcome r = RunProgram({"-install"}, "0", "", /*reg_on_path=*/false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "wrote    " + chrome_ + " (chrome)\n");
  const std::string prefix = std::string("veltrane-host: reg add ") + chrome_key_ + ": ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_TRUE(r.err.ends_with(": \n")) << r.err;
  EXPECT_GT(r.err.size(), prefix.size() + 3) << r.err;
  EXPECT_FALSE(fs::exists(firefox_));
}

TEST_F(RegisterTest, FileSystemFailureStopsBeforeAnyKey) {
  // A folder where the Chrome manifest should be: it can be neither written
  // nor removed.
  fs::create_directories(chrome_ + "/inside");
  testsupport::Outcome r = RunProgram({"-install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("veltrane-host: open " + chrome_ + ": ")) << r.err;
  EXPECT_FALSE(fs::exists(firefox_));

  r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("veltrane-host: remove " + chrome_ + ": ")) << r.err;
  EXPECT_EQ(RegCalls(), "");
}

}  // namespace
}  // namespace install
#else
TEST(RegisterTest, NotOnLinux) {
  GTEST_SKIP() << "reg and the registry: Windows only (the Windows build runs these under Wine)";
}
#endif  // _WIN32
