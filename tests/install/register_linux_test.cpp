// Registration and removal on Linux through the built program, with HOME and
// the configuration folders in a temporary folder. (Windows:
// register_test.cpp.)
#include <gtest/gtest.h>
#ifndef _WIN32

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/install.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr char kName[] = "com.sorvani.veltrane.json";

// The mask drops the set-user, set-group and sticky bits, so a set-group bit inherited from a
// parent folder does not upset the comparison. A missing path gives no permissions at all and
// fails the check without throwing.
fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

// Mode 0700.
constexpr fs::perms kPrivate = fs::perms::owner_all;
// Mode 0755: others may enter and list the folder, but only the owner may change it.
constexpr fs::perms kFolder = fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec;
// Mode 0644.
constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::others_read;

// Runs the built program as a child process against a home folder inside a temporary one.
// GoogleTest makes a new fixture object for each test, so tests share no files; several runs
// within one test do share them, and some tests build on that.
class LinuxRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    // The program records its real path in the manifests, so links must be resolved here too, or
    // the expected text would differ wherever the build folder is reached through a link.
    program_ = fs::canonical(testsupport::Binary()).string();
  }

  // The program with HOME, XDG_CONFIG_HOME (nullopt: unset) and no
  // CHROME_CONFIG_HOME; `program` runs in place of the built one.
  testsupport::Outcome RunProgram(std::vector<std::string> args,
                                  std::optional<std::string> xdg_config_home = std::nullopt,
                                  std::optional<std::string> home = std::nullopt,
                                  std::optional<std::string> program = std::nullopt) {
    // CHROME_CONFIG_HOME takes precedence for Chrome and Chromium, so a value left over from the
    // caller's environment would send their manifests outside the temporary folder.
    testsupport::ChildOptions options{.args = std::move(args),
                                      .setenv = {{"HOME", home.value_or(home_)}},
                                      .unsetenv = {"CHROME_CONFIG_HOME"}};
    // With no value given, the variable is removed and not just left alone, so that a developer's
    // own XDG_CONFIG_HOME cannot reach the child.
    if (xdg_config_home) {
      options.setenv.emplace_back("XDG_CONFIG_HOME", *xdg_config_home);
    } else {
      options.unsetenv.push_back("XDG_CONFIG_HOME");
    }
    // `value_or` replaces only a missing value: an empty `home` is passed on as an empty HOME,
    // which the HOME test needs.
    return testsupport::Run(program.value_or(program_), std::move(options));
  }

  // The manifest of `browser` under the configuration folder `config`.
  static std::string Chromium(const std::string& config, const std::string& browser) {
    // `browser` is the folder name and not the name printed in the output: "google-chrome" for
    // chrome, "BraveSoftware/Brave-Browser" for brave.
    return config + "/" + browser + "/NativeMessagingHosts/" + kName;
  }
  // Takes no configuration folder, because Firefox's manifest stays below HOME whatever
  // XDG_CONFIG_HOME says.
  std::string Firefox() const { return home_ + "/.mozilla/native-messaging-hosts/" + kName; }

  // Must stay declared before `home_`, whose initialiser calls it; members are initialised in the
  // order of declaration.
  testsupport::TempDir tmp_;
  const std::string home_ = tmp_.Join("home");
  std::string program_;
};

TEST_F(LinuxRegisterTest, InstallWritesEachBrowsersFolder) {
  // Both passes use the same home folder, so in the second one Firefox's manifest is already there
  // from the first, while the Chromium folders start out missing again. The folder used in the
  // second pass has a space in its name.
  for (bool xdg : {false, true}) {
    SCOPED_TRACE(xdg ? "XDG_CONFIG_HOME set" : "XDG_CONFIG_HOME unset");
    const std::string config = xdg ? tmp_.Join("xdg config") : home_ + "/.config";
    const std::string chrome = Chromium(config, "google-chrome");
    const std::string chromium = Chromium(config, "chromium");
    // The verb is padded to nine columns: "wrote" gets four spaces, "removed" and "sandbox" get
    // two. The tests compare these lines exactly, so the padding is part of the output's format.
    const std::string lines = "wrote    " + chrome + " (chrome)\n" + "wrote    " + chromium +
                              " (chromium)\n" + "wrote    " + Firefox() + " (firefox)\n";
    const std::optional<std::string> xdg_value =
        xdg ? std::optional<std::string>(config) : std::nullopt;
    // Before any browser's first start, and again over the first files.
    for (int round = 0; round < 2; ++round) {
      // The second round must print the same lines as the first: replacing an existing manifest is
      // neither an error nor reported differently.
      testsupport::Outcome r = RunProgram({"-install"}, xdg_value);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, lines);
      EXPECT_EQ(r.err, "");
    }
    // A missing file reads as an empty optional, which is unequal to any text, so it fails the
    // check without crashing the test. Chromium shares Chrome's manifest.
    EXPECT_EQ(ReadFile(chrome), *Manifest("chrome", program_));
    EXPECT_EQ(ReadFile(chromium), *Manifest("chrome", program_));
    EXPECT_EQ(ReadFile(Firefox()), *Manifest("firefox", program_));
    // The browsers' own folders private, as they make them; the manifests'
    // folders and files readable.
    for (const std::string& dir : {config, config + "/google-chrome", config + "/chromium",
                                   home_ + "/.mozilla"}) {
      // The configuration folder itself is in the list because the program had to make it as well;
      // only the home folder existed before.
      EXPECT_EQ(Mode(dir), kPrivate) << dir;
    }
    for (const std::string& file : {chrome, chromium, Firefox()}) {
      EXPECT_EQ(Mode(fs::path(file).parent_path()), kFolder) << file;
      EXPECT_EQ(Mode(file), kFile) << file;
      // Written by a rename: nothing else is left in the folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()),
                              fs::directory_iterator()),
                1);
    }
    // The optional browsers have no folder here, and installing must not make one: it would look
    // like an installed browser to the next run.
    EXPECT_FALSE(fs::exists(config + "/vivaldi"));
    EXPECT_FALSE(fs::exists(config + "/microsoft-edge"));
    EXPECT_FALSE(fs::exists(config + "/BraveSoftware"));
    EXPECT_FALSE(fs::exists(config + "/thorium"));
    for (const char* fork : {"/.librewolf", "/.waterfox", "/.floorp"}) {
      EXPECT_FALSE(fs::exists(home_ + fork)) << fork;
    }
  }
}

TEST_F(LinuxRegisterTest, OptionalBrowsersOnlyWhenTheirFolderExists) {
  const std::string config = home_ + "/.config";
  fs::create_directories(config + "/BraveSoftware/Brave-Browser");
  fs::create_directories(config + "/vivaldi");
  // The folder name has to match in full; a name that merely starts with "microsoft-edge" does not
  // bring in Edge.
  fs::create_directories(config + "/microsoft-edge-beta");  // not Edge's folder
  testsupport::Outcome r = RunProgram({"-install"});
  EXPECT_EQ(r.code, 0);
  const std::string brave = Chromium(config, "BraveSoftware/Brave-Browser");
  const std::string vivaldi = Chromium(config, "vivaldi");
  // Optional browsers appear at their place in the fixed order, between Chromium and Firefox, and
  // not at the end.
  EXPECT_EQ(r.out, "wrote    " + Chromium(config, "google-chrome") + " (chrome)\n" +
                       "wrote    " + Chromium(config, "chromium") + " (chromium)\n" +
                       "wrote    " + brave + " (brave)\n" + "wrote    " + vivaldi +
                       " (vivaldi)\n" + "wrote    " + Firefox() + " (firefox)\n");
  EXPECT_EQ(ReadFile(brave), *Manifest("chrome", program_));
  EXPECT_EQ(ReadFile(vivaldi), *Manifest("chrome", program_));
  EXPECT_FALSE(fs::exists(config + "/microsoft-edge"));
}

TEST_F(LinuxRegisterTest, ThoriumAndFirefoxRelativesInTheirOwnFolders) {
  // Thorium follows XDG_CONFIG_HOME; the Firefox relatives keep to HOME.
  const std::string config = tmp_.Join("xdg");
  // Thorium's folder is made below the XDG folder and the forks' folders below home, so a manifest
  // that followed the wrong base would be missing from the expected lines.
  fs::create_directories(config + "/thorium");
  const std::string librewolf = home_ + "/.librewolf/native-messaging-hosts/" + kName;
  const std::string waterfox = home_ + "/.waterfox/native-messaging-hosts/" + kName;
  const std::string floorp = home_ + "/.floorp/native-messaging-hosts/" + kName;
  for (const char* fork : {"/.librewolf", "/.waterfox", "/.floorp"}) {
    fs::create_directories(home_ + fork);
  }
  testsupport::Outcome r = RunProgram({"-install"}, config);
  EXPECT_EQ(r.code, 0);
  const std::string thorium = Chromium(config, "thorium");
  EXPECT_EQ(r.out, "wrote    " + Chromium(config, "google-chrome") + " (chrome)\n" +
                       "wrote    " + Chromium(config, "chromium") + " (chromium)\n" +
                       "wrote    " + thorium + " (thorium)\n" + "wrote    " + Firefox() +
                       " (firefox)\n" + "wrote    " + librewolf + " (librewolf)\n" +
                       "wrote    " + waterfox + " (waterfox)\n" + "wrote    " + floorp +
                       " (floorp)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(thorium), *Manifest("chrome", program_));
  for (const std::string& file : {librewolf, waterfox, floorp}) {
    // The forks take Firefox's manifest unchanged; only the folder differs.
    EXPECT_EQ(ReadFile(file), *Manifest("firefox", program_)) << file;
    EXPECT_EQ(Mode(fs::path(file).parent_path()), kFolder) << file;
    EXPECT_EQ(Mode(file), kFile) << file;
  }

  // Needs the same XDG_CONFIG_HOME as the installation. Nothing records where manifests were
  // written; the folders are worked out again from the environment, so a different value would
  // miss the Chromium family's files.
  r = RunProgram({"-uninstall"}, config);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed  " + Chromium(config, "google-chrome") + " (chrome)\n" +
                       "removed  " + Chromium(config, "chromium") + " (chromium)\n" +
                       "removed  " + thorium + " (thorium)\n" + "removed  " + Firefox() +
                       " (firefox)\n" + "removed  " + librewolf + " (librewolf)\n" +
                       "removed  " + waterfox + " (waterfox)\n" + "removed  " + floorp +
                       " (floorp)\n");
  for (const std::string& file : {thorium, librewolf, waterfox, floorp}) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
}

TEST_F(LinuxRegisterTest, SandboxedBrowsersAreNamedAndLeftAlone) {
  // Listed in the order in which the program reports them, Flatpaks before the Snap.
  const char* sandboxed[] = {".var/app/org.mozilla.firefox", ".var/app/app.zen_browser.zen",
                             "snap/chromium"};
  // Neither a browser of ours in a Flatpak, nor Snap Firefox (which reads
  // ~/.mozilla): no line.
  const char* others[] = {".var/app/org.gnome.Epiphany", "snap/firefox"};
  for (const char* dir : sandboxed) fs::create_directories(home_ + "/" + dir);
  for (const char* dir : others) fs::create_directories(home_ + "/" + dir);
  const std::string config = home_ + "/.config";
  const std::string registered = "wrote    " + Chromium(config, "google-chrome") + " (chrome)\n" +
                                 "wrote    " + Chromium(config, "chromium") + " (chromium)\n" +
                                 "wrote    " + Firefox() + " (firefox)\n";
  const std::string see = " (README: \"Browsers in Flatpak or Snap\")\n";
  testsupport::Outcome r = RunProgram({"-install"});
  EXPECT_EQ(r.code, 0);
  // The sandbox lines follow all the "wrote" lines and go to standard output with exit code 0:
  // they are information, not an error. The Snap has its own wording, since it cannot start such
  // hosts at all.
  EXPECT_EQ(r.out, registered +
                       "sandbox  Flatpak org.mozilla.firefox: not registered, its sandbox cannot "
                       "see or start this host" + see +
                       "sandbox  Flatpak app.zen_browser.zen: not registered, its sandbox cannot "
                       "see or start this host" + see +
                       "sandbox  Snap chromium: not registered, Snap Chromium cannot start "
                       "native-messaging hosts" + see);
  EXPECT_EQ(r.err, "");
  // Nothing written into a sandbox's folder.
  for (const char* dir : sandboxed) EXPECT_TRUE(fs::is_empty(home_ + "/" + dir)) << dir;

  r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 0);
  // Nothing was registered in a sandbox, so removal has nothing to say about one.
  EXPECT_EQ(r.out.find("sandbox"), std::string::npos) << r.out;
}

TEST_F(LinuxRegisterTest, UninstallRemovesFromEveryFolderAndReportsOnlyRemovals) {
  const std::string config = home_ + "/.config";
  // The rest of the test needs manifests to remove, so a failed installation ends it here.
  ASSERT_EQ(RunProgram({"-install"}).code, 0);
  // A manifest that this install did not write is removed as well.
  const std::string edge = Chromium(config, "microsoft-edge");
  // The installation skipped Edge, which had no folder. The contents "{}" show that removal goes
  // by path alone and does not compare the file with what would be written.
  testsupport::WriteFile(edge, "{}");
  testsupport::Outcome r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 0);
  // Only files that were really there get a line: Edge's appears, while Brave, Vivaldi and the
  // forks stay silent.
  EXPECT_EQ(r.out, "removed  " + Chromium(config, "google-chrome") + " (chrome)\n" +
                       "removed  " + Chromium(config, "chromium") + " (chromium)\n" +
                       "removed  " + edge + " (edge)\n" + "removed  " + Firefox() +
                       " (firefox)\n");
  EXPECT_EQ(r.err, "");
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) {
    EXPECT_FALSE(fs::exists(Chromium(config, browser))) << browser;
    // Just the manifest goes; the browser's own folder, which may hold the user's profile, has to
    // stay.
    EXPECT_TRUE(fs::is_directory(config + "/" + browser)) << browser;
  }
  EXPECT_FALSE(fs::exists(Firefox()));

  // Nothing left, nothing to say; and nothing made.
  r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 0);
  // A missing file is silent here, unlike on Windows, where the manifests are reported as removed
  // either way.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Starts again from an empty home, without even the browser folders that the first removal left,
  // to show that removing makes no folders on its way.
  fs::remove_all(home_);
  fs::create_directories(home_);
  r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(LinuxRegisterTest, HomeMustBeSetAndAbsolute) {
  // An empty HOME counts as not set. The second case would resolve against the child's working
  // folder, so it is refused with the value in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "veltrane-host: HOME is not set\n"},
      {"home", "veltrane-host: HOME must be absolute: home\n"},
  };
  for (const auto& [home, err] : cases) {
    for (const char* mode : {"-install", "-uninstall"}) {
      // Relative to the folder it runs in, which is the test's.
      testsupport::Outcome r = RunProgram({mode}, tmp_.Join("cfg"), home);
      EXPECT_EQ(r.code, 1) << mode;
      EXPECT_EQ(r.out, "") << mode;
      EXPECT_EQ(r.err, err) << mode;
    }
  }
  // XDG_CONFIG_HOME alone would be enough to place Chrome's manifest, but HOME is checked before
  // anything is written, so not even that folder appears.
  EXPECT_FALSE(fs::exists(tmp_.Join("cfg")));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(LinuxRegisterTest, ThroughALinkTheRealFileIsRecorded) {
  fs::create_directories(tmp_.Join("links"));
  fs::create_symlink(program_, tmp_.Join("links/veltrane-host"));
  // Starts the program by the link's path, while the expected manifests below hold `program_`, the
  // file behind it.
  ASSERT_EQ(RunProgram({"-install"}, std::nullopt, std::nullopt, tmp_.Join("links/veltrane-host"))
                .code,
            0);
  EXPECT_EQ(ReadFile(Firefox()), *Manifest("firefox", program_));
  EXPECT_EQ(ReadFile(Chromium(home_ + "/.config", "chromium")), *Manifest("chrome", program_));
}

TEST_F(LinuxRegisterTest, FileSystemFailureStopsThere) {
  // A file where Chromium's hosts folder should be: Chrome is done, Chromium
  // fails, Firefox is not tried.
  const std::string config = home_ + "/.config";
  // A plain file blocks the path where a folder is needed, which fails for any user. Taking away
  // write permission would not stop a run as root.
  testsupport::WriteFile(config + "/chromium/NativeMessagingHosts", "x");
  testsupport::Outcome r = RunProgram({"-install"});
  EXPECT_EQ(r.code, 1);
  // What was done before the failure stays in place and stays reported; there is no undoing of
  // Chrome's registration.
  EXPECT_EQ(r.out, "wrote    " + Chromium(config, "google-chrome") + " (chrome)\n");
  EXPECT_EQ(r.err, "veltrane-host: mkdir " + config + "/chromium/NativeMessagingHosts: Not a directory\n");
  EXPECT_FALSE(fs::exists(home_ + "/.mozilla"));

  // A folder where Chrome's manifest should be can be neither replaced nor
  // removed.
  fs::remove(config + "/chromium/NativeMessagingHosts");
  // Chrome's manifest has to go before a folder can take its name, and the blocking file is
  // already gone, so the next failure can come only from Chrome.
  fs::remove(Chromium(config, "google-chrome"));
  // The inner folder makes the blocking one non-empty, so a plain removal refuses it as well.
  fs::create_directories(Chromium(config, "google-chrome") + "/inside");
  r = RunProgram({"-install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(r.err.starts_with("veltrane-host: rename " + Chromium(config, "google-chrome") + ": "))
      << r.err;
  // The one entry counted is the blocking folder itself. The new manifest is first written under
  // another name, and that file must be deleted when the rename fails.
  EXPECT_EQ(std::distance(fs::directory_iterator(config + "/google-chrome/NativeMessagingHosts"),
                          fs::directory_iterator()),
            1)
      << "the new file is left behind";
  r = RunProgram({"-uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("veltrane-host: remove " + Chromium(config, "google-chrome") + ": "))
      << r.err;
}

}  // namespace
}  // namespace install
#else
// Stands in for the whole suite on Windows, where the fixture and tests above are left out by the
// preprocessor, so the run shows it as skipped.
TEST(LinuxRegisterTest, NotOnWindows) {
  GTEST_SKIP() << "the per-user browser folders of Linux: Linux only";
}
#endif  // _WIN32
