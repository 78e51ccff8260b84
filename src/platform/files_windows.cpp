// Files, folders and pipes on Windows.
#include "platform/win32.h"

namespace platform {
namespace {

// Files made with a mode that lacks the owner's write bit are made
// read-only; Windows honours no other bit.
DWORD CreationAttributes(int mode) {
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

base::PathStyle PathRules() { return base::PathStyle::kWindows; }

char PathSeparator() { return '\\'; }

bool IsAbsolutePath(const std::string& path) {
  return base::IsAbsolutePath(path, base::PathStyle::kWindows);
}

bool IsDirectory(const std::string& path) { return IsDirectory(Widen(path)); }

const base::Error& NotExist() {
  static const base::Error e("file does not exist");
  return e;
}

// Creates missing parents up to the path's root (a drive or a UNC share),
// which is never created. Windows has no mode bits for folders.
base::Status MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return base::Ok();
  std::wstring w = Widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return base::Ok();
    return base::Error("mkdir " + path + ": not a directory");
  }
  size_t sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > base::WindowsRootLength(path)) {
    base::Status parent = MakeDirs(path.substr(0, sep), mode);
    if (!parent.ok()) return parent;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && IsDirectory(w)) return base::Ok();
    return PathError("mkdir", path, err);
  }
  return base::Ok();
}

base::Result<int64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return PathError("stat", path, ::GetLastError());
  }
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return PathError("rename", from, ::GetLastError());
  }
  return base::Ok();
}

base::Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) return PathError("remove", path, ::GetLastError());
  return base::Ok();
}

base::Status WriteFile(const std::string& path, std::string_view data, int mode) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           CreationAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  if (DWORD err = WriteAll(h, data)) {
    ::CloseHandle(h);
    return PathError("write", path, err);
  }
  if (!::CloseHandle(h)) return PathError("close", path, ::GetLastError());
  return base::Ok();
}

// The new file is written under a name of its own beside `path` and moved
// over it with MoveFileExW.
base::Status WriteFileWhole(const std::string& path, std::string_view data, int mode) {
  const std::string temp = path + ".new-" + std::to_string(::GetCurrentProcessId());
  std::wstring wtemp = Widen(temp);
  HANDLE h = ::CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           CreationAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  DWORD err = WriteAll(h, data);
  const char* op = "write";
  if (err == 0 && !::FlushFileBuffers(h)) err = ::GetLastError();
  if (!::CloseHandle(h) && err == 0) {
    err = ::GetLastError();
    op = "close";
  }
  if (err == 0 && !::MoveFileExW(wtemp.c_str(), Widen(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
    op = "rename";
  }
  if (err != 0) {
    ::DeleteFileW(wtemp.c_str());
    return PathError(op, path, err);
  }
  return base::Ok();
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of
// the file, whoever else appends. Others may read, write, rename or delete
// the file while it is open.
base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, int mode) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           CreationAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  return std::unique_ptr<File>(std::make_unique<HandleFile>(h));
}

namespace {

// The folder by its path: each call is the path-based one on the joined name.
class PathFolder : public PrivateFolder {
 public:
  explicit PathFolder(std::string path) : path_(std::move(path)) {}
  base::Result<int64_t> FileSize(const std::string& name) override {
    return platform::FileSize(Join(name));
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return platform::Rename(Join(from), Join(to));
  }
  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& name, int mode) override {
    return platform::OpenAppend(Join(name), mode);
  }

 private:
  std::string Join(const std::string& name) const {
    return base::JoinPath(path_, name, base::PathStyle::kWindows);
  }
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<PrivateFolder>> OpenPrivateFolder(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathError("open", path, ::GetLastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return PathError("open", path, ERROR_DIRECTORY);
  return std::unique_ptr<PrivateFolder>(std::make_unique<PathFolder>(path));
}

base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return SysError("pipe", ::GetLastError());
  return std::make_pair(std::unique_ptr<File>(std::make_unique<HandleFile>(r)),
                        std::unique_ptr<File>(std::make_unique<HandleFile>(w)));
}

}  // namespace platform
