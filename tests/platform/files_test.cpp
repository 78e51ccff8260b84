// Files, folders, pipes, the environment and the own path, on whichever
// platform the tests run (Linux, and Windows under Wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "temp_folder.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingFolder) {
  TempFolder tmp;
  std::string deep = tmp.Join("a") + PathSeparator() + "b" + PathSeparator() + "c";
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(deep)));
  // A folder that is already there counts as success, with or without a trailing separator.
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(MakeDirs(deep + PathSeparator(), 0700).ok());
#ifndef _WIN32
  // Looks at the topmost new folder, not the deepest, to show that the mode applies to created
  // parents too. The mask drops special bits such as set-group-ID, which a folder may inherit.
  auto perms = std::filesystem::status(FsPath(tmp.Join("a"))).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
}

TEST(MakeDirs, FailsWhereAFileStands) {
  TempFolder tmp;
  std::string file = tmp.Join("Veltrane");
  ASSERT_TRUE(WriteFile(file, "x", 0600).ok());
  // Something already at the path is fine only if it is a folder.
  base::Status over = MakeDirs(file, 0700);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().text(), StartsWith("mkdir " + file + ": "));
  base::Status under = MakeDirs(file + PathSeparator() + "sub", 0700);
  ASSERT_FALSE(under.ok());
  // Only the start is compared, which leaves open whether the message names the file in the way or
  // the folder below it.
  EXPECT_THAT(under.error().text(), StartsWith("mkdir "));
}

TEST(Files, MissingFilesReportNotExist) {
  TempFolder tmp;
  std::string missing = tmp.Join("missing");
  // Here the parent is missing as well. Windows has a separate error code for that case, and both
  // must count as NotExist.
  std::string in_missing_folder = missing + PathSeparator() + "file";

  base::Result<int64_t> size = FileSize(missing);
  ASSERT_FALSE(size.ok());
  EXPECT_TRUE(size.error().Is(NotExist()));
  EXPECT_THAT(size.error().text(), StartsWith("stat " + missing + ": "));
  EXPECT_TRUE(FileSize(in_missing_folder).error().Is(NotExist()));

  base::Status renamed = Rename(missing, tmp.Join("other"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(renamed.error().Is(NotExist()));
  EXPECT_THAT(renamed.error().text(), StartsWith("rename " + missing + ": "));

  base::Status removed = RemoveFile(missing);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().Is(NotExist()));
  EXPECT_THAT(removed.error().text(), StartsWith("remove " + missing + ": "));

  // WriteFile creates a file but not its folder, so the failing step is the open.
  base::Status written = WriteFile(in_missing_folder, "x", 0644);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().Is(NotExist()));
  EXPECT_THAT(written.error().text(), StartsWith("open " + in_missing_folder + ": "));

  base::Result<std::unique_ptr<File>> opened = OpenAppend(in_missing_folder, 0600);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(NotExist()));
}

TEST(Files, WriteTruncatesRenameReplacesRemoveDeletes) {
  TempFolder tmp;
  std::string a = tmp.Join("a.json"), b = tmp.Join("b.json");
  // The first content is longer than the second, so a write that didn't truncate would leave a
  // tail behind "new".
  ASSERT_TRUE(WriteFile(a, "a much longer first content", 0644).ok());
  ASSERT_TRUE(WriteFile(a, "new", 0644).ok());
  EXPECT_EQ(ReadAll(a), "new");
  ASSERT_TRUE(WriteFile(b, "old content", 0644).ok());

  // The target exists, and Rename must replace it on Windows as well as on POSIX.
  ASSERT_TRUE(Rename(a, b).ok());
  EXPECT_EQ(ReadAll(b), "new");
  EXPECT_EQ(*FileSize(b), 3);
  EXPECT_TRUE(FileSize(a).error().Is(NotExist()));

  ASSERT_TRUE(RemoveFile(b).ok());
  EXPECT_TRUE(FileSize(b).error().Is(NotExist()));
}

TEST(Files, OpenAppendCreatesWritableAndAppends) {
  TempFolder tmp;
  std::string log = tmp.Join("h\xC3\xB6st.log");  // non-ASCII name
  {
    // This File is gone at the end of the block, so the open further down meets an existing log
    // and has to keep its first line.
    base::Result<std::unique_ptr<File>> f = OpenAppend(log, 0600);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE((*f)->Write("one\n").ok());
  }
  auto perms = std::filesystem::status(FsPath(log)).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
#ifndef _WIN32
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  base::Result<std::unique_ptr<File>> f = OpenAppend(log, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("two\n").ok());
  ASSERT_TRUE((*f)->Write("").ok());
  // The second File is still open here, so its bytes must reach the file without waiting for a
  // close. The empty write adds nothing: 4 + 4 bytes make 8.
  EXPECT_EQ(ReadAll(log), "one\ntwo\n");
  EXPECT_EQ(*FileSize(log), 8);
}

TEST(Pipe, CarriesBytesAndEndsWhenTheWriterCloses) {
  base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> p = MakePipe();
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto& [r, w] = *p;
  // The length is given because the text holds a zero byte: 5 + 1 + 5 = 11. Writing before anyone
  // reads works in a single thread because so few bytes fit into the pipe.
  ASSERT_TRUE(w->Write(std::string("frame\0bytes", 11)).ok());
  // Without this the loop below would never see a read of 0 bytes and would wait forever.
  w->Close();
  std::string got;
  char buf[4];
  for (;;) {
    // The buffer is smaller than the message, so the 11 bytes take at least three reads.
    base::Result<size_t> n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string("frame\0bytes", 11));
}

TEST(WriteFileWhole, ReplacesWholeAndLeavesNothingElse) {
  TempFolder tmp;
  std::string file = tmp.Join("com.sorvani.veltrane.json");
  // Counts everything in the folder, so a temporary file left behind would show up.
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(FsPath(tmp.path())),
                         std::filesystem::directory_iterator());
  };
  // The old file is longer and has a stricter mode, so neither its tail nor its 0600 may survive
  // the replacement.
  ASSERT_TRUE(WriteFile(file, "old and longer", 0600).ok());
  ASSERT_TRUE(WriteFileWhole(file, "new", 0644).ok());
  EXPECT_EQ(ReadAll(file), "new");
  EXPECT_EQ(entries(), 1);
#ifndef _WIN32  // exactly the mode asked for, whatever the umask
  EXPECT_EQ(std::filesystem::status(FsPath(file)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
#endif

  // A missing folder, and a folder where the file should be: the error
  // names the file, and no new file is left behind.
  base::Status missing = WriteFileWhole(tmp.Join("missing") + PathSeparator() + "x", "d", 0644);
  ASSERT_FALSE(missing.ok());
  // The message must name the path the caller gave, not that of any helper file.
  EXPECT_THAT(missing.error().text(), StartsWith("open " + tmp.Join("missing") + PathSeparator() + "x: "));
  std::string folder = tmp.Join("folder");
  // The folder is given content, so that no system can replace it with a file.
  ASSERT_TRUE(MakeDirs(folder + PathSeparator() + "inside", 0700).ok());
  base::Status over = WriteFileWhole(folder, "d", 0644);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().text(), StartsWith("rename " + folder + ": "));
  // The JSON file and the folder, and nothing left over from the two failed writes.
  EXPECT_EQ(entries(), 2);
}

TEST(Pipe, WriteAfterTheReaderClosedIsAnError) {
  // Has to come before the write: with the default action, SIGPIPE would end the test program
  // instead of letting Write return an error.
  PrepareStdio();  // POSIX: no SIGPIPE
  base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> p = MakePipe();
  ASSERT_TRUE(p.ok());
  p->first->Close();
  base::Status s = p->second->Write("gone");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("write: "));
}

// Whether a write may wait for the reader: on Linux from the pipe's room,
// counted as if its pages were half full; elsewhere it can't tell.
TEST(Pipe, MayWaitWhenThePipeLacksRoom) {
  base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> p = MakePipe();
  ASSERT_TRUE(p.ok());
  File& r = *p->first;
  File& w = *p->second;
#ifdef __linux__
  EXPECT_FALSE(w.MayWait(4096));
  // 1 << 20 is 1,048,576 bytes, more than the whole pipe holds, so even an empty one may make the
  // writer wait.
  EXPECT_TRUE(w.MayWait(1 << 20));
  const std::string bytes(40000, 'b');
  ASSERT_TRUE(w.Write(bytes).ok());
  // By plain count 25,536 bytes are free and 20,000 would fit. With half-full pages of 2,048
  // bytes, though, 40,000 bytes take 20 pages, more than the 16 that make up 65,536.
  EXPECT_TRUE(w.MayWait(20000));  // 40,000 of 65,536 used, maybe in 20 pages
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(base::ReadFull(r, back.data(), back.size()).ok());
  // The same request as before: emptying the pipe must bring its room back.
  EXPECT_FALSE(w.MayWait(20000));
#else
  (void)r;
  // Even one byte into an empty pipe gets the cautious answer.
  EXPECT_TRUE(w.MayWait(1));
#endif
}

TEST(SelfPath, IsTheAbsolutePathOfThisTestProgram) {
  base::Result<std::string> self = SelfPath();
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_TRUE(IsAbsolutePath(*self)) << *self;
  EXPECT_TRUE(FileSize(*self).ok()) << *self;
  std::string name = self->substr(self->find_last_of(PathSeparator()) + 1);
#ifdef _WIN32
  EXPECT_EQ(name, "test_platform.exe");
  EXPECT_THAT(*self, ::testing::Not(StartsWith("\\\\?\\")));
#else
  EXPECT_EQ(name, "test_platform");
#endif
}

TEST(Environment, SetsReadsAndRemovesVariables) {
  const char* name = "VELTRANE_PLATFORM_TEST_VAR";
  // The two bytes C3 BC are one UTF-8 letter, so the value must also survive any conversion the
  // platform needs.
  Setenv(name, "C:\\Users\\J\xC3\xBCrgen\\AppData\\Local");
  EXPECT_EQ(Getenv(name), "C:\\Users\\J\xC3\xBCrgen\\AppData\\Local");
  Unsetenv(name);
  // A removed variable reads as empty, so Getenv can't tell unset from empty.
  EXPECT_EQ(Getenv(name), "");
}

// Whatever the zone, the broken-down local time minus its offset is the
// instant itself.
TEST(ToLocalTime, FieldsAndOffsetAgree) {
  // 1767225599 is the last second of 2025 in UTC and 1782864000 is midnight on 2026-07-01, so in
  // many zones the local date falls on another day, and for the first even in another year.
  for (int64_t t : {int64_t{0}, int64_t{1790000000}, int64_t{1767225599}, int64_t{1782864000}}) {
    LocalTime lt = ToLocalTime(t);
    // Counts days without the platform's help. Years start in March, so that a leap day comes
    // last, and January and February belong to the year before. For 2026-07-01, era is 5, yoe 26
    // and doy 122, which gives 730485 + 9490 + 6 + 122 - 719468 = 20635 days since 1970, or
    // 1782864000 seconds.
    int64_t y = lt.year - (lt.month <= 2);
    // Division truncates toward zero; the 399 makes it round down for negative years.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (lt.month + (lt.month > 2 ? -3 : 9)) + 2) / 5 + lt.day - 1;
    int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    int64_t local = days * 86400 + lt.hour * 3600 + lt.minute * 60 + lt.second;
    EXPECT_EQ(local - lt.utc_offset_seconds, t) << t;
    // UTC+14 is the largest offset in use.
    EXPECT_LE(std::abs(lt.utc_offset_seconds), 14 * 3600) << t;
  }
}

TEST(TempDir, IsAnExistingAbsoluteFolder) {
  std::string dir = TempDir();
  EXPECT_TRUE(IsAbsolutePath(dir)) << dir;
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(dir))) << dir;
#ifdef _WIN32
  // Three characters are a drive root such as C:\, which needs its backslash: C: alone means the
  // current folder of that drive.
  EXPECT_TRUE(dir.size() == 3 || dir.back() != '\\') << dir;
#endif
}

TEST(Interfaces, ListsTheMachinesInterfaces) {
  base::Result<std::vector<Interface>> ifaces = Interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().text();
#ifndef _WIN32
  bool loopback = false;
  for (const Interface& i : *ifaces) {
    for (const std::string& a : i.addrs) {
      // Addresses are raw bytes, not text: 4 for IPv4, 16 for IPv6.
      EXPECT_TRUE(a.size() == 4 || a.size() == 16) << i.name;
      if (i.loopback && a == std::string("\x7f\x00\x00\x01", 4)) loopback = true;
    }
  }
  EXPECT_TRUE(loopback);
#endif
}

TEST(IsAbsolutePath, FollowsThisPlatformsRules) {
#ifdef _WIN32
  EXPECT_TRUE(IsAbsolutePath("C:\\Tools\\veltrane-host.exe"));
  EXPECT_TRUE(IsAbsolutePath("\\\\server\\share\\x.exe"));
  // Without a backslash after the colon, the path depends on the drive's current folder; the next
  // one lacks a drive and depends on the current one.
  EXPECT_FALSE(IsAbsolutePath("C:veltrane-host.exe"));
  EXPECT_FALSE(IsAbsolutePath("\\tools\\veltrane-host.exe"));
  EXPECT_EQ(PathSeparator(), '\\');
#else
  EXPECT_TRUE(IsAbsolutePath("/usr/bin/veltrane-host"));
  EXPECT_TRUE(IsAbsolutePath("/"));
  EXPECT_FALSE(IsAbsolutePath("bin/veltrane-host"));
  EXPECT_FALSE(IsAbsolutePath("./veltrane-host"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_EQ(PathSeparator(), '/');
#endif
}

}  // namespace
}  // namespace platform
