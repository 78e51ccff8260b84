// What the installer's tests need of Windows: the current user's and the
// machine's registry, programs started with a command line exactly as given,
// a file held open against replacement, the installer's pages clicked
// through without a person, reading the details list that they show, files'
// version resources, and what Windows Installer knows of packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace installertest {

using Duration = std::chrono::milliseconds;

// True when running under Wine.
bool UnderWine();

// True when this process can make windows (under Wine: when the prefix has
// a display driver, such as the null one that scripts/wine-check sets).
bool CanMakeWindows();

// The current user's local application data folder as the shell knows it
// (the installer's $LOCALAPPDATA, which need not be the environment's).
std::string LocalAppData();

// The 64-bit Program Files folder, and the system folder (System32).
std::string ProgramFiles();
std::string SystemFolder();

// Where a key is: HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE in its 64-bit or
// 32-bit view (the 32-bit one is Software\Wow6432Node).
enum class Hive { kUser, kMachine, kMachine32 };

// A text value of the key `key` ("" names the default value); nullopt when
// the key or value is missing or not text.
std::optional<std::string> RegString(Hive hive, const std::string& key, const std::string& name);
// A DWORD value, likewise.
std::optional<uint32_t> RegDword(Hive hive, const std::string& key, const std::string& name);
bool RegKeyExists(Hive hive, const std::string& key);
// Removes the key with everything below it; a missing key is fine.
void DeleteRegKey(Hive hive, const std::string& key);

inline std::optional<std::string> UserString(const std::string& key, const std::string& name) {
  return RegString(Hive::kUser, key, name);
}
inline std::optional<uint32_t> UserDword(const std::string& key, const std::string& name) {
  return RegDword(Hive::kUser, key, name);
}
inline bool UserKeyExists(const std::string& key) { return RegKeyExists(Hive::kUser, key); }
inline void DeleteUserKey(const std::string& key) { DeleteRegKey(Hive::kUser, key); }

// A file's version resource: the fixed file and product versions as
// "a.b.c.d", and the texts of its first translation by name.
struct VersionResource {
  std::string file_version;
  std::string product_version;
  std::map<std::string, std::string> strings;
};
// nullopt when the file has none.
std::optional<VersionResource> ReadVersionResource(const std::string& path);

// The names of the subkeys of `key`.
std::vector<std::string> RegSubkeys(Hive hive, const std::string& key);

// The first column of a query on a package's database, a row per entry.
std::vector<std::string> QueryPackage(const std::string& msi, const std::string& sql);

// Starts `command_line` as it is (the caller quotes) and waits for the
// process. Returns its exit code; at the deadline kills it, fails the test
// and returns -1.
int RunCommandLine(const std::string& command_line, Duration timeout);

// A file open for reading that others may read but not delete, rename or
// write, for as long as this lives.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const;

 private:
  void* handle_;
};

struct PagesRun {
  int exit_code = -1;
  // The details list of each progress page, as it stood when the page's work
  // had ended, one text per line.
  std::vector<std::vector<std::string>> details;
};

// Starts the installer or uninstaller `command_line` with its pages and
// presses the default button (Next, Install, Uninstall, Close, Finish) of
// each page whenever it is enabled, until the program ends; on a page with a
// button (a choice) whose text is `choice`, that one first. At the deadline
// kills it and fails the test.
PagesRun ClickThroughPages(const std::string& command_line, Duration timeout, const std::string& choice = "");

// Starts `command_line` likewise, presses Cancel on its first page and Yes
// when asked whether to quit; returns the exit code.
int CancelOnFirstPage(const std::string& command_line, Duration timeout);

}  // namespace installertest
