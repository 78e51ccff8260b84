// The native session on a LAN where one host holds every connection it can.
// The program starts with a soft limit of 1,024 open files, as a desktop
// session gives a browser's children; it raises the limit and serves up to
// relay::ConnectionCap connections at once. One address (127.0.0.1) opens
// upgraded connections that read HELLO and sit idle, up to that cap; phones
// come from another (127.0.0.9), each into a session the browser has bound.
// What must hold:
//   - the cap is at least 1,000 connections, and the attacker's are all held
//     up to it; one more, and the oldest of them gets the close frame 1013;
//   - a phone is served (HELLO, then REGISTERED) within 2 seconds, again 10
//     seconds later, and again after the attacker registered every
//     connection it holds as a phone of a session of its own; each time the
//     attacker's oldest connection makes room, and the phone's CREDENTIALS
//     reach the browser and its ACK comes back;
//   - no phone in a bound session is ever evicted;
//   - resident memory at most the hostile-LAN bound (not under the
//     sanitizers, whose memory it is).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/client.h"
#include "load/plan.h"
#include "load/program.h"
#include "relay/relay.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace loadtest {
namespace {

using namespace std::chrono_literals;
using ConnPtr = std::shared_ptr<Conn>;

constexpr uint64_t kDesktopFiles = 1024;
constexpr auto kServedWithin = 2s;
constexpr auto kLater = 10s;
// Connections the attacker has opening at once.
constexpr size_t kWindow = 64;
constexpr std::string_view kPhoneAddress = "127.0.0.9";

// Waits until `done` holds, at most `timeout`.
template <class F>
bool WaitFor(F done, std::chrono::seconds timeout = 60s) {
  for (auto deadline = Clock::now() + timeout; !done();) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The phones and the attacker on one Asio thread; the test's thread reads
// their figures when they have settled.
class Lan {
 public:
  explicit Lan(uint16_t port) : port_(port), thread_([this] { io_.run(); }) {}
  ~Lan() {
    Do([this] {
      for (const ConnPtr& c : attacker_) {
        c->onEnd = nullptr;
        c->Close();
      }
      for (auto& p : phones_) {
        p->c->onEnd = nullptr;
        p->c->Close();
      }
    });
    work_.reset();
    thread_.join();
  }

  // Runs `f` on the Asio thread and waits for it.
  template <class F>
  void Do(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The attacker opens `n` more connections, kWindow at a time.
  void Attack(size_t n) {
    Do([this, n] {
      toOpen_ += n;
      OpenMore();
    });
  }
  // Each connection the attacker holds registers as a phone of a session of
  // its own.
  void RegisterAll() {
    Do([this] {
      for (size_t i = 0; i < attacker_.size(); ++i) {
        if (attacker_[i]->open()) attacker_[i]->Send(R"({"type":"REGISTER","sid":"made-up-)" + std::to_string(i) + R"(","role":"android"})");
      }
    });
  }

  struct Phone {
    ConnPtr c;
    std::string sid;
    Clock::time_point began;
    std::atomic<int64_t> servedMs{-1};  // REGISTERED, after the connect began
    std::atomic<bool> acked{false};
    std::string fault;  // on the Asio thread
  };
  // A phone from kPhoneAddress: registers in `sid`, then sends `creds`.
  Phone& AddPhone(const std::string& sid, const std::string& creds) {
    phones_.push_back(std::make_unique<Phone>());
    Phone& p = *phones_.back();
    p.sid = sid;
    Do([this, &p, creds] {
      p.c = Conn::Make(io_, port_, {.local = std::string(kPhoneAddress)});
      p.c->onMessage = [&p, creds](std::string& m) {
        if (m.starts_with(kHelloHead)) {
          p.c->Send(R"({"type":"REGISTER","sid":")" + p.sid + R"(","role":"android"})");
        } else if (m.starts_with(kRegisteredHead) && p.servedMs < 0) {
          p.servedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.began).count();
          p.c->Send(creds);
        } else if (m == kAck) {
          p.acked = true;
        } else if (p.fault.empty()) {
          p.fault = "got " + m.substr(0, 80);
        }
      };
      p.c->onEnd = [&p] {
        if (p.fault.empty()) p.fault = "ended, close code " + std::to_string(p.c->closeCode);
      };
      p.began = Clock::now();
      p.c->Start();
    });
    return p;
  }

  // Figures; read once the Asio thread has settled (through Do).
  std::atomic<size_t> greeted{0}, registered{0}, ended{0};
  std::vector<ConnPtr> attacker_;  // oldest first
  std::vector<std::unique_ptr<Phone>> phones_;

 private:
  void OpenMore() {
    while (toOpen_ > 0 && opening_ < kWindow) {
      --toOpen_;
      ++opening_;
      ConnPtr c = Conn::Make(io_, port_, {});
      c->onMessage = [this](std::string& m) {
        if (m.starts_with(kHelloHead)) {
          --opening_;
          ++greeted;
          OpenMore();
        } else if (m.starts_with(kRegisteredHead)) {
          ++registered;
        }
      };
      c->onEnd = [this, c = c.get()] {
        if (c->messages == 0) {
          --opening_;
          OpenMore();
        }
        ++ended;
      };
      attacker_.push_back(c);
      c->Start();
    }
  }

  uint16_t port_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  size_t toOpen_ = 0, opening_ = 0;
};

TEST(SlotsLoadTest, IdleConnectionsUpToTheCapNeverLockThePhoneOut) {
  // The program raises its limit within a hard one that leaves this process
  // room for its own side of every connection.
  uint64_t files = RaiseFileLimit();
  uint64_t hard = std::min(files / 2, relay::kDescriptorCeiling);
  size_t cap = relay::ConnectionCap(hard);
  ASSERT_GE(cap, 1000u) << "too few open files allowed: " << files;

  testsupport::TempDir dir;
  Program browser(testsupport::Binary(), {.args = {"chrome-extension://ndkgbhbcmkjlmnpnfgiahfefdamkajfa/"},
                                          .env = {{"LOCALAPPDATA", dir.path()}},
                                          .files = std::pair{kDesktopFiles, hard}});
  ASSERT_TRUE(browser.started());
  uint16_t port = StartSession(browser, {"home", "first", "later", "last"});
  ASSERT_NE(port, 0);
  Lan lan(port);
  // The browser: the phone's CREDENTIALS arrive unchanged and are
  // acknowledged.
  auto deliver = [&](Lan::Phone& p, const std::string& creds) {
    EXPECT_EQ(browser.ReadMessage(30s), creds) << p.sid;
    EXPECT_TRUE(browser.WriteStdin(testsupport::NativeFrame(R"({"type":"ACK","sid":")" + p.sid + R"("})")));
    EXPECT_TRUE(WaitFor([&] { return p.acked.load(); })) << p.sid << ": no ACK";
  };
  auto creds = [](const std::string& sid) { return R"({"type":"CREDENTIALS","sid":")" + sid + R"(","blob":"x"})"; };

  // The phone of the session before the attacker came.
  Lan::Phone& home = lan.AddPhone("home", creds("home"));
  ASSERT_TRUE(WaitFor([&] { return home.servedMs >= 0; }));
  deliver(home, creds("home"));

  // The attacker takes every other slot; all are held.
  auto began = Clock::now();
  lan.Attack(cap - 1);
  ASSERT_TRUE(WaitFor([&] { return lan.greeted + lan.ended >= cap - 1; }, 300s));
  double filled = Seconds(Clock::now() - began);
  std::optional<Memory> full = ReadMemory(browser.pid());
  EXPECT_EQ(lan.greeted, cap - 1);
  EXPECT_EQ(lan.ended, 0u) << "connections ended below the cap";
  // One more: the oldest gives way.
  lan.Attack(1);
  ASSERT_TRUE(WaitFor([&] { return lan.ended == 1u && lan.greeted == cap; }));

  // Phones: now, 10 s later, and after the attacker registered everything.
  std::vector<int64_t> served;
  auto phone = [&](const std::string& sid, size_t evicted) {
    SCOPED_TRACE(sid);
    Lan::Phone& p = lan.AddPhone(sid, creds(sid));
    EXPECT_TRUE(WaitFor([&] { return p.servedMs >= 0; }, 30s)) << "not served";
    served.push_back(p.servedMs);
    EXPECT_LE(p.servedMs, std::chrono::milliseconds(kServedWithin).count());
    deliver(p, creds(sid));
    EXPECT_TRUE(WaitFor([&] { return lan.ended >= evicted; })) << "the attacker's oldest did not go";
  };
  phone("first", 2);
  std::this_thread::sleep_for(kLater);
  phone("later", 3);
  size_t held = lan.greeted - lan.ended;
  lan.RegisterAll();
  EXPECT_TRUE(WaitFor([&] { return lan.registered >= held; }, 120s));
  phone("last", 4);
  std::optional<Memory> end = ReadMemory(browser.pid());

  // Exactly the attacker's oldest went, each with 1013; every phone stays.
  lan.Do([&] {
    for (size_t i = 0; i < lan.attacker_.size(); ++i) {
      const Conn& c = *lan.attacker_[i];
      if (i < 4) {
        EXPECT_TRUE(c.ended()) << i;
        EXPECT_EQ(c.closeCode, 1013) << i;
        EXPECT_EQ(c.closeReason, "try again later") << i;
      } else if (!c.open()) {
        ADD_FAILURE() << "attacker's connection " << i << " ended, close code " << c.closeCode;
        break;
      }
    }
    for (auto& p : lan.phones_) {
      EXPECT_TRUE(p->c->open()) << p->sid;
      EXPECT_EQ(p->fault, "") << p->sid;
    }
  });
  std::map<std::string, uint64_t> warnings = browser.Warnings();
  EXPECT_EQ(warnings["connection evicted"], 4u);
  EXPECT_EQ(warnings["connection refused"], 0u);

  std::printf(
      "connection slots: program limit %llu files (soft %llu at start), cap %zu; the attacker filled it in %.1f s; "
      "phones served in %lld, %lld, %lld ms (bound %lld ms); resident memory %llu KiB at the cap, %llu KiB at the "
      "end, peak %llu KiB (bound %llu KiB)\n",
      (unsigned long long)std::min(hard, relay::kDescriptorCeiling), (unsigned long long)kDesktopFiles, cap, filled,
      (long long)served.at(0), (long long)served.at(1), (long long)served.at(2),
      (long long)std::chrono::milliseconds(kServedWithin).count(), (unsigned long long)(full ? full->rssKiB : 0),
      (unsigned long long)(end ? end->rssKiB : 0), (unsigned long long)(end ? end->peakKiB : 0),
      (unsigned long long)kHostilePeakKiB);
  if (!kSanitized) {
    ASSERT_TRUE(end);
    EXPECT_LE(end->peakKiB, kHostilePeakKiB);
  }

  ASSERT_TRUE(browser.Running());
  browser.CloseStdin();
  EXPECT_EQ(browser.WaitExit(10s), 0);
  for (const std::string& e : browser.Errors()) ADD_FAILURE() << "program: " << e;
  for (const std::string& f : browser.Foreign()) ADD_FAILURE() << "program wrote: " << f;
}

}  // namespace
}  // namespace loadtest
