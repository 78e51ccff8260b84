// The manifests and where each browser looks for them: pure text.
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "install/install.h"

namespace install {
namespace {

const char kHostName[] = "com.sorvani.veltrane";
const char kDescription[] =
    "Veltrane helper: relays end-to-end encrypted credentials from the Sorvani Android app";
const char kChromeOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
const char kFirefoxExtension[] = "veltrane@halvek";

// The two manifest kinds.
struct Kind {
  const char* name;
  const char* allow_key;  // the allow-list member
  const char* allowed;    // its one element
};

const Kind kKinds[] = {
    {"chrome", "allowed_origins", kChromeOrigin},
    {"firefox", "allowed_extensions", kFirefoxExtension},
};

// Windows: the manifest beside the program, and the key that names it.
struct WindowsBrowser {
  const char* name;
  const char* manifest_file;
  const char* registry;
};

const WindowsBrowser kWindowsBrowsers[] = {
    {"chrome", "chrome-host-manifest.json",
     "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane"},
    {"firefox", "firefox-host-manifest.json",
     "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane"},
};

// Linux: where each browser keeps its profile, and its hosts folder in it.
enum class Base { kChromeConfig, kConfig, kHome };

struct LinuxBrowser {
  const char* name;
  const char* kind;
  Base base;
  const char* config;  // the browser's own folder, below `base`
  const char* hosts;   // the manifests' folder, below `config`
  bool optional;
};

const LinuxBrowser kLinuxBrowsers[] = {
    {"chrome", "chrome", Base::kChromeConfig, "google-chrome", "NativeMessagingHosts", false},
    {"chromium", "chrome", Base::kChromeConfig, "chromium", "NativeMessagingHosts", false},
    {"brave", "chrome", Base::kConfig, "BraveSoftware/Brave-Browser", "NativeMessagingHosts", true},
    {"edge", "chrome", Base::kConfig, "microsoft-edge", "NativeMessagingHosts", true},
    {"vivaldi", "chrome", Base::kConfig, "vivaldi", "NativeMessagingHosts", true},
    {"thorium", "chrome", Base::kConfig, "thorium", "NativeMessagingHosts", true},
    // Firefox reads this folder only, whatever XDG_CONFIG_HOME says; so do
    // Zen, and Waterfox after its own.
    {"firefox", "firefox", Base::kHome, ".mozilla", "native-messaging-hosts", false},
    {"librewolf", "firefox", Base::kHome, ".librewolf", "native-messaging-hosts", true},
    {"waterfox", "firefox", Base::kHome, ".waterfox", "native-messaging-hosts", true},
    {"floorp", "firefox", Base::kHome, ".floorp", "native-messaging-hosts", true},
};

// Sandboxed browsers, and the folder of each below HOME that is there once
// the user has run it.
struct SandboxFolder {
  const char* sandbox;
  const char* app;
  const char* folder;
};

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

// One "  "key": "value"" member line of the manifest.
void AppendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  ";
  base::AppendJsonString(out, key, true);
  out += ": ";
  base::AppendJsonString(out, value, true);
  out += last ? "\n" : ",\n";
}

base::Error NotAbsolute(const std::string& program) {
  return base::Error("binary path must be absolute: " + program);
}

base::Result<std::string> LinuxHome(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (home.empty()) return base::Error("HOME is not set");
  if (!base::IsAbsolutePath(home, base::PathStyle::kPosix)) {
    return base::Error("HOME must be absolute: " + home);
  }
  return home;
}

}  // namespace

base::Result<std::string> Manifest(std::string_view browser, std::string_view program) {
  const Kind* k = nullptr;
  for (const Kind& candidate : kKinds) {
    if (browser == candidate.name) k = &candidate;
  }
  if (k == nullptr) return base::Error("unknown browser " + base::Quote(browser));

  // The members in the byte order of their keys: the allow-list member
  // ("allowed_...") sorts first.
  std::string out = "{\n  ";
  base::AppendJsonString(out, k->allow_key, true);
  out += ": [\n    ";
  base::AppendJsonString(out, k->allowed, true);
  out += "\n  ],\n";
  AppendMember(out, "description", kDescription, false);
  AppendMember(out, "name", kHostName, false);
  AppendMember(out, "path", program, false);
  AppendMember(out, "type", "stdio", true);
  out += "}\n";
  return out;
}

base::Result<std::vector<Target>> WindowsTargets(const std::string& program) {
  const base::PathStyle style = base::PathStyle::kWindows;
  if (!base::IsAbsolutePath(program, style)) return NotAbsolute(program);
  std::vector<Target> targets;
  std::string dir = base::DirName(program, style);
  for (const WindowsBrowser& b : kWindowsBrowsers) {
    base::Result<std::string> body = Manifest(b.name, program);
    if (!body.ok()) return body.error();
    targets.push_back(Target{.browser = b.name,
                             .path = base::JoinPath(dir, b.manifest_file, style),
                             .body = std::move(*body),
                             .registry = b.registry,
                             .config = {},
                             .optional = false});
  }
  return targets;
}

base::Result<std::vector<Target>> LinuxTargets(const std::string& program, const Getenv& getenv) {
  const base::PathStyle style = base::PathStyle::kPosix;
  if (!base::IsAbsolutePath(program, style)) return NotAbsolute(program);
  base::Result<std::string> found_home = LinuxHome(getenv);
  if (!found_home.ok()) return found_home.error();
  const std::string& home = *found_home;
  // A relative folder would be taken from whatever folder the browser
  // starts in: the XDG rules have it ignored.
  auto folder = [&](const char* name) -> std::optional<std::string> {
    std::string value = getenv(name);
    if (base::IsAbsolutePath(value, style)) return value;
    return std::nullopt;
  };
  const std::string config = folder("XDG_CONFIG_HOME").value_or(home + "/.config");
  const std::string chrome_config = folder("CHROME_CONFIG_HOME").value_or(config);

  std::vector<Target> targets;
  for (const LinuxBrowser& b : kLinuxBrowsers) {
    base::Result<std::string> body = Manifest(b.kind, program);
    if (!body.ok()) return body.error();
    const std::string& root =
        b.base == Base::kChromeConfig ? chrome_config : b.base == Base::kConfig ? config : home;
    std::string own = base::JoinPath(root, b.config, style);
    std::string hosts = base::JoinPath(own, b.hosts, style);
    targets.push_back(Target{.browser = b.name,
                             .path = base::JoinPath(hosts, std::string(kHostName) + ".json", style),
                             .body = std::move(*body),
                             .registry = {},
                             .config = std::move(own),
                             .optional = b.optional});
  }
  return targets;
}

base::Result<std::vector<Sandboxed>> LinuxSandboxes(const Getenv& getenv) {
  base::Result<std::string> home = LinuxHome(getenv);
  if (!home.ok()) return home.error();
  std::vector<Sandboxed> sandboxes;
  for (const SandboxFolder& s : kSandboxes) {
    sandboxes.push_back(Sandboxed{.sandbox = s.sandbox,
                                  .app = s.app,
                                  .folder = base::JoinPath(*home, s.folder, base::PathStyle::kPosix)});
  }
  return sandboxes;
}

}  // namespace install
