// The native-messaging session end to end: the built program as a child with
// pipes for standard input and output, as a browser starts it, and a phone
// that is a real WebSocket client on the port that READY announces. Also Run
// in-process, for the listen failure and an empty address list.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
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

namespace host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Duration;

constexpr Duration kWait = 10s;

// ---- The phone ---------------------------------------------------------------

// A WebSocket client on 127.0.0.1. Every wait has a deadline.
class Phone {
 public:
  explicit Phone(uint16_t port) {
    tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    connected_ = Await([&](auto done) { ws_.next_layer().async_connect(server, done); }) &&
                 Await([&](auto done) {
                   ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", done);
                 });
    ws_.text(true);
  }

  bool connected() const { return connected_; }

  // False once the connection is gone.
  bool Send(std::string_view text) {
    beast::error_code ec;
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  // The next message; nullopt at the deadline or when the connection ended.
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    if (!Await([&](auto done) { ws_.async_read(buf, done); })) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

 private:
  // Starts one operation and runs it to its end or the deadline; at the
  // deadline cancels it. Whether it succeeded in time.
  template <class Start>
  bool Await(Start start) {
    std::optional<beast::error_code> result;
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(kWait);
    if (!result) {
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return false;
    }
    return !*result;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  bool connected_ = false;
};

// ---- The browser's side --------------------------------------------------------

std::string Frame(std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return frame.append(payload);
}

// The next frame on the child's standard output.
std::optional<std::string> ReadFrame(Child& child) {
  std::optional<std::string> header = child.ReadStdout(4, kWait);
  if (!header) return std::nullopt;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*header)[i]);
  if (n == 0) return "";
  return child.ReadStdout(n, kWait);
}

// The LAN addresses as READY writes them.
std::string JsonList(const std::vector<std::string>& ips) {
  std::string list = "[";
  for (const std::string& ip : ips) list += (list.size() > 1 ? ",\"" : "\"") + ip + "\"";
  return list + "]";
}

// The port that READY announces; 0 when `ready` is not READY as this build
// sends it.
uint16_t ReadyPort(const std::string& ready) {
  static const std::regex shape(
      R"(\{"type":"READY","hostVersion":"1\.1\.0","protocolVersion":1,"port":(\d+),"lanIps":(\[.*\])\})");
  std::smatch m;
  if (!std::regex_match(ready, m, shape)) return 0;
  EXPECT_EQ(m[2].str(), JsonList(lanip::IPv4s()));
  return static_cast<uint16_t>(std::stoi(m[1].str()));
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

  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"BIND_SESSION","sid":"s-1"})")));
  EXPECT_EQ(ReadFrame(*browser), R"({"type":"BOUND","sid":"s-1"})");

  Phone phone(lan_port);
  ASSERT_TRUE(phone.connected());
  EXPECT_EQ(phone.Read(), R"({"type":"HELLO","lanIps":)" + JsonList(lanip::IPv4s()) + "}");
  ASSERT_TRUE(phone.Send(R"({"type":"REGISTER","sid":"s-1","role":"android"})"));
  EXPECT_EQ(phone.Read(),
            R"({"type":"REGISTERED","role":"android","lanIps":)" + JsonList(lanip::IPv4s()) + "}");

  // The phone's message reaches the extension exactly as sent, one frame.
  const std::string credentials =
      "{ \"type\": \"CREDENTIALS\",\n \"payload\": \"<&>\\u2028 \xE2\x82\xAC\", \"n\": 1.50 }";
  ASSERT_TRUE(phone.Send(credentials));
  EXPECT_EQ(ReadFrame(*browser), credentials);

  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"ACK","sid":"s-1"})")));
  EXPECT_EQ(phone.Read(), R"({"type":"ACK"})");

  // Refusals are answered and the session goes on. As messages are handled in
  // order, each answer also shows that the messages before it were handled.
  auto refused = [&](const std::string& message, const std::string& reason) {
    ASSERT_TRUE(browser->WriteStdin(Frame(message)));
    EXPECT_EQ(ReadFrame(*browser), R"({"type":"ERROR","reason":")" + reason + R"("})") << message;
  };
  refused("{\"type\":", "bad_message");

  // Once the extension has left, the session lives on with its phone only.
  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"END_SESSION","sid":"s-1"})")));
  refused(R"({"type":"ack","sid":"s-1"})", "unknown_type");
  ASSERT_TRUE(phone.Send(R"({"type":"CREDENTIALS","sid":"s-1"})"));
  EXPECT_EQ(phone.Read(), R"({"type":"ERROR","reason":"extension_not_connected"})");

  // A session the extension bound and left without a phone is gone.
  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"BIND_SESSION","sid":"s-2"})")));
  EXPECT_EQ(ReadFrame(*browser), R"({"type":"BOUND","sid":"s-2"})");
  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"END_SESSION","sid":"s-2"})")));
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
  const std::string time = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
  const std::vector<std::string> expected = {
      time + " level=INFO msg=start pid=" + pid +
          " version=1\\.1\\.0 protocol=1 os=linux/amd64 caller=\"firefox veltrane@sorvani\\.example\" log=" +
          std::regex_replace(log_path, std::regex(R"([.\\^$|()\[\]{}*+?])"), R"(\$&)"),
      time + " level=INFO msg=\"LAN listening\" pid=" + pid + " port=" + std::to_string(lan_port) +
          std::regex_replace(ips, std::regex(R"([.\\^$|()\[\]{}*+?])"), R"(\$&)"),
      time + " level=INFO msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\" pid=" + pid,
      time + " level=INFO msg=exit pid=" + pid,
  };
  std::vector<std::string> log = Lines(LogFile());
  ASSERT_EQ(log.size(), expected.size()) << LogFile();
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_TRUE(std::regex_match(log[i], std::regex(expected[i]))) << log[i] << "\n" << expected[i];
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
  const std::string script = std::string("mkfifo \"$1\" && exec ") + std::string(redirect) +
                             " && exec env --default-signal=PIPE \"$0\" >&4 4>&-";
  return std::make_unique<Child>(
      "bash", testsupport::ChildOptions{.args = {"-c", script, testsupport::Binary(), dir.Join("out")},
                                        .setenv = {{"LOCALAPPDATA", dir.path()}}});
}

TEST_F(SessionTest, StdoutWithoutReaderIsAWriteErrorNotASignal) {
  // fd 4 writes into a FIFO whose only reader (fd 3) is closed again.
  std::unique_ptr<Child> browser = StartWithStdoutFifo(dir_, "3<>\"$1\" 4>\"$1\" 3<&-");
  EXPECT_EQ(browser->Wait(), 1) << browser->Stderr();
  EXPECT_NE(browser->Stderr().find(" level=ERROR msg=exit pid=" + std::to_string(browser->pid()) +
                                   " err=\"writing stdout: "),
            std::string::npos)
      << browser->Stderr();
}

TEST_F(SessionTest, BrowserThatStopsReadingWhilePhoneFloodsEndsTheSession) {
  // fd 3 holds the FIFO's read end open in the program and never reads it.
  std::unique_ptr<Child> browser = StartWithStdoutFifo(dir_, "3<>\"$1\" 4>\"$1\"");
  ASSERT_TRUE(browser->WaitForStderr(" lanIps=", kWait));
  std::smatch m;
  std::string err = browser->Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(msg="LAN listening" pid=\d+ port=(\d+))")));
  uint16_t lan_port = static_cast<uint16_t>(std::stoi(m[1].str()));

  ASSERT_TRUE(browser->WriteStdin(Frame(R"({"type":"BIND_SESSION","sid":"flood"})")));
  ASSERT_TRUE(browser->WaitForStderr("via=\"native messaging\"", kWait));
  Phone phone(lan_port);
  ASSERT_TRUE(phone.connected());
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

  EXPECT_EQ(out.data(), Frame(R"({"type":"ERROR","reason":"listen_failed"})"));
  std::vector<std::string> log = Lines(sink.data());
  ASSERT_EQ(log.size(), 1u) << sink.data();
  EXPECT_NE(log[0].find(" level=ERROR msg=\"LAN listen failed\" addr=" + addr + " err=\"" +
                        ended.error().cause()->text() + "\""),
            std::string::npos)
      << log[0];
}

TEST(RunTest, WithoutLanAddressesReadyCarriesAnEmptyList) {
  for (lanip::Func none : {lanip::Func([] { return std::vector<std::string>(); }), lanip::Func()}) {
    base::StringReader in(Frame(R"({"type":"BIND_SESSION","sid":"x"})"));
    base::StringWriter out, sink;
    base::Status ended = host::Run(in, out, base::Logger(sink), "1.1.0", "127.0.0.1:0", none);
    EXPECT_TRUE(ended.ok()) << ended.error().text();

    base::StringReader frames(out.data());
    base::Result<std::string> ready = nativemsg::Read(frames);
    ASSERT_TRUE(ready.ok());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*ready, m, std::regex(R"(.*"port":(\d+),"lanIps":\[\]\})"))) << *ready;
    base::Result<std::string> bound = nativemsg::Read(frames);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(*bound, R"({"type":"BOUND","sid":"x"})");

    std::vector<std::string> log = Lines(sink.data());
    ASSERT_EQ(log.size(), 3u) << sink.data();
    EXPECT_TRUE(log[0].ends_with(" level=INFO msg=\"LAN listening\" port=" + m[1].str() + " lanIps=[]"));
    EXPECT_NE(log[1].find(" msg=registered role=extension"), std::string::npos) << log[1];
    EXPECT_TRUE(log[2].ends_with(
        " msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\""));
  }
}

}  // namespace
}  // namespace host
