// Environment variables and the temporary folder on Windows.
#include <stdlib.h>

#include "platform/win32.h"

namespace platform {

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  std::wstring value;
  DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  while (size != 0) {
    value.resize(size);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n < size) {
      value.resize(n);
      return Narrow(value);
    }
    size = n;  // it grew in between
  }
  return {};
}

// Both the process environment (which children inherit) and the C
// runtime's copy (which getenv reads).
void Setenv(const char* name, const std::string& value) {
  std::wstring wname = Widen(name), wvalue = Widen(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void Unsetenv(const char* name) {
  std::wstring wname = Widen(name);
  _wputenv_s(wname.c_str(), L"");
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
}

std::string UserStateDir() { return {}; }

// GetTempPathW's folder (TMP, TEMP, USERPROFILE or the Windows folder) with
// its trailing backslash removed, so that it joins like any other folder; a
// drive root keeps it ("C:\"). Empty when the system cannot say.
std::string TempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n > buf.size()) return {};
  std::string dir = Narrow(std::wstring_view(buf.data(), n));
  if (dir.size() > base::WindowsRootLength(dir) && (dir.back() == '\\' || dir.back() == '/')) {
    dir.pop_back();
  }
  return dir;
}

}  // namespace platform
