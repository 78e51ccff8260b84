// The Windows helpers of the platform layer. Texts are UTF-8 inside the
// program and UTF-16 at every Win32 call; the conversions happen here and
// nowhere else.
#include <algorithm>

#include "platform/win32.h"

namespace platform {

// Converts in two calls: the first only counts UTF-16 units, the second fills a string of that
// size. The length is passed explicitly, so `s` needs no terminator and an embedded NUL survives.
// Narrow works the same way in reverse.
std::wstring Widen(std::string_view s) {
  // MultiByteToWideChar fails on a length of 0, so empty text never reaches it.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::string SystemMessage(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer here, hence
  // the cast below; that buffer must go back through LocalFree.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code the system has no text for still yields a readable reason, such as "Windows error
  // 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

base::Error PathError(const char* op, const std::string& path, DWORD code) {
  std::string text = std::string(op) + " " + path + ": " + SystemMessage(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::Wrap(std::move(text), NotExist());
  }
  return base::Error(std::move(text));
}

base::Error SysError(const std::string& op, DWORD code) {
  return base::Error(op + ": " + SystemMessage(code));
}

DWORD WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so a larger text goes out in pieces: 2.5 GiB as 1, 1 and 0.5
    // GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &put, nullptr)) return ::GetLastError();
    // A successful call that wrote nothing would otherwise repeat this loop forever.
    if (put == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(put);
  }
  return 0;
}

base::Result<size_t> HandleFile::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h_, buf, want, &got, nullptr)) {
    DWORD err = ::GetLastError();
    // Zero bytes tells the caller that input has ended, so these two codes are not errors.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return SysError("read", err);
  }
  return static_cast<size_t>(got);
}

base::Status HandleFile::Write(std::string_view bytes) {
  if (DWORD err = WriteAll(h_, bytes)) return SysError("write", err);
  return base::Ok();
}

void HandleFile::Close() {
  if (owned_ && h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  // Forgotten even when not owned, so a second Close, such as the destructor's, closes nothing.
  h_ = INVALID_HANDLE_VALUE;
}

void Handle::reset() {
  if (valid()) ::CloseHandle(h_);
  h_ = nullptr;
}

}  // namespace platform
