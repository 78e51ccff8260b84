// Child processes on Windows (and under Wine). The child inherits exactly its
// three standard handles, so children started at the same time never hold
// each other's pipes, and its output ends when it does.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "platform/platform.h"
#include "platform/wincmd.h"
#include "support/child.h"

namespace testsupport {
namespace {

using platform::Widen;

bool SameName(std::wstring_view a, std::wstring_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return std::towupper(x) == std::towupper(y);
  });
}

// The environment of this process, changed as `options` say, as a block of
// "NAME=value" texts each ended by a zero, the whole ended by one more.
// Names compare without regard to case, as Windows does.
std::wstring ChildEnvironment(const ChildOptions& options) {
  std::vector<std::wstring> drop;
  for (const auto& kv : options.setenv) drop.push_back(Widen(kv.first));
  for (const std::string& name : options.unsetenv) drop.push_back(Widen(name));
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" start with '=': their name goes on to the
    // second '='.
    std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    if (std::none_of(drop.begin(), drop.end(), [&](const std::wstring& d) { return SameName(d, name); })) {
      block.append(entry).push_back(L'\0');
    }
  }
  if (env != nullptr) ::FreeEnvironmentStringsW(env);
  for (const auto& [name, value] : options.setenv) {
    block.append(Widen(name + "=" + value)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A CRT descriptor that owns `h`; closing the descriptor closes the handle.
int Descriptor(HANDLE h) { return ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY); }

std::string LastError(const char* what) {
  return std::string(what) + ": Windows error " + std::to_string(::GetLastError());
}

}  // namespace

std::string BinaryBesideThisProgram() {
  base::Result<std::string> self = platform::SelfPath();
  if (!self.ok()) {
    ADD_FAILURE() << "own path: " << self.error().text();
    return "veltrane-host.exe";
  }
  return self->substr(0, self->find_last_of("\\/") + 1) + "veltrane-host.exe";
}

Child::Child(const std::string& program, ChildOptions options) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr,
         err_w = nullptr;
  bool made = ::CreatePipe(&out_r, &out_w, &inherit, 0) && ::CreatePipe(&err_r, &err_w, &inherit, 0);
  if (made && options.stdin_mode == StdinMode::kPipe) {
    made = ::CreatePipe(&in_r, &in_w, &inherit, 0);
  } else if (made) {
    in_r = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
    made = in_r != INVALID_HANDLE_VALUE;
  }
  auto close_all = [&] {
    for (HANDLE h : {in_r, in_w, out_r, out_w, err_r, err_w}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  if (!made) {
    ADD_FAILURE() << LastError("pipe");
    close_all();
    return;
  }
  // Our own ends stay here.
  for (HANDLE h : {in_w, out_r, err_r}) {
    if (h != nullptr) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  HANDLE inherited[3] = {in_r, out_w, err_w};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    ADD_FAILURE() << LastError("handle list");
    close_all();
    return;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = attrs;

  // The system looks the program up (adding ".exe" when the name has no
  // extension) and reads the arguments back with the C runtime's rules.
  std::string cmdline;
  platform::AppendWindowsArg(cmdline, program);
  for (const std::string& a : options.args) {
    cmdline += ' ';
    platform::AppendWindowsArg(cmdline, a);
  }
  std::wstring wcmdline = Widen(cmdline);
  std::wstring env = ChildEnvironment(options);
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(nullptr, wcmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                  env.data(), nullptr, &si.StartupInfo, &pi);
  std::string start_error = started ? "" : LastError("CreateProcess");
  ::DeleteProcThreadAttributeList(attrs);
  // The child's ends now belong to the child alone.
  for (HANDLE h : {in_r, out_w, err_w}) ::CloseHandle(h);
  if (!started) {
    ADD_FAILURE() << "starting " << program << ": " << start_error;
    for (HANDLE h : {in_w, out_r, err_r}) {
      if (h != nullptr) ::CloseHandle(h);
    }
    return;
  }
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
  if (in_w != nullptr) stdin_fd_ = Descriptor(in_w);
  out_reader_ = std::thread(&Child::Drain, this, Descriptor(out_r), &out_);
  err_reader_ = std::thread(&Child::Drain, this, Descriptor(err_r), &err_);
}

Child::~Child() {
  if (process_ != nullptr && !exit_code_) Kill();
  CloseStdin();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (process_ != nullptr) ::CloseHandle(static_cast<HANDLE>(process_));
}

// Anonymous pipes can't be waited on, so the reader looks for bytes and
// naps briefly while there are none; the naps grow while the pipe stays
// quiet. The pipe ends (ERROR_BROKEN_PIPE) when the child and every
// process that inherited the write end are gone.
void Child::Drain(int fd, Stream* stream) {
  HANDLE h = OsHandle(fd);
  char buf[16384];
  DWORD nap = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail == 0) {
      ::Sleep(nap);
      nap = std::min<DWORD>(nap + 1, 10);
      continue;
    }
    nap = 0;
    DWORD got = 0;
    if (!::ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) break;
    std::lock_guard lock(mu_);
    stream->data.append(buf, got);
    changed_.notify_all();
  }
  ::_close(fd);
  std::lock_guard lock(mu_);
  stream->ended = true;
  changed_.notify_all();
}

void Child::Kill() {
  ::TerminateProcess(static_cast<HANDLE>(process_), 1);
  ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  exit_code_ = -1;
}

bool Child::WriteStdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(OsHandle(stdin_fd_), bytes.data(), chunk, &put, nullptr) || put == 0) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) ::_close(stdin_fd_);
  stdin_fd_ = -1;
}

int Child::Wait(Duration timeout) {
  if (process_ == nullptr) return -1;
  if (exit_code_) return *exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE process = static_cast<HANDLE>(process_);
  DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(timeout.count()));
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0) {
    Kill();
    ADD_FAILURE() << "child " << pid_ << " did not end in time; stderr: " << Stderr();
    return -1;
  }
  if (!::GetExitCodeProcess(process, &code)) {
    ADD_FAILURE() << LastError("GetExitCodeProcess");
    exit_code_ = -1;
    return -1;
  }
  exit_code_ = static_cast<int>(code);
  // Output ends when the last holder of the pipes is gone.
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline + std::chrono::seconds(1),
                           [&] { return out_.ended && err_.ended; })) {
    ADD_FAILURE() << "the child's output did not end after it exited";
  }
  return *exit_code_;
}

}  // namespace testsupport
