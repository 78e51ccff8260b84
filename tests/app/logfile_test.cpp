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
#ifdef _WIN32
  // GetTempPathW takes TMP first.
  ScopedEnv tmpdir("TMP", tmp.path());
  const std::string local_app_data = "C:\\Users\\u\\.\\Local\\\\x\\..\\";
  const std::string cleaned = "C:\\Users\\u\\Local\\Sorvani\\Veltrane\\host.log";
#else
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string local_app_data = "/home/u/./Local//x/../";
  const std::string cleaned = "/home/u/Local/Sorvani/Veltrane/host.log";
#endif
  {
    ScopedEnv local("LOCALAPPDATA", local_app_data);
    EXPECT_EQ(LogPath(), cleaned);
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(LogPath(), tmp.Join("Sorvani/Veltrane/host.log"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(LogPath(), tmp.Join("Sorvani/Veltrane/host.log"));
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
#ifndef _WIN32  // Windows has no mode bits; the file is only made writable
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani/Veltrane")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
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
