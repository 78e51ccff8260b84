#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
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

// One outcome of reading standard input: a message, or the error that ended
// the reading.
struct Result {
  std::string msg;
  std::optional<base::Error> err;
};

// What the session loop waits on: the reader's hand-over, a queue without
// buffer (a put waits until the session takes the value), and the port's
// fatal error. Both sides signal the same condition, so one wait serves both.
//
// Threads: the reader thread calls Put, the port's on_dead (on the writer
// thread or a relay thread) calls Wake, the session thread Next and Close.
// mu_ comes before the port's lock; Next calls Port::TakeDead under it.
//
// The reader thread and the port's on_dead hold it by shared_ptr: either may
// still run after Run has returned.
class Mailbox {
 public:
  // The reader's side: offers `r` and waits until the session has taken it.
  // False when the session has ended (whether or not it took `r`); the
  // reader then stops.
  bool Put(Result r) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    offered_ = std::move(r);
    // Woken after the lock is free, the session need not wait for it.
    lock.Unlock();
    session_cv_.Signal();
    lock.Lock();
    while (offered_ && !closed_) reader_cv_.Wait(mu_);
    return !closed_;
  }

  // The port's on_dead: an error has been posted to its `dead`.
  void Wake() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    session_cv_.Signal();
  }

  // The session's side: waits for the port's fatal error or the reader's next
  // outcome. The error comes first when both are there, so a busy reader
  // cannot hide a dead port.
  std::variant<base::Error, Result> Next(Port& p) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::optional<base::Error> dead;
    while (!(dead = p.TakeDead()) && !offered_) session_cv_.Wait(mu_);
    if (dead) return *std::move(dead);
    Result r = *std::move(offered_);
    offered_.reset();
    lock.Unlock();
    reader_cv_.Signal();
    return r;
  }

  // The session has ended: a waiting or later Put returns false.
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
    offered_.reset();
    reader_cv_.Signal();
  }

 private:
  base::Mutex mu_;
  base::CondVar session_cv_;  // an outcome was offered, or the port died
  base::CondVar reader_cv_;   // the offer was taken, or the session ended
  std::optional<Result> offered_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The only writer of `out`: frames what the port queues. Not waited for; it
// keeps the port alive while it may still be stuck in a write.
void StartWriter(const std::shared_ptr<Port>& p, base::Writer& out) {
  std::thread([p, frames = std::make_unique<nativemsg::Writer>(out)] {
    p->WriteLoop(*frames);
  }).detach();
}

// The only reader of `in`: hands each outcome over until one is an error or
// the session has ended. Not waited for: it may be blocked in a read.
void StartReader(const std::shared_ptr<Mailbox>& box, base::Reader& in) {
  std::thread([box, &in] {
    for (;;) {
      base::Result<std::string> m = nativemsg::Read(in);
      if (!m.ok()) {
        (void)box->Put({{}, m.error()});
        return;
      }
      if (!box->Put({std::move(m).value(), std::nullopt})) return;
    }
  }).detach();
}

// Announces the relay and handles the extension's messages until standard
// input ends or fails, or the port dies.
base::Status ServeSession(base::Reader& in, const base::Logger& log, std::string_view version,
                          uint16_t lan_port, const lanip::Func& lan_ips, relay::Server& server,
                          Port& p, const std::shared_ptr<Mailbox>& box) {
  std::vector<std::string> ips = lan_ips();
  log.Info("LAN listening", {{"port", lan_port}, {"lanIps", ips}});
  p.Reply(ReadyMsg{.host_version = std::string(version), .port = lan_port, .lan_ips = std::move(ips)});
  StartReader(box, in);

  for (;;) {
    std::variant<base::Error, Result> next = box->Next(p);
    if (base::Error* dead = std::get_if<base::Error>(&next)) return *dead;
    Result& r = std::get<Result>(next);
    if (!r.err) {
      Handle(log, server, p, r.msg);
      continue;
    }
    p.SetClosed();
    if (r.err->Is(base::EndOfInput())) {
      log.Info("stdin EOF: browser closed the port; closing LAN listener and exiting");
      return base::Ok();
    }
    return r.err->Context("reading stdin");
  }
}

}  // namespace

base::Status Run(base::Reader& in, base::Writer& out, const base::Logger& log,
                 std::string_view version, const std::string& listen_addr,
                 const lanip::Func& lan_ips) {
  auto box = std::make_shared<Mailbox>();
  auto p = std::make_shared<Port>([box] { box->Wake(); });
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
  std::thread serving([&] { (void)http->Serve(*server, log); });

  base::Status ended = ServeSession(in, log, version, http->Port(), ips, *server, *p, box);
  box->Close();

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
