/*
 * Runs a child process through posix_spawnp, with its output, and its input if asked for, on
 * pipes. The constructor starts one thread per output pipe; each runs Drain, which appends to its
 * Stream under mu_ and signals changed_. Wait reaps the process and then waits on changed_ until
 * both streams have ended. Once exit_code_ is set, neither Wait nor the destructor touches the pid
 * again.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/child.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process, changed as `options` say.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts as all name, since find then gives npos.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(options.setenv.begin(), options.setenv.end(),
                                [&](const auto& kv) { return kv.first == name; }) ||
                    std::find(options.unsetenv.begin(), options.unsetenv.end(), name) !=
                        options.unsetenv.end();
    if (!replaced) env.emplace_back(entry);
  }
  // Added after the filter, so a name in both lists ends up set.
  for (const auto& [name, value] : options.setenv) env.push_back(name + "=" + value);
  return env;
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the spawn; the final
// null ends the array, as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as shells report it.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const std::string& program, ChildOptions options) {
  // A write to the stdin of a child that is gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // Without a stdin pipe both ends stay -1: the close loops skip them, and stdin_fd_ becomes -1,
  // so WriteStdin returns false.
  int in[2] = {-1, -1}, out[2], err[2];
  // O_CLOEXEC keeps these ends out of other children, which would otherwise hold the pipes open.
  // The dup2 actions below give this child copies without the flag.
  if ((options.stdin_mode == StdinMode::kPipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == StdinMode::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv_texts = CommandLine(program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(argv_texts), envp = Pointers(env_texts);

  pid_t pid;
  int spawn_err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If this process kept the write ends, its own readers would never see the end of the output.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (spawn_err != 0) {
    ADD_FAILURE() << "starting " << program << ": " << strerror(spawn_err);
    for (int fd : {in[1], out[0], err[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  out_reader_ = std::thread(&Child::Drain, this, out[0], &out_);
  err_reader_ = std::thread(&Child::Drain, this, err[0], &err_);
}

Child::~Child() {
  if (pid_ > 0 && !exit_code_) Kill();
  CloseStdin();
  {
    // A process the child started may still hold a pipe open, so the readers are told to stop
    // rather than left to wait for its end.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Child::Drain(int fd, Stream* stream) {
  char buf[16384];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // The 50 ms limit lets a reader on a silent pipe notice stop_.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // Zero means every write end is closed. Leaving the loop releases this lock before the one
    // below is taken.
    if (n <= 0) break;
    stream->data.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  stream->ended = true;
  changed_.notify_all();
}

void Child::Kill() {
  ::kill(pid_, SIGKILL);
  int status;
  // Reaps the killed child so that no zombie remains; a signal may interrupt the wait, hence the
  // loop.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = -1;
}

bool Child::WriteStdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Child::Wait(Duration timeout) {
  if (pid_ <= 0) return -1;
  if (exit_code_) return *exit_code_;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = DecodeStatus(status);
      break;
    }
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      exit_code_ = -1;
      return -1;
    }
    // Checked after waitpid, so even a zero timeout recognises a child that has already ended.
    if (Clock::now() >= deadline) {
      Kill();
      ADD_FAILURE() << "child " << pid_ << " did not end in time; stderr: " << Stderr();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Output ends when the last holder of the pipes is gone.
  std::unique_lock lock(mu_);
  // With a timeout of 5 s and an exit after 2 s, the output has until 6 s after the start of Wait.
  // Running over fails the test, but the real exit code is still returned.
  if (!changed_.wait_until(lock, deadline + std::chrono::seconds(1),
                           [&] { return out_.ended && err_.ended; })) {
    ADD_FAILURE() << "the child's output did not end after it exited";
  }
  return *exit_code_;
}

}  // namespace testsupport
