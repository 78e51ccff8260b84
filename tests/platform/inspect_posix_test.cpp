// Inspecting files and running a program with a time limit and a bound on
// its output, on POSIX: links, FIFOs, who else may write, and shell scripts
// that overstay, in a temporary folder (inspect_test.cpp: both systems).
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

TEST_F(InspectTest, ReadsThroughLinksButNoFifo) {
  const std::string path = File("m.json", "0123456789");
  fs::create_symlink(path, tmp_.Join("link.json"));
  EXPECT_EQ(*ReadFileLimited(tmp_.Join("link.json"), 10, false), "0123456789");
  // A FIFO neither holds the read up nor counts as a file.
  ASSERT_EQ(::mkfifo(tmp_.Join("fifo").c_str(), 0600), 0);
  base::Result<std::string> fifo = ReadFileLimited(tmp_.Join("fifo"), 10, false);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "read " + tmp_.Join("fifo") + ": not a regular file");
}

TEST_F(InspectTest, ExecBitAndLinks) {
  const std::string program = File("prog", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(InspectFile(program, true)->executable);
  EXPECT_FALSE(InspectFile(File("plain", "x", 0644), true)->executable);
  fs::create_symlink(program, tmp_.Join("link"));
  EXPECT_TRUE(InspectFile(tmp_.Join("link"), false)->link);
  EXPECT_FALSE(InspectFile(tmp_.Join("link"), true)->link);
  EXPECT_TRUE(InspectFile(tmp_.Join("link"), true)->regular);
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
      {"root's group may write",
       [&] {
         ::chmod(program.c_str(), 0775);
         (void)::chown(program.c_str(), 0, 0);
       },
       ""},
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

TEST_F(InspectTest, RunsTheProgramItselfWithArguments) {
  const std::string program =
      File("answer", "#!/bin/sh\necho \"veltrane-host $1\"; echo err >&2; exit 4\n", 0755);
  base::Result<BoundedRun> run = RunBounded(program, {"-version"}, 30000, 4096);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output, "veltrane-host -version\nerr\n");
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_FALSE(run->timed_out);

  // No search along PATH: a bare name is not looked up. (qemu-user runs
  // posix_spawn's vfork as a fork: a failed exec never reaches the parent,
  // which sees an exit status of 127 instead.)
#ifdef VELTRANE_EMULATOR
  for (const std::string& name : {std::string("sh"), tmp_.Join("none")}) {
    base::Result<BoundedRun> bare = RunBounded(name, {"-c", "true"}, 30000, 4096);
    EXPECT_TRUE(!bare.ok() || bare->exit_code == 127) << name;
  }
#else
  EXPECT_FALSE(RunBounded("sh", {"-c", "true"}, 30000, 4096).ok());
  EXPECT_FALSE(RunBounded(tmp_.Join("none"), {}, 30000, 4096).ok());
#endif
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

TEST_F(InspectTest, StopsAProgramThatSaysTooMuch) {
  const std::string program =
      File("chatty", "#!/bin/sh\nwhile :; do echo veltrane-host; done\n", 0755);
  base::Result<BoundedRun> run = RunBounded(program, {}, 30000, 100);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output.size(), 100u);
  EXPECT_FALSE(run->timed_out);
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
