// Child processes on POSIX: small shell scripts in a temporary folder put
// first on PATH stand in for the programs.
#include <gtest/gtest.h>
#ifndef _WIN32

#include <gmock/gmock.h>

#include <cstdlib>

#include "platform/platform.h"
#include "temp_folder.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

class RunChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareStdio();  // as the program does: SIGPIPE ignored here
    old_path_ = Getenv("PATH");
    Setenv("PATH", tmp_.path() + ":" + old_path_);
  }
  void TearDown() override { Setenv("PATH", old_path_); }

  void Script(const std::string& name, const std::string& body) {
    std::string path = tmp_.Join(name);
    ASSERT_TRUE(WriteFile(path, "#!/bin/sh\n" + body, 0755).ok());
    std::filesystem::permissions(FsPath(path), std::filesystem::perms::owner_all);
  }

  TempFolder tmp_;
  std::string old_path_;
};

TEST_F(RunChildTest, PassesEachArgumentExactly) {
  Script("argdump", "for a in \"$@\"; do printf '%s|\\n' \"$a\"; done\n");
  const std::vector<std::string> args = {
      "add", "with space", "", "say \"hi\"", "back\\slash\\", "J\xC3\xBCrgen",
      "-flag=x", "*", "$HOME", "a\nb", "  "};
  base::Result<ChildResult> r = RunChild("argdump", args, ChildOutput::kCollect);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string want;
  for (const std::string& a : args) want += a + "|\n";
  EXPECT_EQ(r->output, want);
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(RunChildTest, CollectsOutputAndErrorTogetherWithTheExitCode) {
  Script("both", "echo out; echo err >&2; echo more; exit 3\n");
  base::Result<ChildResult> r = RunChild("both", {}, ChildOutput::kCollect);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "out\nerr\nmore\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST_F(RunChildTest, DiscardsOutputOnRequest) {
  Script("noisy", "echo out; echo err >&2; exit 1\n");
  base::Result<ChildResult> r = RunChild("noisy", {}, ChildOutput::kDiscard);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->exit_code, 1);
}

// A child that reads its input must not wait on ours.
TEST_F(RunChildTest, InputIsTheNullDevice) {
  Script("reader", "cat; echo end\n");
  base::Result<ChildResult> r = RunChild("reader", {}, ChildOutput::kCollect);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "end\n");
}

// The program ignores SIGPIPE for itself; its children get the default back.
TEST_F(RunChildTest, ChildrenGetTheDefaultSigpipe) {
  Script("sigign", "grep SigIgn /proc/$$/status\n");
  base::Result<ChildResult> r = RunChild("sigign", {}, ChildOutput::kCollect);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string mask = r->output.substr(r->output.find(':') + 1);
  uint64_t ignored = std::strtoull(mask.c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (13 - 1)), 0u) << r->output;  // SIGPIPE is 13
}

TEST_F(RunChildTest, AMissingProgramIsAnError) {
#ifdef VELTRANE_EMULATOR
  // qemu-user runs posix_spawn's vfork as a fork: the child's failed exec
  // never reaches the parent, which sees an exit status of 127 instead.
  GTEST_SKIP() << "under qemu-user a failed exec is not reported by posix_spawn";
#endif
  base::Result<ChildResult> r =
      RunChild("veltrane-no-such-program", {"x"}, ChildOutput::kCollect);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("veltrane-no-such-program"));
}

// A zone with daylight saving, set while the program runs, gives both offsets.
TEST(ToLocalTime, UsesTheZonesOffsetsAcrossTheYear) {
  std::string old_tz = Getenv("TZ");
  Setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  LocalTime summer = ToLocalTime(1782907200);  // 2026-07-01T12:00:00Z
  LocalTime winter = ToLocalTime(1768478400);  // 2026-01-15T12:00:00Z
  if (old_tz.empty()) {
    Unsetenv("TZ");
  } else {
    Setenv("TZ", old_tz);
  }
  EXPECT_EQ(summer.utc_offset_seconds, 7200);
  EXPECT_EQ(summer.hour, 14);
  EXPECT_EQ(summer.day, 1);
  EXPECT_EQ(winter.utc_offset_seconds, 3600);
  EXPECT_EQ(winter.hour, 13);
  EXPECT_EQ(winter.month, 1);
}

}  // namespace
}  // namespace platform

#else
TEST(PosixChildTest, NotOnWindows) {
  GTEST_SKIP() << "shell scripts as children, SIGPIPE and TZ: POSIX only (child_windows_test.cpp here)";
}
#endif  // _WIN32
