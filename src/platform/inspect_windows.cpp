// Inspecting files and programs on Windows: bounded reads, file facts with
// who else may write them (from their access rules), folder listings, and a
// program run with a time limit in a job that ends with it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>

#include "platform/platform.h"
#include "platform/wincmd.h"

namespace platform {
namespace {

std::string Message(DWORD code) {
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
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// "<op> <path>: <reason>", NotExist() the cause for a missing file or folder.
base::Error Failed(const char* op, const std::string& path, DWORD code) {
  std::string text = std::string(op) + " " + path + ": " + Message(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::Wrap(std::move(text), NotExist());
  }
  return base::Error(std::move(text));
}

// Closes a handle when it leaves scope.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE handle) : h(handle) {}
  ~Owned() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// ---- Who may write ---------------------------------------------------------

// Rights that change a file, or take its name away.
constexpr DWORD kFileWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                              WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights on a folder that let its entries be replaced (adding new names
// replaces nothing).
constexpr DWORD kFolderWrites = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// The SIDs that may write: the object's owner, this user, the
// administrators, the system, and the installer service.
bool Trusted(PSID sid, PSID owner, PSID user) {
  if ((owner != nullptr && ::EqualSid(sid, owner)) || (user != nullptr && ::EqualSid(sid, user))) {
    return true;
  }
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (::CreateWellKnownSid(type, nullptr, buf, &size) && ::EqualSid(sid, buf)) return true;
  }
  wchar_t* text = nullptr;
  bool installer = false;
  if (::ConvertSidToStringSidW(sid, &text)) {
    installer = std::wstring_view(text) ==
                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    ::LocalFree(text);
  }
  return installer;
}

// This process's user.
std::vector<BYTE> CurrentUser() {
  Owned token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<BYTE> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

// Why someone untrusted may change `path`; empty when no one may.
std::string OthersMayWrite(const std::string& path, bool folder, PSID user) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = Widen(path);
  DWORD err = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return "its access rules can't be read: " + Message(err);
  std::string why;
  if (dacl == nullptr) {
    why = "it has no access rules: anyone may write it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      if ((allowed->Mask & (folder ? kFolderWrites : kFileWrites)) == 0) continue;
      if (Trusted(sid, owner, user)) continue;
      wchar_t* text = nullptr;
      std::string name = "another account";
      if (::ConvertSidToStringSidW(sid, &text)) {
        name = Narrow(text);
        ::LocalFree(text);
      }
      why = name + " may write it";
    }
  }
  ::LocalFree(sd);
  return why;
}

}  // namespace

base::Result<FileFacts> InspectFile(const std::string& path, bool follow_links) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  std::wstring wide = Widen(path);
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return Failed("stat", path, ::GetLastError());
  }
  FileFacts facts;
  facts.link = !follow_links && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (facts.link) return facts;
  facts.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.directory;
  facts.executable = facts.regular;

  // The file, then each folder above it up to its root.
  std::vector<BYTE> user = CurrentUser();
  PSID me = user.empty() ? nullptr : user.data();
  std::string at = base::CleanPath(path, base::PathStyle::kWindows);
  for (bool folder = facts.directory;; folder = true) {
    std::string why = OthersMayWrite(at, folder, me);
    if (!why.empty()) {
      facts.writable_by_others = at + ": " + why;
      break;
    }
    std::string up = base::DirName(at, base::PathStyle::kWindows);
    if (up == at || up == ".") break;
    at = std::move(up);
  }
  return facts;
}

base::Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool tail) {
  Owned file(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Failed("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(file.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return base::Error("read " + path + ": not a regular file");
  }
  const int64_t size = (int64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) {
    if (!tail) return base::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    LARGE_INTEGER at;
    at.QuadPart = size - limit;
    if (!::SetFilePointerEx(file.h, at, nullptr, FILE_BEGIN)) {
      return Failed("read", path, ::GetLastError());
    }
  }
  std::string data(static_cast<size_t>(std::min(size, limit)), '\0');
  size_t have = 0;
  while (have < data.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.h, data.data() + have, static_cast<DWORD>(data.size() - have), &got, nullptr)) {
      return Failed("read", path, ::GetLastError());
    }
    if (got == 0) break;  // it shrank meanwhile
    have += got;
  }
  data.resize(have);
  return data;
}

base::Result<std::vector<std::string>> ListFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(Widen(path + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return Failed("open", path, ::GetLastError());
  std::vector<std::string> names;
  do {
    std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<BoundedRun> RunBounded(const std::string& program,
                                    const std::vector<std::string>& args, int timeout_ms,
                                    size_t max_output) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!base::IsAbsolutePath(program, base::PathStyle::kWindows)) {
    return base::Error("exec " + program + ": not an absolute path");
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Owned nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  Owned read_end, write_end;
  if (!nul.valid() || !::CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) {
    return base::Error("exec " + program + ": " + Message(::GetLastError()));
  }
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  // Whatever it starts ends with the job.
  Owned job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() || !::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                                 sizeof limits)) {
    return base::Error("exec " + program + ": " + Message(::GetLastError()));
  }

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  HANDLE inherited[2] = {nul.h, write_end.h};
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return base::Error("exec " + program + ": " + Message(::GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = write_end.h;
  si.lpAttributeList = attrs;
  std::wstring app = Widen(program);
  std::wstring cmdline = Widen(WindowsCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(write_end.h);
  write_end.h = nullptr;
  if (!started) return base::Error("exec " + program + ": " + Message(err));
  Owned process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);

  BoundedRun run;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::max<int64_t>(0, left.count()));
  };
  // Output until it ends, the bound is reached or the time is up.
  for (;;) {
    DWORD ready = 0;
    if (!::PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &ready, nullptr)) break;  // ended
    if (run.output.size() >= max_output || left_ms() == 0) break;
    if (ready == 0) {
      ::Sleep(5);
      continue;
    }
    char buf[4096];
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>({sizeof buf, ready, max_output - run.output.size()}));
    if (!::ReadFile(read_end.h, buf, want, &got, nullptr) || got == 0) break;
    run.output.append(buf, got);
  }
  const bool spoke_enough = run.output.size() >= max_output;
  if (spoke_enough || ::WaitForSingleObject(process.h, left_ms()) != WAIT_OBJECT_0) {
    run.timed_out = !spoke_enough;
    ::TerminateJobObject(job.h, 1);
    ::WaitForSingleObject(process.h, 5000);
    return run;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process.h, &code)) run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace platform
