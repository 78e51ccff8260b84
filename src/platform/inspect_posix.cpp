// Looking at files as the doctor does on POSIX: their facts, bounded reads,
// folder listings.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/posix.h"

namespace platform {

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

}  // namespace platform
