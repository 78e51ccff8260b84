// Where each browser looks for host manifests, and what -install writes
// there: pure text.
#include <optional>

#include "base/path.h"
#include "install/install.h"

namespace install {
namespace {

using platform::RegistryRoot;
using platform::RegistryView;

// ---- Windows --------------------------------------------------------------

const char kChromeKey[] = "Software\\Google\\Chrome";
const char kMozillaKey[] = "Software\\Mozilla";
// The separators at both ends let HostKey join the vendor key, this and the host name by plain
// concatenation.
const char kHostsKey[] = "\\NativeMessagingHosts\\";

// The manifest beside the program, and the vendor key whose host key names it.
struct WindowsTarget {
  // Also passed to Manifest to choose the manifest's form, so a new row needs a name that Manifest
  // accepts.
  const char* name;
  const char* manifest_file;
  const char* vendor;
};

const WindowsTarget kWindowsTargets[] = {
    {"chrome", "chrome-host-manifest.json", kChromeKey},
    {"firefox", "firefox-host-manifest.json", kMozillaKey},
};

struct WindowsBrowser {
  const char* name;
  const char* kind;
  const char* vendors[2];  // whose NativeMessagingHosts it reads, in order
  const char* traces[2];   // keys the browser makes (below HKCU or HKLM)
  const char* policies;
};

// A row that fills one slot of `vendors` or `traces` leaves the second null, and WindowsBrowsers
// skips nulls. Edge fills both vendor slots, its own key before Chrome's, so a host registered
// under Chrome's key is among its places too.
const WindowsBrowser kWindowsBrowsers[] = {
    {"chrome", "chrome", {kChromeKey}, {kChromeKey}, "Software\\Policies\\Google\\Chrome"},
    {"chromium",
     "chrome",
     {"Software\\Chromium"},
     {"Software\\Chromium"},
     "Software\\Policies\\Chromium"},
    {"edge",
     "chrome",
     {"Software\\Microsoft\\Edge", kChromeKey},
     {"Software\\Microsoft\\Edge"},
     "Software\\Policies\\Microsoft\\Edge"},
    {"brave",
     "chrome",
     {kChromeKey},
     {"Software\\BraveSoftware\\Brave-Browser"},
     "Software\\Policies\\BraveSoftware\\Brave"},
    {"vivaldi", "chrome", {kChromeKey}, {"Software\\Vivaldi"}, nullptr},
    {"firefox",
     "firefox",
     {kMozillaKey},
     {"Software\\Mozilla\\Firefox", "Software\\Mozilla\\Mozilla Firefox"},
     nullptr},
};

std::string HostKey(const char* vendor) { return std::string(vendor) + kHostsKey + kHostName; }

// The key as regedit shows it: the 32-bit view of HKLM\Software is
// HKLM\Software\WOW6432Node; HKCU\Software is the same in both views.
Place RegistryPlace(RegistryRoot root, RegistryView view, std::string key) {
  const bool user = root == RegistryRoot::kCurrentUser;
  // `key` stays as the caller gave it and goes into the Place next to `view`; just this copy gets
  // the redirected name, so the 32-bit view is told once by `view` and not again inside `key`.
  std::string shown = key;
  if (!user && view == RegistryView::k32 && shown.starts_with("Software\\")) {
    shown.insert(9, "WOW6432Node\\");
  }
  return Place{.path = (user ? "HKCU\\" : "HKLM\\") + shown,
               .user_level = user,
               .root = root,
               .view = view,
               .key = std::move(key)};
}

// ---- Linux ----------------------------------------------------------------

// Where each browser keeps its profile, and its hosts folder in it.
enum class Base { kChromeConfig, kConfig, kHome };

// Two nulls for browsers without system folders: `system` is a reference to an array of two, so
// each row must bind it to one.
const char* const kNoSystem[2] = {};
const char* const kMozillaSystem[2] = {"/usr/lib/mozilla", "/usr/lib64/mozilla"};

struct LinuxBrowser {
  const char* name;
  const char* kind;
  Base base;
  // May be more than one folder deep, as BraveSoftware/Brave-Browser is.
  const char* config;  // the browser's own folder, below `base`
  const char* hosts;   // the manifests' folder, below `config`
  // RegisterInUserFolder passes over such a browser while its own folder does not exist; for the
  // others it creates the folder.
  bool optional;
  // The system folders whose native-messaging-hosts folder it reads next.
  const char* const (&system)[2];
  bool system_shows_it;  // a system folder alone shows it is installed
  const char* policies;  // its managed policy folder
};

const char* const kChromeSystem[2] = {"/etc/opt/chrome"};
const char* const kChromiumSystem[2] = {"/etc/chromium"};
const char* const kEdgeSystem[2] = {"/etc/opt/edge"};

// The order of the rows is the order of what LinuxTargets and LinuxBrowsers return, and so the
// order in which Register writes.
const LinuxBrowser kLinuxBrowsers[] = {
    {"chrome", "chrome", Base::kChromeConfig, "google-chrome", "NativeMessagingHosts", false,
     kChromeSystem, true, "/etc/opt/chrome/policies/managed"},
    {"chromium", "chrome", Base::kChromeConfig, "chromium", "NativeMessagingHosts", false,
     kChromiumSystem, true, "/etc/chromium/policies/managed"},
    {"brave", "chrome", Base::kConfig, "BraveSoftware/Brave-Browser", "NativeMessagingHosts", true,
     kNoSystem, false, "/etc/brave/policies/managed"},
    {"edge", "chrome", Base::kConfig, "microsoft-edge", "NativeMessagingHosts", true, kEdgeSystem,
     true, "/etc/opt/edge/policies/managed"},
    {"vivaldi", "chrome", Base::kConfig, "vivaldi", "NativeMessagingHosts", true, kNoSystem, false,
     nullptr},
    {"thorium", "chrome", Base::kConfig, "thorium", "NativeMessagingHosts", true, kNoSystem, false,
     nullptr},
    // Firefox reads ~/.mozilla only, whatever XDG_CONFIG_HOME says; so do
    // Zen, and Waterfox after its own.
    {"firefox", "firefox", Base::kHome, ".mozilla", "native-messaging-hosts", false, kMozillaSystem,
     true, nullptr},
    // Its relatives keep Mozilla's system folders; those alone do not show
    // that one of them is installed.
    {"librewolf", "firefox", Base::kHome, ".librewolf", "native-messaging-hosts", true,
     kMozillaSystem, false, nullptr},
    {"waterfox", "firefox", Base::kHome, ".waterfox", "native-messaging-hosts", true,
     kMozillaSystem, false, nullptr},
    {"floorp", "firefox", Base::kHome, ".floorp", "native-messaging-hosts", true, kMozillaSystem,
     false, nullptr},
};

// Sandboxed browsers, and the folder of each below HOME that is there once
// the user has run it.
struct SandboxFolder {
  const char* sandbox;
  const char* app;
  const char* folder;
};

// SandboxReason picks its text by comparing the first column with "Snap", so that spelling has to
// match.
const SandboxFolder kSandboxes[] = {
    {"Flatpak", "org.mozilla.firefox", ".var/app/org.mozilla.firefox"},
    {"Flatpak", "com.google.Chrome", ".var/app/com.google.Chrome"},
    {"Flatpak", "org.chromium.Chromium", ".var/app/org.chromium.Chromium"},
    {"Flatpak", "com.brave.Browser", ".var/app/com.brave.Browser"},
    {"Flatpak", "com.microsoft.Edge", ".var/app/com.microsoft.Edge"},
    {"Flatpak", "io.gitlab.librewolf-community", ".var/app/io.gitlab.librewolf-community"},
    {"Flatpak", "app.zen_browser.zen", ".var/app/app.zen_browser.zen"},
    {"Snap", "chromium", "snap/chromium"},
};

base::Error NotAbsolute(const std::string& program) {
  return base::Error("binary path must be absolute: " + program);
}

// LinuxRoots::Of and LinuxSandboxes both start here, so a bad HOME fails them in the same way.
// Empty is tested first, so that it gets its own message and is not reported as a relative path.
base::Result<std::string> LinuxHome(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (home.empty()) return base::Error("HOME is not set");
  if (!base::IsAbsolutePath(home, base::PathStyle::kPosix)) {
    return base::Error("HOME must be absolute: " + home);
  }
  return home;
}

// The per-user folders of the environment.
struct LinuxRoots {
  std::string home, config, chrome_config;

  // Fails on HOME alone; an unusable XDG_CONFIG_HOME or CHROME_CONFIG_HOME falls back to the next
  // choice. With HOME=/home/u, XDG_CONFIG_HOME=/cfg and CHROME_CONFIG_HOME unset, `home` is
  // /home/u and both `config` and `chrome_config` are /cfg. With neither set, both are
  // /home/u/.config.
  static base::Result<LinuxRoots> Of(const Getenv& getenv) {
    base::Result<std::string> home = LinuxHome(getenv);
    if (!home.ok()) return home.error();
    // A relative folder would be taken from whatever folder the browser
    // starts in: the XDG rules have it ignored.
    auto folder = [&](const char* name) -> std::optional<std::string> {
      std::string value = getenv(name);
      // An empty value is not absolute either, so it takes the same fallback as a relative one.
      if (base::IsAbsolutePath(value, base::PathStyle::kPosix)) return value;
      return std::nullopt;
    };
    std::string config = folder("XDG_CONFIG_HOME").value_or(*home + "/.config");
    // Falls back to the `config` already resolved, not straight to ~/.config, and has to copy it
    // before the return below moves it away.
    std::string chrome_config = folder("CHROME_CONFIG_HOME").value_or(config);
    return LinuxRoots{*home, std::move(config), std::move(chrome_config)};
  }

  // The browser's own folder.
  std::string Own(const LinuxBrowser& b) const {
    // Each branch names a member, so the reference binds to that member and not to a temporary.
    // With HOME=/home/u and no other variable set, the chrome row gives
    // /home/u/.config/google-chrome and the firefox row /home/u/.mozilla.
    const std::string& root = b.base == Base::kChromeConfig ? chrome_config
                              : b.base == Base::kConfig     ? config
                                                            : home;
    return base::JoinPath(root, b.config, base::PathStyle::kPosix);
  }
};

// Serves the per-user and the system folders alike, which is why the hosts folder is a parameter:
// its spelling differs, NativeMessagingHosts in the Chrome rows' profiles and
// native-messaging-hosts elsewhere.
std::string LinuxManifest(const std::string& folder, const char* hosts) {
  const base::PathStyle style = base::PathStyle::kPosix;
  return base::JoinPath(base::JoinPath(folder, hosts, style), std::string(kHostName) + ".json",
                        style);
}

// There is no registry key on this side, so `key` is empty and `root` and `view` are not set here.
Place LinuxPlace(std::string path, bool user_level) {
  return Place{.path = std::move(path), .user_level = user_level, .key = {}};
}

}  // namespace

// The manifests go into the program's own folder, so a relative program has no fixed place for
// them and is refused. An error from Manifest drops the targets built so far: the caller gets the
// full list or none.
base::Result<std::vector<Target>> WindowsTargets(const std::string& program) {
  const base::PathStyle style = base::PathStyle::kWindows;
  if (!base::IsAbsolutePath(program, style)) return NotAbsolute(program);
  std::vector<Target> targets;
  std::string dir = base::DirName(program, style);
  for (const WindowsTarget& t : kWindowsTargets) {
    base::Result<std::string> body = Manifest(t.name, program);
    if (!body.ok()) return body.error();
    // The empty `config` is what makes Register and Unregister treat the target as one beside the
    // program. The registry path carries its hive because it is handed to the reg tool as it
    // stands.
    targets.push_back(Target{.browser = t.name,
                             .path = base::JoinPath(dir, t.manifest_file, style),
                             .body = std::move(*body),
                             .registry = "HKCU\\" + HostKey(t.vendor),
                             .config = {},
                             .optional = false});
  }
  return targets;
}

// Places are listed by hive, then vendor, then view, current user first. Edge gets 2 hives x 2
// vendors x 2 views = 8 places, chrome 4. Under HKCU the two views of a key have the same shown
// path and differ in `view` alone.
std::vector<Browser> WindowsBrowsers() {
  std::vector<Browser> browsers;
  for (const WindowsBrowser& b : kWindowsBrowsers) {
    Browser browser{.name = b.name,
                    .kind = b.kind,
                    .traces = {},
                    .places = {},
                    .policies = b.policies != nullptr ? b.policies : ""};
    const bool chrome = browser.kind == "chrome";
    // The order in which the views are listed depends on the kind: the 32-bit view comes first for
    // the Chrome kind, the 64-bit view for Firefox.
    const RegistryView views[] = {chrome ? RegistryView::k32 : RegistryView::k64,
                                  chrome ? RegistryView::k64 : RegistryView::k32};
    for (RegistryRoot root : {RegistryRoot::kCurrentUser, RegistryRoot::kLocalMachine}) {
      for (const char* trace : b.traces) {
        if (trace == nullptr) continue;
        // Traces are listed in the 64-bit view alone, unlike the places below, which get both
        // views.
        browser.traces.push_back(RegistryPlace(root, RegistryView::k64, trace));
      }
      for (const char* vendor : b.vendors) {
        if (vendor == nullptr) continue;
        for (RegistryView view : views) {
          browser.places.push_back(RegistryPlace(root, view, HostKey(vendor)));
        }
      }
    }
    browsers.push_back(std::move(browser));
  }
  return browsers;
}

// Gives one target for each row, whether or not the browser is there; `optional` goes along so
// that RegisterInUserFolder can decide. Nothing is written here.
base::Result<std::vector<Target>> LinuxTargets(const std::string& program, const Getenv& getenv) {
  if (!base::IsAbsolutePath(program, base::PathStyle::kPosix)) return NotAbsolute(program);
  base::Result<LinuxRoots> roots = LinuxRoots::Of(getenv);
  if (!roots.ok()) return roots.error();
  std::vector<Target> targets;
  for (const LinuxBrowser& b : kLinuxBrowsers) {
    base::Result<std::string> body = Manifest(b.kind, program);
    if (!body.ok()) return body.error();
    std::string own = roots->Own(b);
    // The fields are initialized in the order written, so `path` is built from `own` before
    // `config` takes it by move; exchanging the two would build the path from a moved-from string.
    targets.push_back(Target{.browser = b.name,
                             .path = LinuxManifest(own, b.hosts),
                             .body = std::move(*body),
                             .registry = {},
                             .config = std::move(own),
                             .optional = b.optional});
  }
  return targets;
}

// The user's own place comes first in each browser's list and the system folders follow in table
// order. Nothing is looked up on disk: these are the paths to look at.
base::Result<std::vector<Browser>> LinuxBrowsers(const Getenv& getenv) {
  base::Result<LinuxRoots> roots = LinuxRoots::Of(getenv);
  if (!roots.ok()) return roots.error();
  std::vector<Browser> browsers;
  for (const LinuxBrowser& b : kLinuxBrowsers) {
    std::string own = roots->Own(b);
    Browser browser{.name = b.name,
                    .kind = b.kind,
                    .traces = {LinuxPlace(own, true)},
                    .places = {LinuxPlace(LinuxManifest(own, b.hosts), true)},
                    .policies = b.policies != nullptr ? b.policies : ""};
    // This folder is a trace and not a place: it can show that Firefox is there, but no manifest
    // is expected in it.
    if (browser.name == "firefox") {
      browser.traces.push_back(
          LinuxPlace(base::JoinPath(roots->config, "mozilla", base::PathStyle::kPosix), true));
    }
    for (const char* system : b.system) {
      if (system == nullptr) continue;
      // With both Mozilla folders, firefox ends up with four traces and three places, while
      // librewolf has one trace and the same number of places.
      if (b.system_shows_it) browser.traces.push_back(LinuxPlace(system, false));
      browser.places.push_back(LinuxPlace(LinuxManifest(system, "native-messaging-hosts"), false));
    }
    browsers.push_back(std::move(browser));
  }
  return browsers;
}

// Lists the whole table without looking at the disk; Register checks which of the folders exist.
// It needs HOME alone and ignores the XDG variables.
base::Result<std::vector<Sandboxed>> LinuxSandboxes(const Getenv& getenv) {
  base::Result<std::string> home = LinuxHome(getenv);
  if (!home.ok()) return home.error();
  std::vector<Sandboxed> sandboxes;
  for (const SandboxFolder& s : kSandboxes) {
    sandboxes.push_back(
        Sandboxed{.sandbox = s.sandbox,
                  .app = s.app,
                  .folder = base::JoinPath(*home, s.folder, base::PathStyle::kPosix)});
  }
  return sandboxes;
}

}  // namespace install
