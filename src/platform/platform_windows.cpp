// The platform layer on Windows. Texts are UTF-8 inside the program and
// UTF-16 at every Win32 call; the conversions happen here and nowhere else.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/wincmd.h"

namespace platform {

std::wstring Widen(std::string_view s) {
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

namespace {

// The system's text for an error code, in the user's language, without the
// trailing line break.
std::string SystemMessage(DWORD code) {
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
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// "<op> <path>: <reason>", with NotExist() as the cause for a missing file
// or folder.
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

// Writes all of `bytes`; 0 or the system's error code.
DWORD WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &put, nullptr)) return ::GetLastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(put);
  }
  return 0;
}

// A file, pipe end or standard stream. The end of a pipe whose writer has
// gone reads as the end of input; a write to a pipe whose reader has gone
// (ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED) is an error.
class HandleFile : public File {
 public:
  explicit HandleFile(HANDLE h, bool owned = true) : h_(h), owned_(owned) {}
  ~HandleFile() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_, buf, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
      return SysError("read", err);
    }
    return static_cast<size_t>(got);
  }

  base::Status Write(std::string_view bytes) override {
    if (DWORD err = WriteAll(h_, bytes)) return SysError("write", err);
    return base::Ok();
  }

  void Close() override {
    if (owned_ && h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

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
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Files made with a mode that lacks the owner's write bit are made
// read-only; Windows honours no other bit.
DWORD CreationAttributes(int mode) {
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsDirectory(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t SecondsOf(const SYSTEMTIME& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 +
         t.wSecond;
}

bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  });
}

}  // namespace

// ---- Process and console --------------------------------------------------

std::vector<std::string> Args(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

void PrepareStdio() {
  // The program reads and writes the handles directly; binary mode keeps
  // anything that goes through the C runtime byte-exact as well.
  if (_fileno(stdin) >= 0) _setmode(_fileno(stdin), _O_BINARY);
  if (_fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
}

// The browser makes the pipe and chooses its size.
void GrowStdoutPipe() {}

base::Reader& Stdin() {
  static HandleFile f(::GetStdHandle(STD_INPUT_HANDLE), false);
  return f;
}

base::Writer& Stdout() {
  static HandleFile f(::GetStdHandle(STD_OUTPUT_HANDLE), false);
  return f;
}

base::Writer& Stderr() {
  static HandleFile f(::GetStdHandle(STD_ERROR_HANDLE), false);
  return f;
}

// A console and the NUL device are character devices; a pipe or a disk file
// is not.
bool StdinIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) == FILE_TYPE_CHAR;
}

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

// ---- Environment and time -------------------------------------------------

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

// The system's time zone rules for that instant, daylight saving included;
// the offset is the difference of the two broken-down times.
LocalTime ToLocalTime(int64_t unix_seconds) {
  constexpr int64_t kEpochFrom1601 = 11644473600;  // seconds from 1601 to 1970
  constexpr int64_t kTicksPerSecond = 10000000;      // FILETIME counts 100 ns
  SYSTEMTIME utc{}, local{};
  int64_t since1601 = std::clamp<int64_t>(unix_seconds, -kEpochFrom1601,
                                          INT64_MAX / kTicksPerSecond - kEpochFrom1601) +
                      kEpochFrom1601;
  int64_t ticks = since1601 * kTicksPerSecond;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::FileTimeToSystemTime(&ft, &utc)) return LocalTime{1970, 1, 1, 0, 0, 0, 0};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return LocalTime{local.wYear,   local.wMonth,  local.wDay, local.wHour,
                   local.wMinute, local.wSecond, static_cast<int>(SecondsOf(local) - SecondsOf(utc))};
}

// ---- File system ----------------------------------------------------------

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

// ---- Child processes ------------------------------------------------------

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

// ---- Network interfaces ---------------------------------------------------

// Windows reports one operational state per adapter; a disabled adapter is
// either absent or not up, so `up` is always true and `running` carries the
// state.
base::Result<std::vector<Interface>> Interfaces() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<ULONGLONG> buf;  // 8-byte aligned, as the records need
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size / sizeof(ULONGLONG) + 1);
    size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<Interface> result;
  if (rc == ERROR_NO_DATA) return result;
  if (rc != NO_ERROR) return SysError("GetAdaptersAddresses", rc);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface iface;
    iface.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string();
    iface.up = true;
    iface.running = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        iface.addrs.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        iface.addrs.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      }
    }
    result.push_back(std::move(iface));
  }
  return result;
}

}  // namespace platform
