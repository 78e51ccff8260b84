/*
 * Moves the test's thread into namespaces of its own, then finds and ends what it left running
 * there. IsolateNetwork has to come before the sweep: ProcessesInNamespace tells the test's
 * processes from others by the inode of their network namespace in /proc, so in the system's
 * namespace it would list the system's processes too, and KillAndReap kills whatever list it is
 * handed. Both isolations run once per process and keep their outcome.
 */
#include "browser/isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace browsertest {
namespace {

// Reads errno, so it has to run before any call that may change it, such as the close in
// BringLoopbackUp.
base::Error SystemError(std::string_view what) {
  return base::Error(std::string(what) + ": " + strerror(errno));
}

base::Status BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket");
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  base::Status status;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    status = SystemError("reading the flags of lo");
  } else {
    // SIOCSIFFLAGS writes the whole set of flags, so IFF_UP is added to those just read.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) status = SystemError("bringing lo up");
  }
  ::close(fd);
  return status;
}

base::Status Isolate() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return SystemError("unshare(CLONE_NEWNET) (the browser tests run as root)");
  }
  if (base::Status up = BringLoopbackUp(); !up) return up;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return SystemError("prctl(PR_SET_CHILD_SUBREAPER)");
  return base::Ok();
}

// Two processes share a network namespace when these inodes are equal. A process that has gone
// gives nullopt, which equals no namespace.
std::optional<ino_t> NetworkNamespace(const std::string& proc_dir) {
  struct stat info;
  if (::stat((proc_dir + "/ns/net").c_str(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

// What the file holds, as far as it can be read: a process that ends while
// its files are read leaves them empty or cut short (the read fails with
// ESRCH), which is no error here.
std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool IsZombie(const std::string& proc_dir) {
  // The state follows the parenthesised command name: "pid (comm) S ...".
  std::string stat = ReadProcFile(proc_dir + "/stat");
  // The last parenthesis counts, since a command name may hold one itself. In "42 (sh) Z 1" it is
  // at 6, and ") Z" starts there. A file without one belongs to a process that has gone, which
  // counts as ended.
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The calling thread's own mount namespace, whose mounts reach no other.
base::Status IsolateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return SystemError("unshare(CLONE_NEWNS)");
  // The new namespace copies the mounts with their sharing, so without this a tmpfs mounted later
  // could show up in the system's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SystemError("making the mounts private");
  }
  return base::Ok();
}

}  // namespace

PrivateFolder::PrivateFolder(std::string path) : path_(std::move(path)) {
  // Runs for the first PrivateFolder only, and moves just the thread that makes it; later ones
  // reuse the outcome, so make them on that thread.
  static const base::Status isolated = IsolateMounts();
  status_ = isolated;
  if (status_.ok() && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=755") != 0) {
    status_ = SystemError("mounting a tmpfs on " + path_);
  }
}

PrivateFolder::~PrivateFolder() {
  // MNT_DETACH takes the mount away at once even while files in it are open, where a plain unmount
  // would fail as busy.
  if (status_.ok()) ::umount2(path_.c_str(), MNT_DETACH);
}

base::Status IsolateNetwork() {
  static const base::Status outcome = Isolate();
  return outcome;
}

std::vector<Process> ProcessesInNamespace() {
  std::vector<Process> found;
  std::optional<ino_t> own = NetworkNamespace("/proc/self");
  if (!own) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Keeps names such as "self" from stoi, which would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    const std::string dir = entry.path().string();
    if (pid == ::getpid() || NetworkNamespace(dir) != own || IsZombie(dir)) continue;
    std::string command_line = ReadProcFile(dir + "/cmdline");
    while (!command_line.empty() && command_line.back() == '\0') command_line.pop_back();
    for (char& c : command_line) {
      if (c == '\0') c = ' ';
    }
    found.push_back({pid, command_line});
  }
  return found;
}

bool IsRunning(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return ::access(dir.c_str(), F_OK) == 0 && !IsZombie(dir);
}

void KillAndReap(const std::vector<Process>& processes) {
  for (const Process& p : processes) ::kill(p.pid, SIGKILL);
  // A killed process whose parent dies with it passes to this process (the
  // subreaper) and is reaped here; one whose parent lives is reaped there.
  auto gone = [](const Process& p) {
    ::waitpid(p.pid, nullptr, WNOHANG);
    // waitpid fails for a process that is not a child, so the /proc entry decides. A zombie still
    // has one.
    return ::access(("/proc/" + std::to_string(p.pid)).c_str(), F_OK) != 0;
  };
  // 500 rounds of 10 ms make the 5 s; after that it returns without an error.
  for (int round = 0; round < 500; ++round) {
    if (std::all_of(processes.begin(), processes.end(), gone)) return;
    ::usleep(10000);
  }
}

void ReapOrphans() {
  // The result is 0 while the children left still run and -1 when there are none, so the loop
  // never blocks.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace browsertest
