// The operating system, behind one interface. The *_posix.cpp and
// *_windows.cpp files of this folder implement it; no other file calls POSIX
// or Win32.
//
// Paths and texts are UTF-8 everywhere; the Windows side converts to and from
// UTF-16 at the system boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "base/path.h"

namespace platform {

// ---- Process and console --------------------------------------------------

// The process arguments after the program name, as UTF-8 (on Windows taken
// from the wide command line, not from `argv`).
std::vector<std::string> Args(int argc, char** argv);

// Puts standard input and output into binary mode (Windows) and makes a write
// to a closed pipe an error instead of a signal (POSIX). Call once at start.
void PrepareStdio();

// Gives a pipe at standard output room for 1 MiB where the system lets a user
// size pipes (Linux), so that a browser that reads steadily takes a burst of
// messages from the pipe rather than leaving them waiting in the program.
// Anything else at standard output, or a refusal, leaves it as it was.
void GrowStdoutPipe();

// Unbuffered standard streams. Each returns the same object on every call.
base::Reader& Stdin();
base::Writer& Stdout();
base::Writer& Stderr();

// Whether standard input is a character device (a console, a terminal, the
// null device). False when the query fails.
bool StdinIsTerminal();

int64_t ProcessId();

// The running executable: the system's answer, links resolved, absolute.
base::Result<std::string> SelfPath();

// "windows/amd64", "linux/amd64": what this build targets.
const char* BuildPlatform();

// Ends the process at once with `code`; nothing else runs.
[[noreturn]] void Exit(int code);

// ---- Memory ---------------------------------------------------------------

// Gives heap memory that the program has freed back to the system, as far as
// the allocator allows, so that a burst of connections does not leave the
// process at its peak size once they are gone. glibc keeps freed memory and
// raises its threshold for mapping large blocks as they come and go; this
// trims every arena, the pages of free blocks inside it included. The
// Windows heap already returns large blocks when they are freed; this also
// compacts it. It walks the heap (up to a millisecond or two after a large
// burst): call it after many frees, not after each.
void ReleaseFreeMemory();

// ---- Descriptors ----------------------------------------------------------

// Raises this process's soft limit of open descriptors (files, sockets,
// pipes) toward `want`, never past the hard limit and never lowering it, and
// returns the soft limit then in force (1024, the usual one, when it can't be
// told). Windows counts no sockets against such a limit: there it returns
// `want`.
uint64_t RaiseDescriptorLimit(uint64_t want);

// ---- Environment and time -------------------------------------------------

// The variable's value; empty when unset.
std::string Getenv(const char* name);

// Sets or removes a variable of this process's environment (children inherit
// it).
void Setenv(const char* name, const std::string& value);
void Unsetenv(const char* name);

// The system's temporary folder: TMPDIR, else /tmp on POSIX; GetTempPathW on
// Windows.
std::string TempDir();

// The folder for this user's state files, such as logs: on POSIX
// XDG_STATE_HOME, else HOME/.local/state (a value that is empty or not
// absolute counts as unset); empty when neither is usable. Always empty on
// Windows, whose programs keep such files under LOCALAPPDATA.
std::string UserStateDir();

// Local broken-down time of a Unix time in seconds, with the offset from UTC;
// a base::LocalTimeFunc, for the logger.
using LocalTime = base::LocalTime;
LocalTime ToLocalTime(int64_t unix_seconds);

// ---- File system ----------------------------------------------------------

// The path rules of this platform, for base/path.h.
base::PathStyle PathRules();

// The path separator of this platform: '\\' on Windows, '/' elsewhere.
char PathSeparator();

// Whether `path` is absolute by this platform's rules.
bool IsAbsolutePath(const std::string& path);

// Whether `path` names a folder (links followed); false when it can't be told.
bool IsDirectory(const std::string& path);

// Errors of the file system read "<op> <path>: <reason>". A missing file or
// folder is reported with NotExist() as the cause.
const base::Error& NotExist();

// Creates the folder and its missing parents with `mode` (op "mkdir").
base::Status MakeDirs(const std::string& path, int mode);

// Size of a file (op "stat").
base::Result<int64_t> FileSize(const std::string& path);

// Renames, replacing `to` (op "rename").
base::Status Rename(const std::string& from, const std::string& to);

// Removes a file (op "remove").
base::Status RemoveFile(const std::string& path);

// Creates or truncates the file with `mode` and writes `data` (ops "open",
// "write", "close").
base::Status WriteFile(const std::string& path, std::string_view data, int mode);

// Writes `data` whole to a new file in the folder of `path` and renames it
// over `path`, so that a reader finds the old content or the new one, never
// a part. The file gets exactly `mode` (POSIX). Errors name `path` (ops
// "open", "write", "close", "rename"); a failure leaves no new file behind.
base::Status WriteFileWhole(const std::string& path, std::string_view data, int mode);

// An open file or pipe end. Writes go straight to the system, one call each.
class File : public base::Reader, public base::Writer {
 public:
  virtual ~File() = default;
  virtual void Close() = 0;
};

// Opens a file for appending, creating it with `mode` (op "open").
base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, int mode);

// A folder in which only this user can make or change names, held open so
// that each name is looked up in that very folder. On POSIX it belongs to
// this user and grants no write to group or others, and a symbolic link at a
// name is never followed: neither by FileSize, by OpenAppend nor by Rename
// (which moves the link itself). On Windows the folder is taken by its path,
// unchecked: the folders of a user's profile are private by their access
// rules.
class PrivateFolder {
 public:
  virtual ~PrivateFolder() = default;
  // Size of the file `name` (op "stat").
  virtual base::Result<int64_t> FileSize(const std::string& name) = 0;
  // Renames `from` to `to`, replacing `to` (op "rename").
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Opens the file `name` for appending, creating it with `mode` (op "open");
  // on POSIX only a regular file of this user's.
  virtual base::Result<std::unique_ptr<File>> OpenAppend(const std::string& name, int mode) = 0;
};

// Opens the folder `path` (op "open"). On POSIX a symbolic link at its last
// element, another owner, or write permission for group or others is
// refused; on Windows only a missing folder or a file.
base::Result<std::unique_ptr<PrivateFolder>> OpenPrivateFolder(const std::string& path);

// A pipe: first the read end, then the write end.
base::Result<std::pair<std::unique_ptr<File>, std::unique_ptr<File>>> MakePipe();

// ---- Child processes ------------------------------------------------------

enum class ChildOutput { kCollect, kDiscard };

struct ChildResult {
  int exit_code = 0;
  std::string output;  // standard output and error together, when collected
};

// Runs `program`, found through the search path (PATH, and PATHEXT on
// Windows), with exactly `args` (one argument each), standard input on the
// null device. Waits for it to end. An error means it could not be started.
base::Result<ChildResult> RunChild(const std::string& program,
                                   const std::vector<std::string>& args,
                                   ChildOutput output);

// ---- Inspecting files and programs (read only) ----------------------------

// What the system says of a file or folder.
struct FileFacts {
  bool regular = false;
  bool directory = false;
  bool link = false;  // a symbolic link itself (only when links are not followed)
  // POSIX: an execute bit that applies to this user; Windows: always.
  bool executable = false;
  bool noexec_mount = false;  // on a file system mounted noexec (POSIX)
  // The first of the file and the folders above it that someone other than
  // its owner, this user or root (Windows: the administrators and the
  // system) may write; empty when there is none.
  std::string writable_by_others;
};

// The facts of `path`, symbolic links followed or not (op "stat").
base::Result<FileFacts> InspectFile(const std::string& path, bool follow_links);

// The content of a file as any reader sees it (links followed): at most
// `limit` bytes. A larger file fails with "read <path>: larger than <limit>
// bytes", unless `tail`, which gives its last `limit` bytes (ops "open",
// "read").
base::Result<std::string> ReadFileLimited(const std::string& path, int64_t limit, bool tail);

// The names in a folder, "." and ".." left out, sorted by bytes (op "open").
base::Result<std::vector<std::string>> ListFolder(const std::string& path);

struct BoundedRun {
  int exit_code = -1;    // -1 when it did not exit by itself
  bool timed_out = false;  // killed at the time limit
  std::string output;    // standard output and error together, at most the bound
};

// Runs the program at the absolute path `program` itself (no search, no
// shell) with `args`, standard input on the null device; collects at most
// `max_output` bytes of its output and kills it (and on POSIX its process
// group) once it has run for `timeout_ms`. An error means it could not be
// started.
base::Result<BoundedRun> RunBounded(const std::string& program,
                                    const std::vector<std::string>& args, int timeout_ms,
                                    size_t max_output);

// ---- Network interfaces ---------------------------------------------------

struct Interface {
  std::string name;  // as the system names it (Windows: the friendly name)
  bool up = false;       // administratively up
  bool running = false;  // operationally up
  bool loopback = false;
  // Interface addresses with a network prefix, in the system's order: 4 bytes
  // for IPv4, 16 bytes for IPv6.
  std::vector<std::string> addrs;
};

// The system's interfaces in its order; an error when listing fails.
base::Result<std::vector<Interface>> Interfaces();

// ---- Windows registry, firewall and networks (read only) -----------------
// On other systems each of these fails with NotSupported().

const base::Error& NotSupported();  // "not supported on this system"

enum class RegistryRoot { kCurrentUser, kLocalMachine };
// The 64-bit view and the 32-bit one (WOW6432Node).
enum class RegistryView { k64, k32 };

struct RegistryValue {
  // REG_SZ and REG_EXPAND_SZ (unexpanded); REG_DWORD and REG_QWORD;
  // REG_MULTI_SZ; anything else, and data over 1 MiB, which is not read.
  enum class Type { kText, kNumber, kList, kOther };
  std::string name;  // empty for the key's default value
  Type type = Type::kOther;
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> list;
};

struct RegistryKey {
  std::vector<RegistryValue> values;  // in the system's order
  std::vector<std::string> subkeys;   // names only
};

// The values and subkey names of the key `path` ("SOFTWARE\\Google\\Chrome")
// below `root`, in `view`. A missing key has NotExist() as the cause (op
// "open", the path shown as "HKCU\\<path>" or "HKLM\\<path>").
base::Result<RegistryKey> ReadRegistryKey(RegistryRoot root, RegistryView view,
                                          const std::string& path);

struct FirewallRule {
  std::string name;
  std::string program;  // empty: any program
  bool enabled = false;
  bool inbound = false;
  bool allow = false;
  uint32_t profiles = 0;  // bits: 1 domain, 2 private, 4 public
};

struct Firewall {
  uint32_t enabled_profiles = 0;  // the profiles whose firewall is on (bits as above)
  std::vector<FirewallRule> rules;
};

// The Windows Firewall's state and rules.
base::Result<Firewall> ReadFirewall();

struct ConnectedNetwork {
  enum class Category { kPublic, kPrivate, kDomain };
  std::string name;
  Category category = Category::kPublic;
};

// The networks this machine is connected to, with their category.
base::Result<std::vector<ConnectedNetwork>> ConnectedNetworks();

#ifdef _WIN32
// UTF-8 to the UTF-16 of Win32 calls, and back.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);
#endif

}  // namespace platform
