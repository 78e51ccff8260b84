#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "host/handle.h"
#include "host/host.h"
#include "host/messages.h"
#include "host/port.h"
#include "nativemsg/nativemsg.h"
#include "relay/relay.h"

namespace host {
namespace {

// How long the end of a session waits for queued messages to reach the browser.
constexpr std::chrono::seconds kDrainSpan{1};

// What the session thread waits for, and the gate through which the stdin
// reader handles each message. The reader thread reads standard input and
// handles each message itself, in order and one at a time, so a message
// costs no hand-over between threads; reading waits while a message is
// handled, which keeps what the browser can queue bounded by the pipe.
//
// The session thread waits until the reader has ended (its error, or the end
// of input) or the port has died; the port's error comes first when both
// are there. Close then waits until the reader is out of Handle and keeps it
// out, so that what Handle touches may go once Close returns.
//
// Threads: the reader calls Enter, Leave and End; the port's on_dead (on the
// writer thread, or a thread inside the port's Send) calls Wake; the session
// thread Wait and Close. mu_ comes before the port's lock; Wait calls
// Port::TakeDead under it.
//
// The reader thread and the port's on_dead hold it by shared_ptr: either may
// still run after Run has returned.
class Gate {
 public:
  // The reader, before handling a message: false once the session has
  // ended, and the reader then stops.
  bool Enter() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    handling_ = true;
    return true;
  }

  // The reader, after handling it.
  void Leave() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    handling_ = false;
    if (closed_) closer_cv_.Signal();
  }

  // The reader's last outcome: the error that ended the reading.
  void End(base::Error err) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ended_ = std::move(err);
    session_cv_.Signal();
  }

  // The port's on_dead: an error has been posted to its `dead`.
  void Wake() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    session_cv_.Signal();
  }

  // The session's side: the port's fatal error, or the reader's ending.
  struct Outcome {
    base::Error err;
    bool port_died;
  };
  Outcome Wait(Port& p) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::optional<base::Error> dead;
    while (!(dead = p.TakeDead()) && !ended_) session_cv_.Wait(mu_);
    if (dead) return {*std::move(dead), true};
    return {*ended_, false};
  }

  // The session has ended: waits until the reader is out of Handle; from
  // then on Enter returns false.
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
    while (handling_) closer_cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar session_cv_;  // the reader ended, or the port died
  base::CondVar closer_cv_;   // the reader left Handle after Close
  std::optional<base::Error> ended_ GUARDED_BY(mu_);
  bool handling_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The only writer of `out`: frames what the port queues. Not waited for; it
// keeps the port alive while it may still be stuck in a write.
void StartWriter(const std::shared_ptr<Port>& p, base::Writer& out) {
  std::thread([p, frames = std::make_unique<nativemsg::Writer>(out)] {
    p->WriteLoop(*frames);
  }).detach();
}

// The only reader of `in`: handles each message through the gate until the
// reading ends or the session does. The ACKs of the messages read at once
// are written together, before it reads again. Not waited for: it may be
// blocked in a read. What it handles with (`log`, `server`, `p`) is used
// only inside the gate.
void StartReader(const std::shared_ptr<Gate>& gate, base::Reader& in, const base::Logger& log,
                 relay::Server& server, Port& p) {
  std::thread([gate, &in, &log, &server, &p] {
    nativemsg::Reader frames(in);
    relay::Held held;
    for (;;) {
      base::Result<std::string> m = frames.Next();
      if (!m.ok()) {
        gate->End(m.error());
        return;
      }
      if (!gate->Enter()) return;
      Handle(log, server, p, *m, &held);
      if (!frames.Ready() || held.Count() >= relay::Held::kMaxHeld) held.Flush();
      gate->Leave();
    }
  }).detach();
}

// Announces the relay, hands standard input to the reader, and waits until
// it ends or fails, or the port dies.
base::Status ServeSession(base::Reader& in, const base::Logger& log, std::string_view version,
                          uint16_t lan_port, const lanip::Func& lan_ips, relay::Server& server,
                          Port& p, const std::shared_ptr<Gate>& gate) {
  std::vector<std::string> ips = lan_ips();
  log.Info("LAN listening", {{"port", lan_port}, {"lanIps", ips}});
  p.Reply(ReadyMsg{.host_version = std::string(version), .port = lan_port, .lan_ips = std::move(ips)});
  StartReader(gate, in, log, server, p);

  Gate::Outcome end = gate->Wait(p);
  if (end.port_died) return end.err;
  p.SetClosed();
  if (end.err.Is(base::EndOfInput())) {
    log.Info("stdin EOF: browser closed the port; closing LAN listener and exiting");
    return base::Ok();
  }
  return end.err.Context("reading stdin");
}

}  // namespace

base::Status Run(base::Reader& in, base::Writer& out, const base::Logger& log,
                 std::string_view version, const std::string& listen_addr,
                 const lanip::Func& lan_ips) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<Port>([gate] { gate->Wake(); });
  StartWriter(p, out);

  base::Result<std::unique_ptr<relay::HttpServer>> listening =
      relay::HttpServer::Listen(listen_addr, relay::ProcessLimits());
  if (!listening.ok()) {
    log.Error("LAN listen failed", {{"addr", listen_addr}, {"err", listening.error()}});
    p->Reply(ErrorMsg{kListenFailed});
    p->Drain(kDrainSpan);
    return listening.error().Context("listen " + listen_addr);
  }
  std::unique_ptr<relay::HttpServer> http = std::move(listening).value();

  // No addresses at all reads as an empty list, for READY and for the relay.
  lanip::Func ips = lan_ips ? lan_ips : [] { return std::vector<std::string>(); };
  std::unique_ptr<relay::Server> server = relay::Server::New(log, ips, relay::Config{.lan_extension = false});
  std::thread serving([&] { (void)http->Serve(*server, log.RateLimited()); });

  base::Status ended = ServeSession(in, log, version, http->Port(), ips, *server, *p, gate);
  gate->Close();

  http->CloseListener();
  http->Close();
  // Close stops the server's only thread, so this returns at once; from here
  // on no relay thread touches the port.
  serving.join();
  p->Drain(kDrainSpan);
  http.reset();  // before the Server it served
  return ended;
}

}  // namespace host
