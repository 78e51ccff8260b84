/*
 * Drives an installer through its windows from another process and reads back what it left in the
 * registry, in version resources and in MSI packages. Start launches a command line and hands over
 * a process handle, which Finish waits on, closes and turns into an exit code. Between the two,
 * the page functions poll: they look up the process's dialogs afresh in each round, act on what
 * they find, and look again 50 ms later. Start failures and overrun deadlines are reported as test
 * failures here, while a missing key, value or version resource is an ordinary empty result.
 */
#include "system.h"

#include <windows.h>

#include <commctrl.h>
#include <msiquery.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "platform/platform.h"

namespace installertest {
namespace {

using platform::Narrow;
using platform::Widen;

// Control ids of NSIS's pages: the default button of the outer window, the
// progress bar and the details list of the progress page.
constexpr int kNextButton = 1;
constexpr int kCancelButton = 2;
constexpr int kProgressBar = 1004;
constexpr int kDetailsList = 1016;

HKEY RootOf(Hive hive) { return hive == Hive::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
// The view is named for the machine's hives so that the answer doesn't depend on whether this
// process is 32-bit or 64-bit. Opening and deleting a key must use the same view, or they would
// reach different keys.
REGSAM ViewOf(Hive hive) {
  switch (hive) {
    case Hive::kUser:
      return 0;
    case Hive::kMachine:
      return KEY_WOW64_64KEY;
    case Hive::kMachine32:
      return KEY_WOW64_32KEY;
  }
  return 0;
}

// A key opened for reading and closed with the object. get() is null when the key could not be
// opened, for whatever reason, and RegKeyExists counts that as missing.
class Key {
 public:
  Key(Hive hive, const std::string& path) {
    if (::RegOpenKeyExW(RootOf(hive), Widen(path).c_str(), 0, KEY_READ | ViewOf(hive), &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The process handle belongs to whoever holds this and is closed by Finish; null means that the
// start failed. The pid serves to recognise the process's windows.
struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

Started Start(const std::string& command_line) {
  // CreateProcessW may write to its command line, so it gets a buffer of its own. With no
  // application name given, the program is taken from the line's first token, so a path with
  // spaces needs its quotes.
  std::wstring cmd = Widen(command_line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "starting " << command_line << ": Windows error " << ::GetLastError();
    return {};
  }
  ::CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// Waits for the end of `started` and closes it; -1 after killing it at the deadline.
int Finish(Started started, Duration timeout, const std::string& what) {
  // Start has already reported this failure, so it isn't reported twice.
  if (started.process == nullptr) return -1;
  // Stays -1 when the process is killed: the 1 given to TerminateProcess isn't read back.
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(started.process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ADD_FAILURE() << what << " still ran after " << timeout.count() << " ms; killed";
    ::TerminateProcess(started.process, 1);
    ::WaitForSingleObject(started.process, 5000);
  } else {
    ::GetExitCodeProcess(started.process, &code);
  }
  ::CloseHandle(started.process);
  return static_cast<int>(code);
}

// The visible dialogs of `pid`: NSIS's outer window, whose page is a child
// dialog, and a message box (a dialog without one).
struct DialogSearch {
  // The pid goes in and the windows come out, null when not found. outer and page are set
  // together.
  DWORD pid;
  HWND outer = nullptr;
  HWND page = nullptr;
  HWND message_box = nullptr;
};

// Called for each top-level window. It returns TRUE even after a match, so that one pass can find
// both the outer window and a message box over it.
BOOL CALLBACK FindDialogs(HWND w, LPARAM arg) {
  auto* s = reinterpret_cast<DialogSearch*>(arg);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  wchar_t name[16] = {};
  ::GetClassNameW(w, name, 16);
  // #32770 is the window class of Windows' own dialogs.
  if (pid != s->pid || !::IsWindowVisible(w) || std::wstring_view(name) != L"#32770") return TRUE;
  if (HWND page = ::FindWindowExW(w, nullptr, L"#32770", nullptr)) {
    s->outer = w;
    s->page = page;
  } else {
    s->message_box = w;
  }
  return TRUE;
}

DialogSearch FindDialogsOf(DWORD pid) {
  DialogSearch s{pid};
  ::EnumWindows(FindDialogs, reinterpret_cast<LPARAM>(&s));
  return s;
}

// Presses the button `id` of the dialog `dialog` if it is there and enabled.
bool Press(HWND dialog, int id) {
  // The click is posted, not sent: a handler that opens a message box would otherwise keep the
  // caller waiting until the box is closed. True therefore means that the click was queued, not
  // that the page has reacted.
  HWND button = ::GetDlgItem(dialog, id);
  if (button == nullptr || !::IsWindowEnabled(button)) return false;
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  return true;
}

// The texts of a list view in another process: its items are read through
// a buffer in that process.
std::vector<std::string> ReadListView(HWND list) {
  std::vector<std::string> lines;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(list, &pid);
  HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) {
    ADD_FAILURE() << "opening the installer's process: Windows error " << ::GetLastError();
    return lines;
  }
  constexpr size_t kChars = 2048;
  // One block holds the item and, right behind it, its text: 2048 characters of 2 bytes, so 4096
  // bytes after the LVITEMW.
  const size_t size = sizeof(LVITEMW) + kChars * sizeof(wchar_t);
  auto* remote = static_cast<char*>(
      ::VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (remote == nullptr) {
    ADD_FAILURE() << "memory in the installer's process: Windows error " << ::GetLastError();
    ::CloseHandle(process);
    return lines;
  }
  const auto count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    LVITEMW item{};
    item.iSubItem = 0;
    item.cchTextMax = kChars;
    // An address in the other process, which the list view writes to; it can't be dereferenced
    // here.
    item.pszText = reinterpret_cast<LPWSTR>(remote + sizeof(LVITEMW));
    std::wstring text(kChars, L'\0');
    SIZE_T moved = 0;
    // Written again for each row, so nothing that the control changed in the item carries over to
    // the next. A failed copy ends the loop and keeps the lines read so far.
    if (!::WriteProcessMemory(process, remote, &item, sizeof item, &moved)) break;
    // The message returns the text's length without the terminating null, so just that many
    // characters are copied back.
    const auto n = static_cast<size_t>(
        ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote)));
    if (!::ReadProcessMemory(process, remote + sizeof(LVITEMW), text.data(),
                             std::min(n, kChars) * sizeof(wchar_t), &moved)) {
      break;
    }
    text.resize(std::min(n, kChars));
    lines.push_back(Narrow(text));
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  ::CloseHandle(process);
  return lines;
}

// The button of `page` whose text is `text`, if any.
HWND FindButton(HWND page, const std::string& text) {
  // No choice was asked for; without this, a button with an empty caption would match.
  if (text.empty()) return nullptr;
  struct Search {
    std::wstring text;
    HWND found = nullptr;
  } search{Widen(text)};
  ::EnumChildWindows(
      page,
      [](HWND w, LPARAM arg) -> BOOL {
        auto* s = reinterpret_cast<Search*>(arg);
        wchar_t name[16] = {};
        ::GetClassNameW(w, name, 16);
        std::wstring caption(256, L'\0');
        // The comparison below is exact, including an accelerator mark: "&Repair" doesn't match
        // "Repair".
        caption.resize(static_cast<size_t>(::GetWindowTextW(w, caption.data(), 256)));
        if (std::wstring_view(name) != L"Button" || caption != s->text) return TRUE;
        s->found = w;
        // Ends the enumeration, so the first match wins.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Never negative: Finish casts the time to a DWORD, where -5 ms would become a wait of 4294967291
// ms. Zero makes it check just once whether the process has ended.
Duration TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(Duration(0),
                  std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace

bool UnderWine() {
  // Wine's ntdll exports this function; that of Windows doesn't.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool CanMakeWindows() {
  // STATIC is a predefined class, so none has to be registered, and without WS_VISIBLE the window
  // isn't shown.
  HWND w = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (w == nullptr) return false;
  ::DestroyWindow(w);
  return true;
}

std::string LocalAppData() {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
    ADD_FAILURE() << "no local application data folder";
    return "";
  }
  return Narrow(path);
}

std::string ProgramFiles() {
  wchar_t path[MAX_PATH];
  // This gives the 64-bit folder to a 64-bit process; a 32-bit one would get the x86 folder.
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, path))) {
    ADD_FAILURE() << "no Program Files folder";
    return "";
  }
  return Narrow(path);
}

std::string SystemFolder() {
  wchar_t path[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
  // When the buffer is too small, the call returns the size it needs, so a result of MAX_PATH or
  // more is a failure too.
  if (n == 0 || n >= MAX_PATH) {
    ADD_FAILURE() << "no system folder";
    return "";
  }
  return Narrow(path);
}

std::optional<std::string> RegString(Hive hive, const std::string& key, const std::string& name) {
  Key k(hive, key);
  if (k.get() == nullptr) return std::nullopt;
  std::wstring wname = Widen(name);
  DWORD type = 0, bytes = 0;
  // The first call asks for type and size alone. REG_EXPAND_SZ and REG_MULTI_SZ values count as
  // not text.
  if (::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // The registry may hold text without its terminating null, so there is room for one more. "ab"
  // stored with its null is 6 bytes and gets 6 / 2 + 1 = 4 characters.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Cuts at the first null, dropping the stored terminator and the spare character.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return Narrow(value);
}

std::optional<uint32_t> RegDword(Hive hive, const std::string& key, const std::string& name) {
  Key k(hive, key);
  if (k.get() == nullptr) return std::nullopt;
  DWORD type = 0, value = 0, bytes = sizeof value;
  if (::RegQueryValueExW(k.get(), Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return value;
}

bool RegKeyExists(Hive hive, const std::string& key) { return Key(hive, key).get() != nullptr; }

// RegDeleteTreeW without a subkey name empties the key but leaves the key itself. RegDeleteKeyExW
// then removes it, which works only on a key without subkeys.
void DeleteRegKey(Hive hive, const std::string& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(RootOf(hive), Widen(key).c_str(), 0, KEY_ALL_ACCESS | ViewOf(hive), &k) != ERROR_SUCCESS) {
    return;
  }
  ::RegDeleteTreeW(k, nullptr);
  ::RegCloseKey(k);
  ::RegDeleteKeyExW(RootOf(hive), Widen(key).c_str(), ViewOf(hive), 0);
}

std::optional<VersionResource> ReadVersionResource(const std::string& path) {
  const std::wstring file = Widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  VersionResource r;
  void* value = nullptr;
  UINT bytes = 0;
  // The pointers that VerQueryValueW returns lead into `data`, so their contents are copied to `r`
  // before it goes.
  if (::VerQueryValueW(data.data(), L"\\", &value, &bytes) && bytes >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    auto text = [](DWORD ms, DWORD ls) {
      return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) +
             "." + std::to_string(LOWORD(ls));
    };
    r.file_version = text(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    r.product_version = text(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  struct Translation {
    WORD language, code_page;
  };
  // Without a translation the texts can't be looked up; the numeric versions are still returned.
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &bytes) ||
      bytes < sizeof(Translation)) {
    return r;
  }
  const auto* t = static_cast<const Translation*>(value);
  wchar_t block[64];
  // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\, to which the names
  // below are added. A name that the file lacks gets no entry.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", t->language, t->code_page);
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "LegalCopyright", "ProductName",
                           "ProductVersion"}) {
    if (::VerQueryValueW(data.data(), (block + Widen(name)).c_str(), &value, &bytes) && bytes > 0) {
      r.strings[name] = Narrow(static_cast<const wchar_t*>(value));
    }
  }
  return r;
}

std::vector<std::string> RegSubkeys(Hive hive, const std::string& key) {
  std::vector<std::string> names;
  Key k(hive, key);
  if (k.get() == nullptr) return names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Set again for each key: the call takes the buffer's size here and leaves the name's length
    // in it.
    DWORD chars = 256;
    if (::RegEnumKeyExW(k.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(Narrow(std::wstring(name, chars)));
  }
  return names;
}

std::vector<std::string> QueryPackage(const std::string& msi, const std::string& sql) {
  std::vector<std::string> rows;
  MSIHANDLE db = 0, view = 0, record = 0;
  if (::MsiOpenDatabaseW(Widen(msi).c_str(), MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) {
    ADD_FAILURE() << "opening " << msi;
    return rows;
  }
  if (::MsiDatabaseOpenViewW(db, Widen(sql).c_str(), &view) == ERROR_SUCCESS &&
      ::MsiViewExecute(view, 0) == ERROR_SUCCESS) {
    // Each fetch yields a new record handle, so it is closed within the loop.
    while (::MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      std::wstring text(1024, L'\0');
      // Goes in as the buffer's size and comes out as the text's length without the null.
      DWORD chars = static_cast<DWORD>(text.size());
      if (::MsiRecordGetStringW(record, 1, text.data(), &chars) == ERROR_SUCCESS) {
        text.resize(chars);
        rows.push_back(Narrow(text));
      }
      ::MsiCloseHandle(record);
    }
  } else {
    ADD_FAILURE() << "query " << sql << " on " << msi;
  }
  if (view != 0) ::MsiCloseHandle(view);
  ::MsiCloseHandle(db);
  return rows;
}

int RunCommandLine(const std::string& command_line, Duration timeout) {
  return Finish(Start(command_line), timeout, command_line);
}

HeldFile::HeldFile(const std::string& path)
    : handle_(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}

HeldFile::~HeldFile() {
  if (ok()) ::CloseHandle(handle_);
}

// CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
bool HeldFile::ok() const { return handle_ != INVALID_HANDLE_VALUE; }

PagesRun ClickThroughPages(const std::string& command_line, Duration timeout, const std::string& choice) {
  PagesRun run;
  Started started = Start(command_line);
  if (started.process == nullptr) return run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HWND pressed_on = nullptr;  // the page whose button was pressed last
  // The wait is also the pause between two looks at the windows.
  while (::WaitForSingleObject(started.process, 50) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < deadline) {
    DialogSearch s = FindDialogsOf(started.pid);
    // A page gets one press; after it, the loop waits for another page window to take its place.
    if (s.page == nullptr || s.page == pressed_on) continue;
    HWND next = ::GetDlgItem(s.outer, kNextButton);
    if (next == nullptr || !::IsWindowEnabled(next)) continue;
    // A progress page: once its work is done, what its list shows.
    if (HWND list = ::GetDlgItem(s.page, kDetailsList)) {
      HWND bar = ::GetDlgItem(s.page, kProgressBar);
      // PBM_GETRANGE with FALSE returns the upper limit: at 40 of 100 the page is still working,
      // so it is looked at again in the next round.
      if (bar != nullptr &&
          ::SendMessageW(bar, PBM_GETPOS, 0, 0) < ::SendMessageW(bar, PBM_GETRANGE, FALSE, 0)) {
        continue;
      }
      // Read before the button is pressed, since the list goes away with its page.
      run.details.push_back(ReadListView(list));
    }
    // Sent, not posted, so the choice has taken effect before the default button is pressed.
    if (HWND chosen = FindButton(s.page, choice)) ::SendMessageW(chosen, BM_CLICK, 0, 0);
    if (Press(s.outer, kNextButton)) pressed_on = s.page;
  }
  run.exit_code = Finish(started, TimeLeft(deadline), command_line);
  return run;
}

int CancelOnFirstPage(const std::string& command_line, Duration timeout) {
  Started started = Start(command_line);
  if (started.process == nullptr) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool cancelled = false;
  while (::WaitForSingleObject(started.process, 50) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < deadline) {
    DialogSearch s = FindDialogsOf(started.pid);
    // A dialog without a page counts as the question only after Cancel was pressed, because the
    // outer window looks the same before its first page exists.
    if (s.message_box != nullptr && cancelled) {
      Press(s.message_box, IDYES);
    } else if (s.outer != nullptr && !cancelled) {
      // Stays false while the button is missing or disabled, so the next round tries again.
      cancelled = Press(s.outer, kCancelButton);
    }
  }
  return Finish(started, TimeLeft(deadline), command_line);
}

}  // namespace installertest
