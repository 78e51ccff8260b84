// Registration with the browsers for the current user: the native-messaging
// host manifests of Chrome and Firefox.
//
// On Windows the manifests are written beside the program and each browser's
// per-user registry key points at its manifest. On Linux each browser reads
// com.sorvani.veltrane.json in a folder of the user's own: the Chromium
// family (Chrome, Chromium, Brave, Edge, Vivaldi, Thorium) under the
// configuration folder (CHROME_CONFIG_HOME for Chrome and Chromium, else
// XDG_CONFIG_HOME, else ~/.config), Firefox in ~/.mozilla/native-messaging-hosts,
// and its relatives LibreWolf, Waterfox and Floorp in their own dot folders.
// A browser in a Flatpak sandbox sees none of these folders, and Snap
// Chromium starts no host at all: -install names each such browser it finds
// and leaves it alone.
//
// Where each browser looks, in its own order, lives here once: -install
// writes there and -doctor reads there.
//
// Manifest, the targets, the browsers and LinuxSandboxes are pure.
// Register and Unregister write and remove the files, and change the
// registry only through the system's `reg` tool, each completed step
// reported as one line on a progress writer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/platform.h"

namespace install {

inline constexpr char kHostName[] = "com.sorvani.veltrane";
// The extension, as the Chrome family names its origin and Firefox its id.
inline constexpr char kChromeOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
inline constexpr char kFirefoxExtension[] = "veltrane@halvek";

// One browser's registration.
struct Target {
  std::string browser;   // "chrome", "chromium", "brave", "edge", "vivaldi", "thorium",
                         // "firefox", "librewolf", "waterfox" or "floorp"
  std::string path;      // absolute path of the manifest file
  std::string body;      // the manifest file's complete content
  std::string registry;  // key whose default value names `path` ("HKCU\..."); empty: none
  // Linux: the browser's own folder (its profile root), made 0700 when
  // missing, as the browser itself makes it. Empty for a manifest beside the
  // program (Windows).
  std::string config;
  // Written only when `config` already exists: a browser that may not be
  // installed at all.
  bool optional = false;
};

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;

// The manifest of host "com.sorvani.veltrane" for `browser` ("chrome" or
// "firefox", exactly), naming `program` as the host's path: indented JSON
// with sorted keys, HTML-safe escaping, one LF at the end. Another browser
// name fails with "unknown browser %q".
base::Result<std::string> Manifest(std::string_view browser, std::string_view program);

// The targets of this build's platform for the program at the absolute path
// `program`: WindowsTargets, or LinuxTargets with the process's environment.
base::Result<std::vector<Target>> Targets(const std::string& program);

// Chrome and Firefox, in that order, by the Windows path rules: the
// manifests lie in the program's folder, and each has a registry key. A path
// that is not absolute fails with "binary path must be absolute: <path>".
base::Result<std::vector<Target>> WindowsTargets(const std::string& program);

// Chrome, Chromium, Brave, Edge, Vivaldi, Thorium, Firefox, LibreWolf,
// Waterfox and Floorp, in that order, in the per-user folders that `getenv`
// gives (a value that is empty or not absolute counts as unset, as the XDG
// rules say). All but Chrome, Chromium and Firefox are optional. Fails,
// before anything else, with "binary path must be absolute: <path>", "HOME
// is not set" or "HOME must be absolute: <value>".
base::Result<std::vector<Target>> LinuxTargets(const std::string& program, const Getenv& getenv);

// A browser whose sandbox keeps it from the folders of LinuxTargets.
struct Sandboxed {
  std::string sandbox;  // "Flatpak" or "Snap"
  std::string app;      // its application id ("org.mozilla.firefox") or snap name ("chromium")
  std::string folder;   // its per-user folder, there once the user has run it
};

// The Flatpaks of Firefox, Chrome, Chromium, Brave, Edge, LibreWolf and Zen
// (~/.var/app/<id>), and Snap Chromium (~/snap/chromium), for the HOME that
// `getenv` gives; fails as LinuxTargets does for HOME.
base::Result<std::vector<Sandboxed>> LinuxSandboxes(const Getenv& getenv);

// Why the host is not registered for a sandboxed browser, and the README's
// section on it.
std::string SandboxReason(const Sandboxed& s);
inline constexpr char kSandboxSection[] = "Browsers in Flatpak or Snap";

// One place where a browser may find the host's registration.
struct Place {
  // Linux: the manifest file. Windows: the key whose default value names the
  // manifest, as regedit shows it ("HKLM\\Software\\WOW6432Node\\...").
  std::string path;
  bool user_level = true;  // the user's own (Linux: below HOME; Windows: HKCU)
  // Windows: the key as the registry is asked for it.
  platform::RegistryRoot root = platform::RegistryRoot::kCurrentUser;
  platform::RegistryView view = platform::RegistryView::k64;
  std::string key;
};

// What one browser reads, and how.
struct Browser {
  std::string name;  // as -install prints it: "chrome", "edge", "firefox", ...
  std::string kind;  // its manifest: "chrome" (allowed_origins) or "firefox" (allowed_extensions)
  // Where the browser shows that it is installed: Linux folders; Windows
  // keys (`path` as regedit shows them). None there: the browser is absent,
  // whatever registration it would find.
  std::vector<Place> traces;
  // The browser's search order. The Chrome family takes the first
  // registration that exists, broken or not; Firefox passes over one that
  // is not valid JSON, has a relative path (Linux) or does not allow the
  // extension, and reads the next.
  std::vector<Place> places;
  // Where its administrator manages it: Linux folders of JSON files; Windows
  // keys below HKLM and HKCU. Empty: no policy for native messaging.
  std::string policies;
};

// Chrome, Chromium, Edge, Brave, Vivaldi and Firefox: HKCU before HKLM, in
// each Edge's own key before Chrome's, and both registry views (the Chrome
// family the 32-bit one first, Firefox the 64-bit one).
std::vector<Browser> WindowsBrowsers();

// The browsers of LinuxTargets in that order, each with its per-user folder
// first and then the system folders that the packages write
// (/etc/opt/chrome, /etc/chromium, /etc/opt/edge for the Chrome family,
// /usr/lib/mozilla and /usr/lib64/mozilla for Firefox and its relatives).
// Firefox is also there when only ${XDG_CONFIG_HOME:-~/.config}/mozilla is,
// where Firefox 147 and later keep new profiles. Fails as LinuxTargets does
// for HOME.
base::Result<std::vector<Browser>> LinuxBrowsers(const Getenv& getenv);

// Writes each target's manifest (file 0644, replacing an old one; on Linux
// whole, by a rename) and, on Windows, points its key at it with `reg add`.
// On Linux an optional target whose browser folder is missing is skipped,
// and the manifest's folder is made 0755 below a browser folder made 0700;
// then each sandboxed browser whose folder exists gets a line that says so,
// and nothing is written for it. Progress lines:
//   "wrote    <path> (<browser>)\n"  "registry <key> = <path>\n"
//   "sandbox  <Flatpak|Snap> <app>: <why it is not registered> (README: ...)\n"
// Stops at the first failure, keeping what was done; a refusal of `reg` reads
// "reg add <key>: exit status N: <its output, trimmed>".
base::Status Register(const std::string& program, base::Writer& progress);

// Removes each target's manifest and, on Windows, its key with `reg delete`.
// Progress lines:
//   "removed  <path> (<browser>)\n"  "removed  registry <key>\n"
// A missing manifest counts as removed on Windows, and on Linux as nothing
// to report. A failed key deletion is silent; a manifest that exists and
// can't be removed stops it with the file-system error.
base::Status Unregister(const std::string& program, base::Writer& progress);

}  // namespace install
