/*
 * Runs a child program on three pipes, reads process figures from /proc, and turns the child's
 * standard error into counters and kept lines. The constructor builds the arguments and
 * environment, spawns the child, and then starts one drainer thread, which splits the error stream
 * into lines and files them under mu_. The queries copy their results out under the same lock. The
 * descriptors and the exit status are not covered by it, so the calls that use them rely on the
 * caller to keep them apart. Teardown ends the child first, then joins the drainer, then closes
 * the pipes.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>

#include "load/program.h"

extern char** environ;

namespace loadtest {
namespace {

// Caps head_, so WaitForLine can find a record only among the first 5000 that are not in kBulk.
constexpr size_t kKeptLines = 5000;
constexpr size_t kKeptProblems = 100;

// Records that come by the thousand; counted, not kept.
const std::set<std::string, std::less<>> kBulk = {
    "relayed",
    "ACK relayed to android",
    "new connection",
    "connection closed",
    "registered",
    "left session",
    "session cleaned up",
    "websocket handshake rejected",
    "unknown message type",
    "non-JSON message ignored",
    "extension not connected",
    "message for unknown session",
};

// An exit code of 3 stays 3, and death by SIGKILL, signal 9, becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The value of ` key=` in a record: a bare word or a quoted text (escapes
// kept as they are).
std::string_view Attr(std::string_view line, std::string_view key) {
  // The leading space keeps a key from matching the tail of a longer one: "code" does not match "
  // exitcode=7". It also means the first key of a line is not found.
  std::string pat(1, ' ');
  pat.append(key).push_back('=');
  size_t at = line.find(pat);
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + pat.size());
  if (!v.empty() && v[0] == '"') {
    // A backslash skips two characters, so an escaped quote does not end the value: "a\"b" yields
    // a\"b. The min covers a value with no closing quote, where end can pass the size.
    size_t end = 1;
    while (end < v.size() && v[end] != '"') end += v[end] == '\\' ? 2 : 1;
    return v.substr(1, std::min(end, v.size()) - 1);
  }
  return v.substr(0, v.find(' '));
}

// Starts `path` with `fds` as its standard input, output and error; with
// `files`, under that limit of open files, which posix_spawn cannot set: it
// is set in a forked child before exec. 0, or the error number.
int Spawn(const std::string& path, char** argv, char** envp, const int (&fds)[3],
          const std::optional<std::pair<uint64_t, uint64_t>>& files, pid_t& pid) {
  if (!files) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack close-on-exec, so the child keeps descriptors 0 to 2 while the
    // pipes' original descriptors close at exec.
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // The child reports a failure through this pipe, which exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const rlimit lim{files->first, files->second};
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    // Only what is safe after fork in a process with threads.
    for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
    // execve returns only on failure, so the next line is reached either by that or by a refused
    // limit, with errno telling which error to report.
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) ::execve(path.c_str(), argv, envp);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  // A successful exec closes the child's write end and this read returns 0. The parent's own write
  // end had to be closed first, or the read would never see the end.
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means the child failed before exec; it is reaped here because the caller gets no
  // usable pid.
  if (n == sizeof e) {
    ::waitpid(pid, nullptr, 0);
    return e;
  }
  return 0;
}

}  // namespace

uint64_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  // The limit was read back after the change, so this is the one in force even if raising it
  // failed. 0 means it could not be read at all.
  return lim.rlim_cur;
}

std::optional<Memory> ReadMemory(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return std::nullopt;
  Memory m;
  bool rss = false, hwm = false;
  for (std::string line; std::getline(f, line);) {
    // stoull skips the blanks before the number and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120.
    auto kib = [&line] { return std::stoull(line.substr(line.find(':') + 1)); };
    if (line.starts_with("VmRSS:")) m.rssKiB = kib(), rss = true;
    if (line.starts_with("VmHWM:")) m.peakKiB = kib(), hwm = true;
  }
  // A process that has ended but is not yet reaped still has a status file, but without these
  // lines.
  if (!rss || !hwm) return std::nullopt;
  return m;
}

std::optional<double> ReadCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!f || !std::getline(f, stat)) return std::nullopt;
  // The fields after the command's closing parenthesis: state is the 3rd
  // field of the line, utime and stime the 14th and 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  // The search for the last parenthesis matters because a command name may itself hold spaces and
  // parentheses, which would shift the field count.
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Program::Program(const std::string& path, const Options& options) {
  // A write to the stdin of a program that is gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> env;
  // Inherited variables that the options also name are left out, so the child sees one value for
  // each of them.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(options.env.begin(), options.env.end(),
                     [&](const auto& kv) { return kv.first == name; })) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The pointers lead into the strings themselves, so argv and env must stay unchanged until Spawn
  // returns.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argp = pointers(argv), envp = pointers(env);

  pid_t pid = -1;
  // The child's ends are closed right after this, started or not: a write end left open here would
  // keep ReadStdout and Drain from seeing the end of output.
  int rc = Spawn(path, argp.data(), envp.data(), {in[0], out[1], err[1]}, options.files, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "starting " << path << ": " << std::strerror(rc);
    return;
  }
  pid_ = pid;
  // Started last, since Drain reads err_ at once. After a failed start there is no thread and pid_
  // stays -1.
  drainer_ = std::thread([this] { Drain(); });
}

// Killing comes before joining because Drain returns only at the end of the error pipe, and the
// descriptors are closed last because Drain reads from err_.
Program::~Program() {
  if (pid_ > 0 && !status_) Kill();
  if (drainer_.joinable()) drainer_.join();
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A pipe may take only part of the bytes, so the rest is offered again until none is left.
bool Program::WriteStdin(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Program::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the same number twice, and makes a later WriteStdin fail.
  in_ = -1;
}

std::optional<size_t> Program::StdoutPipeBytes() const {
  int n = ::fcntl(out_, F_GETPIPE_SZ);
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// One deadline covers all n bytes, pauses included. Bytes already read when it gives up are
// dropped, so the stream cannot be picked up at a message boundary afterwards.
std::optional<std::string> Program::ReadStdout(size_t n, std::chrono::milliseconds timeout, size_t chunk,
                                               std::chrono::milliseconds pause) {
  auto deadline = Clock::now() + timeout;
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // Waits at most a second per round, then checks the deadline again: 2500 ms become rounds of
    // 1000, 1000 and about 500.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    // Never asks for more than is missing, so the bytes of the next message stay in the pipe for
    // the next call.
    ssize_t k = ::read(out_, got.data() + have, std::min(n - have, chunk));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return std::nullopt;
    have += static_cast<size_t>(k);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

void Program::Drain() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Taken only after the read, so a quiet child does not block the queries.
    std::lock_guard lock(mu_);
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      Line(std::string_view(pending).substr(start, nl - start));
    }
    // Keeps an unfinished line for the next read: after "ab\ncd", "ab" has been filed and "cd"
    // waits for its newline.
    pending.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  // The last line may lack a newline, as when the program dies while writing.
  if (!pending.empty()) Line(pending);
  errEnded_ = true;
  changed_.notify_all();
}

// With mu_ held.
void Program::Line(std::string_view line) {
  if (!line.starts_with("time=")) {
    if (foreign_.size() < kKeptProblems) foreign_.emplace_back(line);
    return;
  }
  std::string_view msg = Attr(line, "msg");
  // The map's transparent comparison looks up the view directly; a string is built only for a text
  // not seen before.
  auto it = counts_.find(msg);
  if (it == counts_.end()) it = counts_.emplace(std::string(msg), 0).first;
  ++it->second;
  std::string_view level = Attr(line, "level");
  if (level == "WARN") ++warnings_[std::string(msg)];
  if (level == "ERROR" && errors_.size() < kKeptProblems) errors_.emplace_back(line);
  if (msg == "connection closed") {
    std::string_view code = Attr(line, "code");
    // A later record for the same remote replaces the earlier code, and a record without a code
    // counts as 0.
    closed_[std::string(Attr(line, "remote"))] = std::stoi(std::string(code.empty() ? "0" : code));
  }
  if (!kBulk.contains(msg) && head_.size() < kKeptLines) head_.emplace_back(line);
}

std::optional<std::string> Program::WaitForLine(std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The condition is tested before the first wait, so a record that came earlier is found too. The
  // end of the error stream also stops the wait, since no further line can come.
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& l : head_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return errEnded_;
  });
  return found;
}

uint64_t Program::Count(const std::string& msg) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(msg);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<int> Program::ClosedCode(const std::string& remote) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(remote);
  if (it == closed_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Program::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

std::vector<std::string> Program::Foreign() const {
  std::lock_guard lock(mu_);
  return foreign_;
}

std::map<std::string, uint64_t> Program::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

bool Program::Running() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it must not
  // be waited for or signalled again.
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = DecodeStatus(st);
  return !status_;
}

std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Running reaps the child and sets status_ when it has ended; a timeout of zero still checks
  // once.
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (drainer_.joinable()) drainer_.join();  // every record read
  return status_;
}

int Program::Kill() {
  // If the program has already ended, its own exit status is returned and no signal is sent; -1
  // stands for one that never started.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(st);
  }
  return status_.value_or(-1);
}

}  // namespace loadtest
