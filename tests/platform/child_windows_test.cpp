// Child processes on Windows (run under Wine by scripts/wine-check). This
// test program is its own child: started with VELTRANE_ECHO_CHILD set, it
// writes each argument it received, one per line, then "err" on standard
// error, and exits with the variable's value.
#include <gtest/gtest.h>
#ifdef _WIN32

#include <gmock/gmock.h>

#include "platform/platform.h"
#include "temp_folder.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

const bool kIsChild = [] {
  std::string code = Getenv("VELTRANE_ECHO_CHILD");
  if (code.empty()) return false;
  std::string out;
  for (const std::string& a : Args(0, nullptr)) out += a + "|\n";
  (void)Stdout().Write(out);
  (void)Stderr().Write("err\n");
  Exit(std::stoi(code));
}();

class RunChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kIsChild);
    base::Result<std::string> self = SelfPath();
    ASSERT_TRUE(self.ok()) << self.error().text();
    self_ = *self;
    Setenv("VELTRANE_ECHO_CHILD", "0");
  }
  void TearDown() override { Unsetenv("VELTRANE_ECHO_CHILD"); }

  std::string self_;
};

TEST_F(RunChildTest, PassesEachArgumentExactly) {
  const std::vector<std::string> args = {
      "add", "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane", "/ve",
      "C:\\My Tools\\firefox-host-manifest.json", "", "say \"hi\"", "back\\slash\\",
      "trailing\\ \\", "\\\"", "J\xC3\xBCrgen \xE2\x82\xAC", "&calc|<x>^%PATH%", "\t", "a\"\"b"};
  base::Result<ChildResult> r = RunChild(self_, args, ChildOutput::kCollect);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string want;
  for (const std::string& a : args) want += a + "|\n";
  EXPECT_EQ(r->output, want + "err\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(RunChildTest, ReportsTheExitCodeAndDiscardsOnRequest) {
  Setenv("VELTRANE_ECHO_CHILD", "3");
  base::Result<ChildResult> r = RunChild(self_, {"x"}, ChildOutput::kDiscard);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->exit_code, 3);
}

// A bare name is looked up along PATH with PATHEXT; a batch file found
// first is refused rather than handed to cmd.exe.
TEST_F(RunChildTest, FindsAProgramAlongPathAndRefusesBatchFiles) {
  TempFolder tmp;
  std::filesystem::copy_file(FsPath(self_), FsPath(tmp.Join("veltrane-echo.exe")));
  ASSERT_TRUE(WriteFile(tmp.Join("veltrane-batch.cmd"), "@echo off\r\n", 0644).ok());
  std::string old_path = Getenv("PATH");
  Setenv("PATH", tmp.path() + ";" + old_path);
  base::Result<ChildResult> found = RunChild("veltrane-echo", {"a b"}, ChildOutput::kCollect);
  base::Result<ChildResult> batch = RunChild("veltrane-batch", {"x"}, ChildOutput::kCollect);
  base::Result<ChildResult> missing = RunChild("veltrane-no-such", {}, ChildOutput::kCollect);
  Setenv("PATH", old_path);

  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->output, "a b|\nerr\n");
  ASSERT_FALSE(batch.ok());
  EXPECT_THAT(batch.error().text(), HasSubstr("batch file"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "exec veltrane-no-such: executable file not found in %PATH%");
}

}  // namespace
}  // namespace platform

#else
TEST(WindowsChildTest, NotOnLinux) {
  GTEST_SKIP() << "CreateProcess, PATH and PATHEXT: Windows only (child_posix_test.cpp here)";
}
#endif  // _WIN32
