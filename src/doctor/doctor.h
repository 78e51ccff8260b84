// The doctor: why the extension cannot reach the host, or the phone the
// relay, on this machine and for this user, and how to fix it.
//
// Gather collects facts through the platform layer (it reads, and runs a
// registered program with -version when that is safe; it changes nothing and
// opens no listener). Everything else is pure: the verdicts turn facts into
// findings by what each browser really does (install::Browser says where it
// looks), and the report renders them as text or JSON, the user's home shown
// as "~".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "install/install.h"
#include "platform/platform.h"

namespace doctor {

enum class Status { kOk, kWarn, kFail, kAbsent, kSandboxed, kUnknown };
enum class Area { kProgram, kBrowser, kPolicy, kLog, kLan };

// "ok", "warn", "FAIL", "absent", "sandboxed", "unknown".
const char* StatusText(Status status);
// "program", "browser", "policy", "log", "lan".
const char* AreaText(Area area);

// One line of the report. `fix` is empty for ok and absent, and set for
// every other status.
struct Finding {
  Area area = Area::kProgram;
  std::string subject;  // a browser as -install names it, "veltrane-host", "file", ...
  Status status = Status::kOk;
  std::string detail;
  std::string fix;
  std::string manifest;  // browser: the registration it uses (file, or key and file)
  std::string program;   // browser: the program it starts
};

// What the verdicts need to know of the doctor itself.
struct Context {
  std::string version;   // this program's
  std::string platform;  // "linux/amd64"
  std::string self;      // this program's path
  std::string home;      // the user's home, shown as "~"; empty: none
  base::PathStyle style = base::PathStyle::kPosix;
};

// ---- Facts -------------------------------------------------------------

// The program that a manifest names.
struct ProgramFacts {
  std::string path;     // absolute
  std::string missing;  // why its facts could not be had (empty: they are below)
  platform::FileFacts file;
  std::optional<platform::BoundedRun> run;  // its answer to -version, when it ran
  std::string run_error;                    // why it could not be started
};

// One place of a browser's search order, as found.
struct Registration {
  install::Place place;
  bool found = false;               // the file (Linux), or the key with a default value (Windows)
  std::string manifest;             // the manifest file
  std::optional<std::string> text;  // its content, when it could be read
  std::string read_error;           // why it could not
  std::optional<ProgramFacts> program;  // for a manifest that names a program
};

struct BrowserFacts {
  install::Browser browser;
  bool present = false;                     // one of its traces is there
  std::vector<Registration> registrations;  // in browser.places order
};

// A browser's managed policies for native messaging, merged as the browser
// merges them.
struct Policy {
  std::string browser;
  std::vector<std::string> sources;  // files or keys that are there
  std::optional<std::vector<std::string>> blocklist;
  std::optional<std::vector<std::string>> allowlist;
  std::optional<bool> user_level_hosts;
  std::vector<std::string> unreadable;  // "<file>: <why>"
};

struct LogFacts {
  std::string path;
  std::string unusable;             // why the native mode would not write it; empty: it would
  std::optional<std::string> text;  // its last MiB, when there is a log
  std::string read_error;
};

struct LanFacts {
  std::vector<std::string> addresses;  // in the program's order
  // Linux: the files of ufw and whether firewalld is installed.
  std::optional<std::string> ufw_conf, ufw_defaults;
  bool firewalld = false;
  // Windows.
  std::optional<platform::Firewall> firewall;
  std::string firewall_error;
  std::optional<std::vector<platform::ConnectedNetwork>> networks;
  std::string networks_error;
};

struct Facts {
  std::vector<BrowserFacts> browsers;
  std::string browsers_error;                 // why the browsers' folders are unknown (no HOME)
  std::vector<install::Sandboxed> sandboxes;  // those whose folder is there
  std::vector<Policy> policies;               // browsers with a policy source there
  LogFacts log;
  LanFacts lan;
};

// ---- Pure parts ----------------------------------------------------------

// What a manifest says, checked against what the browsers of `kind`
// demand. `problem` is empty when the browser would use it; `program` is
// the path it names, made absolute (Windows: relative to the manifest's
// folder), or empty.
struct ManifestCheck {
  std::string problem;
  std::string program;
};
ManifestCheck CheckManifest(const std::string& text, const std::string& kind,
                            const std::string& manifest_path, base::PathStyle style);

// The program's path that a manifest names, or empty (for the gathering).
std::string ProgramOf(const std::string& text, const std::string& manifest_path,
                      base::PathStyle style);

// Merges one JSON policy file (Linux) into `policy`; a later file wins.
void MergePolicyFile(Policy& policy, const std::string& file, const std::string& text);

// Merges one policy key (Windows: the values of the browser's key, the
// lists in subkeys of their names) into `policy`; the first one merged
// (HKLM) wins.
void MergePolicyKey(Policy& policy, const std::string& key, const platform::RegistryKey& values,
                    const std::vector<std::pair<std::string, platform::RegistryKey>>& lists);

// `path` with the user's home shown as "~" (for the report).
std::string Show(const Context& context, const std::string& path);

// `path` as one word of a command line in a fix: for POSIX shells quoted
// where needed, a leading home as "~/" outside the quotes; on Windows in
// double quotes when it holds a space.
std::string Shell(const Context& context, const std::string& path);

// The report's findings, area by area.
std::vector<Finding> Judge(const Facts& facts, const Context& context);

// Exit code: 1 when a finding is FAIL, else 0.
int ExitCode(const std::vector<Finding>& findings);

// The text report and the JSON document.
std::string Text(const std::vector<Finding>& findings, const Context& context);
std::string Json(const std::vector<Finding>& findings, const Context& context);

// ---- Gathering -------------------------------------------------------------

// Gathers every fact but the log's (LogFacts come from the caller, who knows
// where the log lies); runs each registered program at most once.
Facts Gather(const Context& context);

}  // namespace doctor
