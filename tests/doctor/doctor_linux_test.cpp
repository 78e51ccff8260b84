// The built program's -doctor on Linux, end to end, against fixture homes in
// a temporary folder. The system folders (/etc, /usr/lib, /usr/lib64) are
// shown to the program through a mount namespace of its own in which only
// the fixture's browser folders, policies and firewall files are there, and
// a network namespace with one LAN address (or none); the program itself
// has no switch for any of this. (Needs root, unshare and ip: iproute2 and
// util-linux of scripts/bootstrap.)
#include <gtest/gtest.h>
#if !defined(_WIN32) && !defined(VELTRANE_EMULATOR)

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "install/install.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::WriteFile;

// Runs its arguments with the fixture's system folders in place of the real
// ones: each of /etc, /usr/lib and /usr/lib64 becomes a folder of links to
// what it holds, without the browsers', ufw's and firewalld's folders, plus
// links to the fixture's own (sys/etc, ...). Then the fixture's noexec
// folder is mounted noexec, and with $lan set a LAN interface (a veth pair) is
// made.
const char kNamespace[] = R"sh(
set -eu
fixture=$1; shift
mount --make-rprivate /
rm -rf $fixture/over
for top in /etc /usr/lib /usr/lib64; do
  [ -d $top ] || continue
  mkdir -p $fixture/stash$top $fixture/over$top $fixture/sys$top
  mount --bind $top $fixture/stash$top
  find $fixture/stash$top $fixture/sys$top -mindepth 1 -maxdepth 1 \
      ! -path "$fixture/stash/*/opt" ! -path "$fixture/stash/*/chromium" \
      ! -path "$fixture/stash/*/brave" ! -path "$fixture/stash/*/ufw" \
      ! -path "$fixture/stash/*/default" ! -path "$fixture/stash/*/firewalld" \
      ! -path "$fixture/stash/*/mozilla" -exec ln -s -t $fixture/over$top {} +
  mount --bind $fixture/over$top $top
done
if [ -f $fixture/noexec-program ]; then
  mkdir -p $fixture/noexec
  mount -t tmpfs -o noexec,mode=755 tmpfs $fixture/noexec
  cp -p $fixture/noexec-program $fixture/noexec/veltrane-host
fi
if [ -n "$lan" ]; then
  ip link add lan0 type veth peer name lan1
  ip addr add $lan/24 dev lan0
  ip link set lan1 up
  ip link set lan0 up
fi
exec "$@"
)sh";

// The file name that every registration in these tests has, whatever the browser; only the folder
// differs.
const std::string kFile = std::string(install::kHostName) + ".json";

// Each test writes its fixture files first and then starts the program through Run, because the
// script in kNamespace builds the replaced system folders anew at every start. The files under the
// temporary folder last from one run to the next, while mounts and network interfaces end with the
// namespaces. Doctor adds the checks that hold for any report, and Check and Expect look at single
// entries of it.
class DoctorLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without root nothing is
    // mounted or started.
    ASSERT_EQ(::geteuid(), 0u) << "the mount namespace needs root (CI runs as root)";
    // Absolute and without links, since the tests put this path into manifests and look for it in
    // the report's text.
    program_ = fs::canonical(testsupport::Binary()).string();
    fs::create_directories(home_);
  }

  // Where to write a file that the program shall see at `path`: Sys("/etc/ufw/ufw.conf") is
  // sys/etc/ufw/ufw.conf in the temporary folder, and kNamespace links its top entry, ufw, into
  // the replaced /etc. `path` starts with a slash and lies under /etc, /usr/lib or /usr/lib64, the
  // only folders replaced.
  std::string Sys(const std::string& path) const { return tmp_.Join("sys" + path); }
  std::string UserChromium() const {
    return home_ + "/.config/chromium/NativeMessagingHosts/" + kFile;
  }
  std::string UserFirefox() const { return home_ + "/.mozilla/native-messaging-hosts/" + kFile; }
  // The report names this file by the path the program sees, /etc/chromium/..., so expected texts
  // use that and not the value returned here.
  std::string SystemChromium() const {
    return Sys("/etc/chromium/native-messaging-hosts/" + kFile);
  }
  // The real mozilla folder is left out of the replaced /usr/lib, so a Firefox host installed on
  // the machine cannot change the outcome.
  std::string SystemFirefox() const {
    return Sys("/usr/lib/mozilla/native-messaging-hosts/" + kFile);
  }

  // A manifest of `kind` ("chrome" or "firefox") for `program` at `path`.
  void Manifest(const std::string& path, const std::string& kind, const std::string& program) {
    // The manifest comes from the installer's own code, so the tests start from exactly what
    // -install would register and spoil one thing at a time.
    WriteFile(path, *install::Manifest(kind, program));
  }

  // A shell script answering -version as veltrane-host `version` would.
  std::string Script(const std::string& name, const std::string& version, int mode = 0755) {
    // The script prints to stderr and ignores its arguments. The mode is set by chmod, which the
    // umask does not alter, so 0644 surely gives a file that cannot be executed.
    const std::string path = tmp_.Join(name);
    WriteFile(path, "#!/bin/sh\necho \"veltrane-host " + version + "\" >&2\n");
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  // The state folder's log.
  std::string LogFile() const { return home_ + "/.local/state/Sorvani/Veltrane/host.log"; }

  // `doc` is filled only for the arguments -doctor -json, in this order; after other runs it is
  // null and the tests read `out` and `err`.
  struct Result {
    int code;
    std::string out, err;
    json doc;
  };

  // The program with `args`, in the fixture's namespaces.
  Result Run(std::vector<std::string> args, const std::string& lan = "192.168.77.2") {
    // After unshare's own options comes sh -c with the script. The second "sh" is its $0 and the
    // temporary folder its $1, which the script shifts away, so "$@" is the program with `args`.
    // The script ends in exec, so the exit code is the program's own once the setup has succeeded.
    std::vector<std::string> command = {"--mount",  "--net", "sh",        "-c",
                                        kNamespace, "sh",    tmp_.path(), program_};
    command.insert(command.end(), args.begin(), args.end());
    // `lan` is set even when empty: the script runs under set -u and would stop at an unset
    // variable, while an empty one just skips the interface. The variables removed could point the
    // program to folders outside the fixture's home.
    testsupport::Outcome r = testsupport::Run(
        "unshare",
        {.args = command,
         .setenv = {{"HOME", home_}, {"lan", lan}},
         .unsetenv = {"XDG_CONFIG_HOME", "CHROME_CONFIG_HOME", "XDG_STATE_HOME", "LOCALAPPDATA"}});
    Result result{r.code, r.out, r.err, json()};
    if (args == std::vector<std::string>{"-doctor", "-json"}) {
      // With exceptions off, bad JSON gives a discarded value, so the test reports the output
      // instead of ending in an exception.
      result.doc = json::parse(r.out, nullptr, false);
      EXPECT_FALSE(result.doc.is_discarded()) << r.out << r.err;
    }
    return result;
  }

  // Checks what must hold for every report, whatever the fixture: nothing on stderr, and an exit
  // code and a "result" that both agree with the list of checks. Tests that call it need not
  // repeat this.
  Result Doctor(const std::string& lan = "192.168.77.2") {
    Result r = Run({"-doctor", "-json"}, lan);
    EXPECT_EQ(r.err, "");
    bool failed = false;
    // FAIL alone makes the run a failure. With one "warn" and one "absent" the code is still 0 and
    // the result "ok".
    for (const json& check : r.doc["checks"]) failed = failed || check["status"] == "FAIL";
    EXPECT_EQ(r.code, failed ? 1 : 0) << r.out;
    EXPECT_EQ(r.doc["result"], failed ? "problems" : "ok");
    return r;
  }

  // Area and subject together pick the entry, as one browser can have both a "browser" and a
  // "policy" check. The first match is returned, as a copy.
  static json Check(const Result& r, const std::string& area, const std::string& subject) {
    for (const json& check : r.doc["checks"]) {
      if (check["area"] == area && check["subject"] == subject) return check;
    }
    ADD_FAILURE() << "no " << area << " check for " << subject << " in " << r.out;
    // An empty object, not null, because value() in Expect throws on null; this way the test goes
    // on and shows the missing status as well.
    return json::object();
  }

  // `check` has `status`, and `detail` and `fix` hold the given parts.
  static void Expect(const json& check, const std::string& status, const std::string& detail,
                     const std::string& fix = "") {
    // The status must match exactly, the detail only in part, so an empty `detail` would accept
    // any text.
    EXPECT_EQ(check.value("status", ""), status) << check.dump();
    EXPECT_NE(check.value("detail", "").find(detail), std::string::npos) << check.dump();
    // An empty `fix` is a demand too: the check must then have no "fix" at all, so a test that
    // expects advice has to name part of it.
    if (fix.empty()) {
      EXPECT_FALSE(check.contains("fix")) << check.dump();
    } else {
      EXPECT_NE(check.value("fix", "").find(fix), std::string::npos) << check.dump();
    }
  }

  // `path` as the report shows it.
  std::string Shown(const std::string& path) const {
    // The slash keeps a neighbour of the home from being shortened: with the home /t/home,
    // /t/home/.mozilla becomes ~/.mozilla and /t/home2/x stays as it is.
    return path.starts_with(home_ + "/") ? "~" + path.substr(home_.size()) : path;
  }

  // Declared before home_, whose initializer uses it.
  testsupport::TempDir tmp_;
  const std::string home_ = tmp_.Join("home");
  std::string program_;
};

// Runs -install in the empty home and then the doctor. The second run gets new namespaces but the
// same home, so it finds the registrations that the first one wrote.
TEST_F(DoctorLinuxTest, AfterInstallEveryBrowserIsOk) {
  Result installed = Run({"-install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  Result r = Doctor();
  // This literal has to follow the program's version, as do the other expected texts with 1.1.0
  // and the version that the script `plain` prints.
  EXPECT_EQ(r.doc["version"], "1.1.0");
  EXPECT_EQ(r.doc["os"], "linux/amd64");
  EXPECT_EQ(r.doc["program"], program_);
  Expect(Check(r, "program", "veltrane-host"), "ok", "1.1.0, " + program_);
  // -install registers these three although no browser has a folder in the home yet.
  for (const char* browser : {"chrome", "chromium", "firefox"}) {
    json check = Check(r, "browser", browser);
    Expect(check, "ok", "starts " + program_ + " 1.1.0");
    EXPECT_EQ(check["program"], program_);
    // The program runs as root here, yet the registrations found are those under the home, not the
    // system-wide ones.
    EXPECT_EQ(check["manifest"].get<std::string>().substr(0, 2), "~/") << check.dump();
  }
  // Only what -install wrote is there: the rest is absent.
  for (const char* browser :
       {"brave", "edge", "vivaldi", "thorium", "librewolf", "waterfox", "floorp"}) {
    Expect(Check(r, "browser", browser), "absent", "not installed");
  }
  Expect(Check(r, "policy", "policies"), "absent", "no browser here is managed");
  Expect(Check(r, "log", "file"), "ok", "~/.local/state/Sorvani/Veltrane/host.log");
  // Nothing has started the host as a browser would, so there is no session to report. The warning
  // comes with advice but does not count as a problem.
  Expect(Check(r, "log", "last session"), "warn", "no browser has started the host", "restart");
  Expect(Check(r, "lan", "addresses"), "ok", "192.168.77.2");
  Expect(Check(r, "lan", "firewall"), "ok", "neither ufw nor firewalld is installed");
  EXPECT_EQ(r.code, 0);

  // The text report: the same, the home as "~".
  Result text = Run({"-doctor"});
  // The text report ends with the same code as the JSON one, in spite of the warning on the last
  // session.
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("  ok        chromium: ~/.config/chromium/NativeMessagingHosts/" + kFile +
                          ": starts " + program_ + " 1.1.0\n"),
            std::string::npos)
      << text.out;
  // The full path of the home must not occur anywhere. The program's own path may, as it lies
  // outside the home.
  EXPECT_EQ(text.out.find(home_), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nresult: ok\n")) << text.out;
}

// Each case builds one state of the registrations from nothing and names the browser whose check
// shows it. The cases are independent and can be reordered, because the loop clears the fixture
// before each.
TEST_F(DoctorLinuxTest, EachFaultOfARegistration) {
  // Both scripts lie directly in the temporary folder, outside home and sys, so the clearing
  // between the cases leaves them in place.
  const std::string other = Script("other-version", "1.0.0");
  const std::string plain = Script("plain", "1.1.0", 0644);
  struct Case {
    const char* name;
    std::function<void()> make;
    // `browser` is the subject of the check to look up; `detail` and `fix` are parts of the texts,
    // and an empty `fix` means that none is given.
    std::string browser, status, detail, fix;
  };
  // The report shortens the home to "~", so the expected texts use this form while the lambdas
  // write to the full path.
  const std::string chromium_user = Shown(UserChromium());
  const Case cases[] = {
      {"missing", [&] { fs::create_directories(home_ + "/.config/chromium"); }, "chromium", "FAIL",
       "no registration", program_ + " -install"},
      {"invalid", [&] { WriteFile(UserChromium(), "{\"name\": \"com.sorvani.veltrane\""); },
       "chromium", "FAIL", chromium_user + ": the manifest is not valid JSON", "-install"},
      {"wrong name",
       [&] {
         // Written by hand, since the installer's manifest would carry the right name. The path is
         // a good one, so that the name is the fault to report.
         WriteFile(
             UserChromium(),
             json{{"name", "com.sorvani.other"}, {"type", "stdio"}, {"path", program_}}.dump());
       },
       "chromium", "FAIL", "its name is \"com.sorvani.other\", not com.sorvani.veltrane",
       "-install"},
      {"relative path", [&] { Manifest(UserChromium(), "chrome", "bin/veltrane-host"); },
       "chromium", "FAIL", "its path \"bin/veltrane-host\" is not absolute", "-install"},
      {"missing program", [&] { Manifest(UserChromium(), "chrome", tmp_.Join("gone")); },
       "chromium", "FAIL", "the program " + tmp_.Join("gone") + " does not exist", "-install"},
      {"not executable", [&] { Manifest(UserChromium(), "chrome", plain); }, "chromium", "FAIL",
       plain + " is not executable", "chmod +x " + plain},
      {"on a noexec mount",
       [&] {
         // The script in kNamespace takes this file as the sign to mount the noexec folder and
         // copies it there as veltrane-host. `other` has its execute bits set, so the mount alone
         // keeps it from starting, and the report names the mount and not the older version.
         fs::copy_file(other, tmp_.Join("noexec-program"));
         Manifest(UserChromium(), "chrome", tmp_.Join("noexec/veltrane-host"));
       },
       "chromium", "FAIL", "lies on a file system mounted noexec", "without noexec"},
      {"another version", [&] { Manifest(UserChromium(), "chrome", other); }, "chromium", "warn",
       other + " is version 1.0.0, this one is 1.1.0", "-install"},
      {"wrong extension id",
       [&] {
         // Starts from a valid Firefox manifest and changes only the ids, so no other fault can
         // explain the result.
         json m = json::parse(*install::Manifest("firefox", program_));
         m["allowed_extensions"] = {"someone@else"};
         WriteFile(UserFirefox(), m.dump());
       },
       "firefox", "FAIL",
       "no usable registration; passes over " + Shown(UserFirefox()) +
           ": allowed_extensions does not hold veltrane@halvek",
       "-install"},
      {"stale user file hides a good system file",
       [&] {
         // The user's file comes first for Chromium and a broken one is not skipped, so the good
         // system file does not help and the advice is to remove the user's.
         Manifest(UserChromium(), "chrome", tmp_.Join("moved-away"));
         Manifest(SystemChromium(), "chrome", program_);
       },
       "chromium", "FAIL",
       chromium_user + " hides /etc/chromium/native-messaging-hosts/" + kFile +
           ", which would work",
       "rm ~/.config/chromium/NativeMessagingHosts/" + kFile},
      {"firefox passes over a broken user file",
       [&] {
         // The counterpart for Firefox: it skips the unusable user file and goes on to the system
         // one, so the check is "ok" and only mentions the file passed over.
         WriteFile(UserFirefox(), "not json");
         Manifest(SystemFirefox(), "firefox", program_);
       },
       "firefox", "ok",
       "/usr/lib/mozilla/native-messaging-hosts/" + kFile + ": starts " + program_ +
           " 1.1.0; passes over " + Shown(UserFirefox()) + ": the manifest is not valid JSON",
       ""},
      {"a manifest reached through a link",
       [&] {
         // The manifest lies outside the folder that is searched, and the report is expected to
         // name the link, not its target.
         Manifest(tmp_.Join("elsewhere.json"), "chrome", program_);
         // create_symlink makes no missing folders, and the home is empty at this point.
         fs::create_directories(fs::path(UserChromium()).parent_path());
         fs::create_symlink(tmp_.Join("elsewhere.json"), UserChromium());
       },
       "chromium", "ok", chromium_user + ": starts " + program_, ""},
      {"only Firefox 147's folder", [&] { fs::create_directories(home_ + "/.config/mozilla"); },
       "firefox", "FAIL", "no registration", "-install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A registration or system file left by the case before could hide the fault of this one or
    // add another.
    fs::remove_all(home_);
    fs::remove_all(tmp_.Join("sys"));
    // If it stayed, every later run would mount the noexec folder again. Removing a file that is
    // not there is no error.
    fs::remove(tmp_.Join("noexec-program"));
    fs::create_directories(home_);
    // Has to come before Doctor, which links the system folders as they are at its start.
    c.make();
    Result r = Doctor();
    Expect(Check(r, "browser", c.browser), c.status, c.detail, c.fix);
  }
}

// The registration stays the same and valid throughout; only the policy files change, so each
// difference in the report comes from them.
TEST_F(DoctorLinuxTest, Policies) {
  Manifest(UserChromium(), "chrome", program_);
  // The files that the program finds as /etc/chromium/policies/managed. The real chromium folder
  // is left out of the replaced /etc, so no policy of the machine mixes in.
  const std::string managed = Sys("/etc/chromium/policies/managed");
  struct Case {
    const char* name;
    // Name and text of each policy file. The second case splits the two lists over two files, so
    // it passes only if the whole folder is read together.
    std::vector<std::pair<std::string, std::string>> files;
    std::string status, detail, fix;
    // The browser check is expected apart from the policy check: a blocklist leaves it "ok", as
    // the registration itself works, while turning off user-level hosts makes it FAIL, as the only
    // registration is in the home.
    std::string browser_status;
  };
  const Case cases[] = {
      {"blocklist without allowlist",
       {{"block.json", R"({"NativeMessagingBlocklist": ["*"]})"}},
       "FAIL",
       "NativeMessagingBlocklist holds \"*\"",
       "ask your administrator to add com.sorvani.veltrane to NativeMessagingAllowlist",
       "ok"},
      {"blocklist with allowlist",
       {{"block.json", R"({"NativeMessagingBlocklist": ["*"]})"},
        {"allow.json", R"({"NativeMessagingAllowlist": ["com.sorvani.veltrane"]})"}},
       "ok",
       "no policy keeps it from this host (/etc/chromium/policies/managed)",
       "",
       "ok"},
      {"user-level hosts off",
       {{"users.json", R"({"NativeMessagingUserLevelHosts": false})"}},
       "FAIL",
       "NativeMessagingUserLevelHosts is off, and the only registration is per user",
       "install for all users",
       "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the allowlist of one case would still apply in the next.
    fs::remove_all(managed);
    for (const auto& [name, text] : c.files) WriteFile(managed + "/" + name, text);
    Result r = Doctor();
    Expect(Check(r, "policy", "chromium"), c.status, c.detail, c.fix);
    EXPECT_EQ(Check(r, "browser", "chromium")["status"], c.browser_status);
  }
}

TEST_F(DoctorLinuxTest, SandboxedBrowsers) {
  // Empty folders are enough: the report knows a Flatpak or Snap browser by its folder in the
  // home.
  fs::create_directories(home_ + "/.var/app/org.mozilla.firefox");
  fs::create_directories(home_ + "/snap/chromium");
  Result r = Doctor();
  // "sandboxed" is a status of its own, with advice but no FAIL, so by itself it does not change
  // the exit code.
  Expect(Check(r, "browser", "Flatpak org.mozilla.firefox"), "sandboxed",
         "its sandbox cannot see or start this host", "README: \"Browsers in Flatpak or Snap\"");
  Expect(Check(r, "browser", "Snap chromium"), "sandboxed",
         "Snap Chromium cannot start native-messaging hosts", "README");
}

TEST_F(DoctorLinuxTest, TheLogsLastSession) {
  Manifest(UserChromium(), "chrome", program_);
  // Two records of one session, tied by pid 42. The start record gives the time, the caller and
  // the version of the expected text, and the exit record the error, without the quotes around it.
  WriteFile(LogFile(),
            "time=2026-10-05T20:39:04.120Z level=INFO msg=start pid=42 version=1.1.0 protocol=1 "
            "os=linux/amd64 caller=\"chrome chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/\" "
            "log=x\n"
            "time=2026-10-05T20:39:05.000Z level=ERROR msg=exit pid=42 err=\"reading stdin: "
            "unexpected EOF\"\n");
  // Mode 0700, set explicitly because the check of the log file demands a private folder and the
  // mode at creation may depend on the umask.
  fs::permissions(home_ + "/.local/state/Sorvani/Veltrane", fs::perms::owner_all);
  Result r = Doctor();
  Expect(Check(r, "log", "file"), "ok", "~/.local/state/Sorvani/Veltrane/host.log");
  Expect(Check(r, "log", "last session"), "warn",
         "started 2026-10-05T20:39:04.120Z by chrome "
         "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/, "
         "version 1.1.0; ended with an error: reading stdin: unexpected EOF",
         "read the errors");

  // A folder that others may write: the native mode would not log there.
  fs::permissions(home_ + "/.local/state/Sorvani/Veltrane", fs::perms::all);
  // The log is unchanged; only its folder is now 0777, which turns the file check from "ok" to
  // "warn".
  r = Doctor();
  Expect(Check(r, "log", "file"), "warn", "folder is not private to this user", "chmod 700");
}

// Several faults at once must not mask one another: each check below is expected to report its
// own, and the exit code stays 1 however many fail.
TEST_F(DoctorLinuxTest, FaultsTogetherAndTheLan) {
  // A stale Chromium file, Firefox not registered, Chrome blocked by policy,
  // ufw dropping what comes in, and no LAN address.
  Manifest(UserChromium(), "chrome", tmp_.Join("moved-away"));
  // A working system file, so that the stale user file is reported as hiding it, with rm as the
  // advice.
  Manifest(SystemChromium(), "chrome", program_);
  // The bare folder makes Firefox count as installed; without it the check would be "absent" and
  // not FAIL.
  fs::create_directories(home_ + "/.mozilla");
  // Chrome's registration is good, so its browser check is "ok" although the policy below blocks
  // the host.
  Manifest(home_ + "/.config/google-chrome/NativeMessagingHosts/" + kFile, "chrome", program_);
  WriteFile(Sys("/etc/opt/chrome/policies/managed/p.json"),
            R"({"NativeMessagingBlocklist": ["*"]})");
  // The doctor needs both files: this one says that ufw is on, the next what it does with incoming
  // traffic. The real ufw and default folders are left out of the replaced /etc.
  WriteFile(Sys("/etc/ufw/ufw.conf"), "ENABLED=yes\n");
  WriteFile(Sys("/etc/default/ufw"), "DEFAULT_INPUT_POLICY=\"DROP\"\n");
  // With an empty address no veth pair is made, so the new network namespace has just its loopback
  // interface.
  Result r = Doctor("");
  EXPECT_EQ(r.code, 1);
  Expect(Check(r, "browser", "chromium"), "FAIL", "hides", "rm ");
  Expect(Check(r, "browser", "firefox"), "FAIL", "no registration", "-install");
  Expect(Check(r, "browser", "chrome"), "ok", "starts");
  Expect(Check(r, "policy", "chrome"), "FAIL", "NativeMessagingBlocklist holds",
         "NativeMessagingAllowlist");
  Expect(Check(r, "lan", "addresses"), "FAIL", "no LAN address",
         "connect to the network the phone is on");
  // A warning and not a FAIL, unlike the missing address.
  Expect(Check(r, "lan", "firewall"), "warn", "ufw is active and its default for incoming is DROP",
         "sudo ufw allow from");
  // No log was written in this home, which reads "no log", in contrast to the log without a
  // session after -install.
  Expect(Check(r, "log", "last session"), "warn", "no log", "restart the browser");
}

TEST_F(DoctorLinuxTest, CommandLine) {
  // -json without -doctor is refused as a usage error: code 2, distinct from the 1 of a report
  // with problems, and the reason comes before the usage text.
  Result refused = Run({"-json"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(refused.err.starts_with("-json goes with -doctor\nUsage of veltrane-host:\n"))
      << refused.err;
  // The help goes to stderr as well, so the options are looked for there.
  Result help = Run({"-h"});
  EXPECT_NE(help.err.find("  -doctor\n"), std::string::npos);
  EXPECT_NE(help.err.find("  -json\n"), std::string::npos);
}

}  // namespace
}  // namespace doctor

#else

// A plain TEST, as the fixture class is not compiled here. It keeps the suite's name in the
// results, shown as skipped with the reason.
TEST(DoctorLinuxTest, NotHere) {
  GTEST_SKIP() << "Linux only, and not under an emulator: the program runs the programs it "
                  "finds registered, which the system could not start by itself";
}

#endif
