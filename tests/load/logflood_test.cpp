// The log under a flood from the LAN, in the native mode: four connections,
// each registered as the phone of a session of its own, send non-JSON text
// and CREDENTIALS for sessions that do not exist as fast as the relay
// answers them, and a fifth opens and closes upgraded connections, while a
// healthy phone and the extension go on exchanging CREDENTIALS and ACKs.
//
// What must hold once the session has ended:
//   - host.log and host.log.1 together hold at most 2 MiB and one record,
//     every line of them a whole record, the session's start and exit
//     records among them;
//   - standard error carried the same records as the file;
//   - for each kind of record the flood caused, the records written plus the
//     counts of "log records suppressed" add up to what the relay handled:
//     the ERROR no_session answers the attackers got, the non-JSON texts
//     they sent, the connections that got HELLO;
//   - the healthy pair was served throughout, its records all there.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/client.h"
#include "load/plan.h"
#include "load/program.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace loadtest {
namespace {

using namespace std::chrono_literals;
using ConnPtr = std::shared_ptr<Conn>;
using testsupport::NativeFrame;

constexpr std::string_view kReadyHead = R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":)";
constexpr std::string_view kNoSession = R"({"type":"ERROR","reason":"no_session"})";
constexpr int kWindow = 16;  // answered messages under way per attacker, within its queue of 32

std::optional<std::string> ReadMessage(Program& browser, std::chrono::milliseconds timeout) {
  std::optional<std::string> header = browser.ReadStdout(4, timeout);
  if (!header) return std::nullopt;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>((*header)[i]);
  return browser.ReadStdout(n, timeout);
}

// A connection of the flood, on the io thread: registers as a phone, then
// sends rounds of kWindow CREDENTIALS for a session that does not exist and
// kWindow non-JSON texts, the next round once the answers are in.
struct Attacker {
  ConnPtr c;
  std::string sid;
  bool ready = false;
  uint64_t answered = 0, outstanding = 0, garbage = 0;
  std::string fault;
};

// What the records of the log say, per msg text: records written, and
// records held back by the counts of "log records suppressed".
struct Tally {
  std::map<std::string, uint64_t> written, suppressed;
  uint64_t lines = 0;
  std::vector<std::string> malformed;

  uint64_t Total(const std::string& msg) const {
    auto get = [&msg](const std::map<std::string, uint64_t>& m) {
      auto it = m.find(msg);
      return it == m.end() ? 0 : it->second;
    };
    return get(written) + get(suppressed);
  }
};

// The value of `key=` in a record: bare, or quoted with backslash escapes
// (only \" and \\ occur in the values looked at here).
std::string Value(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (line[at] != '"') return line.substr(at, line.find(' ', at) - at);
  std::string v;
  for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\') ++i;
    v.push_back(line[i]);
  }
  return v;
}

void Count(const std::string& text, Tally& t) {
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    ++t.lines;
    bool whole = line.starts_with("time=") && line.find(" level=") != std::string::npos &&
                 line.find(" msg=") != std::string::npos;
    if (!whole) {
      t.malformed.push_back(line);
      continue;
    }
    std::string msg = Value(line, "msg");
    ++t.written[msg];
    if (msg == "log records suppressed") {
      t.suppressed[Value(line, "what")] += std::stoull(Value(line, "count"));
    }
  }
  if (start != text.size()) t.malformed.push_back(text.substr(start) + " (no line feed)");
}

TEST(LogFlood, TheLogStaysBoundedAndCountsWhatItHoldsBack) {
  testsupport::TempDir dir;
  Program browser(testsupport::Binary(), {.args = {"chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/"},
                                          .env = {{"LOCALAPPDATA", dir.path()}}});
  ASSERT_TRUE(browser.started());
  std::optional<std::string> ready = ReadMessage(browser, 10s);
  ASSERT_TRUE(ready && ready->starts_with(kReadyHead)) << ready.value_or("(nothing)");
  const auto port = static_cast<uint16_t>(std::stoi(ready->substr(kReadyHead.size())));
  ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"BIND_SESSION","sid":"healthy"})")));
  ASSERT_EQ(ReadMessage(browser, 10s), R"({"type":"BOUND","sid":"healthy"})");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  std::atomic<bool> flooding{true};
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < 4; ++i) attackers.push_back(std::make_unique<Attacker>());
  std::atomic<uint64_t> hellos{0}, churned{0};
  std::atomic<bool> churn_stopped{false};
  std::atomic<bool> phone_ready{false};
  std::atomic<uint64_t> acks{0};
  ConnPtr phone;
  std::function<void()> churn;  // io thread only

  asio::post(io, [&] {
    for (size_t i = 0; i < attackers.size(); ++i) {
      Attacker& a = *attackers[i];
      a.sid = "attacker-" + std::to_string(i);
      a.c = Conn::Make(io, port, {});
      auto round = [&a] {
        for (int k = 0; k < kWindow; ++k) {
          a.c->Send(R"({"type":"CREDENTIALS","sid":"nosuch-)" + std::to_string(k) + R"(","p":"x"})");
          a.c->Send("not json at all");
        }
        a.outstanding = kWindow;
        a.garbage += kWindow;
      };
      a.c->onMessage = [&a, &flooding, &hellos, round](std::string& m) {
        if (m.starts_with(kHelloHead)) {
          ++hellos;
          a.c->Send(R"({"type":"REGISTER","sid":")" + a.sid + R"(","role":"android"})");
        } else if (!a.ready && m.starts_with(R"({"type":"REGISTERED")")) {
          a.ready = true;
          round();
        } else if (m == kNoSession && a.outstanding > 0) {
          ++a.answered;
          if (--a.outstanding == 0 && flooding) round();
        } else if (a.fault.empty()) {
          a.fault = "got " + m.substr(0, 80);
        }
      };
      a.c->Start();
    }
    churn = [&] {
      if (!flooding) {
        churn_stopped = true;
        return;
      }
      ConnPtr c = Conn::Make(io, port, {});
      std::weak_ptr<Conn> weak = c;  // the handlers live in the Conn
      c->onMessage = [&hellos, &churned, weak](std::string& m) {
        if (m.starts_with(kHelloHead)) {
          ++hellos;
          ++churned;
          if (ConnPtr self = weak.lock()) self->Close();
        }
      };
      c->onEnd = [&io, &churn] { asio::post(io, [&churn] { churn(); }); };
      c->Start();
    };
    churn();
    phone = Conn::Make(io, port, {});
    phone->onMessage = [&](std::string& m) {
      if (m.starts_with(kHelloHead)) {
        ++hellos;
        phone->Send(R"({"type":"REGISTER","sid":"healthy","role":"android"})");
      } else if (m.starts_with(R"({"type":"REGISTERED")")) {
        phone_ready = true;
      } else if (m == kAck) {
        ++acks;
      }
    };
    phone->Start();
  });

  // The healthy pair, one CREDENTIALS at a time, for the whole flood, at a
  // pace the rate limit never touches: a real session's.
  const auto until = Clock::now() + LoadSeconds(4s);
  while (!phone_ready && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(phone_ready);
  uint64_t round_trips = 0;
  auto longest = 0ms;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    std::string creds = R"({"type":"CREDENTIALS","sid":"healthy","n":)" + std::to_string(round_trips) + "}";
    asio::post(io, [&phone, creds] { phone->Send(creds); });
    ASSERT_EQ(ReadMessage(browser, 10s), creds);
    ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"ACK","sid":"healthy"})")));
    while (acks <= round_trips && Clock::now() < start + 10s) std::this_thread::sleep_for(1ms);
    ASSERT_GT(acks, round_trips);
    ++round_trips;
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    std::this_thread::sleep_for(250ms);
  }

  // The flood ends with each attacker's last round answered, so that the
  // relay has handled every message it was sent.
  flooding = false;
  const auto drained = Clock::now() + 20s;
  auto all_answered = [&] {
    std::atomic<int> waiting{-1};
    asio::post(io, [&] {
      int n = 0;
      for (auto& a : attackers) n += a->outstanding > 0;
      waiting = n;
    });
    while (waiting < 0) std::this_thread::sleep_for(1ms);
    return waiting == 0;
  };
  while (!all_answered() && Clock::now() < drained) std::this_thread::sleep_for(10ms);
  while (!churn_stopped && Clock::now() < drained) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(churn_stopped);
  browser.CloseStdin();
  EXPECT_EQ(browser.WaitExit(20s), 0);
  asio::post(io, [&] {
    for (auto& a : attackers) a->c->Close();
    phone->Close();
    churn = nullptr;
  });
  work.reset();
  thread.join();

  uint64_t answered = 0, garbage = 0;
  for (auto& a : attackers) {
    EXPECT_EQ(a->fault, "") << a->sid;
    EXPECT_EQ(a->outstanding, 0u) << a->sid;
    answered += a->answered;
    garbage += a->garbage;
  }
  std::printf("flood: %llu unknown-session and %llu non-JSON messages, %llu connections churned; "
              "healthy pair %llu round trips, longest %lld ms\n",
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(garbage),
              static_cast<unsigned long long>(churned.load()), static_cast<unsigned long long>(round_trips),
              static_cast<long long>(longest.count()));
  EXPECT_GT(answered, 1000u) << "the flood should outrun the rate limit by far";

  namespace fs = std::filesystem;
  const std::string log_path = dir.Join("Sorvani/Veltrane/host.log");
  std::string previous = testsupport::ReadFile(log_path + ".1").value_or("");
  std::string current = testsupport::ReadFile(log_path).value_or("");
  EXPECT_LE(previous.size() + current.size(), size_t{2 << 20} + 4096);
  EXPECT_EQ(previous, "") << "the rate limit alone keeps a short flood within one file";

  Tally file;
  Count(current, file);
  EXPECT_TRUE(file.malformed.empty()) << file.malformed.front();
  EXPECT_EQ(file.written["start"], 1u);
  EXPECT_EQ(file.written["exit"], 1u);
  EXPECT_TRUE(current.ends_with(" level=INFO msg=exit pid=" + std::to_string(browser.pid()) + "\n"));
  EXPECT_EQ(file.Total("message for unknown session"), answered);
  EXPECT_EQ(file.Total("non-JSON message ignored"), garbage);
  EXPECT_EQ(file.Total("new connection"), hellos.load());
  EXPECT_GT(file.suppressed["message for unknown session"], 0u);
  // The healthy session's own records are all there.
  EXPECT_EQ(file.written["relayed"], round_trips);
  EXPECT_EQ(file.written["ACK relayed to android"], round_trips);
  EXPECT_EQ(file.written["registered"], 1u + attackers.size() + 1u);  // the extension too

  // Standard error had the same records.
  for (const char* msg : {"start", "exit", "message for unknown session", "non-JSON message ignored",
                          "new connection", "relayed", "log records suppressed"}) {
    EXPECT_EQ(browser.Count(msg), file.written[msg]) << msg;
  }
  EXPECT_TRUE(browser.Foreign().empty()) << browser.Foreign().front();
}

}  // namespace
}  // namespace loadtest
