// The native-messaging session end to end: the built program as a child with
// pipes for standard input and output, as a browser starts it, and a phone
// that is a real WebSocket client on the port that READY announces. Also Run
// in-process, for the listen failure and an empty address list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "host/host.h"
#include "lanip/lanip.h"
#include "nativemsg/nativemsg.h"
#include "relay/relay.h"
#include "support/child.h"
#include "support/tempdir.h"
#include "support/wsclient.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Duration;

constexpr Duration kWait = 10s;

// ---- The phone ---------------------------------------------------------------

using Phone = testsupport::WsClient;

// ---- The browser's side --------------------------------------------------------

using testsupport::NativeFrame;

// The next frame on the child's standard output.
std::optional<std::string> ReadFrame(Child& child) { return child.ReadNativeMessage(kWait); }

// The LAN addresses as READY writes them.
std::string JsonList(const std::vector<std::string>& ips) {
  std::string list = "[";
  for (const std::string& ip : ips) list += (list.size() > 1 ? ",\"" : "\"") + ip + "\"";
  return list + "]";
}

// The decimal number at the start of `s`, and its length; 0 when none.
uint16_t Number(std::string_view s, size_t* len = nullptr) {
  size_t n = 0;
  unsigned value = 0;
  while (n < s.size() && n < 5 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (len) *len = n;
  return n == 0 || value > 65535 ? 0 : static_cast<uint16_t>(value);
}

// The number that follows `key` in `text`; 0 when there is none.
uint16_t NumberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  return at == std::string_view::npos ? 0 : Number(text.substr(at + key.size()));
}

// The port that READY announces; 0 when `ready` is not READY as this build
// sends it, with this machine's addresses.
uint16_t ReadyPort(std::string_view ready) {
  constexpr std::string_view head =
      R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":)";
  if (!ready.starts_with(head)) return 0;
  size_t len;
  uint16_t port = Number(ready.substr(head.size()), &len);
  if (ready.substr(head.size() + len) != R"(,"lanIps":)" + JsonList(lanip::IPv4s()) + "}") return 0;
  return port;
}

// Whether `line` starts with a record's time, "time=2026-10-05T20:39:04.120+02:00 "
// or with Z for the offset; then takes it off.
bool TakeTime(std::string& line) {
  constexpr std::string_view shape = "time=dddd-dd-ddTdd:dd:dd.ddd";
  if (line.size() < shape.size() + 2) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  size_t rest = shape.size();
  if (line[rest] == 'Z') {
    rest += 1;
  } else {
    const std::string offset = line.substr(rest, 6);
    if (offset.size() < 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
    rest += 6;
  }
  if (rest >= line.size() || line[rest] != ' ') return false;
  line.erase(0, rest);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A browser-style parent: the program with its log under a fresh LOCALAPPDATA.
class SessionTest : public ::testing::Test {
 protected:
  testsupport::ChildOptions Options(std::vector<std::string> args) {
    return {.args = std::move(args), .setenv = {{"LOCALAPPDATA", dir_.path()}}};
  }
  std::string LogPath() const { return dir_.Join("Sorvani/Veltrane/host.log"); }
  std::string LogFile() const { return testsupport::ReadFile(LogPath()).value_or(""); }

  // Starts the program as Chrome does and takes READY's port.
  std::unique_ptr<Child> Start(uint16_t* port) {
    auto child = std::make_unique<Child>(testsupport::Binary(),
                                         Options({"chrome-extension://ndkgbhbcmkjlmnpnfgiahfefdamkajfa/"}));
    std::optional<std::string> ready = ReadFrame(*child);
    *port = ready ? ReadyPort(*ready) : 0;
    EXPECT_NE(*port, 0) << ready.value_or("no READY");
    return child;
  }

  testsupport::TempDir dir_;
};

TEST_F(SessionTest, RelaysACredentialFromPhoneToExtensionAndBack) {
  uint16_t lan_port;
  std::unique_ptr<Child> browser = Start(&lan_port);
  ASSERT_NE(lan_port, 0);

  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"BIND_SESSION","sid":"s-1"})")));
  EXPECT_EQ(ReadFrame(*browser), R"({"type":"BOUND","sid":"s-1"})");

  Phone phone(lan_port);
  ASSERT_TRUE(phone.ok());
  EXPECT_EQ(phone.Read(), R"({"type":"HELLO","lanIps":)" + JsonList(lanip::IPv4s()) + "}");
  ASSERT_TRUE(phone.Send(R"({"type":"REGISTER","sid":"s-1","role":"android"})"));
  EXPECT_EQ(phone.Read(),
            R"({"type":"REGISTERED","role":"android","lanIps":)" + JsonList(lanip::IPv4s()) + "}");

  // The phone's message reaches the extension exactly as sent, one frame.
  const std::string credentials =
      "{ \"type\": \"CREDENTIALS\",\n \"payload\": \"<&>\\u2028 \xE2\x82\xAC\", \"n\": 1.50 }";
  ASSERT_TRUE(phone.Send(credentials));
  EXPECT_EQ(ReadFrame(*browser), credentials);

  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"ACK","sid":"s-1"})")));
  EXPECT_EQ(phone.Read(), R"({"type":"ACK"})");

  // Refusals are answered and the session goes on. As messages are handled in
  // order, each answer also shows that the messages before it were handled.
  auto refused = [&](const std::string& message, const std::string& reason) {
    ASSERT_TRUE(browser->WriteStdin(NativeFrame(message)));
    EXPECT_EQ(ReadFrame(*browser), R"({"type":"ERROR","reason":")" + reason + R"("})") << message;
  };
  refused("{\"type\":", "bad_message");

  // Once the extension has left, the session lives on with its phone only.
  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"END_SESSION","sid":"s-1"})")));
  refused(R"({"type":"ack","sid":"s-1"})", "unknown_type");
  ASSERT_TRUE(phone.Send(R"({"type":"CREDENTIALS","sid":"s-1"})"));
  EXPECT_EQ(phone.Read(), R"({"type":"ERROR","reason":"extension_not_connected"})");

  // A session the extension bound and left without a phone is gone.
  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"BIND_SESSION","sid":"s-2"})")));
  EXPECT_EQ(ReadFrame(*browser), R"({"type":"BOUND","sid":"s-2"})");
  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"END_SESSION","sid":"s-2"})")));
  refused(R"({"type":"ACK","sid":""})", "missing_sid");
  ASSERT_TRUE(phone.Send(R"({"type":"KEY_EXCHANGE","sid":"s-2"})"));
  EXPECT_EQ(phone.Read(), R"({"type":"ERROR","reason":"no_session"})");

  browser->CloseStdin();
  EXPECT_EQ(browser->Wait(), 0) << browser->Stderr();
  EXPECT_EQ(browser->Stdout(), "");
  std::vector<std::string> log = Lines(LogFile());
  ASSERT_GE(log.size(), 2u) << LogFile();
  EXPECT_NE(log[log.size() - 2].find(
                " level=INFO msg=\"stdin EOF: browser closed the port; closing LAN listener and "
                "exiting\" pid=" + std::to_string(browser->pid())),
            std::string::npos)
      << LogFile();
  EXPECT_TRUE(log.back().ends_with(" level=INFO msg=exit pid=" + std::to_string(browser->pid())))
      << LogFile();
}

#ifdef _WIN32
constexpr char kOs[] = "windows/amd64";
#elif defined(__aarch64__)
constexpr char kOs[] = "linux/arm64";
#else
constexpr char kOs[] = "linux/amd64";
#endif

TEST_F(SessionTest, LogsTheStartAndEndsCleanlyWhenTheBrowserClosesStdin) {
  Child browser(testsupport::Binary(), Options({R"(C:\Users\A B\firefox-host-manifest.json)",
                                                "veltrane@sorvani.example"}));
  std::optional<std::string> ready = ReadFrame(browser);
  ASSERT_TRUE(ready);
  uint16_t lan_port = ReadyPort(*ready);
  ASSERT_NE(lan_port, 0) << *ready;
  browser.CloseStdin();
  EXPECT_EQ(browser.Wait(), 0) << browser.Stderr();

  const std::string pid = std::to_string(browser.pid());
  std::string log_path;
  base::AppendLogValue(log_path, LogPath());
  std::string ips;
  base::Attr("lanIps", lanip::IPv4s()).AppendTo(ips);
  const std::vector<std::string> expected = {
      " level=INFO msg=start pid=" + pid +
          " version=1.1.0 protocol=1 os=" + kOs +
          " caller=\"firefox veltrane@sorvani.example\" log=" +
          log_path,
      " level=INFO msg=\"LAN listening\" pid=" + pid + " port=" + std::to_string(lan_port) + ips,
      " level=INFO msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\" pid=" + pid,
      " level=INFO msg=exit pid=" + pid,
  };
  std::vector<std::string> log = Lines(LogFile());
  ASSERT_EQ(log.size(), expected.size()) << LogFile();
  for (size_t i = 0; i < log.size(); ++i) {
    std::string line = log[i];
    EXPECT_TRUE(TakeTime(line)) << log[i];
    EXPECT_EQ(line, expected[i]);
  }
  // The same records go to standard error.
  EXPECT_EQ(browser.Stderr(), LogFile());
}

TEST_F(SessionTest, BrokenInputEndsTheSessionWithAnError) {
  struct Case {
    std::string input;
    bool close;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {std::string("\x05\x00", 2), true, "reading stdin: unexpected EOF"},
           {std::string("\x05\x00\x00\x00{}", 6), true, "reading stdin: unexpected EOF"},
           {std::string("\x05\x00\x00\x00", 4), true, "reading stdin: unexpected EOF"},
           // Refused from the header alone: stdin stays open, nothing more is read.
           {std::string("\x01\x00\x01\x00", 4), false,
            "reading stdin: native message too large: 65537 bytes"},
       }) {
    SCOPED_TRACE(c.err);
    uint16_t lan_port;
    std::unique_ptr<Child> browser = Start(&lan_port);
    ASSERT_TRUE(browser->WriteStdin(c.input));
    if (c.close) browser->CloseStdin();
    EXPECT_EQ(browser->Wait(), 1);
    EXPECT_EQ(browser->Stdout(), "") << "no message after READY";
    std::vector<std::string> log = Lines(LogFile());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(" level=ERROR msg=exit pid=" + std::to_string(browser->pid()) +
                                     " err=\"" + c.err + "\""))
        << log.back();
  }
}

#if !defined(_WIN32)
// Standard output as a FIFO that the test's shell script sets up; the program
// itself is started with the default action for SIGPIPE.
std::unique_ptr<Child> StartWithStdoutFifo(const testsupport::TempDir& dir, std::string_view redirect) {
  const std::string script = std::string("mkfifo \"$0\" && exec ") + std::string(redirect) +
                             " && exec env --default-signal=PIPE \"$@\" >&4 4>&-";
  std::vector<std::string> args = {"-c", script, dir.Join("out")};
  for (std::string& word : testsupport::CommandLine(testsupport::Binary())) {
    args.push_back(std::move(word));
  }
  return std::make_unique<Child>(
      "bash", testsupport::ChildOptions{.args = std::move(args),
                                        .setenv = {{"LOCALAPPDATA", dir.path()}}});
}

TEST_F(SessionTest, StdoutWithoutReaderIsAWriteErrorNotASignal) {
  // fd 4 writes into a FIFO whose only reader (fd 3) is closed again.
  std::unique_ptr<Child> browser = StartWithStdoutFifo(dir_, "3<>\"$0\" 4>\"$0\" 3<&-");
  EXPECT_EQ(browser->Wait(), 1) << browser->Stderr();
  EXPECT_NE(browser->Stderr().find(" level=ERROR msg=exit pid=" + std::to_string(browser->pid()) +
                                   " err=\"writing stdout: "),
            std::string::npos)
      << browser->Stderr();
}

TEST_F(SessionTest, BrowserThatStopsReadingWhilePhoneFloodsEndsTheSession) {
  // fd 3 holds the FIFO's read end open in the program and never reads it.
  std::unique_ptr<Child> browser = StartWithStdoutFifo(dir_, "3<>\"$0\" 4>\"$0\"");
  ASSERT_TRUE(browser->WaitForStderr(" lanIps=", kWait));
  uint16_t lan_port = NumberAfter(browser->Stderr(), "msg=\"LAN listening\" pid=" +
                                                        std::to_string(browser->pid()) + " port=");
  ASSERT_NE(lan_port, 0) << browser->Stderr();

  ASSERT_TRUE(browser->WriteStdin(NativeFrame(R"({"type":"BIND_SESSION","sid":"flood"})")));
  ASSERT_TRUE(browser->WaitForStderr("via=\"native messaging\"", kWait));
  Phone phone(lan_port);
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(phone.Read());  // HELLO
  ASSERT_TRUE(phone.Send(R"({"type":"REGISTER","sid":"flood","role":"android"})"));
  ASSERT_TRUE(phone.Read());  // REGISTERED

  // 64 KiB fill the FIFO, 64 messages the port's queue; the next one is
  // more than the browser takes.
  const std::string credentials =
      R"({"type":"CREDENTIALS","blob":")" + std::string(4096, 'x') + R"("})";
  for (int i = 0; i < 1000 && phone.Send(credentials); ++i) {
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(browser->Wait(20s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_NE(browser->Stderr().find(" level=ERROR msg=exit pid=" + std::to_string(browser->pid()) +
                                   " err=\"browser stopped reading stdout\""),
            std::string::npos)
      << browser->Stderr();
}
#else
TEST_F(SessionTest, StdoutAsAFifoNotOnWindows) {
  GTEST_SKIP() << "standard output as a FIFO and SIGPIPE: POSIX only";
}
#endif

// ---- Run in-process ------------------------------------------------------------

TEST(RunTest, ListenFailureSendsOnlyListenFailed) {
  auto taken = relay::HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  const std::string addr = "127.0.0.1:" + std::to_string((*taken)->Port());

  base::StringReader in("");
  base::StringWriter out, sink;
  base::Status ended = host::Run(in, out, base::Logger(sink), "1.1.0", addr, lanip::IPv4s);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().text().starts_with("listen " + addr + ": listen tcp4 " + addr + ": "))
      << ended.error().text();
  ASSERT_TRUE(ended.error().cause());
  EXPECT_EQ("listen " + addr + ": " + ended.error().cause()->text(), ended.error().text());

  EXPECT_EQ(out.data(), NativeFrame(R"({"type":"ERROR","reason":"listen_failed"})"));
  std::vector<std::string> log = Lines(sink.data());
  ASSERT_EQ(log.size(), 1u) << sink.data();
  EXPECT_NE(log[0].find(" level=ERROR msg=\"LAN listen failed\" addr=" + addr + " err=\"" +
                        ended.error().cause()->text() + "\""),
            std::string::npos)
      << log[0];
}

TEST(RunTest, WithoutLanAddressesReadyCarriesAnEmptyList) {
  for (lanip::Func none : {lanip::Func([] { return std::vector<std::string>(); }), lanip::Func()}) {
    base::StringReader in(NativeFrame(R"({"type":"BIND_SESSION","sid":"x"})"));
    base::StringWriter out, sink;
    base::Status ended = host::Run(in, out, base::Logger(sink), "1.1.0", "127.0.0.1:0", none);
    EXPECT_TRUE(ended.ok()) << ended.error().text();

    base::StringReader frames(out.data());
    base::Result<std::string> ready = nativemsg::Read(frames);
    ASSERT_TRUE(ready.ok());
    uint16_t lan_port = NumberAfter(*ready, R"("port":)");
    EXPECT_NE(lan_port, 0);
    EXPECT_TRUE(ready->ends_with(R"(,"lanIps":[]})")) << *ready;
    base::Result<std::string> bound = nativemsg::Read(frames);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(*bound, R"({"type":"BOUND","sid":"x"})");

    std::vector<std::string> log = Lines(sink.data());
    ASSERT_EQ(log.size(), 3u) << sink.data();
    EXPECT_TRUE(log[0].ends_with(" level=INFO msg=\"LAN listening\" port=" + std::to_string(lan_port) + " lanIps=[]"));
    EXPECT_NE(log[1].find(" msg=registered role=extension"), std::string::npos) << log[1];
    EXPECT_TRUE(log[2].ends_with(
        " msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\""));
  }
}

}  // namespace
}  // namespace host
