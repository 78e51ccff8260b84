// Child processes on POSIX: started with posix_spawn, standard input on the
// null device, SIGPIPE back to its default.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/posix.h"

extern char** environ;

namespace platform {
namespace {

// Starts `program` with `args` (searched along PATH when `search`), its
// standard input on the null device and the file actions `actions` added,
// SIGPIPE at its default (this process ignores it: PrepareStdio, and an
// ignored signal would pass through exec), in a process group of its own
// when `own_group`. The error of posix_spawn, or 0.
int Spawn(const std::string& program, const std::vector<std::string>& args,
          posix_spawn_file_actions_t& actions, bool search, bool own_group, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigpipe);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                   : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

// Waits for `pid` to end and reaps it: its exit status, or -1 when it did
// not exit by itself.
base::Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

base::Result<ChildResult> RunChild(const std::string& program, const std::vector<std::string>& args,
                                   ChildOutput output) {
  int out[2] = {-1, -1};
  if (output == ChildOutput::kCollect && ::pipe2(out, O_CLOEXEC) != 0) {
    return SysError("pipe", errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::kCollect) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int err = Spawn(program, args, actions, /*search=*/true, /*own_group=*/false, pid);
  if (output == ChildOutput::kCollect) ::close(out[1]);
  if (err != 0) {
    if (output == ChildOutput::kCollect) ::close(out[0]);
    return base::Error("exec " + program + ": " + strerror(err));
  }

  ChildResult result;
  if (output == ChildOutput::kCollect) {
    FdFile r(out[0]);
    char buf[4096];
    for (;;) {
      base::Result<size_t> k = r.Read(buf, sizeof buf);
      if (!k.ok() || *k == 0) break;
      result.output.append(buf, *k);
    }
  }
  base::Result<int> code = Reap(pid);
  if (!code.ok()) return code.error();
  result.exit_code = *code;
  return result;
}

base::Result<BoundedRun> RunBounded(const std::string& program,
                                    const std::vector<std::string>& args, int timeout_ms,
                                    size_t max_output) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // A group of its own, so that whatever it starts ends with it.
  pid_t pid;
  int err = Spawn(program, args, actions, /*search=*/false, /*own_group=*/true, pid);
  ::close(out[1]);
  FdFile reader(out[0]);
  if (err != 0) return base::Error("exec " + program + ": " + strerror(err));

  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  BoundedRun run;
  // Output until it ends, the bound is reached or the time is up.
  for (bool open = true; open && run.output.size() < max_output && left_ms() > 0;) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) continue;
    char buf[4096];
    base::Result<size_t> k =
        reader.Read(buf, std::min(sizeof buf, max_output - run.output.size()));
    open = k.ok() && *k > 0;
    if (open) run.output.append(buf, *k);
  }
  // Its end is seen without reaping it, so that its group id stays its own
  // while the group is killed.
  const bool spoke_enough = run.output.size() >= max_output;
  for (;;) {
    siginfo_t info{};
    if (spoke_enough) break;
    int got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (got != 0 && errno != EINTR) break;
    if (got == 0 && info.si_pid == pid) break;
    if (left_ms() == 0) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // the program when it overstays, and what it left behind
  base::Result<int> code = Reap(pid);
  if (!code.ok()) return code.error();
  run.exit_code = *code;
  return run;
}

}  // namespace platform
