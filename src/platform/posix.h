// What the POSIX files of the platform layer share: error texts and a file
// descriptor as a File. Internal to src/platform.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

// "<op> <path>: <reason>", with NotExist() as the cause for ENOENT.
inline base::Error PathError(const char* op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + strerror(err);
  if (err == ENOENT) return base::Error::Wrap(std::move(text), NotExist());
  return base::Error(std::move(text));
}

inline base::Error SysError(const char* op, int err) {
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

}  // namespace platform
