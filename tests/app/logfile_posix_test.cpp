/*
 * Shows what the log file holds after writes to it were cut or refused for lack of room, and that
 * the console copy stays complete. The test learns the file's size from a first record, then
 * limits files to ten bytes more while two records are written. With the limit lifted, two last
 * records must land on lines of their own.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "app/logfile.h"
#include "base/log.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace app {
namespace {

// A rest without a line feed is marked: "a\nb" gives "a" and "b(no line feed)", so a cut record at
// the end cannot pass for a whole one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at) + "(no line feed)");
  return lines;
}

// The file may not grow past `bytes` while this lives: a write across the
// limit is cut there, one beyond it fails (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit is set: by default this signal ends the process, and then no write
    // could report EFBIG.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cut = old_;
    // Only the soft limit drops; with the hard one kept, the destructor can raise it again without
    // privileges.
    cut.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

TEST(LogFileTest, ARecordCutByAFullDiskLeavesTheNextOnALineOfItsOwn) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv local("LOCALAPPDATA", tmp.path());
  base::StringWriter console;
  Log log = OpenLog(console);
  ASSERT_FALSE(log.path.empty());
  base::Logger logger(*log.writer);

  logger.Info("first");
  const std::string first = testsupport::ReadFile(log.path).value_or("");
  ASSERT_TRUE(first.ends_with("\n"));
  {
    FileSizeLimit full(first.size() + 10);
    logger.Info("second record, cut after ten bytes");
    logger.Info("third record, lost");
  }
  logger.Info("fourth");
  logger.Info("fifth");

  std::vector<std::string> lines = Lines(testsupport::ReadFile(log.path).value_or(""));
  // The first record, ten bytes of the second, the fourth and the fifth; the third left nothing.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].ends_with(" level=INFO msg=first"));
  EXPECT_EQ(lines[1].size(), 10u) << lines[1];  // what fitted of the second
  EXPECT_TRUE(lines[1].starts_with("time="));
  EXPECT_TRUE(lines[2].starts_with("time=") && lines[2].ends_with(" msg=fourth")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("time=") && lines[3].ends_with(" msg=fifth")) << lines[3];
  // Standard error got every record whole.
  EXPECT_EQ(Lines(console.data()).size(), 5u);
}

}  // namespace
}  // namespace app

#else
TEST(LogFileTest, NotOnWindows) {
  GTEST_SKIP() << "a file size limit (RLIMIT_FSIZE) to cut a record: POSIX only";
}
#endif  // _WIN32
