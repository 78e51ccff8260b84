// The native-messaging mode under load: the built program started as a
// browser starts it (pipes for standard input and output), phones on the
// LAN port it announces, and a browser that reads slowly, or stops reading.
//
// The phones wait for the extension's ACK before they go beyond 8 messages
// under way, as the phone app does; with 4 of them no more than 32 messages
// ever wait for the browser, under the port's 64. A browser that is slow but
// reads must then never end the session, however slow it is; nor may bursts
// of many phones with hundreds of messages in flight end it while the
// browser reads steadily. One that stops reading while a phone floods ends it
// with "browser stopped reading stdout".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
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

bool LogEndsWith(const std::string& log, const std::string& tail) { return log.ends_with(tail + "\n"); }

// The n-th message of a burst: a CREDENTIALS of 450 bytes, the size the
// phone app sends.
std::string BurstMessage(const std::string& sid, uint64_t n) {
  std::string m = R"({"type":"CREDENTIALS","sid":")" + sid + R"(","n":)" + std::to_string(n) + R"(,"blob":")";
  m.append(450 - 2 - m.size(), static_cast<char>('A' + n % 26));
  return m + "\"}";
}

// A phone of the native session, on the io_context's thread.
struct Phone {
  std::string sid;
  uint64_t k = 0;
  ConnPtr c;
  bool ready = false;
  bool flood = false;  // as fast as it can, without waiting for ACKs
  std::atomic<uint64_t> sent{0}, acked{0};
  std::string fault;
};

// The program in native mode with its log in a folder of the test's own,
// the LAN port from READY, and the phones and idle connections on one Asio
// thread.
class NativeLoad {
 public:
  NativeLoad()
      : browser_(testsupport::Binary(), {.args = {"chrome-extension://ndkgbhbcmkjlmnpnfgiahfefdamkajfa/"},
                                         .env = {{"LOCALAPPDATA", dir_.path()}}}) {}

  ~NativeLoad() {
    asio::post(io_, [this] {
      for (const ConnPtr& c : conns_) {
        c->Close();
        c->onMessage = nullptr;
        c->onDrained = nullptr;
      }
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Program& browser() { return browser_; }
  std::string LogFile() const {
    return testsupport::ReadFile(dir_.Join("Sorvani/Veltrane/host.log")).value_or("");
  }

  // READY's port, after binding `sessions` sessions; 0 on failure.
  uint16_t Start(int sessions) {
    std::vector<std::string> sids;
    for (int i = 0; i < sessions; ++i) sids.push_back("native-" + std::to_string(i));
    port_ = StartSession(browser_, sids);
    if (port_ == 0) return 0;
    baseline_ = ReadMemory(browser_.pid()).value_or(Memory{});
    thread_ = std::thread([this] { io_.run(); });
    return port_;
  }

  // Connects the phones (sessions native-0 ...) and `idle` idle connections;
  // waits until the phones have registered.
  bool Connect(int phones, bool flood, int idle) {
    for (int i = 0; i < phones; ++i) phones_.push_back(std::make_unique<Phone>());
    asio::post(io_, [this, flood, idle] {
      for (size_t i = 0; i < phones_.size(); ++i) {
        Phone& p = *phones_[i];
        p.sid = "native-" + std::to_string(i);
        p.k = i;
        p.flood = flood;
        p.c = Conn::Make(io_, port_, {});
        conns_.push_back(p.c);
        p.c->onMessage = [this, &p](std::string& m) {
          if (!p.ready) {
            if (m.starts_with(kHelloHead)) {
              p.c->Send(R"({"type":"REGISTER","sid":")" + p.sid + R"(","role":"android"})");
            } else if (m.starts_with(kRegisteredHead)) {
              p.ready = true;
              ++ready_;
            } else if (p.fault.empty()) {
              p.fault = "before registering: " + m.substr(0, 80);
            }
            return;
          }
          if (m == kAck) {
            ++p.acked;
            Pump(p);
          } else if (p.flood && m == kExtensionGone) {
            // The port has closed; the session is about to end.
          } else if (p.fault.empty()) {
            p.fault = "got " + m.substr(0, 80);
          }
        };
        p.c->onDrained = [this, &p] {
          if (p.flood && p.ready) Pump(p);
        };
        p.c->Start();
      }
      for (int i = 0; i < idle; ++i) {
        conns_.push_back(Conn::Make(io_, port_, {}));
        conns_.back()->Start();
      }
    });
    auto deadline = Clock::now() + 30s;
    while (ready_ < phones && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ready_ == phones;
  }

  // Each phone sends `each` messages of BurstMessage at once, without
  // waiting for their ACKs.
  void Burst(int each) {
    asio::post(io_, [this, each] {
      for (auto& p : phones_) {
        for (int i = 0; i < each; ++i) p->c->Send(BurstMessage(p->sid, p->sent++));
      }
    });
  }

  void StartSending() {
    asio::post(io_, [this] {
      sending_ = true;
      for (auto& p : phones_) Pump(*p);
    });
  }
  void StopSending() {
    asio::post(io_, [this] { sending_ = false; });
  }

  std::vector<std::unique_ptr<Phone>>& phones() { return phones_; }
  const Memory& baseline() const { return baseline_; }

  // Open connections right now, on the io thread.
  int OpenConns() {
    std::atomic<int> open{-1};
    asio::post(io_, [this, &open] {
      int n = 0;
      for (const ConnPtr& c : conns_) n += c->open();
      open = n;
    });
    while (open < 0) std::this_thread::sleep_for(1ms);
    return open;
  }

 private:
  static constexpr uint64_t kWindow = 8;

  void Pump(Phone& p) {
    if (!sending_) return;
    if (p.flood) {
      if (p.c->queued() == 0 && p.c->open()) p.c->Send(PhoneMessage(p.sid, p.k, p.sent++));
      return;
    }
    while (p.sent - p.acked < kWindow) p.c->Send(PhoneMessage(p.sid, p.k, p.sent++));
  }

  testsupport::TempDir dir_;
  Program browser_;
  Memory baseline_;
  uint16_t port_ = 0;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<ConnPtr> conns_;
  std::atomic<int> ready_{0};
  bool sending_ = false;
};

// Memory of the native session: behind a stuck write the port holds at most
// 64 messages, and a writer that keeps up leaves few more waiting (here
// under kMaxRelayed bytes each) and the one being written; each connection
// under 16 KiB and, for a phone, up to 128 KiB of read buffers (see the relay
// load test) and 32 short answers. Allocator slack as much again.
uint64_t NativeBound(const Memory& baseline, int phones, int conns) {
  return baseline.rssKiB + 2 * (65 * kMaxRelayed / 1024 + static_cast<uint64_t>(conns) * (16 + 8) +
                                static_cast<uint64_t>(phones) * 128 + 2048);
}

TEST(NativeLoadTest, BrowserThatReadsSlowlyNeverEndsTheSession) {
  RaiseFileLimit();
  constexpr int kPhones = 4, kIdle = 100;
  const auto load = LoadSeconds(kSanitized ? 2s : 3s);
  NativeLoad n;
  Program& browser = n.browser();
  uint16_t port = n.Start(kPhones);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(n.Connect(kPhones, false, kIdle));
  auto begun = Clock::now();
  n.StartSending();

  // The browser: reads each message in pieces of 2,000 bytes with a pause
  // after each, stalls for 300 ms every 200 messages, checks each session's
  // messages for order and content, and acknowledges each one.
  std::vector<uint64_t> received(kPhones, 0);
  std::vector<std::string> faults;
  uint64_t total = 0;
  auto deadline = begun + load;
  bool stopped = false;
  for (;;) {
    if (!stopped && Clock::now() >= deadline) {
      n.StopSending();
      stopped = true;
    }
    if (stopped) {
      uint64_t sent = 0;
      for (auto& p : n.phones()) sent += p->sent;
      if (total == sent) break;
    }
    std::optional<std::string> m = browser.ReadMessage(10s, 2000, 1ms);
    ASSERT_TRUE(m) << "the program stopped writing";
    size_t at = m->find(R"("n":)");
    size_t k = 0;
    for (; k < kPhones; ++k) {
      if (*m == PhoneMessage("native-" + std::to_string(k), k, received[k])) break;
    }
    if (k == kPhones) {
      if (faults.size() < 10) faults.push_back("unexpected message: " + m->substr(0, at == std::string::npos ? 80 : at + 12));
      continue;
    }
    ++received[k];
    ++total;
    ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"ACK","sid":"native-)" + std::to_string(k) + R"("})")));
    if (total % 200 == 0) std::this_thread::sleep_for(300ms);
  }
  // Every ACK reaches its phone.
  auto until = Clock::now() + 10s;
  auto acked = [&] {
    uint64_t a = 0;
    for (auto& p : n.phones()) a += p->acked;
    return a;
  };
  while (acked() < total && Clock::now() < until) std::this_thread::sleep_for(10ms);
  double seconds = Seconds(Clock::now() - begun);
  std::optional<Memory> memory = ReadMemory(browser.pid());
  ASSERT_TRUE(browser.Running()) << "the session ended under a slow browser";
  int open = n.OpenConns();

  browser.CloseStdin();
  EXPECT_EQ(browser.WaitExit(10s), 0);
  EXPECT_TRUE(browser.WaitForLine("msg=\"stdin EOF: browser closed the port; closing LAN listener and exiting\"", 1s));

  uint64_t sent = 0;
  for (auto& p : n.phones()) {
    sent += p->sent;
    EXPECT_EQ(p->fault, "") << p->sid;
  }
  uint64_t peak = memory ? memory->peakKiB : 0;
  uint64_t bound = NativeBound(n.baseline(), kPhones, kPhones + kIdle);
  std::printf(
      "native load, slow browser: %d connections open, %.1f s; messages sent %llu, delivered %llu, lost %lld, "
      "ACKs back %llu; resident memory %llu KiB at start, peak %llu KiB (bound %llu KiB)\n",
      open, seconds, (unsigned long long)sent, (unsigned long long)total, (long long)(sent - total),
      (unsigned long long)acked(), (unsigned long long)n.baseline().rssKiB, (unsigned long long)peak,
      (unsigned long long)bound);
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(open, kPhones + kIdle);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(total, sent);
  EXPECT_EQ(acked(), sent);
  if (!kSanitized) {
    EXPECT_LE(peak, bound);
  }
  for (const std::string& e : browser.Errors()) ADD_FAILURE() << "program: " << e;
  for (const std::string& f : browser.Foreign()) ADD_FAILURE() << "program wrote: " << f;
}

TEST(NativeLoadTest, BurstsOfManyPhonesReachABrowserThatReadsSteadily) {
  RaiseFileLimit();
  constexpr int kPhones = 20;
  NativeLoad n;
  Program& browser = n.browser();
  ASSERT_NE(n.Start(kPhones), 0);
  // The program gave its output pipe room for the bursts.
  EXPECT_EQ(browser.StdoutPipeBytes(), size_t{1} << 20);
  ASSERT_TRUE(n.Connect(kPhones, false, 0));

  auto acked = [&] {
    uint64_t a = 0;
    for (auto& p : n.phones()) a += p->acked;
    return a;
  };
  std::vector<uint64_t> received(kPhones, 0);
  uint64_t total = 0;
  for (int each : {8, 16, 16}) {
    SCOPED_TRACE(each);
    n.Burst(each);
    // The browser: a pause after each message, checks each session's order,
    // acknowledges each message.
    for (int i = 0; i < kPhones * each; ++i) {
      std::optional<std::string> m = browser.ReadMessage(10s);
      ASSERT_TRUE(m) << "the program stopped writing after " << total << " messages";
      int k = 0;
      while (k < kPhones && *m != BurstMessage("native-" + std::to_string(k), received[k])) ++k;
      ASSERT_LT(k, kPhones) << "unexpected message: " << m->substr(0, 60);
      ++received[k];
      ++total;
      ASSERT_TRUE(browser.WriteStdin(NativeFrame(R"({"type":"ACK","sid":"native-)" + std::to_string(k) + R"("})")));
      std::this_thread::sleep_for(1ms);
    }
    auto until = Clock::now() + 10s;
    while (acked() < total && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(acked(), total);
  }
  std::optional<Memory> memory = ReadMemory(browser.pid());
  ASSERT_TRUE(browser.Running());
  browser.CloseStdin();
  EXPECT_EQ(browser.WaitExit(10s), 0);
  std::printf("native load, bursts of %d phones: %llu messages delivered, %llu ACKs back; peak %llu KiB\n",
              kPhones, (unsigned long long)total, (unsigned long long)acked(),
              (unsigned long long)(memory ? memory->peakKiB : 0));
  for (auto& p : n.phones()) EXPECT_EQ(p->fault, "") << p->sid;
  for (const std::string& e : browser.Errors()) ADD_FAILURE() << "program: " << e;
  for (const std::string& f : browser.Foreign()) ADD_FAILURE() << "program wrote: " << f;
}

TEST(NativeLoadTest, BrowserThatStopsReadingEndsTheSession) {
  RaiseFileLimit();
  constexpr int kPhones = 4, kIdle = 100;
  NativeLoad n;
  Program& browser = n.browser();
  uint16_t port = n.Start(kPhones);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(n.Connect(kPhones, true, kIdle));
  auto begun = Clock::now();
  // From here on the browser reads nothing; the phones send as fast as they can.
  n.StartSending();

  uint64_t peak = 0;
  while (browser.Running() && Clock::now() - begun < 30s) {
    if (std::optional<Memory> m = ReadMemory(browser.pid())) peak = std::max(peak, m->peakKiB);
    std::this_thread::sleep_for(20ms);
  }
  std::optional<int> code = browser.WaitExit(1s);
  double seconds = Seconds(Clock::now() - begun);
  uint64_t sent = 0;
  for (auto& p : n.phones()) sent += p->sent;
  uint64_t bound = NativeBound(n.baseline(), kPhones, kPhones + kIdle);
  std::printf(
      "native load, browser stops reading: the session ended after %.1f s and %llu messages; resident memory "
      "%llu KiB at start, peak %llu KiB (bound %llu KiB)\n",
      seconds, (unsigned long long)sent, (unsigned long long)n.baseline().rssKiB, (unsigned long long)peak,
      (unsigned long long)bound);
  ASSERT_EQ(code, 1);
  if (!kSanitized) {
    EXPECT_LE(peak, bound);
  }
  std::vector<std::string> errors = browser.Errors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  const std::string exit = " level=ERROR msg=exit pid=" + std::to_string(browser.pid()) +
                           " err=\"browser stopped reading stdout\"";
  EXPECT_TRUE(errors[0].ends_with(exit)) << errors[0];
  EXPECT_TRUE(LogEndsWith(n.LogFile(), exit)) << n.LogFile().substr(n.LogFile().size() - std::min<size_t>(n.LogFile().size(), 500));
  for (const std::string& f : browser.Foreign()) ADD_FAILURE() << "program wrote: " << f;
  for (auto& p : n.phones()) {
    EXPECT_EQ(p->fault, "") << p->sid;
  }
}

}  // namespace
}  // namespace loadtest
