// Inspecting files and programs on Windows: bounded reads, file facts with
// who else may write them (from their access rules), folder listings, and a
// program run with a time limit in a job that ends with it.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/win32.h"
#include "platform/wincmd.h"

namespace platform {
namespace {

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
  // EqualSid needs valid SIDs, so an owner or user that could not be found is skipped and matches
  // nobody.
  if ((owner != nullptr && ::EqualSid(sid, owner)) || (user != nullptr && ::EqualSid(sid, user))) {
    return true;
  }
  // Each SID is built on the stack in a buffer large enough for any SID. If building one fails, it
  // counts as no match.
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (::CreateWellKnownSid(type, nullptr, buf, &size) && ::EqualSid(sid, buf)) return true;
  }
  wchar_t* text = nullptr;
  bool installer = false;
  // When the SID can't be turned into text the answer stays false, so the account is reported
  // rather than passed over.
  if (::ConvertSidToStringSidW(sid, &text)) {
    installer = std::wstring_view(text) ==
                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    ::LocalFree(text);
  }
  return installer;
}

// The account's name as Windows shows it ("Everyone", "BUILTIN\\Users"),
// else its SID.
std::string AccountName(PSID sid) {
  // A name that does not fit makes the lookup fail, and the SID's text is used instead.
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    // On success the sizes hold the lengths without the terminator, so 0 means an account with no
    // domain, such as "Everyone".
    return domain_size == 0 ? Narrow(name) : Narrow(domain) + "\\" + Narrow(name);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "another account";
  std::string sid_text = Narrow(text);
  ::LocalFree(text);
  return sid_text;
}

// This process's user.
std::vector<BYTE> CurrentUser() {
  // Returns the SID as raw bytes because its length varies; an empty vector means it could not be
  // read.
  Handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return {};
  // The first call is expected to fail and only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return {};
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // `sid` points into `buf`, which goes away on return, so the SID is copied into a vector of its
  // own.
  std::vector<BYTE> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

// Why someone untrusted may change `path`; empty when no one may.
std::string OthersMayWrite(const std::string& path, bool folder, PSID user) {
  // `owner` and `dacl` will point into the block that `sd` receives. Only `sd` is freed, and not
  // before the loop is done with both.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = Widen(path);
  DWORD err = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
  // Rules that can't be read count as a finding, so the caller never takes silence for a clear
  // answer.
  if (err != ERROR_SUCCESS) return "its access rules can't be read: " + SystemMessage(err);
  std::string why;
  // A null DACL grants everyone full access, whereas one with no entries grants nobody any; the
  // latter passes through the loop and leaves `why` empty.
  if (dacl == nullptr) {
    why = "it has no access rules: anyone may write it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      // An inherit-only entry is there for children to inherit and grants nothing on this object.
      // Only allow entries are weighed, so a deny entry does not cancel a finding.
      const bool applies =
          ace->AceType == ACCESS_ALLOWED_ACE_TYPE && (ace->AceFlags & INHERIT_ONLY_ACE) == 0;
      if (!applies) continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID is stored inside the entry itself, starting at this field.
      PSID sid = &allowed->SidStart;
      // The same bit means different things: 2 is FILE_WRITE_DATA on a file, which counts, but
      // FILE_ADD_FILE on a folder, which only adds names and does not.
      if ((allowed->Mask & (folder ? kFolderWrites : kFileWrites)) == 0) continue;
      if (Trusted(sid, owner, user)) continue;
      std::string name = AccountName(sid);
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
    return PathError("stat", path, ::GetLastError());
  }
  FileFacts facts;
  facts.link = !follow_links && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link is reported as such and nothing else is filled in, neither its kind nor who may write
  // it.
  if (facts.link) return facts;
  facts.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.directory;
  // The attributes hold no execute bit, so each regular file counts as executable.
  facts.executable = facts.regular;

  // The file, then each folder above it up to its root.
  std::vector<BYTE> user = CurrentUser();
  // Points into `user`, which therefore has to outlive the loop.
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
  Handle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes and devices such as NUL can be opened by path too, but have no size to bound the read
  // by.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return base::Error("read " + path + ": not a regular file");
  }
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 0 give 4294967296.
  const int64_t size = (int64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) {
    if (!tail) {
      return base::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    LARGE_INTEGER at;
    // With 1000 bytes and a limit of 300 the read starts at 700 and returns the last 300.
    at.QuadPart = size - limit;
    if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) {
      return PathError("read", path, ::GetLastError());
    }
  }
  // The size is fixed here, so a file that grows during the read still yields no more than `limit`
  // bytes.
  std::string data(static_cast<size_t>(std::min(size, limit)), '\0');
  size_t have = 0;
  while (have < data.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), data.data() + have, static_cast<DWORD>(data.size() - have), &got,
                    nullptr)) {
      return PathError("read", path, ::GetLastError());
    }
    if (got == 0) break;  // it shrank meanwhile
    have += got;
  }
  // Cuts off the zero bytes that were never filled if the file ended early.
  data.resize(have);
  return data;
}

base::Result<std::vector<std::string>> ListFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(Widen(path + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  std::vector<std::string> names;
  // FindFirstFileW has already delivered an entry, so it is handled before FindNextFileW is asked
  // for another.
  do {
    std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  // Sorted by byte value, so the result does not depend on the file system's order; "B" comes
  // before "a".
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<BoundedRun> RunBounded(const std::string& program,
                                    const std::vector<std::string>& args, int timeout_ms,
                                    size_t max_output) {
  using Clock = std::chrono::steady_clock;
  // Set once at the start, so starting the program, reading and waiting share one budget. The
  // steady clock ignores changes to the system time.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // No search is made for the program, so a bare name is refused instead of being resolved against
  // some folder.
  if (!base::IsAbsolutePath(program, base::PathStyle::kWindows)) {
    return base::Error("exec " + program + ": not an absolute path");
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  Handle read_end, write_end;
  // If NUL failed to open, CreatePipe is not called, so GetLastError still tells about NUL.
  if (!nul.valid() || !::CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
    return SysError("exec " + program, ::GetLastError());
  }
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  // Whatever it starts ends with the job.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The system kills all processes in the job once its last handle is closed.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                                 &limits, sizeof limits)) {
    return SysError("exec " + program, ::GetLastError());
  }

  // As with the token, the first call only reports the size to allocate.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // The attribute list keeps a pointer to this array, not a copy, so the array must live until
  // CreateProcessW has returned.
  HANDLE inherited[2] = {nul.get(), write_end.get()};
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return SysError("exec " + program, ::GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = write_end.get();
  si.lpAttributeList = attrs;
  std::wstring app = Widen(program);
  // CreateProcessW may write to the command line, so it gets a string of its own that can be
  // modified.
  std::wstring cmdline = Widen(WindowsCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  // Suspended, so that it can be put into the job before it runs; otherwise it could start a
  // process outside the job first.
  BOOL started =
      ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &si.StartupInfo, &pi);
  // Taken at once, before the cleanup calls can overwrite it.
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  // While this process held a write end the pipe would never report its end, and the loop below
  // would run until the time is up.
  write_end.reset();  // the child's copy is now the only writer
  if (!started) return SysError("exec " + program, err);
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());

  BoundedRun run;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the difference is negative, and -1 as a DWORD would be INFINITE; clamping
    // makes it 0, a wait that returns at once.
    return static_cast<DWORD>(std::max<int64_t>(0, left.count()));
  };
  // Output until it ends, the bound is reached or the time is up.
  for (;;) {
    DWORD ready = 0;
    // ReadFile on an empty pipe blocks for as long as a writer is open, which would overrun the
    // deadline. Peeking first means a read happens only when bytes are there. It fails once the
    // writers are gone and the pipe is drained.
    if (!::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &ready, nullptr)) break;  // ended
    if (run.output.size() >= max_output || left_ms() == 0) break;
    if (ready == 0) {
      ::Sleep(5);
      continue;
    }
    char buf[4096];
    DWORD got = 0;
    // With 4096 bytes collected, 10000 ready and a bound of 5000, this asks for 904, so the output
    // never passes `max_output`.
    DWORD want =
        static_cast<DWORD>(std::min<size_t>({sizeof buf, ready, max_output - run.output.size()}));
    if (!::ReadFile(read_end.get(), buf, want, &got, nullptr) || got == 0) break;
    run.output.append(buf, got);
  }
  const bool spoke_enough = run.output.size() >= max_output;
  // The end of the output is not the end of the process, which may close its output and run on, so
  // the rest of the time goes to waiting. With no time left the wait still sees a process that has
  // already exited, and its exit code is then returned.
  if (spoke_enough || ::WaitForSingleObject(process.get(), left_ms()) != WAIT_OBJECT_0) {
    // Stopping a program that reached the output bound is not a timeout. Termination is
    // asynchronous, so the wait that follows gives the process up to five seconds to go. No exit
    // code is set on this path.
    run.timed_out = !spoke_enough;
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
    return run;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace platform
