// Child processes on Windows.
#include <algorithm>

#include "platform/wincmd.h"
#include "platform/win32.h"

namespace platform {
namespace {

bool IsFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  });
}

}  // namespace

// The program is looked up here rather than by CreateProcessW, whose own
// search tries the current folder and the system folders before PATH. The
// child inherits exactly its three standard handles (a handle list), so
// children started at the same time by other threads never hold our pipe.
base::Result<ChildResult> RunChild(const std::string& program, const std::vector<std::string>& args,
                                   ChildOutput output) {
  std::string path;
  for (const std::string& c :
       WindowsProgramCandidates(program, Getenv("PATH"), Getenv("PATHEXT"))) {
    if (IsFile(c)) {
      path = c;
      break;
    }
  }
  if (path.empty()) return base::Error("exec " + program + ": executable file not found in %PATH%");
  // cmd.exe would read the arguments of a batch file with its own rules, in
  // which & and | start further commands.
  if (EndsWithNoCase(path, ".bat") || EndsWithNoCase(path, ".cmd")) {
    return base::Error("exec " + program + ": batch file " + path + " is not started");
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return SysError("open NUL", ::GetLastError());
  Handle read_end, write_end;
  bool collect = output == ChildOutput::kCollect;
  if (collect) {
    if (!::CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
      return SysError("pipe", ::GetLastError());
    }
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE out = collect ? write_end.get() : nul.get();
  HANDLE inherited[2] = {nul.get(), write_end.get()};

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   (collect ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr)) {
    return SysError("exec " + program, ::GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;

  std::wstring app = Widen(path);
  std::wstring cmdline = Widen(WindowsCommandLine(path, args));
  PROCESS_INFORMATION pi{};
  // No console window flashes up when this program runs without one.
  BOOL started = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                  nullptr, &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  write_end.reset();  // the child's copy is now the only writer
  nul.reset();
  if (!started) return SysError("exec " + program, err);
  ::CloseHandle(pi.hThread);
  Handle process(pi.hProcess);

  ChildResult result;
  if (collect) {
    HandleFile r(read_end.get(), false);
    char buf[4096];
    for (;;) {
      base::Result<size_t> k = r.Read(buf, sizeof buf);
      if (!k.ok() || *k == 0) break;
      result.output.append(buf, *k);
    }
  }
  DWORD code = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.get(), &code)) {
    return SysError("wait", ::GetLastError());
  }
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace platform
