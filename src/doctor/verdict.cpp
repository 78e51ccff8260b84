// The verdicts: facts in, findings out, by what each browser really does.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "doctor/doctor.h"

namespace doctor {
namespace {

using nlohmann::json;
using platform::ConnectedNetwork;

// The Windows Firewall rule of the installers for all users.
const char kFirewallRule[] = "Veltrane LAN relay";

// A finding of a browser's.
Finding BrowserFinding(const std::string& name, Status status, std::string detail,
                       std::string fix = {}) {
  return Finding{.area = Area::kBrowser,
                 .subject = name,
                 .status = status,
                 .detail = std::move(detail),
                 .fix = std::move(fix),
                 .manifest = {},
                 .program = {}};
}

bool Holds(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

// Gives nullopt for bad input instead of throwing: the last argument of parse turns exceptions
// off, and a discarded value marks the failure. copy is a buffer that the input may point into, so
// it has to live until parse is done; the parsed value keeps its own texts.
std::optional<json> ParseJson(const std::string& text) {
  std::string copy;
  std::optional<std::string_view> input = base::JsonParserInput(text, copy);
  if (!input) return std::nullopt;
  json parsed = json::parse(input->begin(), input->end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The texts of a JSON array of texts; nullopt when it is not one.
std::optional<std::vector<std::string>> TextList(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  // One item of another type spoils the whole list: ["a", 1] gives nullopt, not ["a"]. An empty
  // array is a valid, empty list.
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    list.push_back(item.get<std::string>());
  }
  return list;
}

// ---- Programs --------------------------------------------------------------

// The command that registers this program again for the user.
std::string Reinstall(const Context& c) { return Shell(c, c.self) + " -install"; }

// The judgement of one program. The defaults mean ok with nothing to say, which is also what Check
// leaves when the manifest is bad, so it counts only when manifest_problem is empty.
struct Verdict {
  Status status = Status::kOk;
  std::string detail;  // what is wrong; for ok, what was found
  std::string fix;
};

// Whether a registered program does what the browser needs of it.
Verdict JudgeProgram(const ProgramFacts& p, const Context& c) {
  // The first case that applies decides. The order matters: InspectProgram leaves run unset in
  // each of the first five cases, so they must all be ruled out before an unset run can mean a
  // failed start.
  const std::string shown = Show(c, p.path);
  if (!p.missing.empty()) {
    return {Status::kFail, "the program " + shown + " " + p.missing, Reinstall(c)};
  }
  if (!p.file.regular) return {Status::kFail, shown + " is not a regular file", Reinstall(c)};
  // Comes before the executable bit: chmod +x would not help on a noexec mount, so the advice has
  // to be to move the program.
  if (p.file.noexec_mount) {
    return {Status::kFail, shown + " lies on a file system mounted noexec",
            "move the program to a folder on a file system mounted without noexec and run "
            "-install there"};
  }
  if (!p.file.executable) {
    return {Status::kFail, shown + " is not executable", "chmod +x " + Shell(c, p.path)};
  }
  // Only a warning, since this keeps the doctor from running the program, not the browser; Works
  // therefore accepts it. The field holds a text for the report, and Show shortens the paths in
  // it.
  if (!p.file.writable_by_others.empty()) {
    return {Status::kWarn,
            shown + " was not run: " + Show(c, p.file.writable_by_others) +
                " (someone else could change what the browser starts)",
            c.style == base::PathStyle::kWindows
                ? "let only you and the administrators change it and its folders (Properties > "
                  "Security), or install for all users"
                : "make it and its folders writable only by you or root (chmod go-w)"};
  }
  if (!p.run) return {Status::kFail, shown + " could not be started: " + p.run_error, Reinstall(c)};
  if (p.run->timed_out) {
    return {Status::kFail, shown + " did not answer -version within 5 s", Reinstall(c)};
  }
  const std::string answer(base::TrimAsciiSpace(p.run->output));
  const std::string prefix = "veltrane-host ";
  // A valid answer is one line: "veltrane-host 1.2.3" gives the version 1.2.3. The line break is
  // looked for after trimming, so one at the very end does no harm.
  if (p.run->exit_code != 0 || !answer.starts_with(prefix) ||
      answer.find('\n') != std::string::npos) {
    return {Status::kFail,
            shown + " is not veltrane-host: its answer to -version is " +
                base::Quote(answer.substr(0, 80)),
            Reinstall(c)};
  }
  const std::string version = answer.substr(prefix.size());
  // Compared as text and not by order: an older and a newer program get the same warning, and the
  // user picks which one to keep.
  if (version != c.version) {
    return {Status::kWarn, shown + " is version " + version + ", this one is " + c.version,
            "run -install with the version to keep: " + Reinstall(c)};
  }
  return {Status::kOk, shown + " " + version, {}};
}

// ---- Browsers --------------------------------------------------------------

// Where the registration is, as the report names it: the file, or the key
// and its file.
std::string Where(const Registration& r, const Context& c) {
  // On Linux the place is the manifest itself, so one path is enough. On Windows the text is the
  // key and its file, or the key alone when no file is known.
  if (r.place.path == r.manifest || r.manifest.empty()) return Show(c, r.place.path);
  return r.place.path + " = " + Show(c, r.manifest);
}

// How to take a stale registration out of the way.
std::string Remove(const Registration& r, const Context& c) {
  std::string admin = r.place.user_level ? "" : "as administrator: ";
  if (c.style == base::PathStyle::kWindows) {
    return admin + "reg delete \"" + r.place.path + "\" /f";
  }
  return (r.place.user_level ? "rm " : "sudo rm ") + Shell(c, r.place.path);
}

// What the registration lacks; empty when the browser can use it.
struct Checked {
  const Registration* r = nullptr;
  std::string manifest_problem;  // the manifest's, or its reading's
  Verdict program;               // when the manifest is good
};

Checked Check(const Registration& r, const std::string& kind, const Context& c) {
  Checked checked{.r = &r, .manifest_problem = {}, .program = {}};
  if (!r.text) {
    checked.manifest_problem = r.read_error;
    return checked;
  }
  ManifestCheck m = CheckManifest(*r.text, kind, r.manifest, c.style);
  checked.manifest_problem = m.problem;
  // CheckManifest accepts a manifest only when ProgramOf resolves its path, and ReadManifest
  // looked at the program by the same rule, so a good manifest comes with program facts.
  if (m.problem.empty() && r.program) checked.program = JudgeProgram(*r.program, c);
  return checked;
}

// A warning counts as working: a program of another version is still one that the browser can
// start.
bool Works(const Checked& k) {
  return k.manifest_problem.empty() && k.program.status != Status::kFail;
}

// The fix for a browser without a registration it can use.
std::string Register(const install::Browser& b, const Context& c) {
  if (c.style != base::PathStyle::kWindows) return Reinstall(c);
  // -install writes Chrome's key and Mozilla's; the others get Chrome's file.
  const std::string& key = b.places.front().path;
  if (key.find("\\Google\\Chrome\\") != std::string::npos ||
      key.find("\\Mozilla\\") != std::string::npos) {
    return Reinstall(c);
  }
  const std::string manifest =
      base::JoinPath(base::DirName(c.self, c.style), "chrome-host-manifest.json", c.style);
  // /ve sets the key's default value, which is the one FindWindows reads.
  return Reinstall(c) + ", then: reg add \"" + key + "\" /ve /t REG_SZ /d \"" + manifest + "\" /f";
}

// Gives one finding for a browser, however many registrations it has. Those the browser would not
// see are dropped, the rest are checked in their order, and the one the browser would use is
// judged; the others matter only as passed over or hidden.
Finding JudgeBrowser(const BrowserFacts& b, const Policy* policy, const Context& c) {
  const std::string& name = b.browser.name;
  if (!b.present) return BrowserFinding(name, Status::kAbsent, "not installed");
  // Compares an optional with false: no policy and an unset value both leave per-user
  // registrations on. Only an explicit false turns them off.
  const bool user_level = !(policy && policy->user_level_hosts == false);
  std::vector<Checked> found;
  for (const Registration& r : b.registrations) {
    if (!r.found || (!user_level && r.place.user_level)) continue;
    // HKCU\Software is one key in both registry views: seen once.
    if (!found.empty() && found.back().r->place.path == r.place.path) continue;
    found.push_back(Check(r, b.browser.kind, c));
  }
  if (found.empty()) {
    std::string where =
        user_level ? "" : " for all users (per-user registrations are off by policy)";
    return BrowserFinding(name, Status::kFail, "no registration" + where, Register(b.browser, c));
  }

  // The Chrome family takes the first that exists; Firefox passes over a
  // manifest it can't use.
  const bool firefox = b.browser.kind == "firefox";
  auto chosen = found.begin();
  std::string skipped;
  if (firefox) {
    // Only a bad manifest makes it go on. A good manifest whose program fails is still the one
    // chosen, and the failure is reported for it.
    while (chosen != found.end() && !chosen->manifest_problem.empty()) {
      skipped += "; passes over " + Where(*chosen->r, c) + ": " + chosen->manifest_problem;
      ++chosen;
    }
    if (chosen == found.end()) {
      return BrowserFinding(name, Status::kFail, "no usable registration" + skipped,
                            Register(b.browser, c));
    }
  }
  Finding f = BrowserFinding(name, Status::kOk, Where(*chosen->r, c));
  // detail is still just the registration's name at this point; the text added below must not
  // reach manifest.
  f.manifest = f.detail;
  if (chosen->manifest_problem.empty() && chosen->r->program) {
    f.program = Show(c, chosen->r->program->path);
  }
  // The program's own verdict is taken over, so a warning about its version or its writable folder
  // shows up as the browser's status.
  if (Works(*chosen)) {
    f.status = chosen->program.status;
    f.detail += ": starts " + chosen->program.detail + skipped;
    f.fix = chosen->program.fix;
    return f;
  }
  const std::string problem =
      chosen->manifest_problem.empty() ? chosen->program.detail : chosen->manifest_problem;
  f.status = Status::kFail;
  // A later registration that would work, but is never read: stale.
  for (auto later = chosen + 1; later != found.end(); ++later) {
    // A later entry with the same manifest is no way out, as it leads to the same file. For a
    // broken per-user entry ahead of a good one for all users, the fix removes the first, and the
    // browser then finds the second.
    if (Works(*later) && later->r->manifest != chosen->r->manifest) {
      f.detail += " hides " + Where(*later->r, c) + ", which would work: " + problem + skipped;
      f.fix = Remove(*chosen->r, c);
      return f;
    }
  }
  f.detail += ": " + problem + skipped;
  // A program's verdict brings its own fix, such as chmod; a bad manifest is replaced by
  // registering again.
  f.fix = chosen->manifest_problem.empty() ? chosen->program.fix : Register(b.browser, c);
  return f;
}

// ---- Policies --------------------------------------------------------------

std::string Sources(const Policy& p, const Context& c) {
  std::string out;
  for (const std::string& s : p.sources) out += (out.empty() ? "" : ", ") + Show(c, s);
  return out;
}

std::string AllUsers(const Context& c) {
  return c.style == base::PathStyle::kWindows
             ? "install for all users: veltrane-host-" + c.version + "-setup.exe /S /ALLUSERS"
             : "install for all users: sudo apt install ./veltrane-host_" + c.version +
                   "_amd64.deb (or the .rpm)";
}

// May give several findings for one browser, and a plain ok only when there is nothing else to
// say. b is null when no browser of that name was gathered.
std::vector<Finding> JudgePolicy(const Policy& p, const BrowserFacts* b, const Context& c) {
  std::vector<Finding> out;
  auto add = [&](Status status, std::string detail, std::string fix = {}) {
    out.push_back(Finding{.area = Area::kPolicy,
                          .subject = p.browser,
                          .status = status,
                          .detail = std::move(detail),
                          .fix = std::move(fix),
                          .manifest = {},
                          .program = {}});
  };
  for (const std::string& u : p.unreadable) {
    add(Status::kWarn, "the browser ignores " + Show(c, u),
        "ask your administrator to correct or remove it");
  }
  // The allowlist wins over both forms of blocking: a blocklist of "*" with the host in the
  // allowlist is no problem. An allowlist alone blocks nothing.
  const bool blocked = Holds(p.blocklist, "*") || Holds(p.blocklist, install::kHostName);
  if (blocked && !Holds(p.allowlist, install::kHostName)) {
    add(Status::kFail,
        std::string("NativeMessagingBlocklist holds ") +
            (Holds(p.blocklist, "*") ? "\"*\"" : install::kHostName) +
            " and NativeMessagingAllowlist does not hold " + install::kHostName + " (" +
            Sources(p, c) + ")",
        std::string("ask your administrator to add ") + install::kHostName +
            " to NativeMessagingAllowlist");
  }
  // This matters only when a per-user registration is all there is. With none at all, JudgeBrowser
  // already says so; with one for all users, the browser has something left to use.
  if (p.user_level_hosts == false) {
    bool user = false, system = false;
    for (const Registration& r : b ? b->registrations : std::vector<Registration>{}) {
      if (r.found) (r.place.user_level ? user : system) = true;
    }
    if (user && !system) {
      add(Status::kFail,
          "NativeMessagingUserLevelHosts is off, and the only registration is per user (" +
              Sources(p, c) + ")",
          AllUsers(c));
    }
  }
  if (out.empty()) {
    add(Status::kOk, "no policy keeps it from this host (" + Sources(p, c) + ")");
  }
  return out;
}

// ---- Log -------------------------------------------------------------------

// The value of `key` in a log line (key=value, value bare or quoted), or
// nullopt.
std::optional<std::string> LogValue(std::string_view line, std::string_view key) {
  // The space in front keeps a key from matching the end of another: "pid" must not match in
  // "ppid=7". At the start of a line there is no such space, so the key is tried there without it.
  const std::string needle = " " + std::string(key) + "=";
  size_t at = line.starts_with(needle.substr(1)) ? 0 : line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  // In "pid=42 msg=start" the needle " msg=" is found at 6 and has 5 characters, so the value
  // starts at 11. A key that opens the line lacks the space, hence the one less: the value of pid
  // starts at 4.
  std::string_view rest = line.substr(at + needle.size() - (at == 0 ? 1 : 0));
  if (rest.empty() || rest[0] != '"') return std::string(rest.substr(0, rest.find(' ')));
  std::string value;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '"') return value;
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      char e = rest[++i];
      // An escaped n or t becomes a line break or a tab; any other escaped character stands for
      // itself, which covers quotes and backslashes.
      value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    } else {
      value.push_back(rest[i]);
    }
  }
  // There was no closing quote, as in a line cut short: what was read so far is returned.
  return value;
}

// Gives two findings: whether the log can be written, and how the last session went. registered
// decides how a missing log is taken: with a registration in place a browser should have started
// the host, so it is a warning; without one it is expected.
std::vector<Finding> JudgeLog(const LogFacts& log, bool registered, const Context& c) {
  std::vector<Finding> out;
  auto add = [&](std::string subject, Status status, std::string detail, std::string fix = {}) {
    out.push_back(Finding{.area = Area::kLog,
                          .subject = std::move(subject),
                          .status = status,
                          .detail = std::move(detail),
                          .fix = std::move(fix),
                          .manifest = {},
                          .program = {}});
  };
  if (!log.unusable.empty()) {
    add("file", Status::kWarn,
        Show(c, log.path) + " is not written: " + Show(c, log.unusable) +
            "; the records go to standard error only",
        "make the log's folder yours and private, without links at host.log: chmod 700 " +
            Shell(c, base::DirName(log.path, c.style)));
  } else {
    add("file", Status::kOk, Show(c, log.path));
  }
  if (!log.text) {
    if (!log.read_error.empty()) {
      add("last session", Status::kWarn, "cannot read the log: " + Show(c, log.read_error),
          "chmod 600 " + Shell(c, log.path));
    } else if (registered) {
      add("last session", Status::kWarn,
          "no log: no browser has started the host (see the browser and policy findings)",
          "fix the browser findings above, then restart the browser and open the extension");
    } else {
      add("last session", Status::kAbsent, "no log yet");
    }
    return out;
  }

  // The last start record, and the records of its process after it.
  std::string_view text = *log.text;
  // Searched from the end, so older sessions are skipped. The spaces on both sides make the match
  // a whole field and keep out values that merely begin with start.
  size_t start = text.rfind(" msg=start ");
  if (start == std::string_view::npos) {
    add("last session", Status::kAbsent, "no session in the log");
    return out;
  }
  start = text.rfind('\n', start) == std::string_view::npos ? 0 : text.rfind('\n', start) + 1;
  // When the last line has no line break, find gives npos; the count is then far too large, and
  // substr cuts it to the end of the text.
  std::string_view first = text.substr(start, text.find('\n', start) - start);
  const std::string pid = LogValue(first, "pid").value_or("");
  std::string detail = "started " + LogValue(first, "time").value_or("?") + " by " +
                       LogValue(first, "caller").value_or("?") + ", version " +
                       LogValue(first, "version").value_or("?");
  std::vector<std::string> errors;
  std::optional<std::string> exit_error;
  bool exited = false;
  for (size_t at = start; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Records of other processes may stand in between. Only lines with the pid of the start record
    // count, and a line without a pid never matches.
    if (LogValue(line, "pid") != pid) continue;
    const std::string level = LogValue(line, "level").value_or("");
    const std::string msg = LogValue(line, "msg").value_or("");
    if (msg == "exit") {
      exited = true;
      if (level == "ERROR") exit_error = LogValue(line, "err").value_or("");
    } else if (level == "ERROR" && errors.size() < 5) {
      // Only the first five errors are kept, so a long session can't flood the report.
      std::string err = LogValue(line, "err").value_or("");
      errors.push_back(msg + (err.empty() ? "" : ": " + err));
    }
  }
  Status status = Status::kOk;
  std::string fix;
  // Not a problem by itself, so the status stays ok: a session that is still open has no exit
  // record yet.
  if (!exited) {
    detail += "; no exit record: it still runs, or was killed";
  } else if (exit_error) {
    status = Status::kWarn;
    detail += "; ended with an error: " + *exit_error;
    fix = "read the errors above; the native host ends with one when the browser breaks off";
  } else {
    detail += "; ended normally";
  }
  for (const std::string& e : errors) detail += "; ERROR " + e;
  add("last session", status, std::move(detail), std::move(fix));
  return out;
}

// ---- LAN -------------------------------------------------------------------

// The value of `name=` in a shell-style configuration file, quotes removed.
std::string ConfigValue(const std::string& text, std::string_view name) {
  // Goes through the whole text, so the last assignment counts, as when a shell reads the file. A
  // name set to nothing gives an empty text, the same as a name that is not there.
  std::string value;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = base::TrimAsciiSpace(std::string_view(text).substr(at, end - at));
    at = end + 1;
    // The "=" has to follow at once, so ENABLED does not match ENABLED_X=yes, and a line that
    // starts with # does not match at all.
    if (line.starts_with(name) && line.substr(name.size()).starts_with("=")) {
      std::string_view v = line.substr(name.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      value = std::string(v);
    }
  }
  return value;
}

const char* CategoryText(ConnectedNetwork::Category c) {
  switch (c) {
    case ConnectedNetwork::Category::kDomain:
      return "Domain";
    case ConnectedNetwork::Category::kPrivate:
      return "Private";
    case ConnectedNetwork::Category::kPublic:
      break;
  }
  return "Public";
}

// These are the bits of the Windows Firewall's profile masks, so they can be tested against
// enabled_profiles and the profiles of a rule.
uint32_t ProfileBit(ConnectedNetwork::Category c) {
  switch (c) {
    case ConnectedNetwork::Category::kDomain:
      return 1;
    case ConnectedNetwork::Category::kPrivate:
      return 2;
    case ConnectedNetwork::Category::kPublic:
      break;
  }
  return 4;
}

bool SamePathNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

std::vector<Finding> JudgeLan(const LanFacts& lan, const Context& c) {
  std::vector<Finding> out;
  auto add = [&](std::string subject, Status status, std::string detail, std::string fix = {}) {
    out.push_back(Finding{.area = Area::kLan,
                          .subject = std::move(subject),
                          .status = status,
                          .detail = std::move(detail),
                          .fix = std::move(fix),
                          .manifest = {},
                          .program = {}});
  };
  if (lan.addresses.empty()) {
    add("addresses", Status::kFail, "no LAN address to offer the phone",
        "connect to the network the phone is on");
  } else {
    std::string list;
    for (const std::string& a : lan.addresses) list += (list.empty() ? "" : " ") + a;
    add("addresses", Status::kOk, list);
  }

  if (c.style == base::PathStyle::kWindows) {
    if (!lan.firewall) {
      add("firewall", Status::kUnknown, "cannot read the Windows Firewall: " + lan.firewall_error,
          "check Windows Security > Firewall & network protection > Allow an app through firewall");
      return out;
    }
    const std::string rule_name = std::string("\"") + kFirewallRule + "\"";
    const std::string add_rule =
        "as administrator: netsh advfirewall firewall add rule name=" + rule_name +
        " dir=in action=allow program=\"" + c.self + "\" enable=yes profile=private";
    uint32_t allowed = 0;  // the profiles in which an enabled rule lets phones in
    std::vector<const platform::FirewallRule*> ours;
    for (const platform::FirewallRule& r : lan.firewall->rules) {
      if (!r.inbound || !r.allow) continue;
      // A rule counts by the installers' name or by this program's path, so one that was made by
      // hand under another name is found too.
      if (r.name != kFirewallRule && !SamePathNoCase(r.program, c.self)) continue;
      ours.push_back(&r);
      // The profiles of all enabled rules add up: one for Private (2) and one for Domain (1) give
      // 3. Disabled rules stay in ours, so that the report can tell a disabled rule from none.
      if (r.enabled) allowed |= r.profiles;
    }
    // With the firewall off in every profile no rule is needed, so this comes before the tests of
    // the rules.
    if (lan.firewall->enabled_profiles == 0) {
      add("firewall", Status::kOk, "the Windows Firewall is off");
    } else if (ours.empty()) {
      add("firewall", Status::kFail, "no firewall rule lets phones reach this program", add_rule);
    } else if (allowed == 0) {
      add("firewall", Status::kFail, "the rule " + base::Quote(ours.front()->name) + " is disabled",
          "as administrator: netsh advfirewall firewall set rule name=" +
              base::Quote(ours.front()->name) + " new enable=yes");
    } else {
      add("firewall", Status::kOk,
          "the rule " + base::Quote(ours.front()->name) + " lets phones in");
    }
    if (!lan.networks) {
      add("networks", Status::kUnknown, "cannot read the network categories: " + lan.networks_error,
          "check Settings > Network & internet: the phone's network should be Private");
      return out;
    }
    for (const ConnectedNetwork& n : *lan.networks) {
      const uint32_t bit = ProfileBit(n.category);
      const std::string what = base::Quote(n.name) + " is " + CategoryText(n.category);
      // A network is fine when the firewall is off for its profile or a rule covers it. With a
      // rule for Private only, allowed is 2: a Public network has bit 4, 2 & 4 is 0, and it fails
      // where the firewall is on; a Private one passes.
      if ((lan.firewall->enabled_profiles & bit) == 0 || (allowed & bit) != 0) {
        add("network", Status::kOk, what + ": phones may connect");
      } else {
        add("network", Status::kFail,
            what + ": the firewall lets phones in only on networks of the rule's profile",
            "if the phone is on this network and you trust it: Settings > Network & internet > " +
                n.name + " > Network profile type: Private");
      }
    }
    return out;
  }

  // Linux: what can be read without root.
  if (lan.ufw_conf && ConfigValue(*lan.ufw_conf, "ENABLED") == "yes") {
    std::string policy =
        lan.ufw_defaults ? ConfigValue(*lan.ufw_defaults, "DEFAULT_INPUT_POLICY") : "";
    if (policy == "ACCEPT") {
      add("firewall", Status::kOk, "ufw is active and accepts incoming connections");
    } else {
      // Not a FAIL, because a rule that lets phones in may exist unseen. A known default other
      // than ACCEPT is worth a warning; without a known default the answer stays open.
      add("firewall", policy.empty() ? Status::kUnknown : Status::kWarn,
          "ufw is active" + (policy.empty() ? "" : " and its default for incoming is " + policy) +
              "; its rules can't be read without root, and the relay's port changes with every "
              "session, so only a rule for the whole LAN lets phones in",
          "sudo ufw allow from <your LAN, e.g. 192.168.1.0/24> proto tcp");
    }
  } else if (lan.firewalld) {
    add("firewall", Status::kUnknown,
        "firewalld is installed; whether it is active and lets phones in can't be read without "
        "root, and the relay's port changes with every session",
        "sudo firewall-cmd --state; if running: sudo firewall-cmd --permanent --zone=trusted "
        "--add-source=<your LAN, e.g. 192.168.1.0/24> && sudo firewall-cmd --reload");
  } else if (lan.ufw_conf) {
    add("firewall", Status::kOk, "ufw is installed but not active");
  } else {
    add("firewall", Status::kOk, "neither ufw nor firewalld is installed");
  }
  return out;
}

}  // namespace

const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kWarn:
      return "warn";
    case Status::kFail:
      return "FAIL";
    case Status::kAbsent:
      return "absent";
    case Status::kSandboxed:
      return "sandboxed";
    case Status::kUnknown:
      break;
  }
  return "unknown";
}

const char* AreaText(Area area) {
  switch (area) {
    case Area::kProgram:
      return "program";
    case Area::kBrowser:
      return "browser";
    case Area::kPolicy:
      return "policy";
    case Area::kLog:
      return "log";
    case Area::kLan:
      break;
  }
  return "lan";
}

// Gives the program's path, or an empty text when the manifest names none that can be resolved.
// ReadManifest and CheckManifest both go through it, so the program that is looked at is the one
// the manifest check is about.
std::string ProgramOf(const std::string& text, const std::string& manifest_path,
                      base::PathStyle style) {
  std::optional<json> m = ParseJson(text);
  if (!m || !m->is_object() || !m->contains("path") || !(*m)["path"].is_string()) return {};
  std::string path = (*m)["path"].get<std::string>();
  if (path.empty()) return {};
  if (base::IsAbsolutePath(path, style)) return path;
  // Windows: relative to the manifest's folder; Linux: not at all.
  if (style != base::PathStyle::kWindows) return {};
  // With the manifest C:\App\m.json, a path of host.exe gives C:\App\host.exe.
  return base::JoinPath(base::DirName(manifest_path, style), path, style);
}

// Stops at the first problem, in the order name, type, path, allowed callers. An empty problem
// means that the browser can use the manifest; program is filled as soon as the path resolves,
// even when the last test fails.
ManifestCheck CheckManifest(const std::string& text, const std::string& kind,
                            const std::string& manifest_path, base::PathStyle style) {
  std::optional<json> m = ParseJson(text);
  if (!m) return {"the manifest is not valid JSON", {}};
  if (!m->is_object()) return {"the manifest is not a JSON object", {}};
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!m->contains(key) || !(*m)[key].is_string()) return std::nullopt;
    return (*m)[key].get<std::string>();
  };
  std::optional<std::string> name = text_of("name");
  if (name != install::kHostName) {
    return {std::string("its name is ") + (name ? base::Quote(*name) : "missing") + ", not " +
                install::kHostName,
            {}};
  }
  std::optional<std::string> type = text_of("type");
  if (type != "stdio") {
    return {std::string("its type is ") + (type ? base::Quote(*type) : "missing") + ", not stdio",
            {}};
  }
  std::optional<std::string> path = text_of("path");
  if (!path || path->empty()) return {"it names no program (path)", {}};
  std::string program = ProgramOf(text, manifest_path, style);
  if (program.empty()) return {"its path " + base::Quote(*path) + " is not absolute", {}};
  // Anything but "chrome" is checked by Firefox's keys here, while JudgeBrowser takes anything but
  // "firefox" for the Chrome family; a new kind has to be handled in both.
  const bool chrome = kind == "chrome";
  const char* key = chrome ? "allowed_origins" : "allowed_extensions";
  const char* ours = chrome ? install::kChromeOrigin : install::kFirefoxExtension;
  std::optional<std::vector<std::string>> allowed =
      m->contains(key) ? TextList((*m)[key]) : std::nullopt;
  if (!Holds(allowed, ours)) {
    return {std::string(key) + " does not hold " + ours, std::move(program)};
  }
  return {{}, std::move(program)};
}

// Called for each file in turn on one Policy. What a file gives replaces the whole earlier list or
// value, and what it leaves out stays; this is the reverse of MergePolicyKey, where the first one
// stays.
void MergePolicyFile(Policy& policy, const std::string& file, const std::string& text) {
  std::optional<json> m = ParseJson(text);
  if (!m || !m->is_object()) {
    policy.unreadable.push_back(file + ": not a JSON object");
    return;
  }
  // The old names count where the new ones are not given.
  auto list = [&](const char* name, const char* old_name,
                  std::optional<std::vector<std::string>>& into) {
    for (const char* key : {name, old_name}) {
      if (!m->contains(key)) continue;
      // A value that is not a list of texts is ignored, but the key was given: the old name is not
      // tried, and the earlier list stays.
      if (std::optional<std::vector<std::string>> got = TextList((*m)[key])) into = std::move(got);
      return;
    }
  };
  list("NativeMessagingBlocklist", "NativeMessagingBlacklist", policy.blocklist);
  list("NativeMessagingAllowlist", "NativeMessagingWhitelist", policy.allowlist);
  if (m->contains("NativeMessagingUserLevelHosts") &&
      (*m)["NativeMessagingUserLevelHosts"].is_boolean()) {
    policy.user_level_hosts = (*m)["NativeMessagingUserLevelHosts"].get<bool>();
  }
}

// The first value set stays, so the caller must pass the machine's key before the user's. Lists
// are not joined: a machine blocklist of x and a user blocklist of y leave just x.
void MergePolicyKey(Policy& policy, const std::string& key, const platform::RegistryKey& values,
                    const std::vector<std::pair<std::string, platform::RegistryKey>>& lists) {
  policy.sources.push_back(key);
  for (const platform::RegistryValue& v : values.values) {
    if (v.name == "NativeMessagingUserLevelHosts" &&
        v.type == platform::RegistryValue::Type::kNumber && !policy.user_level_hosts) {
      policy.user_level_hosts = v.number != 0;
    }
  }
  for (const auto& [name, list_key] : lists) {
    std::optional<std::vector<std::string>>* into =
        name == "NativeMessagingBlocklist" || name == "NativeMessagingBlacklist" ? &policy.blocklist
        : name == "NativeMessagingAllowlist" || name == "NativeMessagingWhitelist"
            ? &policy.allowlist
            : nullptr;
    // Skips subkeys of other policies and lists that are already set. A list read as empty counts
    // as set, so a later hive can't fill it.
    if (into == nullptr || *into) continue;
    std::vector<std::string> items;
    for (const platform::RegistryValue& v : list_key.values) {
      if (v.type == platform::RegistryValue::Type::kText) items.push_back(v.text);
    }
    *into = std::move(items);
  }
}

// Adds the findings area by area, and Text relies on this order to write each heading once. A new
// check belongs beside the others of its area.
std::vector<Finding> Judge(const Facts& facts, const Context& c) {
  std::vector<Finding> out;
  out.push_back(Finding{.area = Area::kProgram,
                        .subject = "veltrane-host",
                        .status = Status::kOk,
                        .detail = c.version + ", " + Show(c, c.self) + ", " + c.platform,
                        .fix = {},
                        .manifest = {},
                        .program = Show(c, c.self)});

  // Null when the browser has no policy, which JudgeBrowser takes as per-user registrations being
  // allowed. The pointer leads into facts and is valid as long as they are.
  auto policy_of = [&](const std::string& name) -> const Policy* {
    for (const Policy& p : facts.policies) {
      if (p.browser == name) return &p;
    }
    return nullptr;
  };
  if (!facts.browsers_error.empty()) {
    out.push_back(BrowserFinding("browsers", Status::kUnknown,
                                 "the browsers' folders are unknown: " + facts.browsers_error,
                                 "run it as the user whose browser it is, with HOME set to "
                                 "their home folder"));
  }
  bool registered = false;
  for (const BrowserFacts& b : facts.browsers) {
    out.push_back(JudgeBrowser(b, policy_of(b.browser.name), c));
    // Registrations of absent browsers count too. JudgeLog uses the result to decide whether a
    // missing log is a warning.
    for (const Registration& r : b.registrations) registered = registered || r.found;
  }
  for (const install::Sandboxed& s : facts.sandboxes) {
    out.push_back(BrowserFinding(s.sandbox + " " + s.app, Status::kSandboxed,
                                 "not registered: " + install::SandboxReason(s),
                                 std::string("README: \"") + install::kSandboxSection + "\""));
  }

  if (facts.policies.empty()) {
    out.push_back(Finding{.area = Area::kPolicy,
                          .subject = "policies",
                          .status = Status::kAbsent,
                          .detail = "no browser here is managed",
                          .fix = {},
                          .manifest = {},
                          .program = {}});
  }
  for (const Policy& p : facts.policies) {
    const BrowserFacts* b = nullptr;
    for (const BrowserFacts& candidate : facts.browsers) {
      if (candidate.browser.name == p.browser) b = &candidate;
    }
    for (Finding& f : JudgePolicy(p, b, c)) out.push_back(std::move(f));
  }
  for (Finding& f : JudgeLog(facts.log, registered, c)) out.push_back(std::move(f));
  for (Finding& f : JudgeLan(facts.lan, c)) out.push_back(std::move(f));
  return out;
}

// Only FAIL counts: warnings and unknowns leave it at 0, so a check that can't tell must not use
// FAIL.
int ExitCode(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.status == Status::kFail) return 1;
  }
  return 0;
}

}  // namespace doctor
