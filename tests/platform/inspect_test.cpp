// Inspecting files and running a program with bounds, on whichever platform
// the tests run (Linux, and Windows under Wine). The POSIX-only cases (links,
// FIFOs, who else may write, the time limit) are in inspect_posix_test.cpp.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_folder.h"

namespace platform {
namespace {

TEST(InspectAnywhereTest, ReadsAtMostTheLimit) {
  TempFolder tmp;
  const std::string path = tmp.Join("m.json");
  ASSERT_TRUE(WriteFile(path, "0123456789", 0644).ok());
  EXPECT_EQ(*ReadFileLimited(path, 10, false), "0123456789");
  base::Result<std::string> big = ReadFileLimited(path, 9, false);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "read " + path + ": larger than 9 bytes");
  EXPECT_EQ(*ReadFileLimited(path, 4, true), "6789");
  EXPECT_TRUE(ReadFileLimited(tmp.Join("none"), 10, false).error().Is(NotExist()));
  EXPECT_FALSE(ReadFileLimited(tmp.path(), 10, false).ok());
}

TEST(InspectAnywhereTest, FactsOfFilesAndFolders) {
  TempFolder tmp;
  const std::string path = tmp.Join("b.json");
  ASSERT_TRUE(WriteFile(path, "{}", 0755).ok());
  ASSERT_TRUE(WriteFile(tmp.Join("a.json"), "{}", 0644).ok());
  base::Result<FileFacts> file = InspectFile(path, true);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory);
  // The test's own folder: no one else may write it.
  EXPECT_EQ(file->writable_by_others, "");
  EXPECT_TRUE(InspectFile(tmp.path(), false)->directory);
  EXPECT_TRUE(InspectFile(tmp.Join("none"), true).error().Is(NotExist()));
  EXPECT_EQ(*ListFolder(tmp.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(InspectAnywhereTest, RunsAProgramByItsPath) {
#ifdef _WIN32
  const std::string shell = Getenv("SystemRoot") + "\\system32\\cmd.exe";
  const std::vector<std::string> args = {"/c", "echo veltrane-host 1.1.0& exit 3"};
  const std::string want = "veltrane-host 1.1.0\r\n";
#else
  const std::string shell = "/bin/sh";
  const std::vector<std::string> args = {"-c", "echo veltrane-host 1.1.0; exit 3"};
  const std::string want = "veltrane-host 1.1.0\n";
#endif
  base::Result<BoundedRun> run = RunBounded(shell, args, 60000, 4096);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output, want);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out);
  // Its output bounded.
  base::Result<BoundedRun> cut = RunBounded(shell, args, 60000, 5);
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->output, "veltr");
}

}  // namespace
}  // namespace platform
