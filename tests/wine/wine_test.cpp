// The Windows program (veltrane-host.exe of the cross build) under Wine,
// driven from Linux: its texts and exit codes, registration with Wine's own
// reg.exe and with a refusing one, the native session over pipes with a phone
// on the Linux side (and over a file, and a standard output that is gone or
// not read), a Chrome-style start, the console refusal and the standalone
// relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/tempdir.h"
#include "support/wsclient.h"
#include "wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::Outcome;
using winetest::Env;
using winetest::Exe;
using winetest::kWait;
using winetest::RunWine;
using winetest::Wine;
using winetest::WindowsBuild;
using winetest::WinPath;

constexpr char kOrigin[] = "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/";
constexpr char kChromeKey[] = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.sorvani.veltrane";
constexpr char kFirefoxKey[] = "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.sorvani.veltrane";

// ---- Native framing and the phone -------------------------------------------------

using testsupport::NativeFrame;

// The next frame on the child's standard output.
std::optional<std::string> ReadFrame(Child& child) { return child.ReadNativeMessage(kWait); }

// A JSON object of exactly `size` bytes: `json` with spaces before its
// closing brace. Lengths such as 0x0A and 0x1A put LF and the text mode's end
// of file into the frame header.
std::string Padded(std::string json, size_t size) {
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

// The decimal number after `key` in `text`; 0 when there is none.
uint32_t NumberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  uint32_t v = 0;
  const size_t end = std::min(text.size(), at + key.size() + 9);
  for (size_t i = at + key.size(); i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

uint16_t PortAfter(std::string_view text, std::string_view key) {
  uint32_t port = NumberAfter(text, key);
  return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

// A WebSocket client on the Linux side.
using Phone = testsupport::WsClient;

// A plain HTTP request on 127.0.0.1:port; the whole answer.
std::string HttpGet(uint16_t port) {
  testsupport::RawClient c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.ReadToEnd().value_or("no answer in time");
}

// ---- Texts and exit codes -------------------------------------------------------

TEST(WineProgram, VersionAndHelpAsOnLinux) {
  REQUIRE_WINE();
  Outcome version = RunWine({Exe(), "-version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "");
  EXPECT_EQ(version.err, "veltrane-host 1.1.0\n");

  // The listing is the Linux program's, byte for byte (LF endings).
  Outcome linux_help = testsupport::Run(testsupport::Binary(), {.args = {"-h"}});
  ASSERT_EQ(linux_help.code, 2);
  ASSERT_TRUE(linux_help.err.starts_with("Usage of veltrane-host:\n")) << linux_help.err;
  for (const char* flag : {"-h", "--help", "-bogus"}) {
    SCOPED_TRACE(flag);
    Outcome help = RunWine({Exe(), flag});
    EXPECT_EQ(help.code, 2);
    EXPECT_EQ(help.out, "");
    std::string want = linux_help.err;
    if (std::string_view(flag) == "-bogus") want = "flag provided but not defined: -bogus\n" + want;
    EXPECT_EQ(help.err, want);
  }
}

TEST(WineProgram, ConsoleStartIsRefused) {
  REQUIRE_WINE();
  // /dev/null is a character device under Wine, as NUL and a console are.
  Outcome r = RunWine({Exe()}, {.stdin_mode = testsupport::StdinMode::kNull});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "veltrane-host 1.1.0 is started by the browser, not by hand.\n"
            "Run with -relay-addr 0.0.0.0:8080 for the standalone relay, or -h for help.\n");
}

// ---- Registration -----------------------------------------------------------

class WineRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WINE();
    // A folder with a space: the manifest path reaches reg.exe whole.
    fs::create_directories(tmp_.Join("Veltrane Host"));
    program_ = tmp_.Join("Veltrane Host/veltrane-host.exe");
    fs::copy_file(Exe(), program_);
    dir_ = WinPath(tmp_.Join("Veltrane Host"));
    chrome_ = dir_ + "\\chrome-host-manifest.json";
    firefox_ = dir_ + "\\firefox-host-manifest.json";
    // Nothing left from an earlier test in this prefix.
    RunWine({"reg", "delete", kChromeKey, "/f"});
    RunWine({"reg", "delete", kFirefoxKey, "/f"});
  }

  std::string Manifest(std::string_view allow) const {
    std::string path;
    for (char c : WinPath(program_)) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "{\n  " + std::string(allow) +
           "\n  ],\n"
           "  \"description\": \"Veltrane helper: relays end-to-end encrypted credentials from the "
           "Sorvani Android app\",\n"
           "  \"name\": \"com.sorvani.veltrane\",\n"
           "  \"path\": \"" + path + "\",\n"
           "  \"type\": \"stdio\"\n}\n";
  }

  // The default value of `key` as reg.exe shows it; nullopt when the key is
  // missing.
  std::optional<std::string> DefaultValue(const char* key) {
    Outcome q = RunWine({"reg", "query", key, "/ve"});
    if (q.code != 0) return std::nullopt;
    const std::string marker = "REG_SZ    ";
    size_t at = q.out.find(marker);
    if (at == std::string::npos) return q.out;
    size_t end = q.out.find("\r\n", at);
    return q.out.substr(at + marker.size(), end - at - marker.size());
  }

  testsupport::TempDir tmp_;
  std::string program_, dir_, chrome_, firefox_;
};

TEST_F(WineRegisterTest, InstallAndUninstallWithWinesReg) {
  const std::string installed = "wrote    " + chrome_ + " (chrome)\n" +
                                "registry " + kChromeKey + " = " + chrome_ + "\n" +
                                "wrote    " + firefox_ + " (firefox)\n" +
                                "registry " + kFirefoxKey + " = " + firefox_ + "\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("install, round " + std::to_string(round + 1));
    Outcome r = RunWine({program_, "-install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, installed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::ReadFile(tmp_.Join("Veltrane Host/chrome-host-manifest.json")),
              Manifest("\"allowed_origins\": [\n    \"" + std::string(kOrigin) + "\""));
    EXPECT_EQ(testsupport::ReadFile(tmp_.Join("Veltrane Host/firefox-host-manifest.json")),
              Manifest("\"allowed_extensions\": [\n    \"veltrane@halvek\""));
    EXPECT_EQ(DefaultValue(kChromeKey), chrome_);
    EXPECT_EQ(DefaultValue(kFirefoxKey), firefox_);
  }

  Outcome r = RunWine({program_, "-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed  " + chrome_ + " (chrome)\n" + "removed  registry " + kChromeKey + "\n" +
                       "removed  " + firefox_ + " (firefox)\n" + "removed  registry " + kFirefoxKey + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tmp_.Join("Veltrane Host/chrome-host-manifest.json")));
  EXPECT_FALSE(fs::exists(tmp_.Join("Veltrane Host/firefox-host-manifest.json")));
  EXPECT_EQ(DefaultValue(kChromeKey), std::nullopt);
  EXPECT_EQ(DefaultValue(kFirefoxKey), std::nullopt);

  // Again: the files count as removed, reg.exe's failed deletions are silent.
  r = RunWine({program_, "-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed  " + chrome_ + " (chrome)\n" + "removed  " + firefox_ + " (firefox)\n");
  EXPECT_EQ(r.err, "");
}

// Started through a Linux symbolic link, which only the final path of the
// open file reveals under Wine: the manifests go beside the real file.
TEST_F(WineRegisterTest, InstallThroughASymbolicLink) {
  fs::create_directories(tmp_.Join("links"));
  fs::create_symlink(program_, tmp_.Join("links/veltrane-host.exe"));
  Outcome r = RunWine({tmp_.Join("links/veltrane-host.exe"), "-install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("wrote    " + chrome_ + " (chrome)\n")) << r.out;
  EXPECT_EQ(testsupport::ReadFile(tmp_.Join("Veltrane Host/chrome-host-manifest.json")),
            Manifest("\"allowed_origins\": [\n    \"" + std::string(kOrigin) + "\""));
  EXPECT_FALSE(fs::exists(tmp_.Join("links/chrome-host-manifest.json")));
}

// A reg.exe first on the search path that refuses: test_install.exe plays
// it when FAKE_REG_LOG is set.
TEST_F(WineRegisterTest, RefusalOfARegFirstOnThePath) {
  fs::create_directories(tmp_.Join("fakebin"));
  fs::copy_file(WindowsBuild() + "/test_install.exe", tmp_.Join("fakebin/reg.exe"));
  Outcome r = RunWine({program_, "-install"},
                      {.setenv = {{"WINEPATH", WinPath(tmp_.Join("fakebin"))},
                                  {"FAKE_REG_LOG", WinPath(tmp_.Join("reg.log"))},
                                  {"FAKE_REG_EXIT", "5"},
                                  {"FAKE_REG_OUTPUT", "\r\n  ERROR: Access is denied.\r\n\r\n"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "wrote    " + chrome_ + " (chrome)\n");
  EXPECT_EQ(r.err, std::string("veltrane-host: reg add ") + kChromeKey +
                       ": exit status 5: ERROR: Access is denied.\n");
  EXPECT_EQ(testsupport::ReadFile(tmp_.Join("reg.log")),
            std::string("reg\n[add]\n[") + kChromeKey + "]\n[/ve]\n[/t]\n[REG_SZ]\n[/d]\n[" + chrome_ +
                "]\n[/f]\n");
  EXPECT_TRUE(fs::exists(tmp_.Join("Veltrane Host/chrome-host-manifest.json")));
  EXPECT_FALSE(fs::exists(tmp_.Join("Veltrane Host/firefox-host-manifest.json")));
  EXPECT_EQ(DefaultValue(kChromeKey), std::nullopt);
}

// ---- The native session -----------------------------------------------------

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Started as Chrome starts hosts on Windows: the origin, then
// --parent-window=0, which is no flag of ours once parsing stopped.
TEST(WineSession, ChromeStyleStartRelaysACredentialAndLogs) {
  REQUIRE_WINE();
  Child browser("wine", Wine({Exe(), kOrigin, "--parent-window=0"}));
  std::optional<std::string> ready = ReadFrame(browser);
  ASSERT_TRUE(ready) << browser.Stderr();
  ASSERT_TRUE(ready->starts_with(R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":)"))
      << *ready;
  uint16_t port = PortAfter(*ready, R"("port":)");
  ASSERT_NE(port, 0) << *ready;

  // 0x21A bytes: the text mode's end of file (0x1A) in the header.
  ASSERT_TRUE(browser.WriteStdin(NativeFrame(Padded(R"({"type":"BIND_SESSION","sid":"w"})", 0x21A))));
  EXPECT_EQ(ReadFrame(browser), R"({"type":"BOUND","sid":"w"})");

  Phone phone(port);
  ASSERT_TRUE(phone.ok());
  EXPECT_TRUE(phone.Read(kWait).value_or("").starts_with(R"({"type":"HELLO","lanIps":[)"));
  ASSERT_TRUE(phone.Send(R"({"type":"REGISTER","sid":"w","role":"android"})"));
  EXPECT_TRUE(phone.Read(kWait).value_or("").starts_with(
      R"({"type":"REGISTERED","role":"android","lanIps":[)"));

  // 0x10A bytes (LF in the header), with CR LF, LF and non-ASCII inside:
  // it reaches the extension exactly as sent.
  const std::string credentials = Padded(
      "{\r\n\"type\": \"CREDENTIALS\",\n \"sid\": \"w\", \"payload\": \"<&>\\u2028 \xE2\x82\xAC\" }",
      0x10A);
  ASSERT_TRUE(phone.Send(credentials));
  EXPECT_EQ(ReadFrame(browser), credentials);
  ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"ACK","sid":"w"})")));
  EXPECT_EQ(phone.Read(kWait), R"({"type":"ACK"})");

  browser.CloseStdin();
  EXPECT_EQ(browser.Wait(kWait), 0) << browser.Stderr();
  EXPECT_EQ(browser.Stdout(), "");

  // The start record names the caller and the log under LOCALAPPDATA, which
  // Wine sets to C:\users\<user>\AppData\Local. The pid is Wine's, not the
  // Linux one.
  const std::vector<std::string> err = Lines(browser.Stderr());
  ASSERT_GE(err.size(), 4u) << browser.Stderr();
  const std::string pid = std::to_string(NumberAfter(err[0], " pid="));
  const std::string head = " level=INFO msg=start pid=" + pid +
                           " version=1.1.0 protocol=1 os=windows/amd64 caller=\"chrome " + kOrigin +
                           "\" log=C:\\users\\";
  size_t at = err[0].find(head);
  ASSERT_NE(at, std::string::npos) << err[0];
  const std::string log = err[0].substr(at + head.size() - std::string_view("C:\\users\\").size());
  const std::string tail = "\\AppData\\Local\\Sorvani\\Veltrane\\host.log";
  ASSERT_TRUE(log.ends_with(tail)) << log;
  EXPECT_TRUE(err.back().ends_with(" level=INFO msg=exit pid=" + pid)) << err.back();

  // The same records in the file, appended to what earlier runs left.
  std::string linux_log = Env("WINEPREFIX") + "/drive_c/users/" + log.substr(9);
  for (char& c : linux_log) {
    if (c == '\\') c = '/';
  }
  std::optional<std::string> file = testsupport::ReadFile(linux_log);
  ASSERT_TRUE(file) << linux_log;
  EXPECT_TRUE(file->ends_with(browser.Stderr())) << *file;
}

// With LOCALAPPDATA cleared (through cmd, as Wine sets it itself) the log
// lies under the temporary folder; input closed at once ends cleanly.
TEST(WineSession, LogUnderTheTemporaryFolderWithoutLocalAppData) {
  REQUIRE_WINE();
  Outcome r = RunWine({"cmd", "/c", "set LOCALAPPDATA=&& " + WinPath(Exe()) + " a b"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());  // READY
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty()) << r.err;
  EXPECT_NE(err[0].find(" caller=\"firefox b\" log=C:\\users\\"), std::string::npos) << err[0];
  EXPECT_TRUE(err[0].ends_with("\\Temp\\Sorvani\\Veltrane\\host.log")) << err[0];
  EXPECT_NE(err.back().find(" level=INFO msg=exit pid="), std::string::npos) << err.back();
}

// Standard input from a file is no console: the session runs, reads the
// file's frames and ends cleanly at its end.
TEST(WineSession, InputFromAFile) {
  REQUIRE_WINE();
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Join("in"), NativeFrame(R"({"type":"BIND_SESSION","sid":"f"})"));
  Outcome r = testsupport::Run(
      "bash", {.args = {"-c", "exec wine \"$0\" x <\"$1\"", Exe(), tmp.Join("in")}}, {}, kWait);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string_view out = r.out;
  ASSERT_GE(out.size(), 4u);
  out.remove_prefix(4 + static_cast<uint8_t>(out[0]) + (static_cast<uint8_t>(out[1]) << 8));
  EXPECT_EQ(out, NativeFrame(R"({"type":"BOUND","sid":"f"})"));
}

// Standard output whose reader is gone: a write error ends the session with
// exit code 1, never a crash.
TEST(WineSession, StdoutWithoutReader) {
  REQUIRE_WINE();
  Child browser("bash", {.args = {"-c", "exec wine \"$0\" x > >(exec true)", Exe()}});
  ASSERT_TRUE(browser.WaitForStderr("msg=\"LAN listening\"", kWait));
  const std::string bind = NativeFrame(R"({"type":"BIND_SESSION","sid":"s"})");
  for (int i = 0; i < 100 && browser.WriteStdin(bind); ++i) {
    std::this_thread::sleep_for(20ms);
    if (browser.Stderr().find("msg=exit") != std::string::npos) break;
  }
  EXPECT_EQ(browser.Wait(kWait), 1);
  EXPECT_NE(browser.Stderr().find(" level=ERROR msg=exit pid="), std::string::npos) << browser.Stderr();
  EXPECT_NE(browser.Stderr().find(" err=\"writing stdout: "), std::string::npos) << browser.Stderr();
}

// Standard output that nobody reads (a FIFO whose only reader is the
// program's own idle descriptor 3): once the port's queue is full the
// session ends with exit code 1, its writer still stuck in a write.
TEST(WineSession, StdoutThatStopsBeingRead) {
  REQUIRE_WINE();
  testsupport::TempDir tmp;
  Child browser("bash", {.args = {"-c", "mkfifo \"$1\" && exec 3<>\"$1\" && exec wine \"$0\" x >\"$1\"",
                                  Exe(), tmp.Join("out")}});
  ASSERT_TRUE(browser.WaitForStderr("msg=\"LAN listening\"", kWait));
  ASSERT_TRUE(browser.WaitForStderr("\n", kWait));
  uint16_t port = PortAfter(browser.Stderr(), " port=");
  ASSERT_NE(port, 0) << browser.Stderr();
  ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"BIND_SESSION","sid":"s"})")));
  Phone phone(port);
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(phone.Read(kWait));  // HELLO
  ASSERT_TRUE(phone.Send(R"({"type":"REGISTER","sid":"s","role":"android"})"));
  ASSERT_TRUE(phone.Read(kWait));  // REGISTERED
  const std::string creds = R"({"type":"CREDENTIALS","sid":"s","blob":")" + std::string(8000, 'c') + R"("})";
  for (int i = 0; i < 400 && phone.Send(creds); ++i) {
    if (browser.Stderr().find("msg=exit") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(browser.Wait(kWait), 1);
  EXPECT_NE(browser.Stderr().find(" level=ERROR msg=exit pid="), std::string::npos) << browser.Stderr();
  EXPECT_NE(browser.Stderr().find(" err=\"browser stopped reading stdout\""), std::string::npos)
      << browser.Stderr();
}

// ---- The standalone relay ---------------------------------------------------

TEST(WineRelay, ReachableFromLinux) {
  REQUIRE_WINE();
  Child relay("wine", Wine({Exe(), "-relay-addr", "127.0.0.1:0"}));
  ASSERT_TRUE(relay.WaitForStderr("lanIps=", kWait));
  ASSERT_TRUE(relay.WaitForStderr("\n", kWait));
  uint16_t port = PortAfter(
      relay.Stderr(), " level=INFO msg=\"Veltrane relay listening\" version=1.1.0 addr=ws://127.0.0.1:");
  ASSERT_NE(port, 0) << relay.Stderr();

  std::string plain = HttpGet(port);
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain;
  EXPECT_TRUE(plain.ends_with("\r\n\r\nVeltrane relay server running\n")) << plain;

  Phone ext(port), phone(port);
  ASSERT_TRUE(ext.ok() && phone.ok());
  ASSERT_TRUE(ext.Read(kWait));  // HELLO
  ASSERT_TRUE(phone.Read(kWait));
  ext.Send(R"({"type":"REGISTER","sid":"dev","role":"extension"})");
  EXPECT_TRUE(ext.Read(kWait).value_or("").starts_with(
      R"({"type":"REGISTERED","role":"extension","lanIps":[)"));
  phone.Send(R"({"type":"REGISTER","sid":"dev","role":"android"})");
  EXPECT_TRUE(phone.Read(kWait).value_or("").starts_with(
      R"({"type":"REGISTERED","role":"android","lanIps":[)"));
  const std::string creds = R"({"type":"CREDENTIALS","sid":"dev","ciphertext":"AAEC"})";
  phone.Send(creds);
  EXPECT_EQ(ext.Read(kWait), creds);
  ext.Send(R"({"type":"ACK"})");
  EXPECT_EQ(phone.Read(kWait), R"({"type":"ACK"})");
}

}  // namespace
