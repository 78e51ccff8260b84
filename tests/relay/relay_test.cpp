// The relay over real sockets on 127.0.0.1: plain HTTP, the handshake,
// connections, messages, sessions and their records.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "support/wsclient.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testsupport::ClientFrame;
using testsupport::CloseBody;
using testsupport::RawClient;
using testsupport::WsClient;

constexpr std::string_view kPlain =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\n\r\n"
    "Veltrane relay server running\n";
constexpr std::string_view kHello = R"({"type":"HELLO","lanIps":["192.168.1.20"]})";
constexpr std::string_view kRegisteredAndroid =
    R"({"type":"REGISTERED","role":"android","lanIps":["192.168.1.20"]})";
constexpr std::string_view kRegisteredExtension =
    R"({"type":"REGISTERED","role":"extension","lanIps":["192.168.1.20"]})";

std::string Register(std::string_view sid, std::string_view role) {
  return R"({"type":"REGISTER","sid":")" + std::string(sid) + R"(","role":")" + std::string(role) +
         R"("})";
}

std::string Error(std::string_view reason) {
  return R"({"type":"ERROR","reason":")" + std::string(reason) + R"("})";
}

// An Extension of the native side, as a test double.
class FakeExtension : public Extension {
 public:
  bool Open() override { return open.load(); }
  void Send(std::string message) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(message));
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::atomic<bool> open{true};
  std::mutex mu;
  std::vector<std::string> got;
};

class RelayTest : public ::testing::Test {
 protected:
  void Start(Config cfg = {}, Limits limits = {}) {
    server_ = Server::New(log_, [] { return std::vector<std::string>{"192.168.1.20"}; }, cfg);
    auto http = HttpServer::Listen("127.0.0.1:0", limits);
    ASSERT_TRUE(http.ok()) << http.error().text();
    http_ = std::move(*http);
    port_ = http_->Port();
    serving_ = std::thread([this] { served_ = http_->Serve(*server_, log_); });
  }

  void TearDown() override { Stop(); }

  // Stops serving. A test whose Extensions live on its stack stops first:
  // the relay's thread may still flush one just after it was unbound.
  void Stop() {
    if (!http_ || !serving_.joinable()) return;
    http_->Close();
    serving_.join();
    EXPECT_TRUE(served_.ok());
  }

  // The records so far, each without its time; those in the logger's
  // batch too.
  std::vector<std::string> Records() {
    log_.Flush();
    std::vector<std::string> out;
    std::istringstream in(sink_.data());
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      out.push_back(line.substr(sp + 1));
    }
    return out;
  }

  bool HasRecord(std::string_view record) {
    for (const std::string& r : Records()) {
      if (r == record) return true;
    }
    return false;
  }

  // Waits until `record` has been logged.
  bool WaitRecord(std::string_view record) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (HasRecord(record)) return true;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no record: " << record << "\nrecords:\n" << sink_.data();
    return false;
  }

  // A WebSocket client that has read its HELLO.
  std::unique_ptr<WsClient> Connect() {
    auto c = std::make_unique<WsClient>(port_);
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->Read(), kHello);
    return c;
  }

  // A client registered in session `sid` in `role`.
  std::unique_ptr<WsClient> Joined(std::string_view sid, std::string_view role) {
    auto c = Connect();
    c->Send(Register(sid, role));
    EXPECT_EQ(c->Read(), role == "android" ? kRegisteredAndroid : kRegisteredExtension);
    return c;
  }

  // A raw client past the handshake and its HELLO.
  std::unique_ptr<RawClient> RawWs(int rcvbuf = 0) {
    auto c = std::make_unique<RawClient>(port_, rcvbuf);
    EXPECT_TRUE(c->Upgrade());
    auto hello = c->ReadFrame();
    EXPECT_TRUE(hello && hello->first == 0x81 && hello->payload == kHello);
    return c;
  }

  // No message arrives within a short while.
  static void ExpectSilence(WsClient& c) { EXPECT_EQ(c.Read(100ms), std::nullopt); }

  base::StringWriter sink_;
  base::Logger log_{sink_};
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
  std::thread serving_;
  base::Status served_;
};

// ---- HTTP -----------------------------------------------------------------------

TEST_F(RelayTest, PlainAnswerKeepsTheConnection) {
  Start();
  RawClient c(port_);
  c.Send("GET /any/path?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("running\n"), kPlain);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.ReadUntil("running\n"), kPlain);
  // Upgrade in Connection alone is not a WebSocket request.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("running\n"), kPlain);
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(RelayTest, Http10AndMalformedRequestsClose) {
  Start();
  RawClient old(port_);
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadToEnd(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\nConnection: "
            "close\r\n\r\nVeltrane relay server running\n");
  RawClient bad(port_);
  bad.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(bad.ReadToEnd(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
  RawClient huge(port_);
  huge.Send("GET / HTTP/1.1\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(huge.ReadUntil("\r\n").starts_with("HTTP/1.1 431 "));
}

TEST_F(RelayTest, HeaderTimeLimit) {
  Limits limits;
  limits.header = 150ms;
  Start({}, limits);
  // The first request's limit runs from the accept.
  RawClient silent(port_);
  EXPECT_EQ(silent.ReadToEnd(2s), "");
  // A later request's limit starts with its first byte: an idle keep-alive
  // connection stays.
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("running\n"), kPlain);
  std::this_thread::sleep_for(300ms);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("running\n"), kPlain);
  c.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(c.ReadToEnd(2s), "");
}

// ---- Handshake ------------------------------------------------------------------

TEST_F(RelayTest, HandshakeRefusals) {
  Start();
  const std::string ok =
      "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct {
    std::string request;
    int status;
    std::string err;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n", 400,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
       "'Upgrade' header"},
      {"POST / HTTP/1.1\r\n" + ok, 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
       "value of 16-byte in length"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n",
       400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
       "value of 16-byte in length"},
  };
  for (const auto& c : cases) {
    RawClient raw(port_);
    raw.Send(c.request + "\r\n");
    std::string reason = c.status == 405 ? "Method Not Allowed" : "Bad Request";
    std::string body = reason + "\n";
    EXPECT_EQ(raw.ReadUntil(body),
              "HTTP/1.1 " + std::to_string(c.status) + " " + reason +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: 13\r\n"
                  "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body)
        << c.request;
    EXPECT_TRUE(WaitRecord("level=WARN msg=\"websocket handshake rejected\" remote=" + raw.local() +
                           " err=\"" + c.err + "\""));
    // The connection stays usable for plain requests.
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.ReadUntil("running\n"), kPlain);
  }
}

TEST_F(RelayTest, DataBeforeHandshakeIsComplete) {
  Start();
  RawClient raw(port_);
  raw.Send(
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
      ClientFrame(0x81, "early"));
  EXPECT_EQ(raw.ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"websocket handshake rejected\" remote=" + raw.local() +
                         " err=\"websocket: client sent data before handshake is complete\""));
}

TEST_F(RelayTest, SwitchingProtocols) {
  Start();
  RawClient raw(port_);
  raw.Send(
      "GET /whatever HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Origin: http://evil.example\r\n\r\n");
  EXPECT_EQ(raw.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  auto hello = raw.ReadFrame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, 0x81);
  EXPECT_EQ(hello->payload, kHello);
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"new connection\" remote=" + raw.local()));
}

TEST_F(RelayTest, FirstSubprotocolEchoed) {
  Start();
  WsClient chat(port_, "chat, superchat");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(chat.subprotocol(), "chat");
  WsClient none(port_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.subprotocol(), "");
  // An empty first piece: no answer line.
  RawClient raw(port_);
  raw.Send(
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: , chat\r\n\r\n");
  EXPECT_EQ(raw.ReadUntil("\r\n\r\n").find("Sec-WebSocket-Protocol"), std::string::npos);
}

// ---- Connections ----------------------------------------------------------------

TEST_F(RelayTest, HelloFirstThenAnswers) {
  Start();
  WsClient c(port_);
  ASSERT_TRUE(c.ok());
  c.Send(Register("abc", "android"));  // sent before HELLO was read
  EXPECT_EQ(c.Read(), kHello);
  EXPECT_EQ(c.Read(), kRegisteredAndroid);
  EXPECT_TRUE(WaitRecord("level=INFO msg=registered role=android session=abc…"));
}

TEST_F(RelayTest, InvalidUtf8TextClosesWith1007) {
  Start();
  auto raw = RawWs();
  raw->Send(ClientFrame(0x81, "\xff"));
  auto close = raw->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, CloseBody(1007, "invalid UTF-8 sequence"));
  // Later messages are read and dropped.
  raw->Send(ClientFrame(0x81, Register("abc", "android")));
  raw->Send(ClientFrame(0x88, CloseBody(1000)));
  EXPECT_EQ(raw->ReadToEnd(), "");  // no REGISTERED, no second close frame
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + raw->local() + " code=1000"));
  EXPECT_FALSE(HasRecord("level=INFO msg=registered role=android session=abc…"));
}

TEST_F(RelayTest, BurstOfRequestsIsAllAnswered) {
  Start();
  auto raw = RawWs();
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += ClientFrame(0x81, R"({"type":"CREDENTIALS"})");
  raw->Send(burst);
  for (int i = 0; i < 100; ++i) {
    auto f = raw->ReadFrame();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->payload, Error("unauthorized"));
  }
}

TEST_F(RelayTest, BinaryMessagesAreHandledLikeText) {
  Start();
  WsClient c(port_);
  ASSERT_EQ(c.Read(), kHello);
  c.SendBinary(Register("bin", "android"));
  EXPECT_EQ(c.Read(), kRegisteredAndroid);
}

TEST_F(RelayTest, ReadLimit) {
  Start();
  auto raw = RawWs();
  std::string reg = Register("big", "android");
  raw->Send(ClientFrame(0x81, reg + std::string(65536 - reg.size(), ' ')));
  auto answer = raw->ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, kRegisteredAndroid);
  raw->Send(ClientFrame(0x81, std::string(65537, ' ')));
  auto close = raw->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, CloseBody(1009));
  EXPECT_EQ(raw->ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + raw->local() + " code=-1"));
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"left session\" role=android session=big…"));
}

TEST_F(RelayTest, ProtocolFaultClosesWith1002) {
  Start();
  auto raw = RawWs();
  raw->Send(ClientFrame(0x80 | 0x40 | 0x20 | 0x3, "x"));
  auto close = raw->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, CloseBody(1002, "RSV1 set, RSV2 set, bad opcode 3"));
  EXPECT_EQ(raw->ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + raw->local() + " code=-1"));
}

TEST_F(RelayTest, CloseEchoPingAndDrop) {
  Start();
  auto a = RawWs();
  a->Send(ClientFrame(0x89, "abc"));
  auto pong = a->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "abc");
  a->Send(ClientFrame(0x8A, "ignored") + ClientFrame(0x88, CloseBody(1000, "bye")));
  auto echo = a->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, 0x88);
  EXPECT_EQ(echo->payload, CloseBody(1000));
  EXPECT_EQ(a->ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + a->local() + " code=1000"));

  auto b = RawWs();
  b->Send(ClientFrame(0x88, ""));
  auto empty = b->ReadFrame();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0x88);
  EXPECT_EQ(empty->payload, "");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + b->local() + " code=1005"));

  auto c = RawWs();
  c->Shutdown();
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + c->local() + " code=1006"));
}

TEST_F(RelayTest, CloseFrameThenGraceTimer) {
  Limits limits;
  limits.close_grace = 150ms;
  Start({}, limits);
  auto first = RawWs();
  first->Send(ClientFrame(0x81, Register("s1", "android")));
  ASSERT_TRUE(first->ReadFrame());
  auto second = Joined("s1", "android");
  auto close = first->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, CloseBody(1001, "replaced by new android connection"));
  // The peer never answers: the connection is closed when the grace ends.
  EXPECT_EQ(first->ReadToEnd(2s), "");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + first->local() + " code=-1"));
}

TEST_F(RelayTest, SlowReaderIsDroppedWhenItsQueueIsFull) {
  Start(Config{.lan_extension = true});
  // The extension never reads; its receive buffer is small.
  auto ext = RawWs(1024);
  ext->Send(ClientFrame(0x81, Register("slow", "extension")));
  auto phone = Joined("slow", "android");
  std::string creds = R"({"type":"CREDENTIALS","blob":")" + std::string(60000, 'c') + R"("})";
  std::string closed = "level=INFO msg=\"connection closed\" remote=" + ext->local() + " code=-1";
  for (int i = 0; i < 400 && !HasRecord(closed); ++i) {
    phone->Send(creds);
    if (i % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(WaitRecord(closed));
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"left session\" role=extension session=slow…"));
  // The phone is still served; its session has no extension now.
  phone->Send(R"({"type":"CREDENTIALS"})");
  std::optional<std::string> answer;
  while ((answer = phone->Read(1s)) && *answer != Error("extension_not_connected")) {
  }
  EXPECT_EQ(answer, Error("extension_not_connected"));
  // The extension got frames but never a close frame, then the end of the
  // stream. (Under Wine the end may not come: its closesocket can leave the
  // connection open behind an overlapped send that was pending.)
  EXPECT_EQ(ext->ReadUntil("\x88\x02", 10s), "");
#ifndef _WIN32
  EXPECT_TRUE(ext->ReadToEnd(0s));  // the "" above was the end
#endif
}

TEST_F(RelayTest, StuckWriteTimesOut) {
  Limits limits;
  limits.write = 200ms;
  Start(Config{.lan_extension = true}, limits);
  auto ext = RawWs(1024);
  ext->Send(ClientFrame(0x81, Register("stuck", "extension")));
  auto phone = Joined("stuck", "android");
  std::string creds = R"({"type":"CREDENTIALS","blob":")" + std::string(60000, 'c') + R"("})";
  std::string closed = "level=INFO msg=\"connection closed\" remote=" + ext->local() + " code=-1";
  // Paced so that fewer than 32 items ever wait: the time limit ends it.
  for (int i = 0; i < 400 && !HasRecord(closed); ++i) {
    phone->Send(creds);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(WaitRecord(closed));
}

TEST_F(RelayTest, SteadyReaderGetsABurstWholeAndInOrder) {
  // Messages read together are written together, in pieces as the reader
  // makes room; a reader that keeps reading is not dropped.
  Limits limits;
  limits.write = 300ms;
  Start(Config{.lan_extension = true}, limits);
  auto ext = RawWs(4096);
  ext->Send(ClientFrame(0x81, Register("burst", "extension")));
  auto registered = ext->ReadFrame();
  ASSERT_TRUE(registered && registered->payload == kRegisteredExtension);
  auto phone = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(phone->Upgrade());
  ASSERT_TRUE(phone->ReadFrame());
  std::string burst = ClientFrame(0x81, Register("burst", "android"));
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(R"({"type":"CREDENTIALS","n":)" + std::to_string(i) + R"(,"blob":")" +
                   std::string(60000, 'c') + R"("})");
    burst += ClientFrame(0x81, sent.back());
  }
  phone->Send(burst);  // one write: the relay reads the messages together

  // The extension takes 50 ms per message.
  for (size_t i = 0; i < sent.size(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto f = ext->ReadFrame();
    ASSERT_TRUE(f && f->first == 0x81) << "message " << i;
    EXPECT_TRUE(f->payload == sent[i]) << "message " << i;
  }
  EXPECT_FALSE(HasRecord("level=INFO msg=\"connection closed\" remote=" + ext->local() + " code=-1"));
}

TEST_F(RelayTest, FramesQueuedBehindAPongFollowIt) {
  // A ping that arrives while a write is under way: its pong goes ahead of
  // the frames queued meanwhile, and those still follow it.
  Limits limits;
  limits.control = 5s;
  Start(Config{.lan_extension = true}, limits);
  auto ext = RawWs(4096);
  ext->Send(ClientFrame(0x81, Register("pong", "extension")));
  auto registered = ext->ReadFrame();
  ASSERT_TRUE(registered && registered->payload == kRegisteredExtension);
  auto phone = Joined("pong", "android");
  std::vector<std::string> sent;
  auto relay = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sent.push_back(R"({"type":"CREDENTIALS","n":)" + std::to_string(sent.size()) + R"(,"blob":")" +
                     std::string(60000, 'c') + R"("})");
      phone->Send(sent.back());
    }
    std::this_thread::sleep_for(100ms);
  };
  relay(25);  // the extension does not read: the writer is stuck
  ext->Send(ClientFrame(0x89, "p"));
  std::this_thread::sleep_for(100ms);
  relay(3);  // queued behind the pong

  size_t texts = 0;
  int pongs = 0;
  while (texts < sent.size()) {
    auto f = ext->ReadFrame();
    ASSERT_TRUE(f) << "after " << texts << " messages";
    if (f->opcode() == 0xA) {
      EXPECT_EQ(f->payload, "p");
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->first, 0x81);
    EXPECT_TRUE(f->payload == sent[texts]) << "message " << texts;
    ++texts;
  }
  EXPECT_EQ(pongs, 1);
}

// ---- Messages and sessions ------------------------------------------------------

TEST_F(RelayTest, RegisterTable) {
  Start();
  auto c = Connect();
  struct {
    std::string msg;
    std::string answer;
  } cases[] = {
      {R"({"type":"REGISTER","sid":123,"role":"android"})", Error("missing_sid_or_role")},
      {R"({"type":"REGISTER","sid":"","role":"android"})", Error("missing_sid_or_role")},
      {R"({"type":"REGISTER","sid":"abc"})", Error("missing_sid_or_role")},
      {R"({"type":"REGISTER","sid":"abc","role":false})", Error("missing_sid_or_role")},
      {R"({"type":"REGISTER","sid":"abc","role":0})", Error("missing_sid_or_role")},
      {R"({"type":"REGISTER","sid":"abc","role":"extension"})", Error("unknown_role")},
      {R"({"type":"REGISTER","sid":"abc","role":"android"})", std::string(kRegisteredAndroid)},
      {R"({"type":"REGISTER","sid":"abc","role":"android"})", std::string(kRegisteredAndroid)},
      {R"({"type":"REGISTER","sid":"abc","role":true})", Error("unknown_role")},
      {R"({"type":"CREDENTIALS"})", Error("unauthorized")},
  };
  for (const auto& tc : cases) {
    c->Send(tc.msg);
    EXPECT_EQ(c->Read(), tc.answer) << tc.msg;
  }
  EXPECT_EQ(c->closeCode(), -1);  // the same connection twice: never replaced
}

TEST_F(RelayTest, ReplacedPhoneGetsClose1001) {
  Start();
  auto first = Joined("s", "android");
  auto second = Joined("s", "android");
  EXPECT_EQ(first->Read(), std::nullopt);
  EXPECT_EQ(first->closeCode(), 1001);
  EXPECT_EQ(first->closeReason(), "replaced by new android connection");
  // The replaced phone leaves no record for the session it lost.
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + first->local() + " code=1001"));
  EXPECT_FALSE(HasRecord("level=INFO msg=\"left session\" role=android session=s…"));
}

TEST_F(RelayTest, ForwardingToAWebSocketExtension) {
  Start(Config{.lan_extension = true});
  auto ext = Joined("S", "extension");
  auto phone = Joined("S", "android");
  std::string creds = "{ \"payload\" : \"<&>\" ,\"type\":\"CREDENTIALS\",\"x\":[1, 2] }";
  phone->Send(creds);
  EXPECT_EQ(ext->Read(), creds);
  std::string kx = R"({"type":"KEY_EXCHANGE","sid":"S","k":"\u00e9"})";
  phone->Send(kx);
  EXPECT_EQ(ext->Read(), kx);
  // A binary message: invalid UTF-8 repaired run by run.
  phone->SendBinary("{\"type\":\"CREDENTIALS\",\"v\":\"a\xff\xfe" "b\"}");
  EXPECT_EQ(ext->Read(), "{\"type\":\"CREDENTIALS\",\"v\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_TRUE(WaitRecord("level=INFO msg=relayed type=CREDENTIALS session=S…"));
  EXPECT_TRUE(WaitRecord("level=INFO msg=relayed type=KEY_EXCHANGE session=S…"));

  // ACK both ways: the extension's reaches the phone, the phone's goes nowhere.
  ext->Send(R"({"type":"ACK"})");
  EXPECT_EQ(phone->Read(), R"({"type":"ACK"})");
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"ACK relayed to android\" session=S…"));
  phone->Send(R"({"type":"ACK"})");
  ExpectSilence(*ext);
  ExpectSilence(*phone);

  // A second extension replaces the first.
  auto ext2 = Joined("S", "extension");
  EXPECT_EQ(ext->Read(), std::nullopt);
  EXPECT_EQ(ext->closeCode(), 1001);
  EXPECT_EQ(ext->closeReason(), "replaced by new extension connection");
}

TEST_F(RelayTest, CredentialsRefused) {
  Start(Config{.lan_extension = true});
  auto phone = Connect();
  phone->Send(R"({"type":"CREDENTIALS"})");
  EXPECT_EQ(phone->Read(), Error("unauthorized"));
  phone->Send(Register("P", "android"));
  EXPECT_EQ(phone->Read(), kRegisteredAndroid);
  phone->Send(R"({"type":"KEY_EXCHANGE"})");
  EXPECT_EQ(phone->Read(), Error("extension_not_connected"));
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"extension not connected\" type=KEY_EXCHANGE session=P…"));
  phone->Send(R"({"type":"CREDENTIALS","sid":5})");
  EXPECT_EQ(phone->Read(), Error("no_session"));
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"message for unknown session\" type=CREDENTIALS session=(none)"));
  phone->Send(R"({"type":"CREDENTIALS","sid":"somewhere-else"})");
  EXPECT_EQ(phone->Read(), Error("no_session"));
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"message for unknown session\" type=CREDENTIALS session=somewher…"));
  // "sid": null means the registered session.
  auto ext = Joined("P", "extension");
  phone->Send(R"({"type":"CREDENTIALS","sid":null})");
  EXPECT_EQ(ext->Read(), R"({"type":"CREDENTIALS","sid":null})");
}

TEST_F(RelayTest, IgnoredMessages) {
  Start();
  auto c = Connect();
  for (const char* m : {R"({"TYPE":"REGISTER"})", "[1]", "null", R"({"type":"HELLO"})"}) c->Send(m);
  c->Send("not json");
  c->Send(R"({"type":"A"}{"type":"B"})");
  c->Send(R"({"type":"ACK"})");
  ExpectSilence(*c);
  std::string remote = c->local();
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"unknown message type\" type=\"\" remote=" + remote));
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"unknown message type\" type=HELLO remote=" + remote));
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"non-JSON message ignored\" remote=" + remote));
  auto records = Records();
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       "level=WARN msg=\"unknown message type\" type=\"\" remote=" + remote),
            3);
  EXPECT_EQ(std::count(records.begin(), records.end(), "level=WARN msg=\"non-JSON message ignored\" remote=" + remote),
            2);
  // Still served.
  c->Send(Register("ok", "android"));
  EXPECT_EQ(c->Read(), kRegisteredAndroid);
}

TEST_F(RelayTest, NativeExtensionBinding) {
  Start();
  FakeExtension ext, other;
  server_->BindExtension("N", &ext);
  EXPECT_TRUE(HasRecord("level=INFO msg=registered role=extension via=\"native messaging\" session=N…"));
  EXPECT_FALSE(server_->AckFromExtension("N"));  // no phone yet
  auto phone = Joined("N", "android");
  std::string creds = R"({"type":"CREDENTIALS", "c":"x"})";
  phone->Send(creds);
  EXPECT_TRUE(WaitRecord("level=INFO msg=relayed type=CREDENTIALS session=N…"));
  EXPECT_EQ(ext.Got(), std::vector<std::string>{creds});
  EXPECT_TRUE(server_->AckFromExtension("N"));
  EXPECT_EQ(phone->Read(), R"({"type":"ACK"})");
  EXPECT_FALSE(server_->AckFromExtension("unknown"));

  // A closed port: not connected.
  ext.open = false;
  phone->Send(creds);
  EXPECT_EQ(phone->Read(), Error("extension_not_connected"));
  ext.open = true;

  // Another Extension, or an unknown session: nothing changes.
  size_t before = Records().size();
  server_->UnbindExtension("N", &other);
  server_->UnbindExtension("unknown", &ext);
  EXPECT_EQ(Records().size(), before);

  server_->UnbindExtension("N", &ext);
  EXPECT_TRUE(HasRecord("level=INFO msg=\"left session\" role=extension session=N…"));
  EXPECT_FALSE(HasRecord("level=INFO msg=\"session cleaned up\" session=N…"));
  phone->Send(creds);
  EXPECT_EQ(phone->Read(), Error("extension_not_connected"));

  // The phone leaves: the empty session goes.
  phone->Close(1000);
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"left session\" role=android session=N…"));
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"session cleaned up\" session=N…"));
  auto late = Joined("L", "android");
  late->Send(R"({"type":"CREDENTIALS","sid":"N"})");
  EXPECT_EQ(late->Read(), Error("no_session"));

  // Unbinding with no phone cleans up at once; binding twice closes nothing.
  server_->BindExtension("M", &ext);
  server_->BindExtension("M", &ext);
  server_->UnbindExtension("M", &ext);
  EXPECT_TRUE(HasRecord("level=INFO msg=\"session cleaned up\" session=M…"));
  Stop();
}

TEST_F(RelayTest, NativeBindingReplacesAWebSocketExtension) {
  Start(Config{.lan_extension = true});
  auto wsExt = Joined("R", "extension");
  FakeExtension ext;
  server_->BindExtension("R", &ext);
  EXPECT_EQ(wsExt->Read(), std::nullopt);
  EXPECT_EQ(wsExt->closeCode(), 1001);
  EXPECT_EQ(wsExt->closeReason(), "replaced by new extension connection");
  Stop();
}

TEST_F(RelayTest, OneConnectionInTwoSessions) {
  Start(Config{.lan_extension = true});
  auto c = Joined("one", "android");
  c->Send(Register("two", "android"));
  EXPECT_EQ(c->Read(), kRegisteredAndroid);
  c->Send(Register("two", "extension"));  // both slots of "two"
  EXPECT_EQ(c->Read(), kRegisteredExtension);
  std::string remote = c->local();
  c->Close(1000);
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + remote + " code=1000"));
  auto records = Records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "level=INFO msg=\"left session\" role=extension session=one…"), 1);
  EXPECT_EQ(std::count(records.begin(), records.end(), "level=INFO msg=\"left session\" role=extension session=two…"), 1);
  EXPECT_TRUE(HasRecord("level=INFO msg=\"session cleaned up\" session=one…"));
  EXPECT_TRUE(HasRecord("level=INFO msg=\"session cleaned up\" session=two…"));
}

TEST_F(RelayTest, NativeSideFromAnotherThread) {
  Start();
  FakeExtension ext;
  auto phone = Joined("T", "android");
  std::atomic<bool> stop{false};
  std::thread native([&] {
    for (int i = 0; !stop; ++i) {
      server_->BindExtension("T", &ext);
      // A few ACKs only: the phone does not read them until the end, and its
      // writer must keep its queue below 32 also where threads are slow.
      if (i % 100 == 0 && i < 1600) server_->AckFromExtension("T");
      server_->UnbindExtension("T", &ext);
    }
  });
  for (int i = 0; i < 200; ++i) phone->Send(R"({"type":"CREDENTIALS"})");
  stop = true;
  native.join();
  server_->BindExtension("T", &ext);
  phone->Send(R"({"type":"CREDENTIALS","last":true})");
  std::optional<std::string> m;
  while ((m = phone->Read(1s))) {
  }
  EXPECT_FALSE(ext.Got().empty());
  EXPECT_EQ(ext.Got().back(), R"({"type":"CREDENTIALS","last":true})");
  Stop();
}

TEST_F(RelayTest, AcksFromTheNativeSideReachAReaderAndEndAPhoneThatNeverReads) {
  // The native side's thread writes an ACK itself while the phone's writer
  // sleeps; what the socket does not take goes on on the relay's thread.
  Start();
  FakeExtension ext;
  server_->BindExtension("A", &ext);
  auto phone = Joined("A", "android");
  constexpr int kAcks = 3000;
  std::thread native([&] {
    for (int i = 0; i < kAcks; ++i) EXPECT_TRUE(server_->AckFromExtension("A"));
  });
  int got = 0;
  for (std::optional<std::string> m; got < kAcks && (m = phone->Read()); ++got) {
    ASSERT_EQ(*m, R"({"type":"ACK"})");
  }
  native.join();
  EXPECT_EQ(got, kAcks);
  ExpectSilence(*phone);

  // Held back, they go out together at Flush.
  Held held;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_->AckFromExtension("A", &held));
  EXPECT_FALSE(server_->AckFromExtension("unknown", &held));
  EXPECT_EQ(held.Count(), 3u);
  ExpectSilence(*phone);
  held.Flush();
  EXPECT_EQ(held.Count(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(phone->Read(), R"({"type":"ACK"})");
  ExpectSilence(*phone);

  // A phone that never reads, with a small receive buffer: once its socket
  // is full, its queue fills and the connection is dropped.
  auto stuck = RawWs(1024);
  stuck->Send(ClientFrame(0x81, Register("A", "android")));
  ASSERT_TRUE(stuck->ReadFrame());  // REGISTERED, in place of the first phone
  int acks = 0;
  while (acks < 2000000 && server_->AckFromExtension("A")) ++acks;
  EXPECT_LT(acks, 2000000);
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"connection closed\" remote=" + stuck->local() + " code=-1"));
  Stop();
}

// ---- Connection slots -------------------------------------------------------------

TEST_F(RelayTest, AtTheCapTheOldestUnpairedConnectionMakesRoom) {
  Limits limits;
  limits.connections = 3;
  Start({}, limits);
  FakeExtension ext;
  server_->BindExtension("home", &ext);
  auto phone = Joined("home", "android");  // the oldest, in the bound session
  RawClient silent(port_);                  // not upgraded: holds a slot too
  auto idle = Connect();
  // The cap: the one not upgraded goes at once, then the idle one with 1013.
  auto first = Connect();
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"connection evicted\" remote=" + silent.local()));
  auto second = Connect();
  EXPECT_EQ(idle->Read(), std::nullopt);
  EXPECT_EQ(idle->closeCode(), 1013);
  EXPECT_EQ(idle->closeReason(), "try again later");
  EXPECT_TRUE(HasRecord("level=WARN msg=\"connection evicted\" remote=" + idle->local()));
  // The phone was kept and is served.
  phone->Send(R"({"type":"CREDENTIALS"})");
  EXPECT_TRUE(WaitRecord("level=INFO msg=relayed type=CREDENTIALS session=home…"));
  // Unbound, it is the oldest that may go.
  server_->UnbindExtension("home", &ext);
  auto third = Connect();
  EXPECT_EQ(phone->Read(), std::nullopt);
  EXPECT_EQ(phone->closeCode(), 1013);
  second->Send(Register("s2", "android"));
  EXPECT_EQ(second->Read(), kRegisteredAndroid);
  Stop();
}

TEST_F(RelayTest, WhenEverySlotIsPairedANewcomerIsRefused) {
  Limits limits;
  limits.connections = 2;
  Start(Config{.lan_extension = true}, limits);
  auto ext = Joined("pair", "extension");
  auto phone = Joined("pair", "android");
  RawClient late(port_);
  EXPECT_EQ(late.ReadToEnd(), "");
  EXPECT_TRUE(WaitRecord("level=WARN msg=\"connection refused\" remote=" + late.local()));
  phone->Send(R"({"type":"CREDENTIALS","n":1})");
  EXPECT_EQ(ext->Read(), R"({"type":"CREDENTIALS","n":1})");
  // The phone leaves: its slot is free, and the extension alone may go.
  phone->Close(1000);
  EXPECT_TRUE(WaitRecord("level=INFO msg=\"left session\" role=android session=pair…"));
  auto next = Connect();
  auto last = Connect();
  EXPECT_EQ(ext->Read(), std::nullopt);
  EXPECT_EQ(ext->closeCode(), 1013);
}

// ---- Ending connections whose peer still sends; the input budget ------------------

// Each way the relay ends a connection while the peer's bytes are still
// coming: the answer or close frame reaches the peer, followed by the end of
// the stream, never a reset that could discard them.
TEST_F(RelayTest, EndingAConnectionThatStillSendsIsOrderly) {
  Start();
  struct Case {
    const char* what;
    bool upgraded;
    std::string bytes;
    std::string answer;  // the close frame's payload, or how the HTTP answer starts
  };
  const std::string frames = ClientFrame(0x81, std::string(30000, 'a')) + ClientFrame(0x81, std::string(30000, 'b'));
  const Case cases[] = {
      {"a message over 64 KiB", true, ClientFrame(0x81, std::string(65537, 'x')), CloseBody(1009)},
      {"a frame with RSV1 set", true, ClientFrame(0xC1, "x") + frames, CloseBody(1002, "RSV1 set")},
      {"text that is not UTF-8", true, ClientFrame(0x81, "\xff") + frames, CloseBody(1007, "invalid UTF-8 sequence")},
      {"a header over 1 MiB", false, "GET / HTTP/1.1\r\nX: " + std::string(1100000, 'h'), "HTTP/1.1 431 "},
      {"a malformed request", false, "NOT HTTP AT ALL\r\n\r\n" + std::string(60000, 'g'), "HTTP/1.1 400 "},
      {"a refused handshake that closes", false,
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 60000\r\n\r\n" +
           std::string(60000, 'p'),
       "HTTP/1.1 405 "},
  };
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      std::unique_ptr<RawClient> raw = c.upgraded ? RawWs() : std::make_unique<RawClient>(port_);
      raw->Send(c.bytes);
      if (c.upgraded) {
        auto close = raw->ReadFrame();
        ASSERT_TRUE(close) << c.what;
        EXPECT_EQ(close->first, 0x88) << c.what;
        EXPECT_EQ(close->payload, c.answer) << c.what;
        EXPECT_EQ(raw->ReadToEnd(), "") << c.what;
      } else {
        std::optional<std::string> answer = raw->ReadToEnd();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_TRUE(answer->starts_with(c.answer)) << c.what << ": " << answer->substr(0, 40);
      }
      EXPECT_TRUE(raw->endedInOrder()) << c.what << ", round " << round << ": reset instead of end of stream";
    }
  }
}

class BudgetTest : public RelayTest {
 protected:
  void StartWithBudget(size_t bytes) {
    Limits limits;
    limits.input_budget = bytes;
    Start({}, limits);
  }

  // A raw WebSocket client that holds `bytes` of a message it has not
  // finished: one fragment without FIN, then a ping, whose pong shows that
  // the relay has taken the fragment in.
  std::unique_ptr<RawClient> Holding(size_t bytes) {
    auto c = RawWs();
    c->Send(ClientFrame(0x01, std::string(bytes, 'm')) + ClientFrame(0x89, "taken"));
    auto pong = c->ReadFrame();
    EXPECT_TRUE(pong && pong->first == 0x8A && pong->payload == "taken");
    return c;
  }

  // The connection was ended for the budget: the close frame 1009 (or for
  // HTTP the answer 431), the end of the stream, and the WARN record.
  void ExpectEvicted(RawClient& c, bool upgraded, const std::string& remote) {
    if (upgraded) {
      auto close = c.ReadFrame();
      ASSERT_TRUE(close) << remote;
      EXPECT_EQ(close->first, 0x88);
      EXPECT_EQ(close->payload, CloseBody(1009));
      EXPECT_EQ(c.ReadToEnd(), "");
    } else {
      std::optional<std::string> answer = c.ReadToEnd();
      ASSERT_TRUE(answer) << remote;
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << *answer;
    }
    EXPECT_TRUE(c.endedInOrder()) << remote;
    EXPECT_TRUE(WaitRecord("level=WARN msg=\"input budget exceeded\" remote=" + remote));
  }

  // Alive: a ping is answered.
  static void ExpectAlive(RawClient& c) {
    c.Send(ClientFrame(0x89, "alive"));
    auto pong = c.ReadFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_EQ(pong->payload, "alive");
  }
};

TEST_F(BudgetTest, EvictsTheLargestHolderNotTheNewcomer) {
  // A request header's buffer grows in powers of two: the 90,000 bytes
  // below take it from 64 KiB, which fits beside a and b, to 128 KiB, which
  // does not.
  StartWithBudget(192 * 1024);
  auto a = Holding(60000);
  auto b = Holding(20000);
  // An unfinished request header: it is the newcomer; a holds the most.
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nX-Pad: " + std::string(90000 - 24, 'c'));
  ExpectEvicted(*a, true, a->local());
  // A message of 60,000 bytes now: c holds the most and goes.
  auto d = RawWs();
  std::string reg = Register("d", "android");
  d->Send(ClientFrame(0x81, reg + std::string(60000 - reg.size(), ' ')));
  ExpectEvicted(c, false, c.local());
  auto answer = d->ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, kRegisteredAndroid);
  // b, the smallest, stayed.
  ExpectAlive(*b);
  EXPECT_FALSE(HasRecord("level=WARN msg=\"input budget exceeded\" remote=" + b->local()));
  EXPECT_FALSE(HasRecord("level=WARN msg=\"input budget exceeded\" remote=" + d->local()));
}

TEST_F(BudgetTest, AmongEqualHoldersTheOldestGoesFirst) {
  StartWithBudget(150000);
  auto first = Holding(60000);
  auto second = Holding(60000);
  auto newcomer = Holding(60000);
  ExpectEvicted(*first, true, first->local());
  ExpectAlive(*second);
  ExpectAlive(*newcomer);
}

// ---- The listener ---------------------------------------------------------------

TEST(HttpServerListen, Addresses) {
  auto any = HttpServer::Listen(":0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  EXPECT_EQ((*any)->Address(), "0.0.0.0:" + std::to_string((*any)->Port()));
  EXPECT_NE((*any)->Port(), 0);

  auto local = HttpServer::Listen("localhost:0");
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_TRUE((*local)->Address().starts_with("127.0.0.1:"));

  std::string taken = "127.0.0.1:" + std::to_string((*local)->Port());
  auto again = HttpServer::Listen(taken);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().text().starts_with("listen tcp4 " + taken + ": bind: "));

  EXPECT_FALSE(HttpServer::Listen("127.0.0.1").ok());
  EXPECT_FALSE(HttpServer::Listen("127.0.0.1:65536").ok());
  EXPECT_FALSE(HttpServer::Listen("[::1]:0").ok());
}

TEST(HttpServerListen, CloseBeforeServe) {
  base::StringWriter sink;
  base::Logger log(sink);
  auto server = Server::New(log, [] { return std::vector<std::string>{}; }, {});
  auto http = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(http.ok());
  (*http)->CloseListener();
  (*http)->Close();
  EXPECT_TRUE((*http)->Serve(*server, log).ok());
}

}  // namespace
}  // namespace relay
