// The platform layer on POSIX systems (Linux).
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <poll.h>
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

// "<op> <path>: <reason>", with NotExist() as the cause for ENOENT.
base::Error PathError(const char* op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + strerror(err);
  if (err == ENOENT) return base::Error::Wrap(std::move(text), NotExist());
  return base::Error(std::move(text));
}

base::Error SysError(const char* op, int err) {
  return base::Error(std::string(op) + ": " + strerror(err));
}

class FdFile : public File {
 public:
  explicit FdFile(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FdFile() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return SysError("read", errno);
    }
  }

  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t k = ::write(fd_, bytes.data(), bytes.size());
      if (k < 0) {
        if (errno == EINTR) continue;
        return SysError("write", errno);
      }
      if (k == 0) return base::Error("write: short write");
      bytes.remove_prefix(static_cast<size_t>(k));
      room_ -= std::min(room_, static_cast<size_t>(k) + 2 * kPage);
    }
    return base::Ok();
  }

  // A pipe's room, once asked, only grows as its reader reads, so writes
  // within what is known to be left need not ask again. The room is counted
  // in page space: the pipe keeps its bytes in pages, and a write that does
  // not fit the last page's rest starts a new page, so pages may be half
  // empty; a write of n bytes takes at most n bytes and two pages.
  bool MayWait(size_t n) override {
    if (n + 2 * kPage <= room_) return false;
#ifdef F_GETPIPE_SZ
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    int used = 0;
    if (size < 0 || ::ioctl(fd_, FIONREAD, &used) != 0) return true;  // not a pipe
    // Every page in use is at least half full, but for the one being read.
    const int64_t free = int64_t{size} - 2 * int64_t{used} - int64_t{kPage};
    room_ = free > 0 ? static_cast<size_t>(free) : 0;
#endif
    return n + 2 * kPage > room_;
  }

  void Close() override {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool owned_;
  static constexpr size_t kPage = 4096;
  size_t room_ = 0;  // page space a pipe is known to have free
};

}  // namespace

std::vector<std::string> Args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void PrepareStdio() { ::signal(SIGPIPE, SIG_IGN); }

void GrowStdoutPipe() {
#ifdef F_SETPIPE_SZ
  // Linux's default most for a user (/proc/sys/fs/pipe-max-size).
  constexpr int kBytes = 1 << 20;
  (void)::fcntl(1, F_SETPIPE_SZ, kBytes);
#endif
}

base::Reader& Stdin() {
  static FdFile f(0, false);
  return f;
}

base::Writer& Stdout() {
  static FdFile f(1, false);
  return f;
}

base::Writer& Stderr() {
  static FdFile f(2, false);
  return f;
}

bool StdinIsTerminal() {
  struct stat st;
  if (::fstat(0, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

base::Result<std::string> SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved) == nullptr) return PathError("realpath", buf, errno);
  return std::string(resolved);
}

const char* BuildPlatform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

void Exit(int code) { std::_Exit(code); }

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

void Setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void Unsetenv(const char* name) { ::unsetenv(name); }

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string UserStateDir() {
  std::string state = Getenv("XDG_STATE_HOME");
  if (IsAbsolutePath(state)) return state;
  std::string home = Getenv("HOME");
  if (IsAbsolutePath(home)) return base::JoinPath(home, ".local/state", base::PathStyle::kPosix);
  return {};
}

LocalTime ToLocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};  // stays zeroed if localtime_r fails
  ::tzset();  // localtime_r, unlike localtime, need not notice a change of TZ
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(tm.tm_gmtoff)};
}

base::PathStyle PathRules() { return base::PathStyle::kPosix; }

char PathSeparator() { return '/'; }

bool IsAbsolutePath(const std::string& path) {
  return base::IsAbsolutePath(path, base::PathStyle::kPosix);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const base::Error& NotExist() {
  static const base::Error e("file does not exist");
  return e;
}

base::Status MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return base::Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    base::Status parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", path, err);
  }
  return base::Ok();
}

base::Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
  return base::Ok();
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return base::Ok();
}

base::Status WriteFile(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      int err = k < 0 ? errno : EIO;
      ::close(fd);
      return PathError("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  // A failed close can be the first report of a failed write.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return base::Ok();
}

base::Status WriteFileWhole(const std::string& path, std::string_view data, int mode) {
  std::string dir = base::DirName(path, base::PathStyle::kPosix);
  std::string name = path.substr(path.find_last_of('/') + 1);
  // A hidden name of its own beside the file; mkostemp makes it 0600.
  std::string temp = base::JoinPath(dir, "." + name + ".XXXXXX", base::PathStyle::kPosix);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return PathError(op, path, err);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("open", errno);
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return fail("write", k < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(k));
  }
  // On disk before the name moves, so that a crash leaves the old file or
  // the whole new one.
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return PathError("close", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return PathError("rename", path, err);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<File>(std::make_unique<FdFile>(fd));
}

namespace {

// Names are looked up through the folder's descriptor, which stays on the
// folder that was checked whatever later happens to its path.
class FdFolder : public PrivateFolder {
 public:
  FdFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFolder() override { ::close(fd_); }

  base::Result<int64_t> FileSize(const std::string& name) override {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("stat", Join(name), errno);
    }
    return static_cast<int64_t>(st.st_size);
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return PathError("rename", Join(from), errno);
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& name, int mode) override {
    // O_NONBLOCK: a FIFO put there can't hold the open up.
    int fd = ::openat(fd_, name.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return PathError("open", Join(name), errno);
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) err = EPERM;
    if (err == 0 && ::fcntl(fd, F_SETFL, O_APPEND) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return PathError("open", Join(name), err);
    }
    return std::unique_ptr<File>(std::make_unique<FdFile>(fd));
  }

 private:
  std::string Join(const std::string& name) const {
    return base::JoinPath(path_, name, base::PathStyle::kPosix);
  }

  int fd_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<PrivateFolder>> OpenPrivateFolder(const std::string& path) {
  // A trailing slash would have a link at the last element followed.
  const std::string clean = base::CleanPath(path, base::PathStyle::kPosix);
  int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("open", path, err);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return base::Error("open " + path + ": folder is not private to this user");
  }
  return std::unique_ptr<PrivateFolder>(std::make_unique<FdFolder>(fd, path));
}

base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  return std::make_pair(std::unique_ptr<File>(std::make_unique<FdFile>(fds[0])),
                        std::unique_ptr<File>(std::make_unique<FdFile>(fds[1])));
}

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
  // SIGPIPE is ignored in this process (PrepareStdio); a child gets the
  // default back, as an ignored signal would otherwise pass through exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigpipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
  }
  return result;
}

namespace {

// Why someone other than the owner, this user or root may change what `st`
// describes; empty when no one may. A folder with the sticky bit lets others
// add names but not replace those of this user or root.
std::string OthersMayWrite(const struct stat& st, bool below_sticky_ok) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) return "its group may write it";
  if ((st.st_mode & S_IWOTH) != 0 && !(below_sticky_ok && (st.st_mode & S_ISVTX) != 0)) {
    return "anyone may write it";
  }
  return {};
}

}  // namespace

base::Result<FileFacts> InspectFile(const std::string& path, bool follow_links) {
  struct stat st;
  int got = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (got != 0) return PathError("stat", path, errno);
  FileFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.link = S_ISLNK(st.st_mode);
  if (facts.link) return facts;
  facts.executable = facts.regular && ::access(path.c_str(), X_OK) == 0;
  struct statvfs fs;
  facts.noexec_mount = ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;

  // The file, then each folder on its real path up to the root.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return PathError("stat", path, errno);
  std::string at = real;
  ::free(real);
  for (bool file = true;; file = false) {
    struct stat here;
    if (::stat(at.c_str(), &here) != 0) return PathError("stat", at, errno);
    std::string why = OthersMayWrite(here, !file);
    if (!why.empty()) {
      facts.writable_by_others = at + ": " + why;
      break;
    }
    if (at == "/") break;
    at = base::DirName(at, base::PathStyle::kPosix);
  }
  return facts;
}

base::Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool tail) {
  // O_NONBLOCK: a FIFO put there can't hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  FdFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("read", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + path + ": not a regular file");
  if (st.st_size > limit) {
    if (!tail) {
      return base::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    if (::lseek(fd, st.st_size - limit, SEEK_SET) < 0) return PathError("read", path, errno);
  }
  std::string data(static_cast<size_t>(std::min<int64_t>(st.st_size, limit)), '\0');
  size_t have = 0;
  while (have < data.size()) {
    base::Result<size_t> k = file.Read(data.data() + have, data.size() - have);
    if (!k.ok()) return base::Error("read " + path + ": " + k.error().text());
    if (*k == 0) break;  // it shrank meanwhile
    have += *k;
  }
  data.resize(have);
  return data;
}

base::Result<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return PathError("open", path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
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
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigpipe);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

base::Result<std::vector<Interface>> Interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", errno);
  std::vector<Interface> result;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    Interface* iface = nullptr;
    for (Interface& i : result) {
      if (i.name == a->ifa_name) iface = &i;
    }
    if (iface == nullptr) {
      result.push_back(Interface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0,
                                 (a->ifa_flags & IFF_RUNNING) != 0,
                                 (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &result.back();
    }
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      iface->addrs.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      iface->addrs.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace platform
