// What the Windows files of the platform layer share: the system's error
// texts, owned handles and a File on a handle. Only *_windows.cpp files of
// this folder include it; win32_windows.cpp implements it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

// The system's text for an error code, in the user's language, without the
// trailing line break.
std::string SystemMessage(DWORD code);

// "<op> <path>: <reason>", with NotExist() as the cause for a missing file
// or folder.
base::Error PathError(const char* op, const std::string& path, DWORD code);

// "<op>: <reason>".
base::Error SysError(const std::string& op, DWORD code);

// Writes all of `bytes`; 0 or the system's error code.
DWORD WriteAll(HANDLE h, std::string_view bytes);

// A file, pipe end or standard stream. The end of a pipe whose writer has
// gone reads as the end of input; a write to a pipe whose reader has gone
// (ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED) is an error.
class HandleFile : public File {
 public:
  explicit HandleFile(HANDLE h, bool owned = true) : h_(h), owned_(owned) {}
  ~HandleFile() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view bytes) override;
  void Close() override;

 private:
  HANDLE h_;
  bool owned_;
};

// Closes a handle when it leaves scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset();

 private:
  HANDLE h_;
};

// Any other opener may read, write, rename or delete the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace platform
