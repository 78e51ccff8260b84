// -doctor of the Windows program under Wine: registrations, manifests and
// policies written into the prefix's registry (HKCU and HKLM, both views),
// and the verdict the .exe reports for them in its JSON document. Wine's
// firewall and network list report nothing true, so the LAN's are checked
// with fake_netfw.dll of the Windows build put in their place, the way
// the registration tests put a refusing reg.exe first on the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/tempdir.h"
#include "wine.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ChildOptions;
using testsupport::Outcome;
using winetest::RunWine;
using winetest::WinPath;
using Json = nlohmann::json;

constexpr char kHost[] = "com.sorvani.veltrane";
constexpr char kOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
constexpr char kFirefoxId[] = "veltrane@halvek";
constexpr char kHkcu[] = "HKEY_CURRENT_USER\\Software\\";
constexpr char kHklm[] = "HKEY_LOCAL_MACHINE\\Software\\";
constexpr char kHklm32[] = "HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\";

// Everything the tests write below HKCU\Software and HKLM\Software (both
// views): removed before and after each test.
constexpr const char* kWritten[] = {
    "Google", "Chromium", "Microsoft\\Edge", "BraveSoftware", "Vivaldi", "Mozilla",
    "Policies\\Google", "Policies\\Chromium", "Policies\\Microsoft\\Edge", "Policies\\BraveSoftware"};

// fake_netfw.dll's class, and the system's classes it stands in for.
constexpr char kFakeClass[] = "{6F0C2D6E-3C7B-4E0A-9B5D-1A2B3C4D5E6F}";
constexpr const char* kNetFwClasses[] = {"{E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}",
                                         "{DCB00C01-570F-4A9B-8D69-199FDBA5723B}"};

// A text as a .reg file quotes it.
std::string RegText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A JSON text.
std::string Quoted(const std::string& s) { return Json(s).dump(); }

class WineDoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WINE();
    // Programs are run only from folders that no one else may change: on
    // drive C: of the prefix, not below the Linux /tmp of drive Z:.
    static int counter = 0;
    folder_ = "veltrane-doctor-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fs::create_directories(Join("Veltrane Host"));
    program_ = Join("Veltrane Host/veltrane-host.exe");
    fs::copy_file(winetest::Exe(), program_);
    Clean();
  }
  void TearDown() override {
    if (winetest::WindowsBuild().empty()) return;
    Clean();
    fs::remove_all(Join(""));
  }

  // A file of the test's folder on drive C:, and its Windows name.
  std::string Join(const std::string& name) const {
    return winetest::Env("WINEPREFIX") + "/drive_c/" + folder_ + "/" + name;
  }
  std::string Win(const std::string& name) const {
    std::string path = "C:\\" + folder_ + "\\" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  // Imports `lines` (after the .reg header) with Wine's reg.exe.
  void Import(const std::string& lines) {
    const std::string file = tmp_.Join("import.reg");
    testsupport::WriteFile(file, "Windows Registry Editor Version 5.00\r\n\r\n" + lines);
    // Wine now and then fails to start reg.exe at all ("ShellExecuteEx
    // failed"), which a second start does not.
    Outcome r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      r = RunWine({"reg", "import", WinPath(file)});
      if (r.code == 0 || r.err.find("ShellExecuteEx failed") == std::string::npos) break;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err << lines;
  }

  void Clean() {
    std::string lines;
    for (const char* root : {kHkcu, kHklm, kHklm32}) {
      for (const char* key : kWritten) lines += "[-" + std::string(root) + key + "]\r\n";
    }
    for (const char* real : kNetFwClasses) {
      lines += "[-" + std::string(kHklm) + "Classes\\CLSID\\" + real + "\\TreatAs]\r\n";
    }
    lines += "[-" + std::string(kHklm) + "Classes\\CLSID\\" + kFakeClass + "]\r\n";
    Import(lines);
  }

  // Keys that the browsers themselves make (below HKCU\Software): each is
  // there for the doctor.
  static std::string Installed(std::initializer_list<const char*> keys) {
    std::string lines;
    for (const char* key : keys) lines += "[" + std::string(kHkcu) + key + "]\r\n\r\n";
    return lines;
  }

  // A key whose default value is `value`.
  static std::string Key(const std::string& key, const std::string& value) {
    return "[" + key + "]\r\n@=" + RegText(value) + "\r\n\r\n";
  }
  // The host's registration below `root` + `vendor` (such as
  // "Google\\Chrome"), pointing to `manifest`.
  static std::string Registration(const char* root, const std::string& vendor,
                                  const std::string& manifest) {
    return Key(root + vendor + "\\NativeMessagingHosts\\" + kHost, manifest);
  }

  // Writes a manifest into the test's folder; its Windows path.
  std::string Manifest(const std::string& name, const std::string& content) {
    testsupport::WriteFile(Join(name), content);
    return Win(name);
  }
  static std::string ManifestText(const std::string& name, const std::string& path,
                                  const std::string& allow) {
    return "{\"name\": " + Quoted(name) + ", \"description\": \"x\", \"path\": " + Quoted(path) +
           ", \"type\": \"stdio\", " + allow + "}";
  }
  std::string ChromeManifest(const std::string& file, const std::string& path,
                             const std::string& origin = kOrigin, const std::string& name = kHost) {
    return Manifest(file, ManifestText(name, path, "\"allowed_origins\": [" + Quoted(origin) + "]"));
  }
  std::string FirefoxManifest(const std::string& file, const std::string& path) {
    return Manifest(file, ManifestText(kHost, path, "\"allowed_extensions\": [" +
                                                        Quoted(kFirefoxId) + "]"));
  }

  // The document of `-doctor -json`, its exit code checked against its
  // findings: 1 exactly when one is FAIL.
  Json Doctor(ChildOptions options = {}) {
    Outcome r = RunWine({program_, "-doctor", "-json"}, std::move(options));
    EXPECT_EQ(r.err, "");
    Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded()) return Json::object();
    bool failed = false;
    for (const Json& c : doc["checks"]) failed = failed || c["status"] == "FAIL";
    EXPECT_EQ(r.code, failed ? 1 : 0) << r.out;
    EXPECT_EQ(doc["result"], failed ? "problems" : "ok");
    return doc;
  }

  // The finding of `area` about `subject`; an empty object when there is none.
  static Json Finding(const Json& doc, const std::string& area, const std::string& subject) {
    for (const Json& c : doc.value("checks", Json::array())) {
      if (c["area"] == area && c["subject"] == subject) return c;
    }
    ADD_FAILURE() << "no " << area << " finding for " << subject << " in " << doc.dump(1);
    return Json::object();
  }

  testsupport::TempDir tmp_;  // what is not run: the .reg files, logs
  std::string folder_, program_;
};

std::string Text(const Json& finding, const char* key) { return finding.value(key, ""); }

// -install's own registration: Chrome and Firefox use it (and Edge, Brave
// and Vivaldi Chrome's), the program answers with this version; Chromium,
// which is not installed, is absent.
TEST_F(WineDoctorTest, InstalledRegistrationsAreOk) {
  Import(Installed({"Mozilla\\Firefox", "Microsoft\\Edge", "BraveSoftware\\Brave-Browser", "Vivaldi"}));
  Outcome installed = RunWine({program_, "-install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  Json doc = Doctor();
  EXPECT_EQ(doc["os"], "windows/amd64");
  EXPECT_EQ(doc["program"], Win("Veltrane Host/veltrane-host.exe"));
  const std::string dir = Win("Veltrane Host");
  Json chrome = Finding(doc, "browser", "chrome");
  EXPECT_EQ(chrome["status"], "ok") << chrome.dump();
  EXPECT_EQ(Text(chrome, "manifest"),
            "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane = " + dir +
                "\\chrome-host-manifest.json");
  EXPECT_EQ(Text(chrome, "program"), Win("Veltrane Host/veltrane-host.exe"));
  EXPECT_THAT(Text(chrome, "detail"), HasSubstr(" 1.1.0"));
  Json firefox = Finding(doc, "browser", "firefox");
  EXPECT_EQ(firefox["status"], "ok") << firefox.dump();
  EXPECT_EQ(Text(firefox, "manifest"),
            "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane = " + dir +
                "\\firefox-host-manifest.json");
  EXPECT_EQ(Finding(doc, "browser", "chromium")["status"], "absent");
  // Edge, Brave and Vivaldi read Chrome's key too, installed or not.
  for (const char* shared : {"edge", "brave", "vivaldi"}) {
    EXPECT_EQ(Finding(doc, "browser", shared)["manifest"], chrome["manifest"]) << shared;
  }
}

// Each fault of a Chrome registration alone, as the report names it.
TEST_F(WineDoctorTest, EachFaultOfARegistration) {
  const std::string good = ChromeManifest("good.json", Win("Veltrane Host/veltrane-host.exe"));
  struct Case {
    const char* name;
    std::string lines;
    const char* status;
    std::string detail;
    std::string fix;
  };
  fs::copy_file(winetest::Exe(), tmp_.Join("veltrane-host.exe"));  // below /tmp, which anyone may change
  const std::string chrome = "Google\\Chrome";
  const std::string present = Installed({"Google\\Chrome"});
  const Case cases[] = {
      {"no key", present, "FAIL", "no registration", "-install"},
      {"a key to a missing manifest", Registration(kHkcu, chrome, Win("gone.json")),
       "FAIL", "gone.json does not exist", "-install"},
      {"invalid manifest", Registration(kHkcu, chrome, Manifest("bad.json", "{\"name\": ")), "FAIL",
       "bad.json", "-install"},
      {"wrong name",
       Registration(kHkcu, chrome, ChromeManifest("name.json", Win("Veltrane Host/veltrane-host.exe"), kOrigin, "com.other")),
       "FAIL", "com.other", "-install"},
      {"wrong extension id",
       Registration(kHkcu, chrome,
                    ChromeManifest("origin.json", Win("Veltrane Host/veltrane-host.exe"), "chrome-extension://abc/")),
       "FAIL", "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/", "-install"},
      {"missing program",
       Registration(kHkcu, chrome, ChromeManifest("missing.json", Win("no.exe"))),
       "FAIL", "no.exe does not exist", "-install"},
      {"relative path, beside the manifest",
       Registration(kHkcu, chrome, ChromeManifest("Veltrane Host/relative.json", "veltrane-host.exe")),
       "ok", Win("Veltrane Host/veltrane-host.exe") + " 1.1.0", ""},
      {"a program in a folder that others may change",
       Registration(kHkcu, chrome, ChromeManifest("open.json", WinPath(tmp_.Join("veltrane-host.exe")))),
       "warn", "veltrane-host.exe was not run: Z:\\tmp: Everyone may write it", "Properties > Security"},
      {"HKLM, 32-bit view", Registration(kHklm32, chrome, good), "ok",
       "HKLM\\Software\\WOW6432Node\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane = " + good,
       ""},
      {"HKLM, 64-bit view", Registration(kHklm, chrome, good), "ok",
       "HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane = " + good, ""},
      {"HKCU hides a good HKLM",
       Registration(kHkcu, chrome, Win("stale.json")) + Registration(kHklm, chrome, good),
       "FAIL",
       "hides HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane = " + good,
       "reg delete \"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane\" /f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    Import(present + c.lines);
    Json f = Finding(Doctor(), "browser", "chrome");
    EXPECT_EQ(f["status"], c.status) << f.dump(1);
    EXPECT_THAT(Text(f, "detail"), HasSubstr(c.detail));
    if (c.fix.empty()) {
      EXPECT_FALSE(f.contains("fix")) << f.dump(1);
    } else {
      EXPECT_THAT(Text(f, "fix"), HasSubstr(c.fix));
    }
  }
}

// A registered program of another version is run and reported: a warning.
// (test_install.exe stands in for it, printing what FAKE_REG_OUTPUT says.)
TEST_F(WineDoctorTest, AnotherVersionIsAWarning) {
  fs::create_directories(Join("old"));
  fs::copy_file(winetest::WindowsBuild() + "/test_install.exe", Join("old/veltrane-host.exe"));
  const std::string old = Win("old/veltrane-host.exe");
  Import(Registration(kHkcu, "Google\\Chrome", ChromeManifest("old.json", old)));
  Json f = Finding(Doctor({.setenv = {{"FAKE_REG_LOG", WinPath(tmp_.Join("run.log"))},
                                      {"FAKE_REG_OUTPUT", "veltrane-host 1.0.2\n"},
                                      {"FAKE_REG_EXIT", "0"}}}),
                   "browser", "chrome");
  EXPECT_EQ(f["status"], "warn") << f.dump(1);
  EXPECT_THAT(Text(f, "detail"), HasSubstr("version 1.0.2, this one is 1.1.0"));
  EXPECT_EQ(Text(f, "program"), old);
  EXPECT_EQ(testsupport::ReadFile(tmp_.Join("run.log")), "reg\n[-version]\n");
}

// Edge reads its own key first and Chrome's after it; Firefox passes over a
// manifest it cannot use and takes the next.
TEST_F(WineDoctorTest, EachBrowsersOwnSearchOrder) {
  const std::string good = ChromeManifest("good.json", Win("Veltrane Host/veltrane-host.exe"));
  const std::string broken = Manifest("broken.json", "not json");
  const std::string edge_key = "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.sorvani.veltrane";
  const std::string chrome_key = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";

  Import(Registration(kHkcu, "Google\\Chrome", good) + Installed({"Microsoft\\Edge"}));
  Json edge = Finding(Doctor(), "browser", "edge");
  EXPECT_EQ(edge["status"], "ok") << edge.dump(1);
  EXPECT_EQ(Text(edge, "manifest"), chrome_key + " = " + good);

  Import(Registration(kHkcu, "Microsoft\\Edge", broken));
  edge = Finding(Doctor(), "browser", "edge");
  EXPECT_EQ(edge["status"], "FAIL") << edge.dump(1);
  EXPECT_EQ(Text(edge, "manifest"), edge_key + " = " + broken);
  EXPECT_THAT(Text(edge, "detail"), HasSubstr(" hides " + chrome_key + " = " + good));

  Clean();
  const std::string firefox = FirefoxManifest("firefox.json", Win("Veltrane Host/veltrane-host.exe"));
  Import(Installed({"Mozilla\\Firefox"}) + Registration(kHkcu, "Mozilla", broken) +
         Registration(kHklm, "Mozilla", firefox));
  Json f = Finding(Doctor(), "browser", "firefox");
  EXPECT_EQ(f["status"], "ok") << f.dump(1);
  EXPECT_EQ(Text(f, "manifest"),
            "HKLM\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane = " + firefox);
  EXPECT_THAT(Text(f, "detail"), HasSubstr("passes over HKCU\\Software\\Mozilla\\"));
}

// Policies of HKLM and HKCU: a block list with and without our name in the
// allow list, and per-user hosts turned off.
TEST_F(WineDoctorTest, Policies) {
  const std::string reg = Registration(kHkcu, "Google\\Chrome", ChromeManifest("good.json", Win("Veltrane Host/veltrane-host.exe")));
  const std::string policies = std::string(kHklm) + "Policies\\Google\\Chrome";
  Import(reg + "[" + policies + "\\NativeMessagingBlocklist]\r\n\"1\"=\"*\"\r\n\r\n" +
         "[" + kHkcu + "Policies\\Microsoft\\Edge\\NativeMessagingBlocklist]\r\n\"1\"=\"" + kHost +
         "\"\r\n\r\n");
  Json doc = Doctor();
  Json chrome = Finding(doc, "policy", "chrome");
  EXPECT_EQ(chrome["status"], "FAIL") << chrome.dump(1);
  EXPECT_THAT(Text(chrome, "detail"), HasSubstr("NativeMessagingBlocklist holds \"*\""));
  EXPECT_EQ(Text(chrome, "fix"),
            "ask your administrator to add com.sorvani.veltrane to NativeMessagingAllowlist");
  Json edge = Finding(doc, "policy", "edge");
  EXPECT_EQ(edge["status"], "FAIL") << edge.dump(1);
  EXPECT_THAT(Text(edge, "detail"), HasSubstr("HKCU\\Software\\Policies\\Microsoft\\Edge"));

  Import("[" + policies + "\\NativeMessagingAllowlist]\r\n\"1\"=\"" + kHost + "\"\r\n\r\n");
  chrome = Finding(Doctor(), "policy", "chrome");
  EXPECT_EQ(chrome["status"], "ok") << chrome.dump(1);

  Import("[" + policies + "]\r\n\"NativeMessagingUserLevelHosts\"=dword:00000000\r\n\r\n");
  doc = Doctor();
  chrome = Finding(doc, "policy", "chrome");
  EXPECT_EQ(chrome["status"], "FAIL") << chrome.dump(1);
  EXPECT_THAT(Text(chrome, "detail"), HasSubstr("NativeMessagingUserLevelHosts is off"));
  EXPECT_THAT(Text(chrome, "fix"), StartsWith("install for all users: "));
  EXPECT_EQ(Finding(doc, "browser", "chrome")["status"], "FAIL");
}

// The firewall and the networks' categories, from fake_netfw.dll; without
// it, what Wine offers (no firewall state) is unknown, not a failure.
TEST_F(WineDoctorTest, FirewallAndNetworkCategories) {
  Json wine = Doctor();
  Json unknown = Finding(wine, "lan", "firewall");
  EXPECT_EQ(unknown["status"], "unknown") << unknown.dump(1);
  EXPECT_THAT(Text(unknown, "detail"), StartsWith("cannot read the Windows Firewall: "));

  std::string fake = WinPath(winetest::WindowsBuild() + "/fake_netfw.dll");
  std::string lines = "[" + std::string(kHklm) + "Classes\\CLSID\\" + kFakeClass +
                      "\\InprocServer32]\r\n@=" + RegText(fake) +
                      "\r\n\"ThreadingModel\"=\"Both\"\r\n\r\n";
  for (const char* real : kNetFwClasses) {
    lines += Key(std::string(kHklm) + "Classes\\CLSID\\" + real + "\\TreatAs", kFakeClass);
  }
  Import(lines);
  const std::string rule = "Veltrane LAN relay|" + Win("Veltrane Host/veltrane-host.exe") + "|1|1|1|2";
  struct Case {
    const char* name;
    std::string profiles, rules, networks;
    const char* firewall;
    std::string detail;
    std::vector<std::pair<std::string, std::string>> network;  // status, detail
  };
  const Case cases[] = {
      {"off", "0", "", "Cafe|0", "ok", "the Windows Firewall is off",
       {{"ok", "\"Cafe\" is Public: phones may connect"}}},
      {"no rule", "7", "Other|C:\\other.exe|1|1|1|7", "Home|1", "FAIL",
       "no firewall rule lets phones reach this program", {{"FAIL", "\"Home\" is Private"}}},
      {"disabled rule", "7", "Veltrane LAN relay|" + Win("Veltrane Host/veltrane-host.exe") + "|0|1|1|2", "Home|1", "FAIL",
       "the rule \"Veltrane LAN relay\" is disabled", {{"FAIL", "\"Home\" is Private"}}},
      {"private rule, a Public network", "7", rule, "Home|1;Caf\xC3\xA9|0;Office|2", "ok",
       "the rule \"Veltrane LAN relay\" lets phones in",
       {{"ok", "\"Home\" is Private: phones may connect"},
        {"FAIL", "\"Caf\xC3\xA9\" is Public: the firewall lets phones in only"},
        {"FAIL", "\"Office\" is Domain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = Doctor({.setenv = {{"FAKE_NETFW", "1"},
                                  {"FAKE_FIREWALL_PROFILES", c.profiles},
                                  {"FAKE_FIREWALL_RULES", c.rules},
                                  {"FAKE_NETWORKS", c.networks}}});
    Json firewall = Finding(doc, "lan", "firewall");
    EXPECT_EQ(firewall["status"], c.firewall) << firewall.dump(1);
    EXPECT_EQ(Text(firewall, "detail"), c.detail);
    std::vector<Json> networks;
    for (const Json& f : doc["checks"]) {
      if (f["area"] == "lan" && f["subject"] == "network") networks.push_back(f);
    }
    ASSERT_EQ(networks.size(), c.network.size()) << doc.dump(1);
    for (size_t i = 0; i < networks.size(); ++i) {
      EXPECT_EQ(networks[i]["status"], c.network[i].first) << networks[i].dump(1);
      EXPECT_THAT(Text(networks[i], "detail"), StartsWith(c.network[i].second));
    }
  }
}

}  // namespace
