// Inspecting files and running a program with a time limit and a bound on
// its output, on POSIX: real files, links, FIFOs and shell scripts in a
// temporary folder.
#include <gtest/gtest.h>
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class InspectTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& body, int mode = 0644) {
    std::string path = tmp_.Join(name);
    EXPECT_TRUE(WriteFile(path, body, mode).ok());
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  TempFolder tmp_;
};

TEST_F(InspectTest, ReadsAtMostTheLimit) {
  const std::string path = File("m.json", "0123456789");
  EXPECT_EQ(*ReadFileLimited(path, 10, false), "0123456789");
  base::Result<std::string> big = ReadFileLimited(path, 9, false);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "read " + path + ": larger than 9 bytes");
  EXPECT_EQ(*ReadFileLimited(path, 4, true), "6789");
  EXPECT_EQ(*ReadFileLimited(path, 40, true), "0123456789");

  // Through a link, as any reader reads it.
  fs::create_symlink(path, tmp_.Join("link.json"));
  EXPECT_EQ(*ReadFileLimited(tmp_.Join("link.json"), 10, false), "0123456789");

  base::Result<std::string> missing = ReadFileLimited(tmp_.Join("none"), 10, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(NotExist()));

  // A FIFO neither holds the read up nor counts as a file.
  ASSERT_EQ(::mkfifo(tmp_.Join("fifo").c_str(), 0600), 0);
  base::Result<std::string> fifo = ReadFileLimited(tmp_.Join("fifo"), 10, false);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "read " + tmp_.Join("fifo") + ": not a regular file");
}

TEST_F(InspectTest, FileFacts) {
  const std::string program = File("prog", "#!/bin/sh\n", 0755);
  base::Result<FileFacts> facts = InspectFile(program, true);
  ASSERT_TRUE(facts.ok()) << facts.error().text();
  EXPECT_TRUE(facts->regular);
  EXPECT_TRUE(facts->executable);
  EXPECT_FALSE(facts->link);
  EXPECT_EQ(facts->writable_by_others, "");

  EXPECT_FALSE(InspectFile(File("plain", "x", 0644), true)->executable);
  EXPECT_TRUE(InspectFile(tmp_.path(), true)->directory);

  fs::create_symlink(program, tmp_.Join("link"));
  EXPECT_TRUE(InspectFile(tmp_.Join("link"), false)->link);
  EXPECT_TRUE(InspectFile(tmp_.Join("link"), true)->regular);
  base::Result<FileFacts> missing = InspectFile(tmp_.Join("none"), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(NotExist()));
}

TEST_F(InspectTest, WhoElseMayWrite) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root (CI): chown needs it";
  const std::string program = File("prog", "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;  // empty: no one else
  };
  const std::string dir = tmp_.path();
  const Case cases[] = {
      {"group may write the file", [&] { ::chmod(program.c_str(), 0775); },
       program + ": its group may write it"},
      {"anyone may write the file", [&] { ::chmod(program.c_str(), 0757); },
       program + ": anyone may write it"},
      {"another user's", [&] { (void)::chown(program.c_str(), 4321, 0); },
       program + ": belongs to another user (uid 4321)"},
      {"anyone may write its folder", [&] { ::chmod(dir.c_str(), 0777); },
       dir + ": anyone may write it"},
      // A sticky folder lets others add names, not replace this one.
      {"a sticky folder", [&] { ::chmod(dir.c_str(), 01777); }, ""},
      {"root's group may write", [&] { ::chmod(program.c_str(), 0775); (void)::chown(program.c_str(), 0, 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(program.c_str(), 0755);
    (void)::chown(program.c_str(), 0, 1);
    ::chmod(dir.c_str(), 0700);
    c.change();
    base::Result<FileFacts> facts = InspectFile(program, true);
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(facts->writable_by_others, c.want);
  }
  ::chmod(dir.c_str(), 0700);
}

TEST_F(InspectTest, ListsAFolderSorted) {
  File("b.json", "");
  File("a.json", "");
  File(".hidden", "");
  EXPECT_EQ(*ListFolder(tmp_.path()), (std::vector<std::string>{".hidden", "a.json", "b.json"}));
  EXPECT_TRUE(ListFolder(tmp_.Join("none")).error().Is(NotExist()));
}

TEST_F(InspectTest, RunsTheProgramItselfWithArguments) {
  const std::string program = File("answer", "#!/bin/sh\necho \"veltrane-host $1\"; echo err >&2; exit 4\n", 0755);
  base::Result<BoundedRun> run = RunBounded(program, {"-version"}, 30000, 4096);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output, "veltrane-host -version\nerr\n");
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_FALSE(run->timed_out);

  // No search along PATH: a bare name is not looked up.
  EXPECT_FALSE(RunBounded("sh", {"-c", "true"}, 30000, 4096).ok());
  EXPECT_FALSE(RunBounded(tmp_.Join("none"), {}, 30000, 4096).ok());
}

TEST_F(InspectTest, KillsWhatOverstaysAndWhatItStarted) {
  // It starts a child that would hold the pipe open, then waits.
  const std::string marker = tmp_.Join("marker");
  const std::string program =
      File("slow", "#!/bin/sh\n(sleep 60; touch " + marker + ") &\necho started\nsleep 60\n", 0755);
  const Clock::time_point start = Clock::now();
  base::Result<BoundedRun> run = RunBounded(program, {}, 500, 4096);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->output, "started\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(InspectTest, KeepsOnlyTheBoundOfTheOutput) {
  const std::string program = File("chatty", "#!/bin/sh\nwhile :; do echo veltrane-host; done\n", 0755);
  base::Result<BoundedRun> run = RunBounded(program, {}, 30000, 100);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output.size(), 100u);
  EXPECT_FALSE(run->timed_out);
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
