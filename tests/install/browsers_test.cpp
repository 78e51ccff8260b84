// Where each browser looks, in its own order: the table -doctor follows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "install/install.h"

namespace install {
namespace {

// Keeps order and repeats, so comparing the result checks the reading order as well. The Windows
// test relies on the repeats, because both registry views of an HKCU key give the same path text.
std::vector<std::string> Paths(const std::vector<Place>& places) {
  std::vector<std::string> paths;
  for (const Place& p : places) paths.push_back(p.path);
  return paths;
}

// Returns a reference into `browsers`, so the vector must outlive it and must not be empty. An
// unknown name records a failure without stopping the test, and the checks that follow then run
// against the first browser.
const Browser& Named(const std::vector<Browser>& browsers, const std::string& name) {
  for (const Browser& b : browsers) {
    if (b.name == name) return b;
  }
  ADD_FAILURE() << "no browser " << name;
  return browsers.front();
}

TEST(BrowsersTest, LinuxUserFolderFirstThenTheSystemFolders) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}};
  // `env[name]` adds an empty string for a name the map lacks, so a variable that is not listed
  // reads as empty.
  base::Result<std::vector<Browser>> got =
      LinuxBrowsers([&](const char* name) { return env[name]; });
  ASSERT_TRUE(got.ok()) << got.error().text();
  base::Result<std::vector<Target>> targets =
      LinuxTargets("/opt/v/veltrane-host", [&](const char* name) { return env[name]; });
  ASSERT_TRUE(targets.ok());
  // The loop indexes both lists with the same `i`, so a difference in length has to end the test
  // here. Equal order matters too: entry 3 of one list is compared with entry 3 of the other.
  ASSERT_EQ(got->size(), targets->size());
  // The first place of each browser is where -install writes.
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].name, (*targets)[i].browser);
    EXPECT_EQ((*got)[i].places.front().path, (*targets)[i].path);
    EXPECT_TRUE((*got)[i].places.front().user_level);
  }
  const std::string file = "/com.sorvani.veltrane.json";
  struct Want {
    std::string browser, kind;
    std::vector<std::string> places, traces;
    std::string policies;
  };
  // `places` are manifest files and `traces` are folders that show a browser is there, and the two
  // need not match: Firefox has the trace /cfg/mozilla but no place below it. The empty `policies`
  // of the last two means no policy folder. Browsers missing from this table are covered only by
  // the loop above, which checks their name and first place.
  const Want want[] = {
      {"chrome",
       "chrome",
       {"/cfg/google-chrome/NativeMessagingHosts" + file,
        "/etc/opt/chrome/native-messaging-hosts" + file},
       {"/cfg/google-chrome", "/etc/opt/chrome"},
       "/etc/opt/chrome/policies/managed"},
      {"chromium",
       "chrome",
       {"/cfg/chromium/NativeMessagingHosts" + file, "/etc/chromium/native-messaging-hosts" + file},
       {"/cfg/chromium", "/etc/chromium"},
       "/etc/chromium/policies/managed"},
      {"edge",
       "chrome",
       {"/cfg/microsoft-edge/NativeMessagingHosts" + file,
        "/etc/opt/edge/native-messaging-hosts" + file},
       {"/cfg/microsoft-edge", "/etc/opt/edge"},
       "/etc/opt/edge/policies/managed"},
      {"brave",
       "chrome",
       {"/cfg/BraveSoftware/Brave-Browser/NativeMessagingHosts" + file},
       {"/cfg/BraveSoftware/Brave-Browser"},
       "/etc/brave/policies/managed"},
      {"firefox",
       "firefox",
       {"/home/u/.mozilla/native-messaging-hosts" + file,
        "/usr/lib/mozilla/native-messaging-hosts" + file,
        "/usr/lib64/mozilla/native-messaging-hosts" + file},
       {"/home/u/.mozilla", "/cfg/mozilla", "/usr/lib/mozilla", "/usr/lib64/mozilla"},
       ""},
      // Mozilla's system folders are read, but do not show LibreWolf is there.
      {"librewolf",
       "firefox",
       {"/home/u/.librewolf/native-messaging-hosts" + file,
        "/usr/lib/mozilla/native-messaging-hosts" + file,
        "/usr/lib64/mozilla/native-messaging-hosts" + file},
       {"/home/u/.librewolf"},
       ""},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.browser);
    const Browser& b = Named(*got, w.browser);
    EXPECT_EQ(b.kind, w.kind);
    EXPECT_EQ(Paths(b.places), w.places);
    EXPECT_EQ(Paths(b.traces), w.traces);
    EXPECT_EQ(b.policies, w.policies);
    // Starts at 1 because place 0 was checked as the user's own above. Brave has a single place,
    // so the loop does nothing for it.
    for (size_t i = 1; i < b.places.size(); ++i) EXPECT_FALSE(b.places[i].user_level);
  }
}

TEST(BrowsersTest, WindowsUserBeforeMachineEdgesKeyBeforeChromes) {
  const std::vector<Browser> browsers = WindowsBrowsers();
  std::vector<std::string> names;
  for (const Browser& b : browsers) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"chrome", "chromium", "edge", "brave", "vivaldi",
                                             "firefox"}));

  const std::string hosts = "\\NativeMessagingHosts\\com.sorvani.veltrane";
  const std::string chrome = "Software\\Google\\Chrome" + hosts;
  const std::string edge = "Software\\Microsoft\\Edge" + hosts;
  const Browser& e = Named(browsers, "edge");
  // Edge reads its own key and then Chrome's, first for the user and then for the machine, each in
  // two views. Only the HKLM paths spell out WOW6432Node for the 32-bit view; the HKCU pairs look
  // identical.
  EXPECT_EQ(Paths(e.places),
            (std::vector<std::string>{
                "HKCU\\" + edge, "HKCU\\" + edge, "HKCU\\" + chrome, "HKCU\\" + chrome,
                "HKLM\\Software\\WOW6432Node\\Microsoft\\Edge" + hosts, "HKLM\\" + edge,
                "HKLM\\Software\\WOW6432Node\\Google\\Chrome" + hosts, "HKLM\\" + chrome}));
  using platform::RegistryView;
  // The view is the only thing that tells places 0 and 1 apart, as their paths are equal.
  EXPECT_EQ(e.places[0].view, RegistryView::k32);
  EXPECT_EQ(e.places[1].view, RegistryView::k64);
  // `key` leaves out the hive that `path` starts with: place 5 has the path "HKLM\" + edge but the
  // key is just edge.
  EXPECT_EQ(e.places[5].key, edge);
  // Places 3 and 4 are the last HKCU and the first HKLM entry, the border between user and
  // machine.
  EXPECT_TRUE(e.places[3].user_level);
  EXPECT_FALSE(e.places[4].user_level);
  EXPECT_EQ(e.policies, "Software\\Policies\\Microsoft\\Edge");

  // Firefox reads the 64-bit view first.
  const Browser& f = Named(browsers, "firefox");
  const std::string mozilla = "Software\\Mozilla" + hosts;
  // The plain HKLM path comes before the WOW6432Node one here, the reverse of Edge's order.
  EXPECT_EQ(Paths(f.places),
            (std::vector<std::string>{"HKCU\\" + mozilla, "HKCU\\" + mozilla, "HKLM\\" + mozilla,
                                      "HKLM\\Software\\WOW6432Node\\Mozilla" + hosts}));
  EXPECT_EQ(f.kind, "firefox");
  // -install's keys are the first each reads.
  base::Result<std::vector<Target>> targets = WindowsTargets("C:\\Tools\\veltrane-host.exe");
  ASSERT_TRUE(targets.ok());
  // Target 0 is Chrome and target 1 is Firefox. If the key written were not the first one read, an
  // older entry in an earlier place could win over a new installation.
  EXPECT_EQ((*targets)[0].registry, Named(browsers, "chrome").places.front().path);
  EXPECT_EQ((*targets)[1].registry, f.places.front().path);
}

}  // namespace
}  // namespace install
