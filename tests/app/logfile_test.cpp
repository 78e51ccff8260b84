/*
 * Checks where the log file goes for a given environment, and how the writer from OpenLog shares
 * records between that file and the console. The path tests set variables and compare LogPath's
 * answer. The others point LOCALAPPDATA at a temporary folder, put files, folders or links in
 * place before OpenLog or before the write that rotates, then write and compare host.log,
 * host.log.1 and the console. Throughout, trouble with the file must not cost the console a
 * record: Write still succeeds, and an empty path or a false HasFile tells that the file is out of
 * use.
 */
#include "app/logfile.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"
#include "support/tempdir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// An empty LOCALAPPDATA counts as unset: both lead to the temporary folder, which is redirected
// here so that the expected path is known.
TEST(LogPathTest, UnderLocalAppDataElseTheTemporaryFolder) {
  TempDir tmp;
#ifdef _WIN32
  // GetTempPathW takes TMP first.
  ScopedEnv tmpdir("TMP", tmp.path());
  const std::string local_app_data = "C:\\Users\\u\\.\\Local\\\\x\\..\\";
  const std::string cleaned = "C:\\Users\\u\\Local\\Sorvani\\Veltrane\\host.log";
#else
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // The folder is cleaned before the log's own part is added: "./" goes, "//" becomes one slash,
  // "x/.." cancels out and the last slash is dropped, which leaves /home/u/Local.
  const std::string local_app_data = "/home/u/./Local//x/../";
  const std::string cleaned = "/home/u/Local/Sorvani/Veltrane/host.log";
  // Neither a state folder nor a home (LinuxStateFolder below).
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
#endif
  {
    ScopedEnv local("LOCALAPPDATA", local_app_data);
#ifndef _WIN32
    ScopedEnv state_set("XDG_STATE_HOME", "/state");  // LOCALAPPDATA wins over it
#endif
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

#ifndef _WIN32
// Without LOCALAPPDATA, Linux keeps the log in the user's state folder; the
// shared temporary folder is the last resort.
TEST(LogPathTest, LinuxStateFolder) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  struct Case {
    std::optional<std::string> state, home;
    std::string path;
  };
  const std::string in_tmp = tmp.Join("Sorvani/Veltrane/host.log");
  // XDG_STATE_HOME wins when it is an absolute path. Unset, empty or relative ("state"), it gives
  // way to .local/state under HOME, and a HOME that is itself unset, empty or relative ("home/u")
  // gives way to the temporary folder. A relative path would otherwise make the log depend on the
  // current folder.
  const Case cases[] = {
      {"/state", "/home/u", "/state/Sorvani/Veltrane/host.log"},
      {"/state/./x/..//", std::nullopt, "/state/Sorvani/Veltrane/host.log"},
      {std::nullopt, "/home/u", "/home/u/.local/state/Sorvani/Veltrane/host.log"},
      {"", "/home/u/", "/home/u/.local/state/Sorvani/Veltrane/host.log"},
      {"state", "/home/u", "/home/u/.local/state/Sorvani/Veltrane/host.log"},
      {std::nullopt, std::nullopt, in_tmp},
      {"", "", in_tmp},
      {"state", "home/u", in_tmp},
  };
  for (const Case& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(LogPath(), c.path) << c.state.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}
#else
TEST(LogPathTest, LinuxStateFolder) { GTEST_SKIP() << "the XDG state folder: Linux only"; }
#endif

// Each test gets a temporary folder of its own, so a log left by one test is not seen by the next.
class OpenLogTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_.Join("Sorvani/Veltrane/host.log"); }

  TempDir tmp_;
  // Has to stay below tmp_: members are initialized in the order of declaration, and this one
  // reads tmp_'s path.
  ScopedEnv local_{"LOCALAPPDATA", tmp_.path()};
  base::StringWriter console_;
};

TEST_F(OpenLogTest, CreatesFoldersAndFileAndWritesToBoth) {
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, Path());
  ASSERT_TRUE(log.writer->Write("one\n").ok());
  ASSERT_TRUE(log.writer->Write("two\n").ok());
  EXPECT_EQ(console_.data(), "one\ntwo\n");
  // Read while the log is still open, so a record must reach the file with its Write, not only
  // when the writer is destroyed.
  EXPECT_EQ(ReadFile(Path()), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(Path() + ".1"));
#ifndef _WIN32  // Windows has no mode bits; the file is only made writable
  // Owner only: 0700 for both folders and 0600 for the file. Default modes under a umask of 022
  // would give 0755 and 0644 and fail here.
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp_.Join("Sorvani/Veltrane")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(OpenLogTest, AppendsUpToTheThresholdAndRotatesBeyondIt) {
  // Exactly at the bound, which is still allowed; the two bytes of "b\n" are what takes it past.
  const std::string full(kLogRotateBytes, 'a');
  testsupport::WriteFile(Path(), full);
  {
    // Not rotated at start; the first record that would pass the bound is.
    Log log = OpenLog(console_);
    EXPECT_EQ(ReadFile(Path()), full);
    EXPECT_FALSE(fs::exists(Path() + ".1"));
    ASSERT_TRUE(log.writer->Write("b\n").ok());
  }
  EXPECT_EQ(ReadFile(Path()), "b\n");
  EXPECT_EQ(ReadFile(Path() + ".1"), full);

  // One byte more, and an older .1 is replaced.
  testsupport::WriteFile(Path(), full + "c");
  // Only one old file is kept, so the rotation below has to overwrite this one.
  testsupport::WriteFile(Path() + ".1", "older");
  Log log = OpenLog(console_);
  ASSERT_TRUE(log.writer->Write("d\n").ok());
  EXPECT_EQ(ReadFile(Path()), "d\n");
  EXPECT_EQ(ReadFile(Path() + ".1"), full + "c");
}

TEST_F(OpenLogTest, RotatesDuringTheSessionBeforeARecordWouldCrossTheBound) {
  const std::string record(30, 'r');
  const std::string line = record + "\n";  // 31 bytes
  testsupport::WriteFile(Path(), "old\n");
  testsupport::WriteFile(Path() + ".1", "older\n");
  Log log = OpenLog(console_, 100);
  // Each write is checked against the current size plus its own: 97 bytes stay within 100, so
  // host.log.1 is still untouched.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.writer->Write(line).ok());  // 4 + 93 bytes
  EXPECT_EQ(ReadFile(Path()), "old\n" + line + line + line);
  EXPECT_EQ(ReadFile(Path() + ".1"), "older\n");
  ASSERT_TRUE(log.writer->Write(line).ok());  // would make 128: rotated first
  EXPECT_EQ(ReadFile(Path() + ".1"), "old\n" + line + line + line);
  EXPECT_EQ(ReadFile(Path()), line);
  // Three lines make 93 bytes and a fourth would make 124, so the file rotates after each third
  // line. The loop starts with one line in the file and ends with three.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(log.writer->Write(line).ok());
    EXPECT_LE(fs::file_size(Path()), 100u);
    EXPECT_LE(fs::file_size(Path() + ".1"), 100u);
  }
  // A record larger than the bound fills a file of its own.
  const std::string big = std::string(150, 'b') + "\n";
  // 93 + 151 bytes cross the bound, so the three lines move away first. The big record is written
  // whole although it exceeds 100 by itself, and the next line then pushes it out.
  ASSERT_TRUE(log.writer->Write(big).ok());
  EXPECT_EQ(ReadFile(Path()), big);
  ASSERT_TRUE(log.writer->Write(line).ok());
  EXPECT_EQ(ReadFile(Path() + ".1"), big);
  EXPECT_EQ(ReadFile(Path()), line);
  EXPECT_TRUE(log.writer->HasFile());
  // 3 + 1 + 20 + 1 lines went out, plus the big record: rotation neither drops nor repeats
  // anything on the console.
  EXPECT_EQ(console_.data().size(), 25 * line.size() + big.size());

  // Several records in one write: those that fit end the file.
  ASSERT_TRUE(log.writer->Write(line + line + line + line).ok());
  EXPECT_EQ(ReadFile(Path() + ".1"), line + line + line);
  EXPECT_EQ(ReadFile(Path()), line + line);
}

TEST_F(OpenLogTest, AFailedRotationLeavesTheConsoleAloneAndSaysWhy) {
  Log log = OpenLog(console_, 10);
  // Turns the error into the line that the console gets when the file is given up.
  log.writer->SetWarning([](const base::Error& err) { return "WARN " + err.text() + "\n"; });
  // A folder with something in it where host.log.1 goes: no file may
  // replace it.
  fs::create_directories(Path() + ".1/x");
  ASSERT_TRUE(log.writer->Write("first\n").ok());
  // 6 + 7 = 13 bytes call for a rotation, and the rename fails. The record still goes to the
  // console, ahead of the warning, and Write reports success.
  ASSERT_TRUE(log.writer->Write("second\n").ok());  // past 10 bytes: rotation fails
  ASSERT_TRUE(log.writer->Write("third\n").ok());
  EXPECT_FALSE(log.writer->HasFile());
  // The failed rename leaves the old file where it was, and neither later record is added to it.
  EXPECT_EQ(ReadFile(Path()), "first\n");
  std::vector<std::string> lines;
  const std::string console = console_.data();
  for (std::string_view rest = console; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // Three records and one warning: with the file given up at the first failure, "third" does not
  // try the rotation again.
  ASSERT_EQ(lines.size(), 4u) << console;
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "second");
  EXPECT_TRUE(lines[2].starts_with("WARN rotating the log: rename ")) << lines[2];
  EXPECT_EQ(lines[3], "third");
}

TEST_F(OpenLogTest, FileWhereTheFolderShouldBeLeavesTheConsoleAlone) {
  // A plain file has the folder's name, so the folder cannot be created; its content is compared
  // at the end to show that it was not replaced.
  testsupport::WriteFile(tmp_.Join("Sorvani/Veltrane"), "x");
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, "");
  EXPECT_FALSE(log.writer->HasFile());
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

#ifndef _WIN32
// Someone else's hand in the log's place: another user who could write the
// folder (in a shared temporary folder, say) has put a link there to a file
// of the user's. The log must never reach that file.
TEST_F(OpenLogTest, UnsafePlacesLeaveTheConsoleAlone) {
  const std::string dir = tmp_.Join("Sorvani/Veltrane");
  const std::string victim = tmp_.Join("bashrc");
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // Each prepare spoils one thing in an otherwise good folder. The case that may skip comes last,
  // because a skip ends the whole test and would leave out those after it.
  const Case cases[] = {
      {"a link at host.log", [&] { fs::create_symlink(victim, Path()); }},
      {"a dangling link at host.log", [&] { fs::create_symlink(tmp_.Join("new"), Path()); }},
      {"a FIFO at host.log", [&] { ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0); }},
      {"a group-writable folder", [&] { fs::permissions(dir, fs::perms::owner_all | fs::perms::group_write); }},
      {"a world-writable folder", [&] { fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit); }},
      {"a link for the folder",
       [&] {
         // The folder itself stays as good as before; only the way to it now leads through a link.
         fs::rename(dir, tmp_.Join("elsewhere"));
         fs::create_directory_symlink(tmp_.Join("elsewhere"), dir);
       }},
      {"another user's folder",
       [&] {
         if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a link, a moved folder or other mode bits. remove_all deletes
    // a link itself, not what it points to.
    fs::remove_all(tmp_.Join("Sorvani"));
    fs::remove_all(tmp_.Join("elsewhere"));
    fs::create_directories(dir);
    // Set explicitly, as the umask decides what create_directories grants, and a group-writable
    // folder would be refused before the prepared fault mattered.
    fs::permissions(dir, fs::perms::owner_all);
    testsupport::WriteFile(victim, "export PATH\n");
    c.prepare();
    // ASSERT and GTEST_SKIP inside prepare return only from the lambda, so their outcome has to be
    // picked up here.
    if (HasFatalFailure() || IsSkipped()) return;
    base::StringWriter console;
    Log log = OpenLog(console);
    EXPECT_EQ(log.path, "");
    EXPECT_FALSE(log.writer->HasFile());
    ASSERT_TRUE(log.writer->Write("type=$(reboot)\n").ok());
    EXPECT_EQ(console.data(), "type=$(reboot)\n");
    EXPECT_EQ(ReadFile(victim), "export PATH\n");
    // Opening the dangling link for creation would have made its target, so a missing file shows
    // that the link was not followed.
    EXPECT_FALSE(fs::exists(tmp_.Join("new")));
    EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere/host.log")));
  }
}

TEST_F(OpenLogTest, RotationMovesALinkNotItsTarget) {
  const std::string victim = tmp_.Join("bashrc");
  testsupport::WriteFile(victim, "export PATH\n");
  // One byte past the bound, so that the first write rotates.
  testsupport::WriteFile(Path(), std::string(kLogRotateBytes + 1, 'a'));
  fs::permissions(tmp_.Join("Sorvani/Veltrane"), fs::perms::owner_all);
  fs::create_symlink(victim, Path() + ".1");
  Log log = OpenLog(console_);
  EXPECT_EQ(log.path, Path());
  ASSERT_TRUE(log.writer->Write("b\n").ok());
  EXPECT_EQ(ReadFile(Path()), "b\n");
  // The rename replaced the name host.log.1, link included. Copying into it instead would have
  // followed the link and overwritten the file behind it.
  EXPECT_EQ(ReadFile(Path() + ".1"), std::string(kLogRotateBytes + 1, 'a'));
  EXPECT_FALSE(fs::is_symlink(Path() + ".1"));
  EXPECT_EQ(ReadFile(victim), "export PATH\n");
}
#else
TEST_F(OpenLogTest, UnsafePlacesLeaveTheConsoleAlone) {
  GTEST_SKIP() << "links, owners and mode bits around the log: POSIX only";
}
#endif

}  // namespace
}  // namespace app
