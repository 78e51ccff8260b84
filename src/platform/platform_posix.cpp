// The platform layer on POSIX systems (Linux): process and console,
// environment and time, files and pipes, network interfaces. Child
// processes are in child_posix.cpp, the doctor's look at files in
// inspect_posix.cpp; what they share in posix.h.
#include <ifaddrs.h>
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/posix.h"

namespace platform {

// Calls the system directly and turns its failures into values: the errno of a failed call goes
// into PathError or SysError, while simple queries fall back to a default such as false or an
// empty string. Opened files are handed out as FdFile objects, whereas WriteFile and
// WriteFileWhole close their own descriptor before returning. OpenPrivateFolder checks a folder
// and passes the checked descriptor to FdFolder, whose lookups start from it. PrepareStdio has to
// run before output that may meet a closed pipe.
std::vector<std::string> Args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// With the signal ignored, such a write fails with EPIPE. An ignored signal stays ignored across
// exec, so a child inherits this unless it is reset.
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
  // readlink adds no terminator, so one byte is held back for the NUL stored below.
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

// _Exit skips destructors, atexit handlers and the flushing of stdio buffers.
void Exit(int code) { std::_Exit(code); }

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  // The copy matters: a later Setenv or Unsetenv may invalidate the pointer that getenv returned.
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
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. A failed
  // conversion comes out as year 1900, month 1, day 0.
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

// Works from the deepest folder upward until one exists, then creates downward on the way back.
// For "/a/b/c" with only "/a" present, the calls go to "/a/b" and "/a", then mkdir makes "/a/b"
// and "/a/b/c". The umask still filters `mode`.
base::Status MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return base::Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // A slash at position 0 is the root, which needs no creating; a path without a slash is relative
  // to the current folder.
  if (slash != std::string::npos && slash > 0) {
    base::Status parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made the folder since the first stat. A trailing slash ends here
    // too: for "a/b/" the parent step has already created "a/b". errno was saved first because
    // stat can overwrite it.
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
  // unlink removes a symbolic link itself, not its target, and fails on a folder.
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return base::Ok();
}

// Truncates in place, so a reader can meet an empty or partial file and a failed write leaves one
// behind; WriteFileWhole avoids that. `mode` applies only when the file is created, and after the
// umask.
base::Status WriteFile(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // A write of 0 bytes sets no errno; EIO stands in for it and keeps the loop from spinning.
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

// Fills a temporary file, then renames it over `path`. The temporary file sits in the same folder
// because rename can't cross file systems. If `path` is a symbolic link, the link is replaced and
// its target stays untouched.
base::Status WriteFileWhole(const std::string& path, std::string_view data, int mode) {
  std::string dir = base::DirName(path, base::PathStyle::kPosix);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  // A hidden name of its own beside the file; mkostemp makes it 0600.
  std::string temp = base::JoinPath(dir, "." + name + ".XXXXXX", base::PathStyle::kPosix);
  // mkostemp writes the chosen letters over the X's in `temp`, so from here on it holds the real
  // name.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // For failures while `fd` is still open. `err` is passed by value, so close and unlink can't
  // change the error that is reported.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return PathError(op, path, err);
  };
  // Unlike the mode given to open, fchmod is not filtered by the umask, which is what makes the
  // final mode exact.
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
  // `fail` is not used from here on: the descriptor is already given up, and closing its number
  // again could hit a file another thread has just opened.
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
  // With O_APPEND the system moves to the end of the file at each write, so other writers' data
  // isn't overwritten. Links are followed here, unlike in FdFolder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<File>(std::make_unique<FdFile>(fd));
}

namespace {

// Names are looked up through the folder's descriptor, which stays on the
// folder that was checked whatever later happens to its path.
class FdFolder : public PrivateFolder {
 public:
  // Takes over `fd` and closes it on destruction; `path` serves error messages only.
  FdFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFolder() override { ::close(fd_); }

  base::Result<int64_t> FileSize(const std::string& name) override {
    struct stat st;
    // For a symbolic link this gives the size of the link itself.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("stat", Join(name), errno);
    }
    return static_cast<int64_t>(st.st_size);
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    // Both names are looked up in the same folder. They have to be bare names, since an absolute
    // path makes renameat ignore the descriptor.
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
    // `err` keeps the first failure, and the later steps run only while it is 0, so one exit
    // closes the descriptor for them all.
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    // Checked on the open descriptor, so the answer holds for the very file that will be written,
    // whatever its name points to by now.
    if (err == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) err = EPERM;
    // F_SETFL replaces the status flags: this drops O_NONBLOCK, no longer needed once the file is
    // known to be regular, and has to repeat O_APPEND to keep it.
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
  // Opened first and checked after, so that the checks and the later lookups concern the same
  // folder.
  int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("open", path, err);
  }
  // Reading by others is allowed: mode 0755 passes, while 0775 is refused for its group write bit.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return base::Error("open " + path + ": folder is not private to this user");
  }
  return std::unique_ptr<PrivateFolder>(std::make_unique<FdFolder>(fd, path));
}

base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> MakePipe() {
  int fds[2];
  // O_CLOEXEC is set as the pipe is made, leaving no moment in which a child started by another
  // thread could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  return std::make_pair(std::unique_ptr<File>(std::make_unique<FdFile>(fds[0])),
                        std::unique_ptr<File>(std::make_unique<FdFile>(fds[1])));
}

// getifaddrs lists one entry per address, so entries are merged by name: three entries for "lo"
// (link layer, IPv4, IPv6) become one Interface with two addresses. The flags come from the first
// entry of a name.
base::Result<std::vector<Interface>> Interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", errno);
  std::vector<Interface> result;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Points into `result`, where a later push_back may move the elements; hence it is looked up
    // afresh for each entry.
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
    // Comes after the interface is added, so one without usable addresses is still listed.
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
