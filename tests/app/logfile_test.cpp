#include "app/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/tempdir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(LogPathTest, UnderLocalAppDataElseTheTemporaryFolder) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  {
    ScopedEnv local("LOCALAPPDATA", "/home/u/./Local//x/../");
    EXPECT_EQ(LogPath(), "/home/u/Local/Sorvani/Veltrane/host.log");
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(LogPath(), tmp.path() + "/Sorvani/Veltrane/host.log");
  }
  {
    ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(LogPath(), tmp.path() + "/Sorvani/Veltrane/host.log");
  }
}

class OpenLogTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_.Join("Sorvani/Veltrane/host.log"); }

  TempDir tmp_;
  ScopedEnv local_{"LOCALAPPDATA", tmp_.path()};
  base::StringWriter console_;
};

TEST_F(OpenLogTest, CreatesFoldersAndFileAndWritesToBoth) {
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, Path());
  ASSERT_TRUE(log.writer->Write("one\n").ok());
  ASSERT_TRUE(log.writer->Write("two\n").ok());
  EXPECT_EQ(console_.data(), "one\ntwo\n");
  EXPECT_EQ(ReadFile(Path()), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(Path() + ".1"));
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani/Veltrane")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OpenLogTest, AppendsUpToTheThresholdAndRotatesBeyondIt) {
  const std::string full(kLogRotateBytes, 'a');
  testsupport::WriteFile(Path(), full);
  {
    Log log = OpenLog(console_);
    ASSERT_TRUE(log.writer->Write("b\n").ok());
  }
  EXPECT_EQ(ReadFile(Path()), full + "b\n");
  EXPECT_FALSE(fs::exists(Path() + ".1"));

  // One byte more, and an older .1 is replaced.
  testsupport::WriteFile(Path(), full + "c");
  testsupport::WriteFile(Path() + ".1", "older");
  Log log = OpenLog(console_);
  ASSERT_TRUE(log.writer->Write("d\n").ok());
  EXPECT_EQ(ReadFile(Path()), "d\n");
  EXPECT_EQ(ReadFile(Path() + ".1"), full + "c");
}

TEST_F(OpenLogTest, FileWhereTheFolderShouldBeLeavesTheConsoleAlone) {
  testsupport::WriteFile(tmp_.Join("Sorvani/Veltrane"), "x");
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, "");
  EXPECT_EQ(log.file, nullptr);
  ASSERT_TRUE(log.writer->Write("line\n").ok());
  EXPECT_EQ(console_.data(), "line\n");
  EXPECT_EQ(ReadFile(tmp_.Join("Sorvani/Veltrane")), "x");
}

TEST_F(OpenLogTest, UnopenableFileLeavesTheConsoleAlone) {
  fs::create_directories(Path());  // a folder named host.log
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, "");
  ASSERT_TRUE(log.writer->Write("line\n").ok());
  EXPECT_EQ(console_.data(), "line\n");
}

}  // namespace
}  // namespace app
