// The standalone relay on a hostile LAN: hundreds of connections that each
// send an unfinished request header of about 1 MB, or an unfinished
// WebSocket message of 65,000 bytes, and hold it, while a phone and an
// extension go on exchanging CREDENTIALS and ACKs. The relay's resident
// memory is read from /proc every 50 ms the whole time.
//
// Three rounds, in this order: the headers (500 connections), the messages
// (500), both together (1,000). Each round opens its connections, holds them
// for the load phase (VELTRANE_LOAD_SECONDS, 3 s in the test command), then
// closes them and waits 2 seconds. What must hold:
//   - resident memory at most 48 MiB at any time;
//   - 2 seconds after a round's connections have gone, at most
//     max(2 x idle, idle + 4 MiB), idle being the relay's size before the
//     first connection;
//   - the phone's every message reaches the extension unchanged, and every
//     ACK comes back within 1 second (checked in an optimised build);
//   - a hostile connection that the relay ends got 431 or the close frame
//     1009, as its own limit would have given it (or, held past 10 seconds,
//     an unfinished header, nothing), and the relay wrote one WARN record
//     "input budget exceeded" per connection it ended for memory.
// Under the sanitizers the memory belongs to them and the machine is slower:
// the figures are printed, the memory and time bounds are not checked, and
// the rounds have 200 connections of each kind.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/client.h"
#include "load/plan.h"
#include "load/program.h"
#include "support/child.h"

namespace loadtest {
namespace {

using namespace std::chrono_literals;
using ConnPtr = std::shared_ptr<Conn>;

constexpr size_t kHeaderBytes = 1020000;
constexpr size_t kMessageBytes = 65000;
constexpr auto kSettle = 2s;
constexpr auto kRoundTripBound = 1s;
// The round trips are checked against the program as it is released; built
// for debugging, it spends most of its time elsewhere.
#ifdef NDEBUG
constexpr bool kTimed = !kSanitized;
#else
constexpr bool kTimed = false;
#endif

std::string Register(const std::string& sid, std::string_view role) {
  return R"({"type":"REGISTER","sid":")" + sid + R"(","role":")" + std::string(role) + R"("})";
}

// The phone's n-th CREDENTIALS: 200 bytes and 40 kB in turn.
std::string Credentials(uint64_t n) {
  std::string m = R"({"type":"CREDENTIALS","sid":"hostile","n":)" + std::to_string(n) + R"(,"blob":")";
  size_t size = n % 2 == 0 ? 200 : 40000;
  m.append(size - m.size() - 2, static_cast<char>('a' + n % 26));
  return m + "\"}";
}

// A phone and an extension on an I/O thread of their own, as two devices
// would be: the phone sends the next CREDENTIALS as soon as the ACK for the
// last one is back.
class HealthyPair {
 public:
  explicit HealthyPair(uint16_t port) : port_(port) {}
  ~HealthyPair() { Stop(); }

  void Start() {
    begun_ = Clock::now();
    ext_ = Conn::Make(io_, port_, {});
    phone_ = Conn::Make(io_, port_, {});
    ext_->onMessage = [this](std::string& m) {
      if (!extReady_) {
        if (m.starts_with(kHelloHead)) {
          ext_->Send(Register("hostile", "extension"));
        } else if (m.starts_with(R"({"type":"REGISTERED")")) {
          extReady_ = true;
          Begin();
        }
        return;
      }
      if (m != expected_) Fault("the extension got message " + std::to_string(delivered) + " changed");
      ++delivered;
      ext_->Send(kAck);
    };
    phone_->onMessage = [this](std::string& m) {
      if (!phoneReady_) {
        if (m.starts_with(kHelloHead)) {
          phone_->Send(Register("hostile", "android"));
        } else if (m.starts_with(R"({"type":"REGISTERED")")) {
          phoneReady_ = true;
          Begin();
        }
        return;
      }
      if (m != kAck) {
        Fault("the phone got " + m.substr(0, 80));
        return;
      }
      ++acked;
      Took(Clock::now() - sentAt_);
      Send();
    };
    for (Conn* c : {ext_.get(), phone_.get()}) {
      c->onEnd = [this, c] {
        if (!stopping_) Fault(std::string("the healthy ") + (c == ext_.get() ? "extension" : "phone") + " connection ended");
      };
      c->Start();
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  bool exchanging() const { return exchanging_; }

  // Stops sending, waits up to 5 seconds for the last ACK, closes both.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      stopping_ = true;
      Finish(100);
    });
    thread_.join();
  }

  // Figures, read after Stop.
  uint64_t sent = 0, delivered = 0, acked = 0;
  Clock::duration longest{};
  double longestAt = 0;  // seconds after the start
  std::vector<std::string> faults;

 private:
  void Fault(std::string what) {
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
  void Took(Clock::duration d) {
    if (d > longest) {
      longest = d;
      longestAt = Seconds(Clock::now() - begun_);
    }
  }
  void Begin() {
    if (!extReady_ || !phoneReady_) return;
    exchanging_ = true;
    Send();
  }
  void Send() {
    if (stopping_ || acked < sent) return;
    expected_ = Credentials(sent);
    sentAt_ = Clock::now();
    ++sent;
    phone_->Send(expected_);
  }
  void Finish(int left) {
    if (acked == sent || left == 0) {
      if (acked != sent) {
        Fault("the last ACK never came");
        Took(Clock::now() - sentAt_);
      }
      for (const ConnPtr& c : {ext_, phone_}) {
        c->onMessage = nullptr;
        c->onEnd = nullptr;
        c->Close();
      }
      return;
    }
    timer_.expires_after(50ms);
    timer_.async_wait([this, left](const error_code& ec) {
      if (!ec) Finish(left - 1);
    });
  }

  uint16_t port_;
  asio::io_context io_{1};
  asio::steady_timer timer_{io_};
  std::thread thread_;
  ConnPtr ext_, phone_;
  bool extReady_ = false, phoneReady_ = false, stopping_ = false;
  std::atomic<bool> exchanging_{false};
  Clock::time_point begun_, sentAt_;
  std::string expected_;
};

struct Round {
  std::string name;
  int headers = 0;
  int messages = 0;
  // Figures.
  uint64_t peakKiB = 0;
  uint64_t afterKiB = 0;
  int openAtHold = 0;
  int endedByRelay = 0;
  int answered = 0;      // of those: 431 or close 1009
  int timedOut = 0;      // of those: an unfinished header after 10 s, no answer
  int unexplained = 0;   // of those: anything else
  uint64_t warnings = 0; // "input budget exceeded" during the round
  double began = 0;      // seconds after the start
  double seconds = 0;
  double cpu = 0;        // the relay's CPU seconds in the round
};

// The hostile connections, round after round, on the test's main thread.
class HostileLoad {
 public:
  HostileLoad(asio::io_context& io, Program& relay, uint16_t port, std::vector<Round> rounds,
              std::chrono::seconds hold, const HealthyPair& pair)
      : rounds(std::move(rounds)), io_(io), relay_(relay), port_(port), hold_(hold), pair_(pair), tick_(io), next_(io) {}

  void Begin();
  void CloseAll();

  std::vector<Round> rounds;
  std::vector<std::string> faults;
  uint64_t idleKiB = 0, peakKiB = 0, hwmKiB = 0;
  bool done = false;

 private:
  void Fault(std::string what) {
    if (faults.size() < 50) faults.push_back(std::move(what));
  }
  void Tick();
  void StartRound();
  void EndRound();
  void Settled();

  asio::io_context& io_;
  Program& relay_;
  uint16_t port_;
  std::chrono::seconds hold_;
  const HealthyPair& pair_;
  asio::steady_timer tick_, next_;
  bool started_ = false;
  Clock::time_point begun_, roundStart_;
  size_t round_ = 0;
  bool inRound_ = false;
  uint64_t warningsBefore_ = 0;
  double cpuBefore_ = 0;
  std::vector<ConnPtr> hostile_;
  std::shared_ptr<const std::string> header_, fragment_;
};

void HostileLoad::Begin() {
  begun_ = Clock::now();
  if (auto m = ReadMemory(relay_.pid())) idleKiB = m->rssKiB;
  std::string header = "GET / HTTP/1.1\r\nHost: relay\r\nX-Pad: ";
  header.append(kHeaderBytes - header.size(), 'h');
  header_ = std::make_shared<const std::string>(std::move(header));
  fragment_ = std::make_shared<const std::string>(ClientFrame(0x01, std::string(kMessageBytes, 'm'), 0x0a0b0c0d));
  Tick();
}

void HostileLoad::Tick() {
  if (auto m = ReadMemory(relay_.pid())) {
    peakKiB = std::max(peakKiB, m->rssKiB);
    hwmKiB = std::max(hwmKiB, m->peakKiB);
    if (inRound_) rounds[round_].peakKiB = std::max(rounds[round_].peakKiB, m->rssKiB);
  }
  if (!started_ && pair_.exchanging()) {
    started_ = true;
    StartRound();
  }
  if (!started_ && Clock::now() - begun_ > 30s) {
    Fault("the healthy pair never began");
    done = true;
    io_.stop();
    return;
  }
  tick_.expires_after(50ms);
  tick_.async_wait([this](const error_code& ec) {
    if (!ec) Tick();
  });
}

void HostileLoad::StartRound() {
  Round& r = rounds[round_];
  inRound_ = true;
  roundStart_ = Clock::now();
  r.began = Seconds(roundStart_ - begun_);
  warningsBefore_ = relay_.Warnings()["input budget exceeded"];
  cpuBefore_ = ReadCpuSeconds(relay_.pid()).value_or(0);
  hostile_.clear();
  for (int i = 0; i < r.headers + r.messages; ++i) {
    bool header = r.messages == 0 || (r.headers > 0 && i % 2 == 0);  // mixed: every other one
    ConnPtr c = Conn::Make(io_, port_, {.kind = header ? Conn::Kind::kRaw : Conn::Kind::kWebSocket});
    std::shared_ptr<const std::string> bytes = header ? header_ : fragment_;
    c->onOpen = [c = c.get(), bytes] { c->SendShared(bytes); };
    hostile_.push_back(c);
    c->Start();
  }
  next_.expires_after(hold_);
  next_.async_wait([this](const error_code& ec) {
    if (!ec) EndRound();
  });
}

void HostileLoad::EndRound() {
  Round& r = rounds[round_];
  for (const ConnPtr& c : hostile_) {
    if (!c->ended()) {
      ++r.openAtHold;
      continue;
    }
    ++r.endedByRelay;
    bool answered = c->raw.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n") || c->closeCode == 1009;
    bool timer = c->rawBytes == 0 && c->closeCode == -1 && c->endedAt() - c->startedAt() >= 9500ms;
    if (answered) {
      ++r.answered;
    } else if (timer) {
      ++r.timedOut;
    } else {
      ++r.unexplained;
      if (!c->failure.empty()) Fault(r.name + ": a connection failed: " + c->failure);
    }
  }
  for (const ConnPtr& c : hostile_) {
    c->onOpen = nullptr;
    c->Close();
  }
  hostile_.clear();
  next_.expires_after(kSettle);
  next_.async_wait([this](const error_code& ec) {
    if (!ec) Settled();
  });
}

void HostileLoad::Settled() {
  Round& r = rounds[round_];
  if (auto m = ReadMemory(relay_.pid())) r.afterKiB = m->rssKiB;
  r.warnings = relay_.Warnings()["input budget exceeded"] - warningsBefore_;
  r.seconds = Seconds(Clock::now() - roundStart_);
  r.cpu = ReadCpuSeconds(relay_.pid()).value_or(0) - cpuBefore_;
  inRound_ = false;
  if (++round_ < rounds.size()) {
    StartRound();
    return;
  }
  done = true;
  tick_.cancel();
  io_.stop();
}

void HostileLoad::CloseAll() {
  tick_.cancel();
  next_.cancel();
  for (const ConnPtr& c : hostile_) {
    c->onOpen = nullptr;
    c->Close();
  }
  hostile_.clear();
}

TEST(HostileLoadTest, UnfinishedInputStaysWithinBoundsWhileAPhoneIsServed) {
  int n = kSanitized ? 200 : 500;
  uint64_t files = RaiseFileLimit();
  ASSERT_GE(files, static_cast<uint64_t>(2 * n + 200)) << "too few open files allowed";

  Program relay(testsupport::Binary(), {.args = {"-relay-addr", "127.0.0.1:0"}});
  ASSERT_TRUE(relay.started());
  std::optional<std::string> listening = relay.WaitForLine("msg=\"Veltrane relay listening\"", 10s);
  ASSERT_TRUE(listening) << "no listening record";
  size_t at = listening->find("addr=ws://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << *listening;
  uint16_t port = static_cast<uint16_t>(std::stoi(listening->substr(at + 20)));

  std::vector<Round> rounds = {
      {.name = "unfinished headers", .headers = n},
      {.name = "unfinished messages", .messages = n},
      {.name = "both", .headers = n, .messages = n},
  };
  std::chrono::seconds hold = LoadSeconds(3s);
  HealthyPair pair(port);
  asio::io_context io(1);
  auto load = std::make_unique<HostileLoad>(io, relay, port, rounds, hold, pair);
  pair.Start();
  load->Begin();
  // Bounded: the rounds with their holds and settling, and a minute to spare.
  io.run_for(3 * (hold + kSettle) + 60s);
  load->CloseAll();
  io.restart();
  io.poll();
  pair.Stop();
  HostileLoad& l = *load;
  bool running = relay.Running();

  uint64_t afterBound = std::max(2 * l.idleKiB, l.idleKiB + 4 * 1024);
  std::printf("hostile LAN: relay idle %llu KiB; peak %llu KiB sampled, %llu KiB by the kernel (bound %llu KiB)\n",
              (unsigned long long)l.idleKiB, (unsigned long long)l.peakKiB, (unsigned long long)l.hwmKiB,
              (unsigned long long)kHostilePeakKiB);
  for (const Round& r : l.rounds) {
    std::printf(
        "  %s (%d headers of %zu bytes, %d messages of %zu bytes), from %.1f s: peak %llu KiB, %llu KiB 2 s after "
        "they left (bound %llu KiB); %d held to the end, %d ended by the relay (%d with 431 or 1009, %d by the "
        "header timer), %llu budget records, %.1f s, relay CPU %.2f s\n",
        r.name.c_str(), r.headers, kHeaderBytes, r.messages, kMessageBytes, r.began, (unsigned long long)r.peakKiB,
        (unsigned long long)r.afterKiB, (unsigned long long)afterBound, r.openAtHold, r.endedByRelay, r.answered,
        r.timedOut, (unsigned long long)r.warnings, r.seconds, r.cpu);
  }
  std::printf("  healthy pair: %llu messages sent, %llu delivered, %llu ACKs; longest round trip %.0f ms (at %.1f s)\n",
              (unsigned long long)pair.sent, (unsigned long long)pair.delivered, (unsigned long long)pair.acked,
              Seconds(pair.longest) * 1000, pair.longestAt);

  EXPECT_TRUE(running) << "the relay ended";
  EXPECT_TRUE(l.done) << "the rounds did not finish";
  for (const std::string& f : l.faults) ADD_FAILURE() << f;
  for (const std::string& f : pair.faults) ADD_FAILURE() << f;
  for (const Round& r : l.rounds) {
    EXPECT_EQ(r.unexplained, 0) << r.name << ": connections ended without 431, 1009 or the header timer";
    // One record per connection ended for the budget; a connection ended
    // just as its round closed may have its record without its answer.
    EXPECT_GE(r.warnings, static_cast<uint64_t>(r.answered)) << r.name;
    EXPECT_LE(r.warnings, static_cast<uint64_t>(r.answered + r.openAtHold)) << r.name;
    if (!kSanitized) {
      EXPECT_LE(r.peakKiB, kHostilePeakKiB) << r.name;
      EXPECT_LE(r.afterKiB, afterBound) << r.name << ": memory not handed back";
    }
  }
  EXPECT_GT(pair.sent, 0u);
  EXPECT_EQ(pair.delivered, pair.sent);
  EXPECT_EQ(pair.acked, pair.sent);
  if (!kSanitized) {
    EXPECT_LE(l.hwmKiB, kHostilePeakKiB);
  }
  if (kTimed) {
    EXPECT_LE(pair.longest, kRoundTripBound);
  }
  for (const std::string& e : relay.Errors()) ADD_FAILURE() << "relay: " << e;
  for (const std::string& f : relay.Foreign()) ADD_FAILURE() << "relay wrote: " << f;
}

}  // namespace
}  // namespace loadtest
