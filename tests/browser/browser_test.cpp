// End to end with real browsers: Chromium and Firefox start the built program
// through their own native messaging, for the project's own test extension
// (extension/), and the test plays the phone on the relay that the program
// opens. A credential must reach the extension unchanged and the
// acknowledgement must reach the phone; when the extension lets go of the
// port, the program must log its end and exit by itself.
//
// The tests "...ThroughInstall" use the program's own registration: -install
// writes the manifests into a temporary HOME, Chromium runs without
// --user-data-dir (so from the per-user folder, which --headless would
// replace by a throw-away profile) and Firefox finds ~/.mozilla; the log
// lies in the user's state folder. After -uninstall, connectNative fails.
// Each runs with XDG_CONFIG_HOME and XDG_STATE_HOME unset and set. The
// tests "...Agrees" check -doctor's verdict against what the browser does.
//
// The extension takes its commands from the test over HTTP (net.h). Each
// browser runs headless with a temporary profile and home, in a network
// namespace of the test's own with only loopback up (isolation.h): the
// browsers reach out to outside hosts at start, and the phone must meet the
// program, which runs in the browser's namespace, on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "browser/isolation.h"
#include "browser/net.h"
#include "browser/zip.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace browsertest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends the test with the error's text when `result`, a base::Result, holds one.
#define ASSERT_OK(result) ASSERT_TRUE((result).ok()) << (result).error().text()

constexpr char kHostName[] = "com.sorvani.veltrane";
// What Chromium derives from the "key" in extension/chromium.json: the first
// 32 hex digits of the key's SHA-256, with 0-9a-f mapped to a-p.
constexpr char kChromiumExtensionId[] = "nkpobjhkmdhijlaehhldjgahaoomegkm";
// The gecko id in extension/firefox.json.
constexpr char kFirefoxExtensionId[] = "browser-test@veltrane.test";
// The product's: the test extension takes it for the registration tests, so
// that the manifest that -install wrote lets it in unchanged.
constexpr char kProductFirefoxExtensionId[] = "veltrane@halvek";

constexpr char kChromiumBinary[] = "/usr/lib/chromium/chromium";
constexpr char kFirefoxBinary[] = "/usr/lib/firefox-esr/firefox-esr";

constexpr Duration kStepTimeout = 30s;
constexpr Duration kTestTimeout = 120s;
// A browser kills its host this long after it closed the host's standard input.
constexpr Duration kHostExitGrace = 2s;
// The largest message that the relay reads from a phone.
constexpr size_t kLargestPhoneMessage = 65536;

// The program's log record of the browser closing its standard input.
constexpr char kEofRecord[] =
    "level=INFO msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\"";

std::string ExtensionFile(const std::string& name) {
  return ReadFile(VELTRANE_SOURCE_DIR "/tests/browser/extension/" + name).value();
}

std::string TypeOf(const ordered_json& message) {
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return "";
  return message["type"].get<std::string>();
}

base::Result<ordered_json> ParseJson(const std::string& text, std::string_view what) {
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    return base::Error(std::string(what) + " is not JSON (" + e.what() +
                       "): " + text.substr(0, 200));
  }
}

// Why `got` differs from `sent` (values or member order); empty when it
// doesn't.
std::string Mismatch(const ordered_json& sent, const ordered_json& got) {
  if (sent == got) return "";
  json patch = json::diff(json::parse(sent.dump()), json::parse(got.dump()));
  if (patch.empty()) return "the members come in another order: " + got.dump().substr(0, 300);
  return "differences (a JSON patch from sent to got): " + patch.dump().substr(0, 2000);
}

// A KEY_EXCHANGE with odd but valid white space around and between its
// tokens, members out of alphabetical order, and strings that need every
// kind of JSON escaping.
std::string OddKeyExchange(const std::string& sid) {
  return " \t\r\n{ \"type\" :\t\"KEY_EXCHANGE\" ,\r\n  \"sid\":" + ordered_json(sid).dump() +
         R"json( ,
    "payload" : {"pub": "q83vASNFZ4k=", "text": "quote \" backslash \\ slash \/ controls \b\f\n\r\t\u0001\u001f nul \u0000 html <&> \u003c separators \u2028\u2029 pair \ud83d\ude00",
      "raw": "é中😀", "numbers": [0, -1, 2.5, 1e3, 12345678901234], "flags": [true, false, null],
      "empty": {}, "nested": {"z": 1, "a": {"m": []}}}
  })json" + "\t\n";
}

// A CREDENTIALS message of exactly the size that the relay still reads.
std::string LargestCredentials(const std::string& sid) {
  const std::string head =
      "{\"type\":\"CREDENTIALS\", \"sid\":" + ordered_json(sid).dump() + ",\n\"blob\":\"";
  const std::string tail = "\" , \"tail\" : \"end \\\"quoted\\\" \\\\ \\u0007\"}\r\n";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string blob(kLargestPhoneMessage - head.size() - tail.size(), '=');
  for (size_t i = 0; i + 2 < blob.size(); ++i) blob[i] = alphabet[i % alphabet.size()];
  return head + blob + tail;
}

std::string FreshSessionId() {
  std::random_device random;
  std::ostringstream id;
  id << "browser <&> é " << std::hex << random() << random();
  return id.str();
}

// The test extension, driven through the command server. Each error names
// what the test was doing.
class Extension {
 public:
  explicit Extension(std::function<Duration()> step) : step_(std::move(step)) {}

  uint16_t server_port() const { return server_.port(); }

  // The extension's ID, which it reports once it runs.
  base::Result<std::string> Hello() {
    const std::string doing = "waiting for the test extension to start";
    auto body = server_.Hello(step_());
    if (!body.ok()) return body.error().Context(doing);
    auto hello = Result(*body, doing);
    if (!hello.ok()) return hello.error();
    if (!(*hello)["id"].is_string()) return base::Error(doing + ": its hello has no id: " + *body);
    return (*hello)["id"].get<std::string>();
  }

  base::Status Connect() {
    return Do({{"op", "connect"}, {"host", kHostName}}, "connecting the native port");
  }

  // The next message from the program; an error when the port disconnects first.
  base::Result<ordered_json> Receive() {
    const std::string doing = "waiting for a message from the program";
    auto result = Call({{"op", "receive"}}, doing);
    if (!result.ok()) return result.error();
    if (result->contains("message")) return (*result)["message"];
    const ordered_json& error = (*result)["error"];
    return base::Error(doing + ": the native port disconnected: " +
                       (error.is_string() ? error.get<std::string>() : "no error given"));
  }

  base::Status Send(const ordered_json& message) {
    return Do({{"op", "send"}, {"message", message}},
              "sending " + message.dump() + " to the program");
  }

  base::Status Disconnect() { return Do({{"op", "disconnect"}}, "disconnecting the native port"); }

 private:
  base::Status Do(const ordered_json& command, const std::string& doing) {
    auto result = Call(command, doing);
    return result.ok() ? base::Ok() : base::Status(result.error());
  }

  base::Result<ordered_json> Call(const ordered_json& command, const std::string& doing) {
    auto body = server_.Call(command.dump(), step_());
    if (!body.ok()) return body.error().Context(doing);
    return Result(*body, doing);
  }

  // The "ok" value of the extension's answer, or its "error" as an error.
  static base::Result<ordered_json> Result(const std::string& body, const std::string& doing) {
    auto answer = ParseJson(body, "the test extension's answer");
    if (!answer.ok()) return answer.error().Context(doing);
    if (answer->contains("error")) {
      return base::Error(doing + ": the test extension failed: " + (*answer)["error"].dump());
    }
    if (!answer->contains("ok")) return base::Error(doing + ": unexpected answer " + body);
    return (*answer)["ok"];
  }

  std::function<Duration()> step_;
  CommandServer server_;
};

struct Browser {
  std::string binary;
  std::vector<std::string> args;
  std::string caller;  // how the program's start record names it
  std::string extension_id;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Status isolated = IsolateNetwork();
    ASSERT_OK(isolated);
    ASSERT_EQ(::access(VELTRANE_BINARY, X_OK), 0) << VELTRANE_BINARY << " is not built";
    // Sockets belong to the namespace they are made in: the command server
    // is made only now.
    extension_.emplace([this] { return Step(); });
  }

  void TearDown() override {
    if (HasFailure()) PrintLogs();
    if (browser_) {
      ::kill(browser_->pid(), SIGKILL);
      KillAndReap(ProcessesInNamespace());
      browser_.reset();
    }
    ReapOrphans();
  }

  // The time for one step: 30 s, or what is left of the test's 120 s.
  Duration Step() const {
    auto left = std::chrono::duration_cast<Duration>(start_ + kTestTimeout - Clock::now());
    return std::clamp(left, Duration(0), kStepTimeout);
  }

  std::string LogPath() const { return log_path_; }

  // The host manifest for the test extension, pointing at the built program.
  // The program's own registration (-install) is not used: it names the
  // product extension, whose ID differs from the test extension's.
  void WriteHostManifest(const std::string& path, const char* allowed_key,
                         const std::string& allowed) {
    ordered_json manifest = {{"name", kHostName},
                             {"description", "Veltrane host under test"},
                             {"path", VELTRANE_BINARY},
                             {"type", "stdio"},
                             {allowed_key, {allowed}}};
    WriteFile(path, manifest.dump(2));
  }

  // `gecko_id`, when given, replaces the Firefox extension's id.
  std::vector<std::pair<std::string, std::string>> ExtensionFiles(const std::string& manifest,
                                                                  const char* gecko_id = nullptr) {
    // The browsers map every host name but localhost to nowhere (IP literals
    // too), so the extension calls the server by that name.
    ordered_json config = {
        {"server", "http://localhost:" + std::to_string(extension_->server_port()) + "/"}};
    std::string manifest_text = ExtensionFile(manifest);
    if (gecko_id != nullptr) {
      ordered_json m = ordered_json::parse(manifest_text);
      m["browser_specific_settings"]["gecko"]["id"] = gecko_id;
      manifest_text = m.dump(2);
    }
    return {{"manifest.json", manifest_text},
            {"background.js", ExtensionFile("background.js")},
            {"config.json", config.dump()}};
  }

  // Chromium with the test extension unpacked; `profile` the options that
  // choose the profile and how it shows.
  Browser Chromium(std::vector<std::string> profile) {
    const std::string unpacked = dir_.Join("extension");
    for (const auto& [name, content] : ExtensionFiles("chromium.json")) {
      WriteFile(unpacked + "/" + name, content);
    }
    std::vector<std::string> args = std::move(profile);
    args.insert(args.end(),
                {"--no-sandbox",  // the tests run as root
                 "--load-extension=" + unpacked, "--disable-extensions-except=" + unpacked,
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost",
                 "--proxy-server=http://127.0.0.1:9", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-quic",
                 "--no-first-run", "--password-store=basic", "--enable-logging=stderr",
                 "about:blank"});
    return {kChromiumBinary, std::move(args),
            std::string("chrome chrome-extension://") + kChromiumExtensionId + "/",
            kChromiumExtensionId};
  }

  // Headless, in a profile folder of the test's, with a manifest that the
  // test wrote.
  Browser Chromium() {
    const std::string profile = dir_.Join("profile");
    WriteHostManifest(profile + "/NativeMessagingHosts/" + kHostName + ".json", "allowed_origins",
                      std::string("chrome-extension://") + kChromiumExtensionId + "/");
    return Chromium({"--headless", "--user-data-dir=" + profile});
  }

  // Firefox with the test extension under `extension_id`, in a profile
  // folder of the test's; the host manifest is left to the caller.
  Browser Firefox(const char* extension_id) {
    const std::string profile = dir_.Join("profile");
    WriteFile(profile + "/extensions/" + extension_id + ".xpi",
              ZipStored(ExtensionFiles("firefox.json", extension_id)));
    // An unsigned extension in the profile, enabled at start, whose
    // background page is not put to sleep while a slow step runs.
    WriteFile(profile + "/user.js",
              "user_pref(\"xpinstall.signatures.required\", false);\n"
              "user_pref(\"extensions.autoDisableScopes\", 0);\n"
              "user_pref(\"extensions.enabledScopes\", 15);\n"
              "user_pref(\"extensions.background.idle.timeout\", 600000);\n");
    return {kFirefoxBinary,
            {"--headless", "--no-remote", "--profile", profile, "about:blank"},
            std::string("firefox ") + extension_id,
            extension_id};
  }

  // With a manifest that the test wrote.
  Browser Firefox() {
    WriteHostManifest(dir_.Join("home/.mozilla/native-messaging-hosts/") + kHostName + ".json",
                      "allowed_extensions", kFirefoxExtensionId);
    return Firefox(kFirefoxExtensionId);
  }

  // The environment of the browser, and so of the program it starts, and of
  // the program's own -install: everything in the temporary folder.
  // LOCALAPPDATA places the program's log there too.
  testsupport::ChildOptions Environment() const {
    testsupport::ChildOptions options;
    options.setenv = {{"HOME", Home()},
                      {"XDG_CONFIG_HOME", dir_.Join("config")},
                      {"XDG_CACHE_HOME", dir_.Join("cache")},
                      {"XDG_DATA_HOME", dir_.Join("data")},
                      {"LOCALAPPDATA", dir_.Join("localappdata")},
                      {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    options.unsetenv = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                        "CHROME_CONFIG_HOME"};
    return options;
  }

  std::string Home() const { return dir_.Join("home"); }

  // Starts the browser.
  void Launch(const Browser& browser, testsupport::ChildOptions options) {
    ASSERT_EQ(::access(browser.binary.c_str(), X_OK), 0)
        << browser.binary << " is missing: scripts/bootstrap installs it";
    options.args = browser.args;
    browser_ = std::make_unique<testsupport::Child>(browser.binary, std::move(options));
    ASSERT_GT(browser_->pid(), 0);
  }

  // The whole flow, from the browser's start to its stop.
  void DeliverCredentials(const Browser& browser) {
    ASSERT_NO_FATAL_FAILURE(Launch(browser, Environment()));
    ASSERT_NO_FATAL_FAILURE(RunSession(browser));
    StopBrowser();
  }

  // One native session of the running browser, from the extension's hello
  // (or its next connection) to the program's exit.
  void RunSession(const Browser& browser) {
    auto id = extension_->Hello();
    ASSERT_OK(id);
    ASSERT_EQ(*id, browser.extension_id);

    // READY comes first.
    ASSERT_OK(extension_->Connect());
    auto ready = extension_->Receive();
    ASSERT_OK(ready);
    ASSERT_EQ(TypeOf(*ready), "READY") << ready->dump();
    EXPECT_EQ((*ready)["protocolVersion"], 1) << ready->dump();
    EXPECT_TRUE((*ready)["hostVersion"].is_string()) << ready->dump();
    EXPECT_TRUE((*ready)["lanIps"].is_array()) << ready->dump();
    const ordered_json& port = (*ready)["port"];
    ASSERT_TRUE(port.is_number_unsigned() && port > 0 && port <= 65535) << ready->dump();

    const std::string sid = FreshSessionId();
    ASSERT_OK(extension_->Send({{"type", "BIND_SESSION"}, {"sid", sid}}));
    auto bound = extension_->Receive();
    ASSERT_OK(bound);
    std::string mismatch = Mismatch({{"type", "BOUND"}, {"sid", sid}}, *bound);
    EXPECT_TRUE(mismatch.empty()) << mismatch;

    // In the browser's namespace only loopback is up: READY may list no
    // address, and the phone comes in on 127.0.0.1.
    auto phone = Phone::Connect(port.get<uint16_t>());
    ASSERT_OK(phone);
    auto hello = (*phone)->Receive(Step());
    ASSERT_OK(hello);
    ASSERT_EQ(TypeOf(ordered_json::parse(*hello, nullptr, false)), "HELLO") << *hello;
    ASSERT_OK((*phone)->Send(
        ordered_json{{"type", "REGISTER"}, {"sid", sid}, {"role", "android"}}.dump()));
    auto registered = (*phone)->Receive(Step());
    ASSERT_OK(registered);
    ordered_json registration = ordered_json::parse(*registered, nullptr, false);
    ASSERT_EQ(TypeOf(registration), "REGISTERED") << *registered;
    EXPECT_EQ(registration["role"], "android");

    // The phone's messages reach the extension as sent. The browser parses
    // the frame before the extension sees it, so what is compared is the
    // values and the member order (which both browsers keep), not the white
    // space or the escapes.
    for (const std::string& sent : {OddKeyExchange(sid), LargestCredentials(sid)}) {
      SCOPED_TRACE(TypeOf(ordered_json::parse(sent)) + ", " + std::to_string(sent.size()) +
                   " bytes");
      ASSERT_OK((*phone)->Send(sent));
      auto got = extension_->Receive();
      ASSERT_OK(got);
      mismatch = Mismatch(ordered_json::parse(sent), *got);
      ASSERT_TRUE(mismatch.empty()) << mismatch;
    }
    EXPECT_EQ(LargestCredentials(sid).size(), kLargestPhoneMessage);

    ASSERT_OK(extension_->Send({{"type", "ACK"}, {"sid", sid}}));
    auto ack = (*phone)->Receive(Step());
    ASSERT_OK(ack);
    EXPECT_EQ(*ack, R"({"type":"ACK"})");

    // Letting go of the port closes the program's standard input: it must log
    // the end of its input and its exit, and be gone, before the browser's
    // grace runs out (a killed program logs no exit).
    const Clock::time_point disconnected = Clock::now();  // at most: the command is on its way
    ASSERT_OK(extension_->Disconnect());
    int host_pid = HostPid();
    ASSERT_GT(host_pid, 0) << "no start record in the program's log";
    const std::string exit_record = "level=INFO msg=exit pid=" + std::to_string(host_pid) + "\n";
    bool exited = false;
    while (Clock::now() < disconnected + kHostExitGrace + 3s) {
      exited = ReadFile(LogPath()).value_or("").find(exit_record) != std::string::npos &&
               !IsRunning(host_pid);
      if (exited) break;
      std::this_thread::sleep_for(10ms);
    }
    auto took = std::chrono::duration_cast<Duration>(Clock::now() - disconnected);
    ASSERT_TRUE(exited) << "the program did not log its exit and end after the port closed";
    EXPECT_LE(took, kHostExitGrace) << "the program took " << took.count() << " ms to exit";
    std::cout << "[          ] the program exited within " << took.count()
              << " ms of the port's closing\n";

    const std::string log = *ReadFile(LogPath());
    EXPECT_NE(log.find(" msg=start pid=" + std::to_string(host_pid)), std::string::npos);
    EXPECT_NE(log.find(" caller=\"" + browser.caller + "\""), std::string::npos)
        << "the start record should name " << browser.caller;
    EXPECT_NE(log.find(std::string(kEofRecord) + " pid=" + std::to_string(host_pid) + "\n"),
              std::string::npos);
    EXPECT_EQ(log.find(" level=WARN "), std::string::npos) << "no warnings expected";
    EXPECT_EQ(log.find(" level=ERROR "), std::string::npos) << "no errors expected";
  }

  // Stops the browser by its pid; no copy of the program may outlive it.
  void StopBrowser() {
    const int pid = browser_->pid();
    ::kill(pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + Step();
    while (IsRunning(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(IsRunning(pid)) << "the browser did not stop on SIGTERM";
    std::vector<Process> left = ProcessesInNamespace();
    for (const Process& p : left) {
      EXPECT_EQ(p.command_line.find(VELTRANE_BINARY), std::string::npos)
          << "the program is still running after the browser stopped: pid " << p.pid << ", "
          << p.command_line;
    }
    KillAndReap(left);
    browser_->Wait(5s);
    browser_.reset();
  }

  // The pid in the program's start record, or 0.
  int HostPid() const {
    std::string log = ReadFile(LogPath()).value_or("");
    size_t at = log.find(" msg=start pid=");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 15);
  }

  void PrintLogs() const {
    auto tail = [](const std::string& text) {
      constexpr size_t kMax = 20000;
      return text.size() <= kMax ? text : "…" + text.substr(text.size() - kMax);
    };
    if (browser_) {
      std::cout << "---- browser stdout\n"
                << tail(browser_->Stdout()) << "\n---- browser stderr\n"
                << tail(browser_->Stderr()) << "\n";
    }
    std::cout << "---- program log " << LogPath() << "\n"
              << ReadFile(LogPath()).value_or("(none)\n") << "----\n";
  }

  const Clock::time_point start_ = Clock::now();
  testsupport::TempDir dir_;
  std::string log_path_ = dir_.Join("localappdata/Sorvani/Veltrane/host.log");
  std::optional<Extension> extension_;
  std::unique_ptr<testsupport::Child> browser_;
};

TEST_F(BrowserTest, Chromium) { DeliverCredentials(Chromium()); }

TEST_F(BrowserTest, Firefox) { DeliverCredentials(Firefox()); }

// The registration of the program's own -install, with XDG_CONFIG_HOME and
// XDG_STATE_HOME unset (false) or set (true).
class InstalledBrowserTest : public BrowserTest, public ::testing::WithParamInterface<bool> {
 protected:
  // No LOCALAPPDATA: the log lies in the user's state folder.
  testsupport::ChildOptions InstalledEnvironment() const {
    testsupport::ChildOptions options;
    options.setenv = {{"HOME", Home()}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    options.unsetenv = {"DISPLAY",        "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                        "CHROME_CONFIG_HOME", "LOCALAPPDATA", "XDG_CACHE_HOME",
                        "XDG_DATA_HOME"};
    if (GetParam()) {
      options.setenv.emplace_back("XDG_CONFIG_HOME", dir_.Join("config"));
      options.setenv.emplace_back("XDG_STATE_HOME", dir_.Join("state"));
    } else {
      options.unsetenv.push_back("XDG_CONFIG_HOME");
      options.unsetenv.push_back("XDG_STATE_HOME");
    }
    return options;
  }

  std::string ConfigHome() const { return GetParam() ? dir_.Join("config") : Home() + "/.config"; }
  std::string ChromiumManifest() const {
    return ConfigHome() + "/chromium/NativeMessagingHosts/" + kHostName + ".json";
  }
  std::string FirefoxManifest() const {
    return Home() + "/.mozilla/native-messaging-hosts/" + kHostName + ".json";
  }

  void SetUp() override {
    BrowserTest::SetUp();
    log_path_ = (GetParam() ? dir_.Join("state") : Home() + "/.local/state") +
                "/Sorvani/Veltrane/host.log";
  }

  // Runs `program` with `flag` (-install or -uninstall) in the browser's
  // environment; its progress lines.
  std::string RunRegistration(const std::string& flag, const std::string& program = VELTRANE_BINARY) {
    testsupport::ChildOptions options = InstalledEnvironment();
    options.args = {flag};
    testsupport::Outcome r = testsupport::Run(program, std::move(options));
    EXPECT_EQ(r.code, 0) << flag << ": " << r.err;
    EXPECT_EQ(r.err, "") << flag;
    return r.out;
  }

  void Install(const std::string& program = VELTRANE_BINARY) {
    std::string out = RunRegistration("-install", program);
    for (const std::string& manifest : {ChromiumManifest(), FirefoxManifest()}) {
      EXPECT_NE(out.find("wrote    " + manifest + " ("), std::string::npos) << out;
      auto written = ParseJson(ReadFile(manifest).value_or(""), manifest);
      ASSERT_OK(written);
      char* real = ::realpath(program.c_str(), nullptr);
      ASSERT_NE(real, nullptr);
      EXPECT_EQ((*written)["path"], real) << manifest;
      ::free(real);
    }
  }

  // The test extension's Chrome id is not the product's: its origin joins
  // the installed manifest's list, which keeps everything else.
  void AllowTestOrigin() {
    ordered_json manifest = ordered_json::parse(*ReadFile(ChromiumManifest()));
    manifest["allowed_origins"].push_back(std::string("chrome-extension://") +
                                          kChromiumExtensionId + "/");
    WriteFile(ChromiumManifest(), manifest.dump(2));
  }

  // The session through the installed manifest; then, after -uninstall,
  // connectNative must fail and start nothing.
  void SessionThenUninstall(const Browser& browser) {
    ASSERT_NO_FATAL_FAILURE(Launch(browser, InstalledEnvironment()));
    ASSERT_NO_FATAL_FAILURE(RunSession(browser));

    std::string out = RunRegistration("-uninstall");
    for (const std::string& manifest : {ChromiumManifest(), FirefoxManifest()}) {
      EXPECT_NE(out.find("removed  " + manifest + " ("), std::string::npos) << out;
      EXPECT_FALSE(ReadFile(manifest).has_value()) << manifest;
    }
    ASSERT_OK(extension_->Connect());
    auto refused = extension_->Receive();
    ASSERT_FALSE(refused.ok()) << "the program answered after -uninstall: " << refused->dump();
    std::cout << "[          ] after -uninstall: " << refused.error().text() << "\n";
    const std::string log = ReadFile(LogPath()).value_or("");
    EXPECT_EQ(log.find(" msg=start "), log.rfind(" msg=start "))
        << "the program started again after -uninstall";
    StopBrowser();
  }
};

TEST_P(InstalledBrowserTest, ChromiumThroughInstall) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(AllowTestOrigin());
  // Not headless: --headless would use a throw-away profile, not the
  // per-user folder where -install wrote.
  SessionThenUninstall(Chromium({"--ozone-platform=headless"}));
  EXPECT_TRUE(std::filesystem::is_directory(ConfigHome() + "/chromium/Default"))
      << "Chromium did not run from the per-user folder";
}

TEST_P(InstalledBrowserTest, FirefoxThroughInstall) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // The extension takes the product's id: the manifest stays as written.
  SessionThenUninstall(Firefox(kProductFirefoxExtensionId));
}

INSTANTIATE_TEST_SUITE_P(Xdg, InstalledBrowserTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "XdgSet" : "XdgUnset";
                         });

// The doctor's verdict against what the real browser does: ok and the
// extension connects; the registered program moved away, FAIL and the browser
// cannot start it; for Chromium, a managed policy that blocks every host,
// FAIL and Chromium refuses, and our name on the allow list, ok and it
// connects again. The program is a copy of the built one, registered by its
// own -install, so that it can be moved.
class DoctorBrowserTest : public InstalledBrowserTest {
 protected:
  void SetUp() override {
    InstalledBrowserTest::SetUp();
    program_ = dir_.Join("program/veltrane-host");
    std::filesystem::create_directories(std::filesystem::path(program_).parent_path());
    std::filesystem::copy_file(VELTRANE_BINARY, program_);
  }

  // The doctor's check of `subject` in `area`, by the program at `program`.
  ordered_json Doctor(const std::string& area, const std::string& subject,
                      const std::string& program) {
    testsupport::ChildOptions options = InstalledEnvironment();
    options.args = {"-doctor", "-json"};
    testsupport::Outcome r = testsupport::Run(program, std::move(options));
    EXPECT_EQ(r.err, "");
    auto doc = ParseJson(r.out, "the doctor's report");
    EXPECT_TRUE(doc.ok()) << doc.error().text();
    if (!doc.ok()) return {};
    for (const ordered_json& check : (*doc)["checks"]) {
      if (check["area"] == area && check["subject"] == subject) {
        std::cout << "[          ] doctor: " << check.dump() << "\n";
        return check;
      }
    }
    ADD_FAILURE() << "no " << area << " check of " << subject << ": " << r.out;
    return {};
  }

  // The browser's answer to connectNative, which must be a refusal; its text.
  std::string Refusal() {
    if (!extension_->Connect().ok()) return "connect failed";
    auto refused = extension_->Receive();
    EXPECT_FALSE(refused.ok()) << "the program answered: " << refused->dump();
    std::string text = refused.ok() ? "" : refused.error().text();
    std::cout << "[          ] the browser: " << text << "\n";
    return text;
  }

  // A session; then, the program moved away, the doctor's FAIL and the
  // browser's refusal.
  void SessionThenMoveAway(const Browser& browser, const std::string& subject) {
    EXPECT_EQ(Doctor("browser", subject, program_)["status"], "ok");
    ASSERT_NO_FATAL_FAILURE(Launch(browser, InstalledEnvironment()));
    ASSERT_NO_FATAL_FAILURE(RunSession(browser));

    const std::string moved = program_ + ".moved";
    std::filesystem::rename(program_, moved);
    ordered_json check = Doctor("browser", subject, moved);
    EXPECT_EQ(check["status"], "FAIL");
    EXPECT_NE(check["detail"].get<std::string>().find(program_ + " does not exist"),
              std::string::npos);
    EXPECT_FALSE(Refusal().empty());
    const std::string log = ReadFile(LogPath()).value_or("");
    EXPECT_EQ(log.find(" msg=start "), log.rfind(" msg=start "))
        << "the browser started the program after it was moved away";
    StopBrowser();
  }

  std::string program_;
};

TEST_P(DoctorBrowserTest, ChromiumAgrees) {
  ASSERT_NO_FATAL_FAILURE(Install(program_));
  ASSERT_NO_FATAL_FAILURE(AllowTestOrigin());
  SessionThenMoveAway(Chromium({"--ozone-platform=headless"}), "chromium");
}

TEST_P(DoctorBrowserTest, FirefoxAgrees) {
  ASSERT_NO_FATAL_FAILURE(Install(program_));
  SessionThenMoveAway(Firefox(kProductFirefoxExtensionId), "firefox");
}

TEST_P(DoctorBrowserTest, ChromiumPolicyAgrees) {
  ASSERT_NO_FATAL_FAILURE(Install(program_));
  ASSERT_NO_FATAL_FAILURE(AllowTestOrigin());
  // Chromium's managed policies, in a folder of the test's.
  const std::string preferences = ReadFile("/etc/chromium/master_preferences").value_or("");
  PrivateFolder etc("/etc/chromium");
  ASSERT_OK(etc.status());
  if (!preferences.empty()) WriteFile("/etc/chromium/master_preferences", preferences);
  const std::string managed = "/etc/chromium/policies/managed/";
  WriteFile(managed + "block.json", R"({"NativeMessagingBlocklist": ["*"]})");
  ordered_json check = Doctor("policy", "chromium", program_);
  EXPECT_EQ(check["status"], "FAIL");
  EXPECT_EQ(check["fix"], "ask your administrator to add com.sorvani.veltrane to NativeMessagingAllowlist");

  const Browser chromium = Chromium({"--ozone-platform=headless"});
  ASSERT_NO_FATAL_FAILURE(Launch(chromium, InstalledEnvironment()));
  auto id = extension_->Hello();
  ASSERT_OK(id);
  EXPECT_NE(Refusal().find("Access to the native messaging host was disabled by the system administrator."),
            std::string::npos);
  EXPECT_FALSE(ReadFile(LogPath()).has_value()) << "the program was started";
  StopBrowser();

  WriteFile(managed + "allow.json", R"({"NativeMessagingAllowlist": ["com.sorvani.veltrane"]})");
  EXPECT_EQ(Doctor("policy", "chromium", program_)["status"], "ok");
  EXPECT_EQ(Doctor("browser", "chromium", program_)["status"], "ok");
  // A new browser, with an extension of its own: nothing of the first one's
  // answers is left on the way.
  extension_.emplace([this] { return Step(); });
  const Browser again = Chromium({"--ozone-platform=headless"});
  ASSERT_NO_FATAL_FAILURE(Launch(again, InstalledEnvironment()));
  ASSERT_NO_FATAL_FAILURE(RunSession(again));
  StopBrowser();
}

// The doctor's agreement holds whatever the XDG folders: one setting is enough.
INSTANTIATE_TEST_SUITE_P(XdgUnset, DoctorBrowserTest, ::testing::Values(false));

}  // namespace
}  // namespace browsertest
