// This process on Windows: its id, its executable, its end and its heap.
#include <malloc.h>

#include <cstdlib>

#include "platform/win32.h"

namespace platform {

int64_t ProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

base::Result<std::string> SelfPath() {
  std::wstring module;
  for (DWORD size = MAX_PATH;; size *= 2) {
    module.resize(size);
    DWORD n = ::GetModuleFileNameW(nullptr, module.data(), size);
    if (n == 0) return SysError("GetModuleFileName", ::GetLastError());
    if (n < size) {
      module.resize(n);
      break;
    }
    if (size >= 32768) return SysError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER);
  }
  Handle h(::CreateFileW(module.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return PathError("open", Narrow(module), ::GetLastError());
  // Resolves links and junctions; the answer is an extended path.
  std::wstring final_path;
  for (DWORD size = MAX_PATH;;) {
    final_path.resize(size);
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), final_path.data(), size,
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return PathError("GetFinalPathNameByHandle", Narrow(module), ::GetLastError());
    if (n < size) {
      final_path.resize(n);
      break;
    }
    size = n;  // the size needed, terminator included
  }
  std::wstring_view p = final_path;
  if (p.substr(0, 8) == L"\\\\?\\UNC\\") return "\\\\" + Narrow(p.substr(8));
  if (p.substr(0, 4) == L"\\\\?\\") return Narrow(p.substr(4));
  return Narrow(p);
}

const char* BuildPlatform() { return "windows/amd64"; }

void Exit(int code) { std::_Exit(code); }

void ReleaseFreeMemory() {
  // The C runtime's heap: free blocks coalesced, large free ranges
  // decommitted.
  ::_heapmin();
}

}  // namespace platform
