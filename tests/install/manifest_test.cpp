/*
 * Checks the manifest text, the places it goes to and the errors for bad input by comparing
 * returned values, without running the built program. The bytes of `Manifest` are fixed against
 * literals first; the target tests then use its output as the expected body, so a wrong manifest
 * text shows up in the first tests and not in the later ones. The Linux tests pass their
 * environment in as a function, which keeps the real HOME of whoever runs them out of the results.
 * Both the Windows and the Linux rules are plain functions here, so each set is tested on either
 * platform.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "install/install.h"

namespace install {
namespace {

// Written out in full and not taken from the install code, so a changed key there fails a test.
const char kChromeKey[] = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
const char kFirefoxKey[] = "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane";

// Everything after the allow-list member, for C:\Tools\veltrane-host.exe.
const char kManifestRest[] =
    "  \"description\": \"Veltrane helper: relays end-to-end encrypted credentials from the "
    "Sorvani Android app\",\n"
    "  \"name\": \"com.sorvani.veltrane\",\n"
    "  \"path\": \"C:\\\\Tools\\\\veltrane-host.exe\",\n"
    "  \"type\": \"stdio\"\n"
    "}\n";

// The two manifests differ only in the allow-list member, which sorts before the shared rest. The
// whole string is compared, so member order, the two-space indent and the final newline all count.
TEST(ManifestTest, ChromeAndFirefoxAreByteExact) {
  base::Result<std::string> chrome = Manifest("chrome", "C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(chrome.ok());
  // The first literal is wrapped in `std::string` because two character arrays cannot be joined
  // with `+`.
  EXPECT_EQ(*chrome, std::string("{\n"
                                 "  \"allowed_origins\": [\n"
                                 "    \"chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/\"\n"
                                 "  ],\n") +
                         kManifestRest);

  base::Result<std::string> firefox = Manifest("firefox", "C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(firefox.ok());
  EXPECT_EQ(*firefox, std::string("{\n"
                                  "  \"allowed_extensions\": [\n"
                                  "    \"veltrane@halvek\"\n"
                                  "  ],\n") +
                          kManifestRest);
}

TEST(ManifestTest, PathIsEscapedHtmlSafe) {
  struct Case {
    std::string program, member;
  };
  const Case cases[] = {
      {"C:\\R&D <x>\\v.exe", R"("path": "C:\\R\u0026D \u003cx\u003e\\v.exe",)"},
      {"/opt/Vélo 東/v", R"("path": "/opt/Vélo 東/v",)"},
      {"/a\"b/\t\n\x01/v", R"("path": "/a\"b/\t\n\u0001/v",)"},
      {"/x\xe2\x80\xa8y/v", R"("path": "/x\u2028y/v",)"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> m = Manifest("chrome", c.program);
    ASSERT_TRUE(m.ok());
    // The newlines and the indent around the member make it match a whole line, so extra text
    // before or after the path would fail.
    EXPECT_NE(m->find("\n  " + c.member + "\n"), std::string::npos) << *m;
  }
}

// The argument is the kind of manifest, not any browser's name: "edge" is refused because Edge
// takes the "chrome" manifest. Matching is case-sensitive. The message quotes and escapes the
// name, so a newline inside it cannot break the error over two lines.
TEST(ManifestTest, UnknownBrowserIsRefused) {
  for (const auto& [browser, text] : std::vector<std::pair<std::string, std::string>>{
           {"Chrome", "unknown browser \"Chrome\""},
           {"edge", "unknown browser \"edge\""},
           {"", "unknown browser \"\""},
           {"fire\"fox\n", "unknown browser \"fire\\\"fox\\n\""},
       }) {
    base::Result<std::string> m = Manifest(browser, "/opt/v");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), text);
  }
}

TEST(TargetsTest, WindowsProgramGetsManifestsBesideIt) {
  base::Result<std::vector<Target>> t = WindowsTargets("C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(t.ok()) << t.error().text();
  // Ends the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].browser, "chrome");
  EXPECT_EQ((*t)[0].path, "C:\\Tools\\chrome-host-manifest.json");
  EXPECT_EQ((*t)[0].body, *Manifest("chrome", "C:\\Tools\\veltrane-host.exe"));
  EXPECT_EQ((*t)[0].registry, kChromeKey);
  EXPECT_EQ((*t)[1].browser, "firefox");
  EXPECT_EQ((*t)[1].path, "C:\\Tools\\firefox-host-manifest.json");
  EXPECT_EQ((*t)[1].body, *Manifest("firefox", "C:\\Tools\\veltrane-host.exe"));
  EXPECT_EQ((*t)[1].registry, kFirefoxKey);
  // `config` is the browser folder that Linux targets carry; Windows targets leave it empty.
  for (const Target& target : *t) EXPECT_EQ(target.config, "");
}

TEST(TargetsTest, FolderOfAWindowsProgram) {
  // Covers the ends of the folder rule. A program in a drive's root keeps one backslash, giving
  // C:\chrome-host-manifest.json and not a doubled one. Forward slashes turn into backslashes
  // while the drive letter keeps its case, and a network share counts as a root of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\veltrane-host.exe", "C:\\chrome-host-manifest.json"},
      {"c:/Program Files/Veltrane/v.exe", "c:\\Program Files\\Veltrane\\chrome-host-manifest.json"},
      {"\\\\server\\share\\v.exe", "\\\\server\\share\\chrome-host-manifest.json"},
      {"\\\\server\\share\\tools\\v.exe", "\\\\server\\share\\tools\\chrome-host-manifest.json"},
  };
  for (const auto& [program, chrome_path] : cases) {
    base::Result<std::vector<Target>> t = WindowsTargets(program);
    ASSERT_TRUE(t.ok()) << program;
    EXPECT_EQ((*t)[0].path, chrome_path);
    // The program's path goes into the manifest as given.
    EXPECT_EQ((*t)[0].body, *Manifest("chrome", program));
  }
}

TEST(TargetsTest, RelativeProgramPathIsRefused) {
  // A leading backslash without a drive depends on the current drive, and C:veltrane-host.exe on
  // that drive's current folder, so neither counts as absolute. A path in Linux form is refused as
  // well.
  for (const std::string program :
       {"veltrane-host.exe", "tools\\veltrane-host.exe", "\\tools\\veltrane-host.exe",
        "C:veltrane-host.exe", "/opt/v.exe", ""}) {
    base::Result<std::vector<Target>> t = WindowsTargets(program);
    ASSERT_FALSE(t.ok()) << program;
    EXPECT_EQ(t.error().text(), "binary path must be absolute: " + program);
  }
  // HOME is valid here, so the failure can only come from the program path. C:\Tools\v.exe is
  // refused because it does not begin with a slash.
  for (const std::string program : {"veltrane-host", "./veltrane-host", "C:\\Tools\\v.exe", ""}) {
    base::Result<std::vector<Target>> t =
        LinuxTargets(program, [](const char*) { return std::string("/home/u"); });
    ASSERT_FALSE(t.ok()) << program;
    EXPECT_EQ(t.error().text(), "binary path must be absolute: " + program);
  }
  // The build's own rules.
  EXPECT_FALSE(Targets("veltrane-host").ok());
}

// The Linux folders for an environment given as a table; unset variables
// are missing from it.
// An environment of just `env`.
Getenv Env(std::map<std::string, std::string> env) {
  // Holds its own copy of the map, so the function stays usable after `Env` has returned. A
  // missing name gives the same empty string as a variable set to nothing; callers cannot tell the
  // two apart.
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The program path is fixed, and the body check in the folder test repeats it literally; change
// both together.
base::Result<std::vector<Target>> LinuxTargetsWith(std::map<std::string, std::string> env) {
  return LinuxTargets("/opt/veltrane/veltrane-host", Env(std::move(env)));
}

TEST(TargetsTest, LinuxFoldersFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string chrome_config, config;  // CHROME_CONFIG_HOME's and XDG_CONFIG_HOME's stand-ins
  };
  // For Chrome and Chromium, CHROME_CONFIG_HOME comes first, then XDG_CONFIG_HOME, then .config
  // below HOME; the other users of the configuration folder skip the first step. With /cc and
  // "/cfg/" set, Chrome goes to /cc/google-chrome and Brave to /cfg/BraveSoftware/Brave-Browser,
  // the trailing slash dropped. Empty values count as unset.
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.config"},
      {{{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", ""}, {"CHROME_CONFIG_HOME", ""}},
       "/home/u/.config", "/home/u/.config"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg", "/cfg"},
      {{{"HOME", "/home/u"}, {"CHROME_CONFIG_HOME", "/cc"}}, "/cc", "/home/u/.config"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg/"}, {"CHROME_CONFIG_HOME", "/cc"}}, "/cc",
       "/cfg"},
      // Relative values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"CHROME_CONFIG_HOME", "./cc"}},
       "/home/u/.config", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Target>> t = LinuxTargetsWith(c.env);
    ASSERT_TRUE(t.ok()) << t.error().text();
    const std::string name = "com.sorvani.veltrane.json";
    struct Want {
      std::string browser, config, path;
      bool optional;
    };
    // The order is part of the check, since entries are compared by index. `optional` marks
    // browsers that are registered only if their `config` folder already exists; the others get
    // their folders made.
    const Want want[] = {
        {"chrome", c.chrome_config + "/google-chrome",
         c.chrome_config + "/google-chrome/NativeMessagingHosts/" + name, false},
        {"chromium", c.chrome_config + "/chromium",
         c.chrome_config + "/chromium/NativeMessagingHosts/" + name, false},
        {"brave", c.config + "/BraveSoftware/Brave-Browser",
         c.config + "/BraveSoftware/Brave-Browser/NativeMessagingHosts/" + name, true},
        {"edge", c.config + "/microsoft-edge",
         c.config + "/microsoft-edge/NativeMessagingHosts/" + name, true},
        {"vivaldi", c.config + "/vivaldi", c.config + "/vivaldi/NativeMessagingHosts/" + name,
         true},
        {"thorium", c.config + "/thorium", c.config + "/thorium/NativeMessagingHosts/" + name,
         true},
        // Whatever XDG_CONFIG_HOME says.
        {"firefox", "/home/u/.mozilla", "/home/u/.mozilla/native-messaging-hosts/" + name, false},
        {"librewolf", "/home/u/.librewolf", "/home/u/.librewolf/native-messaging-hosts/" + name,
         true},
        {"waterfox", "/home/u/.waterfox", "/home/u/.waterfox/native-messaging-hosts/" + name,
         true},
        {"floorp", "/home/u/.floorp", "/home/u/.floorp/native-messaging-hosts/" + name, true},
    };
    ASSERT_EQ(t->size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
      const Target& got = (*t)[i];
      SCOPED_TRACE(got.browser);
      EXPECT_EQ(got.browser, want[i].browser);
      EXPECT_EQ(got.config, want[i].config);
      EXPECT_EQ(got.path, want[i].path);
      EXPECT_EQ(got.optional, want[i].optional);
      EXPECT_EQ(got.registry, "");
      // Mozilla's family uses the lower-case folder name with hyphens, so the path itself tells
      // which manifest the body must be.
      const bool mozilla = got.path.find("/native-messaging-hosts/") != std::string::npos;
      EXPECT_EQ(got.body, *Manifest(mozilla ? "firefox" : "chrome", "/opt/veltrane/veltrane-host"));
    }
  }
}

TEST(TargetsTest, LinuxNeedsAnAbsoluteHome) {
  // HOME is needed even when XDG_CONFIG_HOME is set, because the Firefox family stays below HOME.
  // A "~" is not expanded and so counts as relative.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, "HOME is not set"},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", "/cfg"}}, "HOME is not set"},
      {{{"HOME", "home/u"}}, "HOME must be absolute: home/u"},
      {{{"HOME", "~"}}, "HOME must be absolute: ~"},
  };
  for (const auto& [env, text] : cases) {
    base::Result<std::vector<Target>> t = LinuxTargetsWith(env);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().text(), text);
    // The sandbox search has to refuse the same environments with the same words.
    base::Result<std::vector<Sandboxed>> s = LinuxSandboxes(Env(env));
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().text(), text);
  }
}

TEST(SandboxesTest, FlatpaksAndSnapChromiumBelowHome) {
  // The trailing slash of HOME must not give a double slash in the folders, and XDG_CONFIG_HOME
  // must have no effect on them.
  base::Result<std::vector<Sandboxed>> s =
      LinuxSandboxes(Env({{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "/cfg"}}));
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<std::string> got;
  // Joins the three fields into one string, so a single comparison checks contents, order and
  // count.
  for (const Sandboxed& b : *s) got.push_back(b.sandbox + " " + b.app + " " + b.folder);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Flatpak org.mozilla.firefox /home/u/.var/app/org.mozilla.firefox",
                     "Flatpak com.google.Chrome /home/u/.var/app/com.google.Chrome",
                     "Flatpak org.chromium.Chromium /home/u/.var/app/org.chromium.Chromium",
                     "Flatpak com.brave.Browser /home/u/.var/app/com.brave.Browser",
                     "Flatpak com.microsoft.Edge /home/u/.var/app/com.microsoft.Edge",
                     "Flatpak io.gitlab.librewolf-community "
                     "/home/u/.var/app/io.gitlab.librewolf-community",
                     "Flatpak app.zen_browser.zen /home/u/.var/app/app.zen_browser.zen",
                     "Snap chromium /home/u/snap/chromium",
                 }));
}

}  // namespace
}  // namespace install
