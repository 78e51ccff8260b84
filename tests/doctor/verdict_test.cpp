// The doctor's verdicts, from facts to findings, for Linux's folders and
// Windows' keys: tables of registrations, manifests, programs, policies,
// logs and networks against the finding the report must give.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "install/install.h"

namespace doctor {
namespace {

using base::PathStyle;

// kSelf lies under kHome, and kWinSelf under kWinHome, so findings show both with the home folder
// shortened to a tilde. The wanted texts below rely on this: /home/u/bin/veltrane-host is expected
// as ~/bin/veltrane-host.
const char kHome[] = "/home/u";
const char kSelf[] = "/home/u/bin/veltrane-host";
const char kWinHome[] = "C:\\Users\\u";
const char kWinSelf[] = "C:\\Users\\u\\AppData\\Local\\Programs\\Veltrane\\veltrane-host.exe";

// The version here is the one Program() answers with by default, so a fixture is up to date unless
// a case asks for another. Changing one without the other turns the ok cases into version
// warnings.
Context Linux() {
  return Context{.version = "1.1.0",
                 .platform = "linux/amd64",
                 .self = kSelf,
                 .home = kHome,
                 .style = PathStyle::kPosix};
}

// The Windows style decides more than the separator: a relative program path in a manifest is
// accepted here and refused under Linux(), and commands are quoted for another shell.
Context Windows() {
  return Context{.version = "1.1.0",
                 .platform = "windows/amd64",
                 .self = kWinSelf,
                 .home = kWinHome,
                 .style = PathStyle::kWindows};
}

// Picks one browser out of the installer's own list, so the tests use the same places, in the same
// order, as the installer does.
install::Browser LinuxBrowser(const std::string& name) {
  std::map<std::string, std::string> env = {{"HOME", kHome}};
  // The lookup reads the map above and not the real environment, so the places don't depend on who
  // runs the tests. HOME is the one variable set; operator[] gives an empty string for any other
  // name.
  base::Result<std::vector<install::Browser>> all =
      install::LinuxBrowsers([&](const char* n) { return env[n]; });
  for (const install::Browser& b : *all) {
    if (b.name == name) return b;
  }
  // ADD_FAILURE marks the test failed but does not stop it, so a value must still be returned. The
  // name in the message tells which browser the list no longer holds.
  ADD_FAILURE() << name;
  return {};
}

// Windows places are registry keys, which need no home folder, so no environment is passed in. The
// loop keeps the returned list alive while it runs, and the match is copied out before the list
// goes.
install::Browser WindowsBrowser(const std::string& name) {
  for (install::Browser& b : install::WindowsBrowsers()) {
    if (b.name == name) return b;
  }
  ADD_FAILURE() << name;
  return {};
}

// A manifest of `kind` naming `program`; `change` edits it as text.
std::string ManifestText(const std::string& kind, const std::string& program) {
  // The text comes from the installer's own template, so the good cases check that the doctor
  // accepts what the installer writes. Cases for broken manifests start from it and spoil one part
  // with Replaced().
  return *install::Manifest(kind, program);
}

// Changes the first occurrence and leaves later ones alone. If the text sought is not there the
// test fails, since otherwise a changed template would leave a manifest whole that the case
// believes to be spoiled.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE goes on after a failure, and replace() at npos would throw, so the position is
  // tested again before it is used.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A program that answers -version with `version`.
ProgramFacts Program(const std::string& path, const std::string& version = "1.1.0") {
  // Builds a program with nothing wrong: a regular, executable file that exits with 0 and prints
  // "veltrane-host 1.1.0". The tests copy it and spoil one fact at a time, so the verdict can be
  // put down to that fact.
  ProgramFacts p;
  p.path = path;
  p.file.regular = p.file.executable = true;
  p.run = platform::BoundedRun{
      .exit_code = 0, .timed_out = false, .output = "veltrane-host " + version + "\n"};
  return p;
}

// A registration found at the browser's place `index`, holding `text`.
Registration Found(const install::Browser& b, size_t index, std::string text,
                   std::optional<ProgramFacts> program, const std::string& manifest = "") {
  // The index counts the browser's places in the order they are looked up. For Chromium on Linux 0
  // is the user's file and 1 the system's; for Chrome on Windows 0 is the HKCU key, 2 the 32-bit
  // view of HKLM and 3 its plain key.
  Registration r;
  // at() throws for an index the browser does not have, so a wrong index in a case can't pass for
  // a registration that was not found.
  r.place = b.places.at(index);
  r.found = true;
  // On Linux the place is itself the manifest file, so its path serves for both. On Windows the
  // place is a registry key that names a file elsewhere, and the caller must give that file.
  r.manifest = manifest.empty() ? r.place.path : manifest;
  r.text = std::move(text);
  r.program = std::move(program);
  return r;
}

// The browser with registrations at some of its places (the others not
// found).
BrowserFacts Browser(const install::Browser& b, std::vector<Registration> found,
                     bool present = true) {
  // Yields one registration for each place, in the order of b.places, however the caller lists
  // them. The order matters to the verdict, because an earlier registration can hide a later one.
  BrowserFacts facts{.browser = b, .present = present, .registrations = {}};
  for (const install::Place& place : b.places) {
    Registration none;
    none.place = place;
    for (Registration& r : found) {
      // The view is compared as well as the path, so places with one path and different views stay
      // apart. The copy is made before the flag is cleared, so it keeps found = true, while the
      // cleared source can't match another place. The vector is a parameter by value, so the
      // caller's own is untouched.
      if (r.place.path == place.path && r.place.view == place.view && r.found)
        none = r, r.found = false;
    }
    // A place that matched nothing is still added, with its place filled in and found left at its
    // default, so the verdict sees where it looked in vain.
    facts.registrations.push_back(std::move(none));
  }
  return facts;
}

// Returns the first match, as a pointer into the vector given, which must outlive its use. No
// match gives nullptr, and Expect() turns that into a failure. Findings that share area and
// subject, such as several networks, can't be told apart this way.
const Finding* Find(const std::vector<Finding>& findings, Area area, const std::string& subject) {
  for (const Finding& f : findings) {
    if (f.area == area && f.subject == subject) return &f;
  }
  return nullptr;
}

// Empty strings mean different things by field. An empty detail matches any detail, as each string
// contains the empty one; an empty fix demands that there is no fix; an empty manifest or program
// is not checked at all.
struct Want {
  Status status;
  std::string detail;  // a part of the detail
  std::string fix;     // a part of the fix ("" : none at all)
  std::string manifest = {};
  std::string program = {};
};

void Expect(const Finding* f, const Want& want) {
  // The assertion leaves this function and not the test that called it, so the remaining cases of
  // a table still run after one finding was not there.
  ASSERT_NE(f, nullptr);
  // The status is compared as text, so a failure prints words as the report shows them and not the
  // number of an enumerator. The detail goes along, as it usually tells which rule decided.
  EXPECT_EQ(StatusText(f->status), std::string(StatusText(want.status))) << f->detail;
  EXPECT_NE(f->detail.find(want.detail), std::string::npos) << f->detail;
  if (want.fix.empty()) {
    EXPECT_EQ(f->fix, "");
  } else {
    EXPECT_NE(f->fix.find(want.fix), std::string::npos) << f->fix;
  }
  if (!want.manifest.empty()) {
    EXPECT_EQ(f->manifest, want.manifest);
  }
  if (!want.program.empty()) {
    EXPECT_EQ(f->program, want.program);
  }
}

// These are the paths as the report shows them, with the tilde, and are written out rather than
// taken from the browser's places. A changed folder in the installer therefore fails these tests.
const std::string kUserChromium =
    "~/.config/chromium/NativeMessagingHosts/com.sorvani.veltrane.json";
const std::string kSystemChromium =
    "/etc/chromium/native-messaging-hosts/com.sorvani.veltrane.json";
const std::string kUserFirefox = "~/.mozilla/native-messaging-hosts/com.sorvani.veltrane.json";
const std::string kSystemFirefox =
    "/usr/lib/mozilla/native-messaging-hosts/com.sorvani.veltrane.json";

// Each case gives one browser's facts and the finding wanted. The programs set up first are sound
// except for one fact each, and pair with manifests that are themselves good, so a failure wanted
// there must come from the program.
TEST(VerdictTest, LinuxRegistrations) {
  const install::Browser chromium = LinuxBrowser("chromium");
  const install::Browser firefox = LinuxBrowser("firefox");
  const std::string chrome_ok = ManifestText("chrome", kSelf);
  const std::string firefox_ok = ManifestText("firefox", kSelf);
  const std::string old = "/usr/lib/veltrane-host/veltrane-host";
  // The program still carries a good answer to -version; only the reason is set. The wanted
  // detail, "the program /gone/veltrane-host does not exist", shows that this reason comes before
  // the other facts and is put after the path.
  ProgramFacts missing = Program("/gone/veltrane-host");
  missing.missing = "does not exist";
  ProgramFacts plain = Program(kSelf);
  plain.file.executable = false;
  // The file keeps its executable bit and the mount forbids running it. The two cases need
  // different fixes: chmod helps the plain file above, but can't help here.
  ProgramFacts noexec = Program(kSelf);
  noexec.file.noexec_mount = true;
  ProgramFacts shared = Program(kSelf);
  // A program that others may change is not started, so there is no answer at all, which differs
  // from an empty one. The verdict is a warning that it was not run, not a failure.
  shared.run.reset();
  shared.file.writable_by_others = "/home/u/bin: anyone may write it";
  ProgramFacts slow = Program(kSelf);
  // A run cut off at the time limit has no proper exit code, hence the -1. The wanted text speaks
  // of the time limit, so the timeout must be looked at before the code.
  slow.run->timed_out = true;
  slow.run->exit_code = -1;
  ProgramFacts stranger = Program(kSelf);
  // The exit code stays 0, so success alone does not make a program this host: it is known by what
  // it prints.
  stranger.run->output = "";

  struct Case {
    const char* name;
    BrowserFacts facts;
    Want want;
  };
  const Case cases[] = {
      {"registered",
       Browser(chromium, {Found(chromium, 0, chrome_ok, Program(kSelf))}),
       {Status::kOk, kUserChromium + ": starts ~/bin/veltrane-host 1.1.0", "", kUserChromium,
        "~/bin/veltrane-host"}},
      {"absent", Browser(chromium, {}, false), {Status::kAbsent, "not installed", ""}},
      {"there, not registered",
       Browser(chromium, {}),
       {Status::kFail, "no registration", "~/bin/veltrane-host -install"}},
      // Edge, Brave and Vivaldi on Windows read Chrome's key; Firefox's
      // relatives on Linux Mozilla's system folders.
      {"registered, but the browser is not there",
       Browser(chromium, {Found(chromium, 1, chrome_ok, Program(kSelf))}, false),
       {Status::kAbsent, "not installed", ""}},
      {"invalid JSON",
       Browser(chromium, {Found(chromium, 0, "{\"name\":", std::nullopt)}),
       {Status::kFail, "not valid JSON", "-install"}},
      {"not an object",
       Browser(chromium, {Found(chromium, 0, "[]", std::nullopt)}),
       {Status::kFail, "not a JSON object", "-install"}},
      {"wrong name",
       Browser(chromium,
               {Found(chromium, 0, Replaced(chrome_ok, "\"com.sorvani.veltrane\"", "\"com.other\""),
                      std::nullopt)}),
       {Status::kFail, "its name is \"com.other\", not com.sorvani.veltrane", "-install"}},
      {"wrong type",
       Browser(chromium,
               {Found(chromium, 0, Replaced(chrome_ok, "\"stdio\"", "\"pipe\""), std::nullopt)}),
       {Status::kFail, "its type is \"pipe\", not stdio", "-install"}},
      {"relative path",
       Browser(chromium,
               {Found(chromium, 0, ManifestText("chrome", "bin/veltrane-host"), std::nullopt)}),
       {Status::kFail, "its path \"bin/veltrane-host\" is not absolute", "-install"}},
      {"wrong origin",
       Browser(chromium,
               {Found(chromium, 0, Replaced(chrome_ok, "hgemkoabnficjpdlgoehbknapcfmidje", "aaaa"),
                      Program(kSelf))}),
       {Status::kFail,
        "allowed_origins does not hold chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/",
        "-install"}},
      {"unreadable",
       Browser(chromium, {[&] {
                 // Found() takes a string, so the unread state is set afterwards. An empty text
                 // would be a manifest with nothing in it, judged as bad JSON; an unset text with
                 // read_error is one that could not be read, and the error becomes the detail.
                 Registration r = Found(chromium, 0, "", std::nullopt);
                 r.text.reset();
                 r.read_error = "the manifest x larger than 1048576 bytes";
                 return r;
               }()}),
       {Status::kFail, "larger than 1048576 bytes", "-install"}},
      {"program missing",
       Browser(chromium,
               {Found(chromium, 0, ManifestText("chrome", "/gone/veltrane-host"), missing)}),
       {Status::kFail, "the program /gone/veltrane-host does not exist",
        "~/bin/veltrane-host -install", "", "/gone/veltrane-host"}},
      {"not executable",
       Browser(chromium, {Found(chromium, 0, chrome_ok, plain)}),
       {Status::kFail, "~/bin/veltrane-host is not executable", "chmod +x ~/bin/veltrane-host"}},
      {"noexec mount",
       Browser(chromium, {Found(chromium, 0, chrome_ok, noexec)}),
       {Status::kFail, "mounted noexec", "without noexec"}},
      {"writable by others: not run",
       Browser(chromium, {Found(chromium, 0, chrome_ok, shared)}),
       {Status::kWarn, "was not run: ~/bin: anyone may write it", "chmod go-w"}},
      {"too slow",
       Browser(chromium, {Found(chromium, 0, chrome_ok, slow)}),
       {Status::kFail, "did not answer -version within 5 s", "-install"}},
      {"another program",
       Browser(chromium, {Found(chromium, 0, chrome_ok, stranger)}),
       {Status::kFail, "is not veltrane-host", "-install"}},
      {"another version",
       Browser(chromium, {Found(chromium, 0, chrome_ok, Program(kSelf, "1.0.0"))}),
       {Status::kWarn, "is version 1.0.0, this one is 1.1.0", "-install"}},
      {"system file only",
       Browser(chromium, {Found(chromium, 1, ManifestText("chrome", old), Program(old))}),
       {Status::kOk, kSystemChromium + ": starts " + old + " 1.1.0", "", kSystemChromium, old}},
      // Chromium takes the first file there, broken or not: stale.
      {"stale user file hides the system file",
       Browser(chromium,
               {Found(chromium, 0, ManifestText("chrome", "/gone/veltrane-host"), missing),
                Found(chromium, 1, ManifestText("chrome", old), Program(old))}),
       {Status::kFail, kUserChromium + " hides " + kSystemChromium + ", which would work",
        "rm ~/.config/chromium/NativeMessagingHosts/com.sorvani.veltrane.json", kUserChromium}},
      {"invalid user file hides the system file",
       Browser(chromium, {Found(chromium, 0, "not json", std::nullopt),
                          Found(chromium, 1, ManifestText("chrome", old), Program(old))}),
       {Status::kFail,
        "hides " + kSystemChromium + ", which would work: the manifest is not valid JSON",
        "rm ~/.config"}},
      {"broken system file behind a good user file",
       Browser(chromium, {Found(chromium, 0, chrome_ok, Program(kSelf)),
                          Found(chromium, 1, "not json", std::nullopt)}),
       {Status::kOk, kUserChromium, ""}},
      {"broken system file alone",
       Browser(chromium,
               {Found(chromium, 1, ManifestText("chrome", "/gone/veltrane-host"), missing)}),
       {Status::kFail, kSystemChromium + ": the program /gone/veltrane-host does not exist",
        "-install"}},
      // Firefox passes over what it can't use and reads the next.
      {"firefox passes over invalid JSON",
       Browser(firefox, {Found(firefox, 0, "{", std::nullopt),
                         Found(firefox, 1, ManifestText("firefox", old), Program(old))}),
       {Status::kOk,
        kSystemFirefox + ": starts " + old + " 1.1.0; passes over " + kUserFirefox +
            ": the manifest is not valid JSON",
        "", kSystemFirefox, old}},
      {"firefox passes over a relative path",
       Browser(firefox, {Found(firefox, 0, ManifestText("firefox", "veltrane-host"), std::nullopt),
                         Found(firefox, 1, ManifestText("firefox", old), Program(old))}),
       {Status::kOk, "passes over " + kUserFirefox + ": its path \"veltrane-host\" is not absolute",
        ""}},
      {"firefox passes over another extension",
       Browser(firefox, {Found(firefox, 0, Replaced(firefox_ok, "veltrane@halvek", "other@x"),
                               Program(kSelf)),
                         Found(firefox, 2, ManifestText("firefox", old), Program(old))}),
       {Status::kOk,
        "passes over " + kUserFirefox + ": allowed_extensions does not hold veltrane@halvek", ""}},
      {"firefox with nothing usable",
       Browser(firefox, {Found(firefox, 0, Replaced(firefox_ok, "veltrane@halvek", "other@x"),
                               Program(kSelf))}),
       {Status::kFail, "no usable registration; passes over " + kUserFirefox, "-install"}},
      // A good manifest is taken, program or not: stale.
      {"firefox stale user file",
       Browser(firefox, {Found(firefox, 0, ManifestText("firefox", "/gone/veltrane-host"), missing),
                         Found(firefox, 1, ManifestText("firefox", old), Program(old))}),
       {Status::kFail, kUserFirefox + " hides " + kSystemFirefox + ", which would work",
        "rm ~/.mozilla/native-messaging-hosts/com.sorvani.veltrane.json"}},
      {"firefox takes a chrome manifest for none",
       Browser(firefox, {Found(firefox, 0, chrome_ok, Program(kSelf))}),
       {Status::kFail, "allowed_extensions does not hold veltrane@halvek", "-install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    facts.browsers = {c.facts};
    // No LAN address is itself a failure, which would make the exit code 1 in every case and
    // defeat the check below. One address keeps the browser as the one thing that can fail.
    facts.lan.addresses = {"10.0.0.5"};
    std::vector<Finding> findings = Judge(facts, Linux());
    Expect(Find(findings, Area::kBrowser, c.facts.browser.name), c.want);
    // Only a failure makes the exit code 1. The warnings in the table, for another version or a
    // program not run, leave it at 0, as do ok and absent.
    EXPECT_EQ(ExitCode(findings), c.want.status == Status::kFail ? 1 : 0);
  }
}

// The same judgement over registry keys. The places are keys, the manifests lie elsewhere, and a
// finding names both, as "key = file". The cases also cover Edge, which reads Chrome's key after
// its own.
TEST(VerdictTest, WindowsRegistrations) {
  const install::Browser chrome = WindowsBrowser("chrome");
  const install::Browser edge = WindowsBrowser("edge");
  const install::Browser chromium = WindowsBrowser("chromium");
  const std::string dir = "C:\\Users\\u\\AppData\\Local\\Programs\\Veltrane\\";
  // This path would be a failure on Linux. Here it is joined to the manifest's folder, so each
  // case passes Found() the program as it would be found there, together with the manifest's full
  // path.
  const std::string relative = ManifestText("chrome", "veltrane-host.exe");
  const std::string machine_dir = "C:\\Program Files\\Veltrane\\";
  const std::string machine = machine_dir + "veltrane-host.exe";
  ProgramFacts missing = Program(dir + "veltrane-host.exe");
  missing.missing = "does not exist";
  const std::string hkcu =
      "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
  // The 32-bit view is expected under its WOW6432Node name, so that the reader can find the key in
  // a registry editor. It belongs to place 2; place 3 is shown as plain HKLM\Software.
  const std::string hklm32 =
      "HKLM\\Software\\WOW6432Node\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
  struct Case {
    const char* name;
    BrowserFacts facts;
    Want want;
  };
  const Case cases[] = {
      // A relative path is the program beside the manifest.
      {"per user, relative path",
       Browser(chrome, {Found(chrome, 0, relative, Program(dir + "veltrane-host.exe"),
                              dir + "chrome-host-manifest.json")}),
       {Status::kOk,
        hkcu + " = ~\\AppData\\Local\\Programs\\Veltrane\\chrome-host-manifest.json: starts", "",
        hkcu + " = ~\\AppData\\Local\\Programs\\Veltrane\\chrome-host-manifest.json",
        "~\\AppData\\Local\\Programs\\Veltrane\\veltrane-host.exe"}},
      {"for all users, 32-bit view",
       Browser(chrome, {Found(chrome, 2, relative, Program(machine),
                              machine_dir + "chrome-host-manifest.json")}),
       {Status::kOk, hklm32 + " = C:\\Program Files\\Veltrane\\chrome-host-manifest.json: starts",
        ""}},
      {"stale HKCU key hides HKLM",
       Browser(chrome, {Found(chrome, 0, relative, missing, dir + "chrome-host-manifest.json"),
                        Found(chrome, 3, relative, Program(machine),
                              machine_dir + "chrome-host-manifest.json")}),
       {Status::kFail, "hides HKLM\\Software\\Google\\Chrome", "reg delete \"" + hkcu + "\" /f"}},
      {"Edge's own key comes before Chrome's",
       Browser(edge, {Found(edge, 0, "{", std::nullopt, dir + "edge.json"),
                      Found(edge, 2, relative, Program(dir + "veltrane-host.exe"),
                            dir + "chrome-host-manifest.json")}),
       {Status::kFail,
        "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.sorvani.veltrane = "
        "~\\AppData\\Local\\Programs\\Veltrane\\edge.json hides " +
            hkcu,
        "reg delete "
        "\"HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.sorvani.veltrane\" /f"}},
      {"Edge through Chrome's key",
       Browser(edge, {Found(edge, 2, relative, Program(dir + "veltrane-host.exe"),
                            dir + "chrome-host-manifest.json")}),
       {Status::kOk, hkcu, ""}},
      // -install does not write Chromium's key: the fix says how.
      {"chromium not registered",
       Browser(chromium, {}),
       {Status::kFail, "no registration",
        "reg add \"HKCU\\Software\\Chromium\\NativeMessagingHosts\\com.sorvani.veltrane\" /ve /t "
        "REG_SZ /d "
        "\"C:\\Users\\u\\AppData\\Local\\Programs\\Veltrane\\chrome-host-manifest.json\" /f"}},
      {"chrome not registered",
       Browser(chrome, {}),
       {Status::kFail, "no registration",
        "%USERPROFILE%\\AppData\\Local\\Programs\\Veltrane\\veltrane-host.exe -install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    facts.browsers = {c.facts};
    // The vector from Judge() is a temporary, and Find() points into it. It lives until the end of
    // this statement, so Expect() must be called within it and the pointer must not be kept. The
    // exit code is not checked here, so no LAN address is needed.
    Expect(Find(Judge(facts, Windows()), Area::kBrowser, c.facts.browser.name), c.want);
  }

  // HKCU\Software is one key in both views: Firefox passes over it once.
  const install::Browser firefox = WindowsBrowser("firefox");
  Facts facts;
  // Places 0 and 1 hold the same broken text and name the same file, as one key read through both
  // views would. Place 2 is the machine's good one, which Firefox should reach.
  facts.browsers = {
      Browser(firefox, {Found(firefox, 0, "{", std::nullopt, dir + "f.json"),
                        Found(firefox, 1, "{", std::nullopt, dir + "f.json"),
                        Found(firefox, 2, ManifestText("firefox", "veltrane-host.exe"),
                              Program(machine), machine_dir + "firefox-host-manifest.json")})};
  // The vector is named here because the pointer into it is used over several statements, unlike
  // in the loop above.
  const std::vector<Finding> findings = Judge(facts, Windows());
  const Finding* f = Find(findings, Area::kBrowser, "firefox");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, Status::kOk);
  EXPECT_EQ(f->manifest,
            "HKLM\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane = "
            "C:\\Program Files\\Veltrane\\firefox-host-manifest.json");
  // The first and the last position of the phrase agree when it occurs no more than once. Had both
  // views been reported, rfind would land on the second one.
  EXPECT_EQ(f->detail.find("passes over"), f->detail.rfind("passes over")) << f->detail;
}

// Each case yields two findings, since the two are judged apart. A block list fails the policy and
// leaves the registration ok, while switching off user-level hosts also makes a registration per
// user count for nothing.
TEST(VerdictTest, Policies) {
  const install::Browser chromium = LinuxBrowser("chromium");
  const std::string old = "/usr/lib/veltrane-host/veltrane-host";
  const Registration user = Found(chromium, 0, ManifestText("chrome", kSelf), Program(kSelf));
  const Registration system = Found(chromium, 1, ManifestText("chrome", old), Program(old));
  const std::string folder = "/etc/chromium/policies/managed";
  struct Case {
    const char* name;
    // A vector keeps the files in the order they are merged, and the order decides: in "a later
    // file wins" the list is first ["*"] and then [], so nothing is blocked at the end.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<Registration> found;
    Want policy, browser;
  };
  const Case cases[] = {
      {"nothing about native messaging",
       {{"a.json", R"({"HomepageLocation": "x"})"}},
       {user},
       {Status::kOk, "no policy keeps it from this host (/etc/chromium/policies/managed)", ""},
       {Status::kOk, kUserChromium, ""}},
      {"blocklist *",
       {{"a.json", R"({"NativeMessagingBlocklist": ["*"]})"}},
       {user},
       {Status::kFail,
        "NativeMessagingBlocklist holds \"*\" and NativeMessagingAllowlist does not hold",
        "ask your administrator to add com.sorvani.veltrane to NativeMessagingAllowlist"},
       {Status::kOk, kUserChromium, ""}},
      {"blocklist names us",
       {{"a.json", R"({"NativeMessagingBlocklist": ["com.sorvani.veltrane"]})"}},
       {user},
       {Status::kFail, "NativeMessagingBlocklist holds com.sorvani.veltrane",
        "NativeMessagingAllowlist"},
       {Status::kOk, kUserChromium, ""}},
      {"blocklist * with allowlist",
       {{"a.json", R"({"NativeMessagingBlocklist": ["*"]})"},
        {"b.json", R"({"NativeMessagingAllowlist": ["com.sorvani.veltrane"]})"}},
       {user},
       {Status::kOk, "no policy keeps it", ""},
       {Status::kOk, kUserChromium, ""}},
      {"the old names",
       {{"a.json", R"({"NativeMessagingBlacklist": ["*"]})"}},
       {user},
       {Status::kFail, "NativeMessagingBlocklist holds", "NativeMessagingAllowlist"},
       {Status::kOk, "", ""}},
      {"a later file wins",
       {{"a.json", R"({"NativeMessagingBlocklist": ["*"]})"},
        {"b.json", R"({"NativeMessagingBlocklist": []})"}},
       {user},
       {Status::kOk, "no policy keeps it", ""},
       {Status::kOk, "", ""}},
      {"user-level hosts off, per-user registration only",
       {{"a.json", R"({"NativeMessagingUserLevelHosts": false})"}},
       {user},
       {Status::kFail,
        "NativeMessagingUserLevelHosts is off, and the only registration is per user",
        "install for all users: sudo apt install ./veltrane-host_1.1.0_amd64.deb"},
       {Status::kFail, "no registration for all users", "-install"}},
      {"user-level hosts off, a registration for all users",
       {{"a.json", R"({"NativeMessagingUserLevelHosts": false})"}},
       {user, system},
       {Status::kOk, "no policy keeps it", ""},
       {Status::kOk, kSystemChromium + ": starts", ""}},
      {"user-level hosts on",
       {{"a.json", R"({"NativeMessagingUserLevelHosts": true})"}},
       {user},
       {Status::kOk, "no policy keeps it", ""},
       {Status::kOk, kUserChromium, ""}},
      {"a broken policy file",
       {{"a.json", "{"}},
       {user},
       {Status::kWarn,
        "the browser ignores /etc/chromium/policies/managed/a.json: not a JSON object",
        "administrator"},
       {Status::kOk, kUserChromium, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    // Browser() takes its own copy of the registrations and clears their flags, so the const table
    // entry can be used as it stands.
    facts.browsers = {Browser(chromium, c.found)};
    // An unset field means that no policy speaks of it, which differs from an empty list or a
    // switch set to false. Each case starts with all of them unset, so what is judged comes from
    // its own files.
    Policy p{.browser = "chromium",
             .sources = {folder},
             .blocklist = std::nullopt,
             .allowlist = std::nullopt,
             .user_level_hosts = std::nullopt,
             .unreadable = {}};
    // The full path is passed because a file that can't be parsed is named in the warning, as
    // /etc/chromium/policies/managed/a.json. Such a file leaves the lists and the switch as they
    // were.
    for (const auto& [name, text] : c.files) MergePolicyFile(p, folder + "/" + name, text);
    facts.policies = {p};
    std::vector<Finding> findings = Judge(facts, Linux());
    Expect(Find(findings, Area::kPolicy, "chromium"), c.policy);
    Expect(Find(findings, Area::kBrowser, "chromium"), c.browser);
  }
  // No managed browser at all.
  Expect(Find(Judge(Facts{}, Linux()), Area::kPolicy, "policies"),
         {Status::kAbsent, "no browser here is managed", ""});
}

// Registry keys merge the other way round from files: the first key to set a policy keeps it, so
// HKLM must be merged before HKCU. What HKLM leaves open may still come from HKCU.
TEST(VerdictTest, WindowsPolicyKeysMachineWins) {
  using platform::RegistryValue;
  // In a list policy each entry is a value of its own, named "1", "2" and so on. The texts make up
  // the list, and the names do not appear in it.
  auto text = [](std::string name, std::string value) {
    return RegistryValue{.name = std::move(name),
                         .type = RegistryValue::Type::kText,
                         .text = std::move(value),
                         .number = 0,
                         .list = {}};
  };
  auto number = [](std::string name, uint64_t n) {
    return RegistryValue{.name = std::move(name),
                         .type = RegistryValue::Type::kNumber,
                         .text = {},
                         .number = n,
                         .list = {}};
  };
  // The sources start out empty because merging adds each key, unlike the test for files, which
  // names the folder itself.
  Policy p{.browser = "edge",
           .sources = {},
           .blocklist = std::nullopt,
           .allowlist = std::nullopt,
           .user_level_hosts = std::nullopt,
           .unreadable = {}};
  // HKLM first: its block list and its switch win over HKCU's.
  MergePolicyKey(p, "HKLM\\Software\\Policies\\Microsoft\\Edge",
                 {.values = {number("NativeMessagingUserLevelHosts", 0)},
                  .subkeys = {"NativeMessagingBlocklist"}},
                 {{"NativeMessagingBlocklist", {.values = {text("1", "*")}, .subkeys = {}}}});
  MergePolicyKey(
      p, "HKCU\\Software\\Policies\\Microsoft\\Edge",
      {.values = {number("NativeMessagingUserLevelHosts", 1)}, .subkeys = {}},
      {{"NativeMessagingBlocklist", {.values = {}, .subkeys = {}}},
       {"NativeMessagingAllowlist",
        {.values = {text("1", "other"), text("2", "com.sorvani.veltrane")}, .subkeys = {}}}});
  // HKCU also has a block list, an empty one, and it must not undo HKLM's "*". The allow list was
  // set by HKCU alone, so it comes through whole and in order.
  EXPECT_EQ(p.blocklist, std::vector<std::string>{"*"});
  EXPECT_EQ(p.allowlist, (std::vector<std::string>{"other", "com.sorvani.veltrane"}));
  // An unset optional is not equal to false, so this holds only if the switch was set and is off.
  // HKLM gave 0 and HKCU gave 1, and the 0 stays.
  EXPECT_EQ(p.user_level_hosts, false);
  EXPECT_EQ(p.sources.size(), 2u);

  const install::Browser edge = WindowsBrowser("edge");
  Facts facts;
  // Place 0 is Edge's own HKCU key, a registration per user. It is good in itself, so it fails
  // below only because the machine's policy rules out such registrations.
  facts.browsers = {Browser(edge, {Found(edge, 0, ManifestText("chrome", "veltrane-host.exe"),
                                         Program("C:\\x\\veltrane-host.exe"), "C:\\x\\m.json")})};
  facts.policies = {p};
  std::vector<Finding> findings = Judge(facts, Windows());
  // Allowed by the user's list, but per-user hosts are off by the machine's.
  Expect(Find(findings, Area::kPolicy, "edge"),
         {Status::kFail, "NativeMessagingUserLevelHosts is off",
          "veltrane-host-1.1.0-setup.exe /S /ALLUSERS"});
  Expect(Find(findings, Area::kBrowser, "edge"),
         {Status::kFail, "no registration for all users", "-install"});
}

// When the folders can't be worked out there is one finding for all browsers, under the subject
// "browsers", in place of one for each.
TEST(VerdictTest, WithoutAHomeTheBrowsersAreUnknown) {
  Facts facts;
  facts.browsers_error = "HOME is not set";
  facts.lan.addresses = {"10.0.0.5"};
  std::vector<Finding> findings = Judge(facts, Linux());
  Expect(Find(findings, Area::kBrowser, "browsers"),
         {Status::kUnknown, "the browsers' folders are unknown: HOME is not set", "HOME set"});
  // Unknown is not a failure, so the exit code stays 0. The address set above is needed for that,
  // as its absence would count as a failure.
  EXPECT_EQ(ExitCode(findings), 0);
}

TEST(VerdictTest, SandboxedBrowsers) {
  Facts facts;
  // The first two texts, joined by a space, form the finding's subject, as in "Snap chromium".
  // That keeps a packaged browser apart from the ordinary one named chromium.
  facts.sandboxes = {{"Flatpak", "org.mozilla.firefox", "/home/u/.var/app/org.mozilla.firefox"},
                     {"Snap", "chromium", "/home/u/snap/chromium"}};
  std::vector<Finding> findings = Judge(facts, Linux());
  Expect(Find(findings, Area::kBrowser, "Flatpak org.mozilla.firefox"),
         {Status::kSandboxed, "its sandbox cannot see or start this host",
          "README: \"Browsers in Flatpak or Snap\""});
  Expect(Find(findings, Area::kBrowser, "Snap chromium"),
         {Status::kSandboxed, "Snap Chromium cannot start native-messaging hosts", "README"});
}

// The log holds records of several runs, told apart by pid. The verdict is about the last start
// record and later records with its pid; here that is pid 42, and not pid 7 before it.
TEST(VerdictTest, LastSessionOfTheLog) {
  const std::string path = "/home/u/.local/state/Sorvani/Veltrane/host.log";
  // The caller is quoted because it holds a space, and must be read back as one value. This older
  // run has its own version and pid, so a mix-up with the last one shows in the detail.
  const std::string start1 =
      "time=2026-10-05T20:00:00.000Z level=INFO msg=start pid=7 version=1.0.0 protocol=1 "
      "os=linux/amd64 caller=\"chrome chrome-extension://x/\" log=" +
      path + "\n";
  const std::string start2 =
      "time=2026-10-05T20:39:04.120Z level=INFO msg=start pid=42 version=1.1.0 protocol=1 "
      "os=linux/amd64 caller=\"firefox veltrane@halvek\" log=" +
      path + "\n";
  // An error by the older process, logged after the newer one started. The session must still come
  // out as ended normally, which shows that errors are sorted by pid and not by position.
  const std::string other = "time=2026-10-05T20:39:05.000Z level=ERROR msg=oops pid=7 err=x\n";
  std::string errors;
  // Seven errors are more than the report lists. The first five, e0 to e4, are wanted after the
  // exit error, and e5 and e6 are dropped.
  for (int i = 0; i < 7; ++i) {
    errors += "time=2026-10-05T20:39:06.000Z level=ERROR msg=\"relay failed\" pid=42 err=\"e" +
              std::to_string(i) + "\"\n";
  }
  struct Case {
    const char* name;
    // Unset means there is no log file. Whether that matters depends on the registrations: with
    // one in place a browser should have started the host, so it is a warning; with none it is
    // merely absent.
    std::optional<std::string> text;
    // The reason the log can't be written, or empty if it can. It changes the finding on the file
    // and not the one on the last session, so the two are wanted separately.
    std::string unusable;
    bool registered;
    Want file, session;
  };
  const Case cases[] = {
      {"ended normally",
       start1 + "time=x level=INFO msg=exit pid=7\n" + start2 + other +
           "time=2026-10-05T20:40:00.000Z level=INFO msg=exit pid=42\n",
       "",
       true,
       {Status::kOk, "~/.local/state/Sorvani/Veltrane/host.log", ""},
       {Status::kOk,
        "started 2026-10-05T20:39:04.120Z by firefox veltrane@halvek, version 1.1.0; ended "
        "normally",
        ""}},
      {"ended in an error",
       start2 + errors +
           "time=x level=ERROR msg=exit pid=42 err=\"reading stdin: unexpected EOF\"\n",
       "",
       true,
       {Status::kOk, "host.log", ""},
       {Status::kWarn,
        "ended with an error: reading stdin: unexpected EOF; ERROR relay failed: e0; ERROR relay "
        "failed: e1; "
        "ERROR relay failed: e2; ERROR relay failed: e3; ERROR relay failed: e4",
        "read the errors"}},
      {"no exit record",
       start2,
       "",
       true,
       {Status::kOk, "host.log", ""},
       {Status::kOk, "no exit record: it still runs, or was killed", ""}},
      {"no log, registrations there",
       std::nullopt,
       "",
       true,
       {Status::kOk, "host.log", ""},
       {Status::kWarn, "no log: no browser has started the host", "restart the browser"}},
      {"no log, nothing registered",
       std::nullopt,
       "",
       false,
       {Status::kOk, "host.log", ""},
       {Status::kAbsent, "no log yet", ""}},
      {"a folder others may write",
       std::nullopt,
       "open /home/u/.local/state/Sorvani/Veltrane: folder is not private to this user",
       false,
       {Status::kWarn,
        "is not written: open ~/.local/state/Sorvani/Veltrane: folder is not private",
        "chmod 700 ~/.local/state/Sorvani/Veltrane"},
       {Status::kAbsent, "no log yet", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    facts.log = LogFacts{.path = path, .unusable = c.unusable, .text = c.text, .read_error = {}};
    if (c.registered) {
      const install::Browser chromium = LinuxBrowser("chromium");
      facts.browsers = {
          Browser(chromium, {Found(chromium, 0, ManifestText("chrome", kSelf), Program(kSelf))})};
    }
    std::vector<Finding> findings = Judge(facts, Linux());
    Expect(Find(findings, Area::kLog, "file"), c.file);
    Expect(Find(findings, Area::kLog, "last session"), c.session);
    if (c.session.status == Status::kWarn) {
      // Expect() looks for a part of the detail and so can't notice errors listed beyond it. This
      // checks that the list stops after e4. The other warning, for no log at all, names no errors
      // and passes as well.
      EXPECT_EQ(Find(findings, Area::kLog, "last session")->detail.find("e5"), std::string::npos);
    }
  }
}

// ufw is looked at first and firewalld after it. The cases differ in which files could be read,
// since an unset text carries meaning of its own.
TEST(VerdictTest, LinuxLan) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    // An unset ufw_conf means that ufw is not installed. With ufw on, unset defaults mean that its
    // rules could not be read, so the verdict is unknown and not ok.
    std::optional<std::string> ufw_conf, ufw_defaults;
    bool firewalld;
    Want addrs, firewall;
  };
  // The setting stands between a comment and another key, as in a real file, so it has to be found
  // by line and not by comparing the whole text.
  const std::string on = "# comment\nENABLED=yes\nLOGLEVEL=low\n";
  const Case cases[] = {
      {"none",
       {},
       std::nullopt,
       std::nullopt,
       false,
       {Status::kFail, "no LAN address", "connect to the network the phone is on"},
       {Status::kOk, "neither ufw nor firewalld is installed", ""}},
      {"ufw drops",
       {"192.168.1.20", "10.0.0.5"},
       on,
       "DEFAULT_INPUT_POLICY=\"DROP\"\n",
       false,
       {Status::kOk, "192.168.1.20 10.0.0.5", ""},
       {Status::kWarn, "ufw is active and its default for incoming is DROP",
        "sudo ufw allow from"}},
      {"ufw accepts",
       {"10.0.0.5"},
       on,
       "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n",
       false,
       {Status::kOk, "10.0.0.5", ""},
       {Status::kOk, "accepts incoming", ""}},
      {"ufw defaults unreadable",
       {"10.0.0.5"},
       on,
       std::nullopt,
       false,
       {Status::kOk, "", ""},
       {Status::kUnknown, "ufw is active; its rules can't be read without root", "sudo ufw allow"}},
      {"ufw off",
       {"10.0.0.5"},
       "ENABLED=no\n",
       "DEFAULT_INPUT_POLICY=\"DROP\"\n",
       true,
       {Status::kOk, "", ""},
       {Status::kUnknown, "firewalld is installed", "firewall-cmd"}},
      {"ufw off alone",
       {"10.0.0.5"},
       "ENABLED=no\n",
       std::nullopt,
       false,
       {Status::kOk, "", ""},
       {Status::kOk, "ufw is installed but not active", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    facts.lan.addresses = c.addresses;
    facts.lan.ufw_conf = c.ufw_conf;
    facts.lan.ufw_defaults = c.ufw_defaults;
    facts.lan.firewalld = c.firewalld;
    // In "ufw off" the DROP default is there but has no effect, because ufw is not enabled. The
    // verdict then passes to firewalld, whose rules are not known, hence unknown.
    std::vector<Finding> findings = Judge(facts, Linux());
    Expect(Find(findings, Area::kLan, "addresses"), c.addrs);
    Expect(Find(findings, Area::kLan, "firewall"), c.firewall);
  }
}

// Profiles are bits, here 2 for private and 4 for public networks. A firewall of 7 is on for both,
// one of 3 is off for public. A network is open if its bit is off in the firewall or set in a rule
// that lets phones in.
TEST(VerdictTest, WindowsFirewallAndNetworks) {
  using platform::ConnectedNetwork;
  using platform::FirewallRule;
  // With profiles 2 this rule lets phones in on private networks alone. On "Cafe", 4 is set in the
  // firewall's 7 but not in the rule's 2, so phones are kept out. With a firewall of 3 the same
  // network is open without the rule's help.
  const FirewallRule ours{.name = "Veltrane LAN relay",
                          .program = "C:\\Program Files\\Veltrane\\veltrane-host.exe",
                          .enabled = true,
                          .inbound = true,
                          .allow = true,
                          .profiles = 2};
  // A rule that exists but is switched off gets a fix of its own, to enable it. Adding a second
  // rule of that name is the fix for having none.
  FirewallRule disabled = ours;
  disabled.enabled = false;
  // The prompt's rule: named by Windows, for this very program.
  const FirewallRule prompted{.name = "veltrane-host.exe",
                              .program = std::string(kWinSelf),
                              .enabled = true,
                              .inbound = true,
                              .allow = true,
                              .profiles = 6};
  // The right name and program are not enough: this rule concerns outgoing traffic, so the verdict
  // must be the same as with no rule at all.
  FirewallRule outbound = ours;
  outbound.inbound = false;
  const ConnectedNetwork home{.name = "Home Wi-Fi",
                              .category = ConnectedNetwork::Category::kPrivate};
  const ConnectedNetwork cafe{.name = "Cafe", .category = ConnectedNetwork::Category::kPublic};
  struct Case {
    const char* name;
    platform::Firewall firewall;
    std::vector<ConnectedNetwork> networks;
    Want rule;
    // One entry for each connected network, in the order of networks. The rule's own verdict is
    // separate: the rule can be ok while a public network still fails.
    std::vector<Want> per_network;
  };
  const Case cases[] = {
      {"the installers' rule, a private network",
       {7, {ours}},
       {home},
       {Status::kOk, "the rule \"Veltrane LAN relay\" lets phones in", ""},
       {{Status::kOk, "\"Home Wi-Fi\" is Private: phones may connect", ""}}},
      {"a public network",
       {7, {ours}},
       {cafe},
       {Status::kOk, "lets phones in", ""},
       {{Status::kFail, "\"Cafe\" is Public: the firewall lets phones in only",
         "Settings > Network & internet > Cafe > Network profile type: Private"}}},
      {"no rule",
       {7, {outbound}},
       {home},
       {Status::kFail, "no firewall rule lets phones reach this program",
        "netsh advfirewall firewall add rule name=\"Veltrane LAN relay\" dir=in action=allow "
        "program=\"" +
            std::string(kWinSelf) + "\" enable=yes profile=private"},
       {{Status::kFail, "\"Home Wi-Fi\" is Private: the firewall lets phones in only", "Private"}}},
      {"disabled",
       {7, {disabled}},
       {home},
       {Status::kFail, "the rule \"Veltrane LAN relay\" is disabled",
        "netsh advfirewall firewall set rule name=\"Veltrane LAN relay\" new enable=yes"},
       {{Status::kFail, "", "Private"}}},
      {"the prompt's rule for this program",
       {7, {prompted}},
       {cafe, home},
       {Status::kOk, "the rule \"veltrane-host.exe\" lets phones in", ""},
       {{Status::kOk, "\"Cafe\" is Public: phones may connect", ""},
        {Status::kOk, "Home Wi-Fi", ""}}},
      {"public profile without a firewall",
       {3, {ours}},
       {cafe},
       {Status::kOk, "", ""},
       {{Status::kOk, "\"Cafe\" is Public: phones may connect", ""}}},
      {"firewall off",
       {0, {}},
       {cafe},
       {Status::kOk, "the Windows Firewall is off", ""},
       {{Status::kOk, "phones may connect", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts;
    facts.lan.addresses = {"192.168.1.20"};
    facts.lan.firewall = c.firewall;
    facts.lan.networks = c.networks;
    std::vector<Finding> findings = Judge(facts, Windows());
    Expect(Find(findings, Area::kLan, "firewall"), c.rule);
    // All networks share the subject "network", and Find() would return the first one each time,
    // so they are gathered here. The pointers stay good because findings is not changed
    // afterwards.
    std::vector<const Finding*> networks;
    for (const Finding& f : findings) {
      if (f.area == Area::kLan && f.subject == "network") networks.push_back(&f);
    }
    // The counts must agree before the loop below indexes per_network. A mismatch ends the whole
    // test, not just this case.
    ASSERT_EQ(networks.size(), c.per_network.size());
    for (size_t i = 0; i < networks.size(); ++i) Expect(networks[i], c.per_network[i]);
  }

  // If the firewall can't be read, the error becomes part of an unknown finding and the exit code
  // stays 0. The address is given so that nothing else fails.
  Facts unreadable;
  unreadable.lan.addresses = {"192.168.1.20"};
  unreadable.lan.firewall_error = "not supported on this system";
  std::vector<Finding> findings = Judge(unreadable, Windows());
  Expect(Find(findings, Area::kLan, "firewall"),
         {Status::kUnknown, "cannot read the Windows Firewall: not supported", "Windows Security"});
  EXPECT_EQ(ExitCode(findings), 0);
}

// Show() is for reading and works on whole sentences; Shell() is for commands to paste, so it must
// quote for the shell of the context's style.
TEST(ReportTest, HomeAsTildeAndCommandWords) {
  const Context c = Linux();
  EXPECT_EQ(Show(c, "/home/u/.mozilla/x.json"), "~/.mozilla/x.json");
  EXPECT_EQ(Show(c, "/home/u"), "~");
  // The home folder must end at a path boundary, so /home/user is not taken for /home/u followed
  // by "ser". In the next line it stands inside a longer path and must be left alone too.
  EXPECT_EQ(Show(c, "/home/user/x"), "/home/user/x");
  EXPECT_EQ(Show(c, "/srv/home/u/x"), "/srv/home/u/x");
  // Both paths in the sentence are shortened, and the bracket before the second one counts as a
  // place where a path may begin.
  EXPECT_EQ(Show(c, "a /home/u/x hides (/home/u/y)"), "a ~/x hides (~/y)");
  EXPECT_EQ(Shell(c, "/home/u/bin/veltrane-host"), "~/bin/veltrane-host");
  // The tilde stays outside the quotes because a POSIX shell does not expand it inside them. A
  // single quote can't stand within single quotes, so the string is closed, an escaped quote put
  // in, and the string opened again.
  EXPECT_EQ(Shell(c, "/home/u/my apps/it's"), "~/'my apps/it'\\''s'");
  EXPECT_EQ(Shell(c, "/opt/v/veltrane-host"), "/opt/v/veltrane-host");
  const Context w = Windows();
  EXPECT_EQ(Show(w, "c:\\users\\U\\AppData\\x"), "~\\AppData\\x");
  // The Windows command prompt has no tilde for the home folder, so the variable takes its place.
  // It is expanded inside double quotes too, so the whole path can be quoted; the next line has no
  // space and needs no quotes.
  EXPECT_EQ(Shell(w, "C:\\Users\\u\\My Apps\\v.exe"), "\"%USERPROFILE%\\My Apps\\v.exe\"");
  EXPECT_EQ(Shell(w, "C:\\Tools\\v.exe"), "C:\\Tools\\v.exe");
}

// One set of findings goes through both writers, so the two reports can be compared. It holds one
// ok, one failed and one absent finding at the start, and these are compared to the letter.
TEST(ReportTest, TextAndJson) {
  const install::Browser chromium = LinuxBrowser("chromium");
  Facts facts;
  facts.browsers = {Browser(chromium, {Found(chromium, 0, "{", std::nullopt)}),
                    Browser(LinuxBrowser("brave"), {}, false)};
  // Without an address the report would count a second failure, and the "1 FAIL" wanted at its end
  // would be wrong.
  facts.lan.addresses = {"192.168.1.20"};
  facts.log.path = "/home/u/.local/state/Sorvani/Veltrane/host.log";
  const std::vector<Finding> findings = Judge(facts, Linux());
  EXPECT_EQ(ExitCode(findings), 1);
  const std::string text = Text(findings, Linux());
  // The search finds the line break of the blank line before "Policies", so the part compared ends
  // with the line break after "not installed". Sections, column widths and the indented fix line
  // are thus all fixed by this text.
  EXPECT_EQ(text.substr(0, text.find("\nPolicies")),
            "veltrane-host -doctor: 1.1.0 (linux/amd64)\n"
            "\n"
            "This program\n"
            "  ok        veltrane-host: 1.1.0, ~/bin/veltrane-host, linux/amd64\n"
            "\n"
            "Browsers\n"
            "  FAIL      chromium: " +
                kUserChromium +
                ": the manifest is not valid JSON\n"
                "            fix: ~/bin/veltrane-host -install\n"
                "  absent    brave: not installed\n");
  EXPECT_TRUE(text.ends_with("\nresult: problems (1 FAIL)\n")) << text;

  const std::string json = Json(findings, Linux());
  // Each check stands on a line of its own. The fix, manifest and program fields are left out
  // where there is nothing to give, as for brave; chromium has a manifest, so its program is
  // written even though it is empty. The line breaks are separate literals because a raw string
  // would keep \n as two characters.
  EXPECT_TRUE(json.starts_with(
      R"({"version":"1.1.0","os":"linux/amd64","program":"~/bin/veltrane-host","result":"problems","checks":[)"
      "\n"
      R"({"area":"program","subject":"veltrane-host","status":"ok","detail":"1.1.0, ~/bin/veltrane-host, linux/amd64"},)"
      "\n"
      R"({"area":"browser","subject":"chromium","status":"FAIL","detail":")" +
      kUserChromium +
      R"(: the manifest is not valid JSON","fix":"~/bin/veltrane-host -install","manifest":")" +
      kUserChromium +
      R"(","program":""},)"
      "\n"
      R"({"area":"browser","subject":"brave","status":"absent","detail":"not installed"},)"))
      << json;
  // The closing brackets come on their own line after the last check, and the output ends in a
  // line break.
  EXPECT_TRUE(json.ends_with("\n]}\n"));
}

}  // namespace
}  // namespace doctor
