// The facts, as the system gives them: read only, through the platform layer.
#include <map>

#include "base/path.h"
#include "doctor/doctor.h"
#include "lanip/lanip.h"

namespace doctor {
namespace {

using platform::RegistryRoot;
using platform::RegistryView;

// Nothing a browser reads is larger, and no more of anything is read.
constexpr int64_t kReadLimit = 1 << 20;
// How long a registered program may take to answer -version, and how much
// of its answer is kept.
constexpr int kVersionTimeoutMs = 5000;
constexpr size_t kVersionOutput = 4096;

// The text of a failed look-up without the path that the report shows anyway.
std::string Why(const base::Error& err) {
  // Callers put the result right after a path, so it has to read on, as in "the program X does not
  // exist".
  if (err.Is(platform::NotExist())) return "does not exist";
  const std::string& text = err.text();
  // The last ": " is taken to end the path: "open /a/b: permission denied" gives "permission
  // denied", and a text without ": " stays whole.
  size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// JudgeProgram tells the outcomes apart by which fields are set: missing for a failed look-up,
// file without run or run_error for a program held back, and one of run and run_error once a start
// was tried. A new reason to hold back needs its own case there, before its test of run.
ProgramFacts InspectProgram(const std::string& path) {
  ProgramFacts p{.path = path, .missing = {}, .file = {}, .run = std::nullopt, .run_error = {}};
  base::Result<platform::FileFacts> file = platform::InspectFile(path, true);
  if (!file.ok()) {
    p.missing = Why(file.error());
    return p;
  }
  p.file = *file;
  // Run only what no one else could have put there.
  if (!p.file.regular || !p.file.executable || p.file.noexec_mount ||
      !p.file.writable_by_others.empty()) {
    return p;
  }
  // The limit keeps a program that waits for input from holding up the report. JudgeProgram words
  // it as 5 s, so change both together.
  base::Result<platform::BoundedRun> run =
      platform::RunBounded(path, {"-version"}, kVersionTimeoutMs, kVersionOutput);
  if (run.ok()) {
    p.run = std::move(*run);
  } else {
    p.run_error = run.error().text();
  }
  return p;
}

// Reads the manifest of a found registration, and looks at its program.
void ReadManifest(Registration& r, const Context& c, std::map<std::string, ProgramFacts>& seen) {
  // r.manifest must be set by now. The function sets either text or read_error, and program only
  // when ProgramOf can resolve a path from the text.
  base::Result<std::string> text = platform::ReadFileLimited(r.manifest, kReadLimit, false);
  if (!text.ok()) {
    r.read_error = "the manifest " + Show(c, r.manifest) + " " + Why(text.error());
    return;
  }
  r.text = std::move(*text);
  std::string program = ProgramOf(*r.text, r.manifest, c.style);
  // No program to look at; CheckManifest finds the reason from the same text later.
  if (program.empty()) return;
  auto known = seen.find(program);
  // Keyed by the path text, so browsers that register the same program share one -version run.
  if (known == seen.end()) known = seen.emplace(program, InspectProgram(program)).first;
  r.program = known->second;
}

// The registration is the file itself, so manifest is the place's path even when nothing is found.
Registration FindLinux(const install::Place& place, const Context& c,
                       std::map<std::string, ProgramFacts>& seen) {
  Registration r{.place = place,
                 .found = false,
                 .manifest = place.path,
                 .text = std::nullopt,
                 .read_error = {},
                 .program = std::nullopt};
  // As the browsers look: a link to nothing is no file.
  base::Result<platform::FileFacts> there = platform::InspectFile(place.path, true);
  // Only a missing file ends the search here. After any other error found is still set, and if
  // reading fails too, ReadManifest records why.
  if (!there.ok() && there.error().Is(platform::NotExist())) return r;
  r.found = true;
  ReadManifest(r, c, seen);
  return r;
}

Registration FindWindows(const install::Place& place, const Context& c,
                         std::map<std::string, ProgramFacts>& seen) {
  Registration r{.place = place,
                 .found = false,
                 .manifest = {},
                 .text = std::nullopt,
                 .read_error = {},
                 .program = std::nullopt};
  base::Result<platform::RegistryKey> key =
      platform::ReadRegistryKey(place.root, place.view, place.key);
  if (!key.ok()) {
    // A key that can't be read for another reason still counts as found; manifest stays empty, so
    // Where names the key alone.
    if (key.error().Is(platform::NotExist())) return r;
    r.found = true;
    r.read_error = key.error().text();
    return r;
  }
  for (const platform::RegistryValue& v : key->values) {
    if (v.name.empty() && v.type == platform::RegistryValue::Type::kText) r.manifest = v.text;
  }
  if (r.manifest.empty()) return r;  // a key without a path is passed over
  r.found = true;
  ReadManifest(r, c, seen);
  return r;
}

bool HasTrace(const install::Place& trace, bool windows) {
  if (!windows) return platform::IsDirectory(trace.path);
  return platform::ReadRegistryKey(trace.root, trace.view, trace.key).ok();
}

// Adds a Policy to out only when a source could be read; without one, Judge treats the browser as
// not managed.
void GatherPolicy(const install::Browser& b, const Context& c, std::vector<Policy>& out) {
  Policy policy{.browser = b.name,
                .sources = {},
                .blocklist = std::nullopt,
                .allowlist = std::nullopt,
                .user_level_hosts = std::nullopt,
                .unreadable = {}};
  if (c.style == base::PathStyle::kWindows) {
    // The machine's policies win over the user's: read first, merged first.
    for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      base::Result<platform::RegistryKey> key =
          platform::ReadRegistryKey(root, RegistryView::k64, b.policies);
      if (!key.ok()) continue;
      std::vector<std::pair<std::string, platform::RegistryKey>> lists;
      // A list policy is a subkey whose values are the items, so each subkey is read here and
      // passed on under its name. One that can't be read is left out.
      for (const std::string& sub : key->subkeys) {
        base::Result<platform::RegistryKey> list =
            platform::ReadRegistryKey(root, RegistryView::k64, b.policies + "\\" + sub);
        if (list.ok()) lists.emplace_back(sub, std::move(*list));
      }
      const char* hive = root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKCU\\";
      MergePolicyKey(policy, hive + b.policies, *key, lists);
    }
  } else {
    base::Result<std::vector<std::string>> names = platform::ListFolder(b.policies);
    if (!names.ok()) return;
    // Counted before any file is read, so even an empty folder yields a Policy, and JudgePolicy
    // can say that nothing blocks the host.
    policy.sources.push_back(b.policies);
    for (const std::string& name : *names) {
      if (!name.ends_with(".json")) continue;
      std::string file = base::JoinPath(b.policies, name, c.style);
      base::Result<std::string> text = platform::ReadFileLimited(file, kReadLimit, false);
      if (text.ok()) {
        // A later file replaces what an earlier one set, so the order of names matters.
        MergePolicyFile(policy, file, *text);
      } else {
        policy.unreadable.push_back(file + ": " + Why(text.error()));
      }
    }
  }
  if (!policy.sources.empty()) out.push_back(std::move(policy));
}

// A failed read on Windows leaves its field unset with the error beside it, which JudgeLan reports
// as unknown, not as failed.
LanFacts GatherLan(const Context& c) {
  LanFacts lan;
  lan.addresses = lanip::IPv4s();
  if (c.style == base::PathStyle::kWindows) {
    base::Result<platform::Firewall> firewall = platform::ReadFirewall();
    if (firewall.ok()) {
      lan.firewall = std::move(*firewall);
    } else {
      lan.firewall_error = firewall.error().text();
    }
    base::Result<std::vector<platform::ConnectedNetwork>> networks = platform::ConnectedNetworks();
    if (networks.ok()) {
      lan.networks = std::move(*networks);
    } else {
      lan.networks_error = networks.error().text();
    }
    return lan;
  }
  auto read = [](const char* path) -> std::optional<std::string> {
    base::Result<std::string> text = platform::ReadFileLimited(path, kReadLimit, false);
    return text.ok() ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  };
  lan.ufw_conf = read("/etc/ufw/ufw.conf");
  lan.ufw_defaults = read("/etc/default/ufw");
  // Either folder shows only that firewalld is installed, not that it runs.
  lan.firewalld =
      platform::IsDirectory("/etc/firewalld") || platform::IsDirectory("/usr/lib/firewalld");
  return lan;
}

}  // namespace

Facts Gather(const Context& c) {
  Facts facts;
  const bool windows = c.style == base::PathStyle::kWindows;
  std::vector<install::Browser> browsers;
  if (windows) {
    browsers = install::WindowsBrowsers();
  } else if (base::Result<std::vector<install::Browser>> linux =
                 install::LinuxBrowsers(platform::Getenv);
             linux.ok()) {
    browsers = std::move(*linux);
  } else {
    facts.browsers_error = linux.error().text();
  }
  std::map<std::string, ProgramFacts> programs;  // each program is run once
  for (install::Browser& b : browsers) {
    BrowserFacts found{.browser = b, .present = false, .registrations = {}};
    // One trace is enough: once present is true, the || skips the remaining look-ups.
    for (const install::Place& trace : b.traces)
      found.present = found.present || HasTrace(trace, windows);
    // The order of places is kept, because JudgeBrowser takes the first usable registration as the
    // browser would.
    for (const install::Place& place : b.places) {
      found.registrations.push_back(windows ? FindWindows(place, c, programs)
                                            : FindLinux(place, c, programs));
    }
    if (!b.policies.empty()) GatherPolicy(b, c, facts.policies);
    facts.browsers.push_back(std::move(found));
  }
  if (!windows) {
    if (base::Result<std::vector<install::Sandboxed>> sandboxes =
            install::LinuxSandboxes(platform::Getenv);
        sandboxes.ok()) {
      for (install::Sandboxed& s : *sandboxes) {
        if (platform::IsDirectory(s.folder)) facts.sandboxes.push_back(std::move(s));
      }
    }
  }
  facts.lan = GatherLan(c);
  return facts;
}

}  // namespace doctor
