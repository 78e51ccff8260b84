// The standalone relay under load, floods and slow peers: the built program
// as a child process, a thousand and more clients on 127.0.0.1, all driven
// by one Asio thread of the test.
//
// The connections held at once (numbers of the test command's debug run;
// under the sanitizers 400 with the same shares):
//   - 100 sessions, each an extension and a phone. Every phone keeps 8
//     messages under way for the whole load phase; the extension checks that
//     each arrives exactly once, in order, byte for byte, and acknowledges
//     it; the phone counts the ACKs.
//   - 100 slow readers (10 %): 90 extensions whose phones feed them as fast
//     as they can, and 10 phones that send requests without ever reading the
//     answers. The relay must drop them (no close frame; "connection closed"
//     with code -1) while the healthy sessions lose nothing.
//   - 610 idle connections; each must still be served at the end.
// Meanwhile, once a second, floods: a sender of large messages as fast as
// it can, messages over the 64 KiB limit, a message in a stream of empty
// fragments that lasts the whole load phase, messages in one-byte
// fragments, a thousand pings (and one pinger that never reads its pongs),
// a hundred connections opened and dropped at once, and garbage HTTP. From
// the start, 70 handshakes that never finish, which the relay must close
// after 10 seconds.
#include <gtest/gtest.h>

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

constexpr std::string_view kUnauthorized = R"({"type":"ERROR","reason":"unauthorized"})";
// Answered with "unauthorized" on a connection that has not registered; the
// relay logs nothing for it.
const std::string kProbe = R"({"type":"CREDENTIALS","probe":true})";

std::string Register(const std::string& sid, std::string_view role) {
  return R"({"type":"REGISTER","sid":")" + sid + R"(","role":")" + std::string(role) + R"("})";
}

std::string Registered(std::string_view role) {
  return R"({"type":"REGISTERED","role":")" + std::string(role) + R"(","lanIps":)";
}

std::string Head(std::string_view m) { return std::string(m.substr(0, 80)); }

struct Plan {
  int pairs;
  int idle;
  int slowExtensions;  // each with a phone that feeds it
  int slowPhones;
  std::chrono::seconds load;
  uint64_t window = 8;  // messages under way per phone
  int held() const { return 2 * pairs + idle + 2 * slowExtensions + slowPhones; }
};

Plan RelayPlan() {
  // Slow readers are 10 %. A slow phone costs the relay thousands of
  // answers before its buffers are full, a slow extension a hundred
  // messages: most of them are extensions.
  if (kSanitized) return {.pairs = 40, .idle = 244, .slowExtensions = 36, .slowPhones = 4, .load = LoadSeconds(6s)};
  return {.pairs = 100, .idle = 610, .slowExtensions = 90, .slowPhones = 10, .load = LoadSeconds(8s)};
}

// A healthy session.
struct Pair {
  std::string sid;
  uint64_t k = 0;
  ConnPtr ext, phone;
  bool extReady = false, phoneReady = false;
  uint64_t sent = 0, received = 0, acked = 0;
  Clock::time_point lastAck;
};

// A slow extension and the phone that feeds it messages of this size.
constexpr size_t kFeedSize = 4000;

struct SlowPair {
  std::string sid;
  ConnPtr ext, feeder;
  bool extReady = false, feederReady = false;
  bool dropSeen = false;  // the feeder got "extension_not_connected"
  uint64_t fed = 0;
};

// A flood connection and what must become of it.
struct Probe {
  std::string what;
  ConnPtr c;
  int wantClose = 0;     // the close code the relay must send; 0: none expected
  int wantAnswers = -1;  // "unauthorized" answers after HELLO; -1: not checked
  std::string wantPrefix;  // raw connections: how the answer starts
  int wantPlain = 0;       // raw connections: this many plain answers
  std::vector<std::string> got;
};

class RelayLoad {
 public:
  RelayLoad(asio::io_context& io, Program& relay, uint16_t port, Plan plan)
      : plan_(plan), io_(io), relay_(relay), port_(port), tick_(io), second_(io) {}

  void Begin();
  // Closes every connection and lets go of the handlers (and the
  // connections they hold).
  void CloseAll();

  // Figures and findings, read after the io_context has stopped.
  Plan plan_;
  std::vector<std::string> faults;
  int heldAtOnce = 0;
  int maxOpen = 0;
  std::vector<Pair> pairs;
  std::vector<SlowPair> slow;
  std::vector<ConnPtr> slowPhones, idle, halfOpen;
  std::vector<std::string> churned;  // the upgraded ones among the dropped
  ConnPtr silentPinger;
  std::vector<Probe> probes;
  uint64_t pingsSent = 0, floodSent = 0, floodBytes = 0, fragmentsSent = 0, churnedCount = 0;
  uint64_t garbageCount = 0;
  ConnPtr pinger, flooder, streamer;
  Memory baseline{}, sampledPeak{};
  Clock::duration longestAckWait{};  // the longest a phone waited for its next ACK
  Clock::duration longestWait{};     // the longest the final checks waited for one thing
  std::string longestWaitFor;
  Clock::time_point begun, heldAt, loadEnd, drainedAt, doneAt;
  bool timedOut = false;
  std::vector<double> halfOpenClosedAfter;

 private:
  enum class Phase { kConnecting, kLoad, kDraining, kFinal, kDone };
  // How long each phase may take before the scenario gives up on it.
  static constexpr auto kConnectLimit = 60s, kDrainLimit = 30s, kFinalLimit = 60s;

  ConnPtr New(Conn::Options options = {}) {
    ConnPtr c = Conn::Make(io_, port_, options);
    all_.push_back(c);
    return c;
  }
  void Fault(std::string what) {
    if (faults.size() < 50) faults.push_back(std::move(what));
  }
  void Tick();
  void Second();
  bool AllRegistered() const;
  bool Drained() const;
  bool FinalDone() const { return Pending().empty(); }
  std::string Pending() const;
  void StartLoad();
  void Wave();
  void StartFinal();
  void ResumeDropped();
  std::string waitingFor;
  Clock::time_point waitingSince;
  void Pump(Pair& p);
  void Feed(SlowPair& s);
  void NoReadRequests(const ConnPtr& c, int batches, const std::string& batch);
  Probe& NewProbe(std::string what, Conn::Options options = {});

  asio::io_context& io_;
  Program& relay_;
  uint16_t port_;
  asio::steady_timer tick_, second_;
  Phase phase_ = Phase::kConnecting;
  bool sending_ = false;   // the load phase: the phones send
  bool feeding_ = false;   // from the load phase on: the slow extensions are fed
  bool finished_ = false;  // connections may end from here on
  int wave_ = 0;
  std::vector<ConnPtr> all_;
};

void RelayLoad::Begin() {
  begun = Clock::now();
  if (auto m = ReadMemory(relay_.pid())) baseline = *m;

  // Handshakes that never finish: part of a header, nothing at all, or a
  // header one byte a second. The relay closes each 10 seconds after accepting it.
  for (int i = 0; i < 70; ++i) {
    ConnPtr c = New({.kind = Conn::Kind::kRaw});
    if (i < 40) {
      c->onOpen = [c = c.get()] { c->SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"); };
    } else if (i >= 60) {
      c->onOpen = [c = c.get()] { c->SendRaw("GET / HTTP/1.1\r\nX-Slow: "); };
    }
    halfOpen.push_back(c);
  }

  pairs.resize(plan_.pairs);
  for (int i = 0; i < plan_.pairs; ++i) {
    Pair& p = pairs[i];
    p.k = i;
    p.sid = "load-" + std::to_string(i);
    p.ext = New();
    p.phone = New();
    p.ext->onMessage = [this, &p](std::string& m) {
      if (!p.extReady) {
        if (m.starts_with(kHelloHead)) {
          p.ext->Send(Register(p.sid, "extension"));
        } else if (m.starts_with(Registered("extension"))) {
          p.extReady = true;
        } else {
          Fault(p.sid + " extension, before registering, got " + Head(m));
        }
        return;
      }
      if (m != PhoneMessage(p.sid, p.k, p.received)) {
        Fault(p.sid + " extension expected message " + std::to_string(p.received) + ", got " + Head(m));
      }
      ++p.received;
      p.ext->Send(kAck);
    };
    p.phone->onMessage = [this, &p](std::string& m) {
      if (!p.phoneReady) {
        if (m.starts_with(kHelloHead)) {
          p.phone->Send(Register(p.sid, "android"));
        } else if (m.starts_with(Registered("android"))) {
          p.phoneReady = true;
        } else {
          Fault(p.sid + " phone, before registering, got " + Head(m));
        }
        return;
      }
      if (m != kAck) {
        Fault(p.sid + " phone got " + Head(m));
        return;
      }
      if (++p.acked > p.sent) Fault(p.sid + " phone got more ACKs than it sent messages");
      Clock::time_point now = Clock::now();
      longestAckWait = std::max(longestAckWait, now - p.lastAck);
      p.lastAck = now;
      Pump(p);
    };
    for (Conn* c : {p.ext.get(), p.phone.get()}) {
      c->onEnd = [this, &p, c] {
        if (!finished_) Fault(p.sid + " connection ended, close code " + std::to_string(c->closeCode));
      };
    }
  }

  slow.resize(plan_.slowExtensions);
  for (int i = 0; i < plan_.slowExtensions; ++i) {
    SlowPair& s = slow[i];
    s.sid = "slow-" + std::to_string(i);
    // Reads HELLO and REGISTERED, then nothing more.
    s.ext = New({.rcvbuf = 4096, .segment = 536, .local = "127.0.0.2", .readMessages = 2});
    s.feeder = New();
    s.ext->onMessage = [this, &s](std::string& m) {
      if (m.starts_with(kHelloHead)) {
        s.ext->Send(Register(s.sid, "extension"));
      } else if (m.starts_with(Registered("extension"))) {
        s.extReady = true;
      } else if (!s.extReady || !m.starts_with(R"({"type":)")) {
        Fault(s.sid + " slow extension got " + Head(m));
      }
    };
    s.feeder->onMessage = [this, &s](std::string& m) {
      if (m.starts_with(kHelloHead)) {
        s.feeder->Send(Register(s.sid, "android"));
      } else if (m.starts_with(Registered("android"))) {
        s.feederReady = true;
      } else if (m == kExtensionGone) {
        s.dropSeen = true;
      } else {
        Fault(s.sid + " feeding phone got " + Head(m));
      }
    };
    s.feeder->onDrained = [this, &s] { Feed(s); };
    s.feeder->onEnd = [this, &s] {
      if (!finished_) Fault(s.sid + " feeding phone's connection ended");
    };
  }

  for (int i = 0; i < plan_.slowPhones; ++i) slowPhones.push_back(New({.rcvbuf = 4096, .segment = 536, .local = "127.0.0.2", .readMessages = 0}));

  for (int i = 0; i < plan_.idle; ++i) {
    ConnPtr c = New();
    c->onMessage = [this, c = c.get()](std::string& m) {
      bool ok = c->messages == 1 ? m.starts_with(kHelloHead) : c->messages == 2 && m == kUnauthorized;
      if (!ok) Fault("idle connection got, as message " + std::to_string(c->messages) + ", " + Head(m));
    };
    c->onEnd = [this] {
      if (!finished_) Fault("an idle connection ended");
    };
    idle.push_back(c);
  }

  for (const ConnPtr& c : all_) c->Start();
  Tick();
}

bool RelayLoad::AllRegistered() const {
  for (const Pair& p : pairs) {
    if (!p.extReady || !p.phoneReady) return false;
  }
  for (const SlowPair& s : slow) {
    if (!s.extReady || !s.feederReady) return false;
  }
  for (const ConnPtr& c : slowPhones) {
    if (!c->open()) return false;
  }
  for (const ConnPtr& c : idle) {
    if (c->messages < 1) return false;
  }
  return true;
}

void RelayLoad::Tick() {
  if (phase_ == Phase::kDone) return;
  int open = 0;
  for (const ConnPtr& c : all_) open += c->open() ? 1 : 0;
  maxOpen = std::max(maxOpen, open);
  if (auto m = ReadMemory(relay_.pid())) {
    sampledPeak.rssKiB = std::max(sampledPeak.rssKiB, m->rssKiB);
    sampledPeak.peakKiB = std::max(sampledPeak.peakKiB, m->peakKiB);
  }
  Clock::time_point now = Clock::now();
  // Connections that have ended are done with, but for those kept elsewhere.
  std::erase_if(all_, [](const ConnPtr& c) { return c->ended(); });
  switch (phase_) {
    case Phase::kConnecting:
      if (now - begun > kConnectLimit) {
        timedOut = true;
        Fault("not every connection was open and registered after a minute");
        phase_ = Phase::kDone;
        io_.stop();
        return;
      }
      if (AllRegistered()) {
        heldAt = now;
        heldAtOnce = 0;
        for (const Pair& p : pairs) heldAtOnce += p.ext->open() + p.phone->open();
        for (const SlowPair& s : slow) heldAtOnce += s.ext->open() + s.feeder->open();
        for (const ConnPtr& c : slowPhones) heldAtOnce += c->open();
        for (const ConnPtr& c : idle) heldAtOnce += c->open();
        StartLoad();
      }
      break;
    case Phase::kLoad:
      if (now - heldAt >= plan_.load) {
        loadEnd = now;
        sending_ = false;
        phase_ = Phase::kDraining;
      }
      break;
    case Phase::kDraining:
      if (Drained() || now - loadEnd > kDrainLimit) {
        if (!Drained()) Fault("messages or ACKs still missing 30 s after the load");
        drainedAt = now;
        StartFinal();
      }
      break;
    case Phase::kFinal: {
      ResumeDropped();
      // What the final checks waited for longest, for the figures.
      std::string pending = Pending();
      if (pending != waitingFor) {
        if (now - waitingSince > longestWait) longestWait = now - waitingSince, longestWaitFor = waitingFor;
        waitingFor = pending;
        waitingSince = now;
      }
      if (FinalDone() || now - drainedAt > kFinalLimit) {
        if (!FinalDone()) {
          timedOut = true;
          Fault("the final checks did not finish: " + Pending());
        }
        doneAt = now;
        phase_ = Phase::kDone;
        io_.stop();
        return;
      }
      break;
    }
    case Phase::kDone:
      return;
  }
  tick_.expires_after(50ms);
  tick_.async_wait([this](const error_code& ec) {
    if (!ec) Tick();
  });
}

void RelayLoad::Pump(Pair& p) {
  while (sending_ && p.sent - p.acked < plan_.window) p.phone->Send(PhoneMessage(p.sid, p.k, p.sent++));
}

void RelayLoad::Feed(SlowPair& s) {
  static const std::string kFeed =
      ClientFrame(0x81, R"({"type":"CREDENTIALS","pad":")" + std::string(kFeedSize - 32, 'c') + "\"}");
  // Fed until the phone hears that the extension is gone, also after the
  // load phase: on a busy machine the load phase may be over before the
  // buffers are full.
  if (feeding_ && !s.dropSeen && !s.feeder->ended() && !finished_) {
    ++s.fed;
    s.feeder->SendRaw(kFeed);
  }
}

// Sends `batch` after `batch` without reading anything, each once the one
// before it has been written, until `batches` have gone or the relay has
// dropped the connection (the write fails).
void RelayLoad::NoReadRequests(const ConnPtr& c, int batches, const std::string& batch) {
  auto left = std::make_shared<int>(batches);
  c->onDrained = [c = c.get(), left, batch] {
    if (--*left > 0) c->SendRaw(batch);
  };
  c->SendRaw(batch);
}

void RelayLoad::StartLoad() {
  phase_ = Phase::kLoad;
  sending_ = true;
  feeding_ = true;
  for (Pair& p : pairs) {
    p.lastAck = Clock::now();
    Pump(p);
  }
  for (SlowPair& s : slow) Feed(s);

  std::string probes;
  for (int i = 0; i < 200; ++i) probes += ClientFrame(0x81, kProbe);
  for (const ConnPtr& c : slowPhones) NoReadRequests(c, 1000, probes);

  // Pings that are never answered: the pongs back up, and the relay gives
  // the connection up.
  silentPinger = New({.rcvbuf = 4096, .segment = 536, .local = "127.0.0.3", .readMessages = 0});
  silentPinger->onOpen = [this] {
    std::string pings;
    for (int i = 0; i < 100; ++i) pings += ClientFrame(0x89, std::string(125, 'p'));
    NoReadRequests(silentPinger, 1000, pings);
  };
  silentPinger->Start();

  // Large messages as fast as the relay takes them; no answer is due.
  flooder = New();
  const std::string ack = ClientFrame(0x81, R"({"type":"ACK","pad":")" + std::string(16000, 'f') + "\"}", 0x01020304);
  flooder->onOpen = [this, ack] {
    flooder->onDrained = [this, ack] {
      if (!sending_) return;
      ++floodSent;
      floodBytes += ack.size();
      flooder->SendRaw(ack);
    };
    flooder->onDrained();
  };
  flooder->Start();

  // One message in a stream of empty fragments with pings between them,
  // the whole load phase long; finished in the final phase.
  streamer = New();
  streamer->onOpen = [this] {
    std::string batch;
    for (int i = 0; i < 500; ++i) batch += ClientFrame(0x00, "");
    batch += ClientFrame(0x89, "between fragments");
    streamer->SendRaw(ClientFrame(0x01, R"({"type":"CREDENTIALS")"));
    streamer->onDrained = [this, batch] {
      if (!sending_) return;
      fragmentsSent += 500;
      streamer->SendRaw(batch);
    };
    streamer->onDrained();
  };
  streamer->Start();

  pinger = New();
  pinger->Start();

  Second();
}

void RelayLoad::Second() {
  if (phase_ != Phase::kLoad) return;
  Wave();
  second_.expires_after(1s);
  second_.async_wait([this](const error_code& ec) {
    if (!ec) Second();
  });
}

Probe& RelayLoad::NewProbe(std::string what, Conn::Options options) {
  Probe& p = probes.emplace_back();
  p.what = std::move(what) + " (wave " + std::to_string(wave_) + ")";
  p.c = New(options);
  p.c->onMessage = [&p](std::string& m) {
    if (p.got.size() < 10) p.got.push_back(Head(m));
  };
  return p;
}

void RelayLoad::Wave() {
  ++wave_;
  // The probes must not move while their handlers refer to them.
  if (probes.capacity() < probes.size() + 40) {
    Fault("too many probes for the reserved room");
    return;
  }
  const size_t firstProbe = probes.size();

  // A thousand pings, each answered.
  if (pinger->open()) {
    std::string pings;
    for (int i = 0; i < 1000; ++i) {
      std::string payload = "ping " + std::to_string(wave_) + "." + std::to_string(i);
      payload.resize(i % 126, '.');
      pings += ClientFrame(0x89, payload, i % 7 == 0 ? 0 : 0x0badcafe);
    }
    pingsSent += 1000;
    pinger->SendRaw(pings);
  }

  // Over the 64 KiB limit: one frame, a declared length near 2^63, and two
  // fragments together. Each gets the close code 1009.
  {
    Probe& p = NewProbe("one frame of 65,537 bytes");
    p.wantClose = 1009;
    p.c->onOpen = [c = p.c.get()] { c->SendRaw(ClientFrame(0x81, std::string(65537, 'x'))); };
    Probe& q = NewProbe("a length of 2^63 - 1");
    q.wantClose = 1009;
    q.c->onOpen = [c = q.c.get()] {
      std::string f = "\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + std::string(4, '\0') + std::string(1000, 'y');
      c->SendRaw(f);
    };
    Probe& r = NewProbe("fragments of 40,000 and 30,000 bytes");
    r.wantClose = 1009;
    r.c->onOpen = [c = r.c.get()] {
      c->SendRaw(ClientFrame(0x01, std::string(40000, 'a')) + ClientFrame(0x80, std::string(30000, 'b')));
    };
  }
  // At the limit, and in one-byte fragments: handled, the connection lives.
  {
    Probe& p = NewProbe("a message of exactly 65,536 bytes");
    p.wantAnswers = 1;
    p.c->onOpen = [c = p.c.get()] {
      std::string m = R"({"type":"BIG","pad":")";
      m += std::string(65536 - m.size() - 2, 'z') + "\"}";
      c->SendRaw(ClientFrame(0x81, m, 0x11223344));
      c->Send(kProbe);
    };
    Probe& q = NewProbe("a message in one-byte fragments");
    q.wantAnswers = 1;
    q.c->onOpen = [c = q.c.get()] {
      std::string frames;
      for (size_t i = 0; i < kProbe.size(); ++i) {
        uint8_t first = (i == 0 ? 0x02 : 0x00) | (i + 1 == kProbe.size() ? 0x80 : 0x00);
        frames += ClientFrame(first, kProbe.substr(i, 1), 0x55aa55aa);
      }
      c->SendRaw(frames);
    };
  }

  // Garbage HTTP, each on a connection of its own.
  struct Garbage {
    const char* what;
    std::string bytes;
    std::string prefix;  // how the answer starts; "" when any answer or none will do
    int plain = 0;       // "Veltrane relay server running" answers
  };
  std::vector<Garbage> garbage = {
      {"binary bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\xff\xfe", 14) + std::string(4000, '\x9c'), ""},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a bad Content-Length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 "},
      {"an unknown HTTP version", "GET / HTTP/7.3\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"a bad chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 200 OK", 1},
      {"a body larger than the relay drops", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" + std::string(1 << 20, 'b'), "HTTP/1.1 200 OK", 1},
      {"a WebSocket key of 15 bytes", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a WebSocket version 8", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a WebSocket POST", "POST / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
  };
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  pipelined += "HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  garbage.push_back({"102 requests in one write", pipelined, "HTTP/1.1 200 OK", 101});
  if (wave_ % 4 == 1) {
    garbage.push_back({"a header over 1 MiB", "GET / HTTP/1.1\r\nX-Big: " + std::string((1 << 20) + 100, 'h') + "\r\n\r\n",
                       "HTTP/1.1 431 Request Header Fields Too Large"});
  }
  for (Garbage& g : garbage) {
    Probe& p = NewProbe(g.what, {.kind = Conn::Kind::kRaw});
    p.wantPrefix = g.prefix;
    p.wantPlain = g.plain;
    p.c->onOpen = [c = p.c.get(), bytes = std::move(g.bytes)] { c->SendRaw(bytes); };
    ++garbageCount;
  }
  for (size_t i = firstProbe; i < probes.size(); ++i) probes[i].c->Start();

  // A hundred connections opened, half of them upgraded, half in the middle
  // of a request, then dropped together: with resets in odd waves, with FIN
  // in even ones.
  auto wave = std::make_shared<std::vector<ConnPtr>>();
  auto dropAll = [wave, reset = wave_ % 2 == 1] {
    for (const ConnPtr& c : *wave) {
      if (reset) {
        c->Abort();
      } else {
        c->Close();
      }
    }
    wave->clear();
  };
  auto opened = std::make_shared<int>(0);
  for (int i = 0; i < 100; ++i) {
    ConnPtr c = New(i % 2 == 0 ? Conn::Options{} : Conn::Options{.kind = Conn::Kind::kRaw});
    wave->push_back(c);
    c->onOpen = [this, c = c.get(), i, opened, dropAll] {
      if (i % 2 == 1) {
        c->SendRaw("GET / HTTP/1.1\r\nHost: a\r\n");
      } else {
        churned.push_back(c->local());
      }
      if (++*opened == 100) dropAll();
    };
    c->onEnd = [c = c.get(), opened, dropAll] {
      if (!c->failure.empty() && ++*opened == 100) dropAll();
    };
    c->Start();
  }
  churnedCount += 100;

  // The slow header: one more byte a second.
  for (int i = 60; i < 70; ++i) {
    if (halfOpen[i]->open()) halfOpen[i]->SendRaw("s");
  }
}

void RelayLoad::CloseAll() {
  finished_ = true;
  phase_ = Phase::kDone;
  tick_.cancel();
  second_.cancel();
  std::vector<ConnPtr> conns = all_;
  for (const Pair& p : pairs) conns.insert(conns.end(), {p.ext, p.phone});
  for (const SlowPair& s : slow) conns.insert(conns.end(), {s.ext, s.feeder});
  for (const Probe& p : probes) conns.push_back(p.c);
  for (const auto* group : {&slowPhones, &idle, &halfOpen}) conns.insert(conns.end(), group->begin(), group->end());
  for (const ConnPtr& c : {silentPinger, flooder, streamer, pinger}) {
    if (c) conns.push_back(c);
  }
  for (const ConnPtr& c : conns) {
    c->Close();
    c->onOpen = nullptr;
    c->onMessage = nullptr;
    c->onDrained = nullptr;
    c->onEnd = nullptr;
  }
}

bool RelayLoad::Drained() const {
  for (const Pair& p : pairs) {
    if (p.acked < p.sent || p.received < p.sent) return false;
  }
  return true;
}

// The slow readers read again once the relay has recorded their end, to see
// how it ended; one that read earlier would no longer be slow.
void RelayLoad::ResumeDropped() {
  std::vector<Conn*> readers{silentPinger.get()};
  for (const SlowPair& s : slow) readers.push_back(s.ext.get());
  for (const ConnPtr& c : slowPhones) readers.push_back(c.get());
  for (Conn* c : readers) {
    if (relay_.ClosedCode(c->local())) c->Resume();
  }
}

void RelayLoad::StartFinal() {
  phase_ = Phase::kFinal;
  waitingSince = Clock::now();
  for (const ConnPtr& c : idle) c->Send(kProbe);
  flooder->Send(kProbe);
  streamer->SendRaw(ClientFrame(0x80, "}"));
  ResumeDropped();
}

// What the final phase still waits for; empty when nothing.
std::string RelayLoad::Pending() const {
  for (const ConnPtr& c : idle) {
    if (c->messages < 2 && !c->ended()) return "an idle connection's answer";
  }
  if (flooder->messages < 2) return "the flooder's answer";
  if (streamer->messages < 2) return "the answer to the message of empty fragments";
  for (const SlowPair& s : slow) {
    if (!s.ext->ended()) return "the end of slow extension " + s.sid;
    if (!s.dropSeen) return "the phone of slow extension " + s.sid + " hearing of its end";
  }
  for (const ConnPtr& c : slowPhones) {
    if (!c->ended()) return "the end of slow phone " + c->local();
  }
  for (const ConnPtr& c : halfOpen) {
    if (!c->ended()) return "the end of an unfinished handshake";
  }
  if (!silentPinger->ended()) return "the end of the pinger that never reads";
  if (pinger->pongs < pingsSent) return "pongs";
  // The relay's records of the connections that ended.
  std::vector<std::string> ended = churned;
  for (const SlowPair& s : slow) ended.push_back(s.ext->local());
  for (const ConnPtr& c : slowPhones) ended.push_back(c->local());
  ended.push_back(silentPinger->local());
  for (const std::string& remote : ended) {
    if (!relay_.ClosedCode(remote)) return "the relay's record of the end of " + remote;
  }
  for (const Probe& p : probes) {
    bool done = p.c->ended() || (p.wantAnswers >= 0 && p.got.size() >= static_cast<size_t>(1 + p.wantAnswers));
    if (!done) return p.what;
  }
  return "";
}

// ---- The test -------------------------------------------------------------------

TEST(RelayLoadTest, HealthySessionsLoseNothingUnderFloodsAndSlowPeers) {
  uint64_t files = RaiseFileLimit();
  Plan plan = RelayPlan();
  ASSERT_GE(files, static_cast<uint64_t>(2 * plan.held() + 1000)) << "too few open files allowed";

  Program relay(testsupport::Binary(), {.args = {"-relay-addr", "127.0.0.1:0"}});
  ASSERT_TRUE(relay.started());
  std::optional<std::string> listening = relay.WaitForLine("msg=\"Veltrane relay listening\"", 10s);
  ASSERT_TRUE(listening) << "no listening record";
  size_t at = listening->find("addr=ws://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << *listening;
  uint16_t port = static_cast<uint16_t>(std::stoi(listening->substr(at + 20)));

  asio::io_context io(1);
  auto load = std::make_unique<RelayLoad>(io, relay, port, plan);
  load->probes.reserve(static_cast<size_t>(plan.load.count() + 30) * 25);
  load->Begin();
  io.run();
  RelayLoad& l = *load;
  // On every way out: the connections closed and their handlers gone
  // before the scenario they refer to.
  struct cleanup {
    std::unique_ptr<RelayLoad>& load;
    asio::io_context& io;
    ~cleanup() {
      load->CloseAll();
      load.reset();
      io.restart();
      io.poll();
    }
  } cleanup{load, io};
  std::optional<Memory> memory = ReadMemory(relay.pid());
  bool running = relay.Running();

  // ---- Figures
  uint64_t sent = 0, delivered = 0, acked = 0;
  for (const Pair& p : l.pairs) {
    sent += p.sent;
    delivered += p.received;
    acked += p.acked;
  }
  uint64_t fed = 0;
  int dropsSeen = 0;
  for (const SlowPair& s : l.slow) {
    fed += s.fed;
    dropsSeen += s.dropSeen;
  }
  double loadSeconds = Seconds(l.loadEnd - l.heldAt);
  uint64_t peakKiB = memory ? memory->peakKiB : l.sampledPeak.peakKiB;
  std::printf(
      "relay load: %d connections held at once (%d open at the peak), %.1f s of load, %.1f s in all\n"
      "  healthy sessions: %d; messages sent %llu, delivered %llu, lost %lld, ACKs back %llu (%.0f messages/s, "
      "the longest wait for an ACK %.0f ms)\n"
      "  slow readers: %d extensions (fed %llu messages, %.1f MB, %d drops seen by their phones), %d phones\n"
      "  floods: %llu messages of 16 KB (%.1f MB), %llu empty fragments, %llu pings (%llu pongs), "
      "%llu connections dropped at once, %llu garbage requests, %zu probes\n"
      "  relay's resident memory: %llu KiB at start, peak %llu KiB\n"
      "  phases: connecting %.1f s, load %.1f s, draining %.1f s, final checks %.1f s (longest wait %.1f s, for %s)\n",
      l.heldAtOnce, l.maxOpen, loadSeconds, Seconds(l.doneAt - l.begun), plan.pairs,
      (unsigned long long)sent, (unsigned long long)delivered, (long long)(sent - delivered),
      (unsigned long long)acked, loadSeconds > 0 ? delivered / loadSeconds : 0.0,
      Seconds(l.longestAckWait) * 1000, plan.slowExtensions,
      (unsigned long long)fed, fed * kFeedSize / 1e6, dropsSeen, plan.slowPhones, (unsigned long long)l.floodSent,
      l.floodBytes / 1e6, (unsigned long long)l.fragmentsSent, (unsigned long long)l.pingsSent,
      (unsigned long long)(l.pinger ? l.pinger->pongs : 0), (unsigned long long)l.churnedCount,
      (unsigned long long)l.garbageCount, l.probes.size(), (unsigned long long)l.baseline.rssKiB,
      (unsigned long long)peakKiB, Seconds(l.heldAt - l.begun), loadSeconds, Seconds(l.drainedAt - l.loadEnd),
      Seconds(l.doneAt - l.drainedAt), Seconds(l.longestWait),
      l.longestWaitFor.empty() ? "nothing" : l.longestWaitFor.c_str());

  EXPECT_TRUE(running) << "the relay ended while under load";
  EXPECT_FALSE(l.timedOut);
  for (const std::string& f : l.faults) ADD_FAILURE() << f;
  ASSERT_TRUE(l.flooder) << "the load phase never began";
  EXPECT_EQ(l.heldAtOnce, plan.held());
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(delivered, sent);
  EXPECT_EQ(acked, sent);

  // Slow readers: dropped by the relay, without a close frame.
  for (const SlowPair& s : l.slow) {
    EXPECT_TRUE(s.dropSeen) << s.sid << ": its phone never heard that the extension was gone";
    EXPECT_EQ(s.ext->closeCode, -1) << s.sid;
    EXPECT_EQ(relay.ClosedCode(s.ext->local()), -1) << s.sid << " " << s.ext->local();
  }
  for (const ConnPtr& c : l.slowPhones) {
    EXPECT_EQ(c->closeCode, -1) << c->local();
    EXPECT_EQ(relay.ClosedCode(c->local()), -1) << "slow phone " << c->local();
  }
  EXPECT_EQ(relay.ClosedCode(l.silentPinger->local()), -1) << "the pinger that never reads";

  // Idle connections and the floods' own connections are still served.
  for (const ConnPtr& c : l.idle) EXPECT_FALSE(c->ended()) << "idle " << c->local();
  EXPECT_EQ(l.flooder->messages, 2u);
  EXPECT_EQ(l.streamer->messages, 2u) << "the message of empty fragments was not answered";
  EXPECT_EQ(l.pinger->pongs, l.pingsSent);
  EXPECT_FALSE(l.pinger->ended());

  for (const Probe& p : l.probes) {
    if (p.wantClose != 0) {
      EXPECT_EQ(p.c->closeCode, p.wantClose) << p.what;
      EXPECT_TRUE(p.c->ended()) << p.what;
    }
    if (p.wantAnswers >= 0) {
      ASSERT_EQ(p.got.size(), static_cast<size_t>(1 + p.wantAnswers)) << p.what;
      EXPECT_TRUE(p.got[0].starts_with(kHelloHead)) << p.what;
      for (size_t i = 1; i < p.got.size(); ++i) EXPECT_EQ(p.got[i], kUnauthorized) << p.what;
    }
    if (!p.c->failure.empty()) ADD_FAILURE() << p.what << ": " << p.c->failure;
    if (p.wantAnswers < 0 && p.wantClose == 0) {
      EXPECT_TRUE(p.c->ended()) << p.what << ": the relay kept the connection";
      EXPECT_TRUE(p.c->raw.starts_with(p.wantPrefix)) << p.what << ": " << Head(p.c->raw);
      size_t plain = 0;
      for (size_t at = 0; (at = p.c->raw.find("Veltrane relay server running\n", at)) != std::string::npos; ++at) {
        ++plain;
      }
      EXPECT_EQ(plain, static_cast<size_t>(p.wantPlain)) << p.what;
    }
  }
  // The dropped connections that had been upgraded were all cleaned up.
  for (const std::string& remote : l.churned) {
    EXPECT_TRUE(relay.ClosedCode(remote)) << "no end recorded for dropped " << remote;
  }
  // Unfinished handshakes: closed by the relay, 10 seconds after they began.
  for (const ConnPtr& c : l.halfOpen) {
    double after = Seconds(c->endedAt() - c->startedAt());
    EXPECT_GE(after, 9.5) << "a handshake that never finished was closed early";
    EXPECT_EQ(c->rawBytes, 0u) << "an unfinished handshake got an answer: " << Head(c->raw);
  }

  // Memory, derived from the relay's limits:
  //   - per connection, its records, the socket's state and a read buffer of
  //     2 KiB at first: under 16 KiB;
  //   - per connection that sends (all but the idle ones; the flood
  //     connections alive at once are under 25), a read buffer grown to at
  //     most 64 KiB and one message being joined of at most 64 KiB: 128 KiB;
  //   - per connection, a queue of at most 32 items: relayed messages for an
  //     extension (under kMaxRelayed here, kFeedSize for the slow ones), the
  //     relay's own answers (under 256 bytes) for everyone else;
  //   - one request header of up to 1 MiB read at a time (2 MiB with its
  //     buffer's growth);
  // and allocator slack (size classes, freed memory kept for reuse) as much
  // again, on top of what the relay held before the first connection. Under
  // the sanitizers the program's memory is theirs to decide (shadow memory,
  // quarantine); the figure is printed, not checked.
  uint64_t senders = 2 * plan.pairs + 2 * plan.slowExtensions + plan.slowPhones + 25;
  uint64_t bound = l.baseline.rssKiB + 2 * (static_cast<uint64_t>(l.maxOpen) * 16 + senders * 128 +
                                            plan.pairs * 32 * kMaxRelayed / 1024 +
                                            plan.slowExtensions * 32 * kFeedSize / 1024 +
                                            static_cast<uint64_t>(l.maxOpen) * 32 * 256 / 1024 + 2048);
  std::printf("  memory bound: %llu KiB\n", (unsigned long long)bound);
  if (!kSanitized) {
    EXPECT_LE(peakKiB, bound) << "peak resident memory over the bound";
  }

  // Memory handed back: two seconds after every connection has closed, the
  // relay is near the size it had before the first one.
  l.CloseAll();
  io.restart();
  io.poll();
  std::this_thread::sleep_for(2s);
  std::optional<Memory> after = ReadMemory(relay.pid());
  uint64_t afterBound = std::max(2 * l.baseline.rssKiB, l.baseline.rssKiB + 4 * 1024);
  std::printf("  relay's resident memory 2 s after every connection closed: %llu KiB (bound %llu KiB)\n",
              (unsigned long long)(after ? after->rssKiB : 0), (unsigned long long)afterBound);
  ASSERT_TRUE(after);
  if (!kSanitized) {
    EXPECT_LE(after->rssKiB, afterBound) << "memory not handed back after the connections closed";
  }

  for (const std::string& e : relay.Errors()) ADD_FAILURE() << "relay: " << e;
  for (const std::string& f : relay.Foreign()) ADD_FAILURE() << "relay wrote: " << f;
}

}  // namespace
}  // namespace loadtest
