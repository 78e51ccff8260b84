// End to end with real browsers: Chromium and Firefox start the built program
// through their own native messaging, for the project's own test extension
// (extension/), and the test plays the phone on the relay that the program
// opens. A credential must reach the extension unchanged and the
// acknowledgement must reach the phone; when the extension lets go of the
// port, the program must log its end and exit by itself.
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

  std::string LogPath() const { return dir_.Join("localappdata/Sorvani/Veltrane/host.log"); }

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

  std::vector<std::pair<std::string, std::string>> ExtensionFiles(const std::string& manifest) {
    // The browsers map every host name but localhost to nowhere (IP literals
    // too), so the extension calls the server by that name.
    ordered_json config = {
        {"server", "http://localhost:" + std::to_string(extension_->server_port()) + "/"}};
    return {{"manifest.json", ExtensionFile(manifest)},
            {"background.js", ExtensionFile("background.js")},
            {"config.json", config.dump()}};
  }

  Browser Chromium() {
    const std::string profile = dir_.Join("profile"), unpacked = dir_.Join("extension");
    for (const auto& [name, content] : ExtensionFiles("chromium.json")) {
      WriteFile(unpacked + "/" + name, content);
    }
    WriteHostManifest(profile + "/NativeMessagingHosts/" + kHostName + ".json", "allowed_origins",
                      std::string("chrome-extension://") + kChromiumExtensionId + "/");
    return {kChromiumBinary,
            {"--headless", "--no-sandbox",  // the tests run as root
             "--user-data-dir=" + profile, "--load-extension=" + unpacked,
             "--disable-extensions-except=" + unpacked,
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost",
             "--proxy-server=http://127.0.0.1:9", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-quic", "--no-first-run",
             "--enable-logging=stderr", "about:blank"},
            std::string("chrome chrome-extension://") + kChromiumExtensionId + "/",
            kChromiumExtensionId};
  }

  Browser Firefox() {
    const std::string profile = dir_.Join("profile");
    WriteFile(profile + "/extensions/" + kFirefoxExtensionId + ".xpi",
              ZipStored(ExtensionFiles("firefox.json")));
    // An unsigned extension in the profile, enabled at start, whose
    // background page is not put to sleep while a slow step runs.
    WriteFile(profile + "/user.js",
              "user_pref(\"xpinstall.signatures.required\", false);\n"
              "user_pref(\"extensions.autoDisableScopes\", 0);\n"
              "user_pref(\"extensions.enabledScopes\", 15);\n"
              "user_pref(\"extensions.background.idle.timeout\", 600000);\n");
    WriteHostManifest(dir_.Join("home/.mozilla/native-messaging-hosts/") + kHostName + ".json",
                      "allowed_extensions", kFirefoxExtensionId);
    return {kFirefoxBinary,
            {"--headless", "--no-remote", "--profile", profile, "about:blank"},
            std::string("firefox ") + kFirefoxExtensionId,
            kFirefoxExtensionId};
  }

  // Starts the browser; the program that it starts inherits its environment,
  // so LOCALAPPDATA places the program's log in the temporary folder.
  void Launch(const Browser& browser) {
    ASSERT_EQ(::access(browser.binary.c_str(), X_OK), 0)
        << browser.binary << " is missing: scripts/bootstrap installs it";
    testsupport::ChildOptions options;
    options.args = browser.args;
    options.setenv = {{"HOME", dir_.Join("home")},
                      {"XDG_CONFIG_HOME", dir_.Join("config")},
                      {"XDG_CACHE_HOME", dir_.Join("cache")},
                      {"XDG_DATA_HOME", dir_.Join("data")},
                      {"LOCALAPPDATA", dir_.Join("localappdata")},
                      {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    options.unsetenv = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    browser_ = std::make_unique<testsupport::Child>(browser.binary, std::move(options));
    ASSERT_GT(browser_->pid(), 0);
  }

  // The whole flow, from the browser's start to its stop.
  void DeliverCredentials(const Browser& browser) {
    ASSERT_NO_FATAL_FAILURE(Launch(browser));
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

    StopBrowser();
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
  std::optional<Extension> extension_;
  std::unique_ptr<testsupport::Child> browser_;
};

TEST_F(BrowserTest, Chromium) { DeliverCredentials(Chromium()); }

TEST_F(BrowserTest, Firefox) { DeliverCredentials(Firefox()); }

}  // namespace
}  // namespace browsertest
