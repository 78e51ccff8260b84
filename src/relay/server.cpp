// The dispatch Server: the sessions, the native side's operations on them,
// and what happens to each message a connection reads. Everything that
// touches a session or a Conn runs with mu_ held and only queues: Conns
// queue frames for their writers, an Extension takes messages without
// waiting.
#include <cassert>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "relay/conn.h"
#include "relay/message.h"
#include "relay/relay.h"
#include "relay/wsframe.h"

namespace relay {

namespace {

// Joins a phone and an extension under one session id and carries messages between them. A
// connection enters through Greet, Receive parses each message and Handle routes it to
// registration, relaying or acknowledgement, and Closed takes the connection out again. The native
// side changes the same session map from other threads. Sending has two halves: a message is
// queued under the lock and flushed after its release, at once or later through a Held. A change
// to a session's slots is bracketed by CountPaired, and a session is erased when its last party
// leaves.
constexpr std::string_view kRoleAndroid = "android";
constexpr std::string_view kRoleExtension = "extension";

// Every Conn is made by Greet with the Server's mu_ as its lock. Where the
// Server holds mu_ (`held`), this tells the analysis that the Conn's lock is
// held: the same lock under another name.
void Guarded([[maybe_unused]] const base::Mutex& held, [[maybe_unused]] const Conn& c) REQUIRES(held)
    ASSERT_HELD(c.mu) {
  // Compares addresses, since the two names must be one mutex object. With NDEBUG the check
  // disappears and the parameters go unused.
  assert(&held == &c.mu);
}

}  // namespace

std::unique_ptr<Server> Server::New(const base::Logger& log, lanip::Func lan_ips, Config cfg) {
  return std::unique_ptr<Server>(new Server(log, std::move(lan_ips), cfg));
}

Server::Server(const base::Logger& log, lanip::Func lan_ips, Config cfg)
    : log_(log),
      peer_log_(cfg.limit_peer_records ? log.RateLimited() : log),
      lan_ips_(std::move(lan_ips)),
      cfg_(cfg) {}

Server::~Server() = default;

// ---- The native side ----------------------------------------------------------

void Server::BindExtension(const std::string& sid, Extension* e) {
  // Declared outside the locked block so that the old party lives on until its close frame, queued
  // under the lock, is flushed after the release.
  std::shared_ptr<Peer> replaced;
  {
    base::MutexLock lock(mu_);
    Session& s = sessions_[sid];
    // Binding the Extension that already holds the slot changes neither slot nor counts; it only
    // logs again.
    if (!s.extension || s.extension->extension() != e) {
      // The count comes down while the old party is still in the slot and goes up once the new one
      // is. With a phone present, the old extension ends at -1, the new one at +1 and the phone at
      // no change. With no phone both calls do nothing.
      CountPaired(s, -1);
      if (s.extension) s.extension->Close(ws::kCloseGoingAway, "replaced by new extension connection");
      replaced = std::exchange(s.extension, std::make_shared<ExtPeer>(e));
      CountPaired(s, +1);
    }
    log_.Info("registered",
              {{"role", kRoleExtension}, {"via", "native messaging"}, {"session", Abbrev(sid)}});
  }
  if (replaced) replaced->Flush();
}

void Server::UnbindExtension(const std::string& sid, Extension* e) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(sid);
  // Comparing with e keeps a late unbind from emptying a slot that another extension has since
  // taken.
  if (it == sessions_.end() || !it->second.extension || it->second.extension->extension() != e) {
    return;
  }
  // Must precede the reset: with the slot empty, CountPaired would return early and the phone
  // would stay counted as paired.
  CountPaired(it->second, -1);
  it->second.extension.reset();
  std::string shown = Abbrev(sid);
  log_.Info("left session", {{"role", kRoleExtension}, {"session", shown}});
  if (!it->second.android) {
    sessions_.erase(it);
    log_.Info("session cleaned up", {{"session", shown}});
  }
}

// True means the ACK was queued for an open phone, not that it has been written.
bool Server::AckFromExtension(const std::string& sid, Held* held) {
  std::shared_ptr<Peer> phone;
  {
    base::MutexLock lock(mu_);
    phone = AckAndroid(sid, log_);
  }
  if (!phone) return false;
  if (held) {
    held->Add(std::move(phone));
  } else {
    phone->Flush();
  }
  return true;
}

// ---- Writes held back ---------------------------------------------------------

Held::Held() = default;
Held::~Held() = default;

void Held::Add(std::shared_ptr<Peer> p) {
  // Counts messages, not peers: three ACKs in a row for one phone give a count of 3 and one entry.
  // Only the last entry is compared, so the order A, B, A keeps three entries and flushes A twice.
  ++count_;
  if (peers_.empty() || peers_.back() != p) peers_.push_back(std::move(p));
}

void Held::Flush() {
  for (const std::shared_ptr<Peer>& p : peers_) p->Flush();
  peers_.clear();
  count_ = 0;
}

// ---- The connections ----------------------------------------------------------

std::shared_ptr<Conn> Server::Greet(std::string remote, ConnIO* io) {
  auto c = std::make_shared<Conn>(mu_, std::move(remote), io);
  peer_log_.Info("new connection", {{"remote", c->remote}});
  // The address lookup and the JSON are done before the lock is taken, so other threads don't wait
  // for them.
  std::string hello = ToJson(HelloMsg{lan_ips_()});
  base::MutexLock lock(mu_);
  Guarded(mu_, *c);
  c->Send(std::move(hello));
  return c;
}

bool Server::Receive(const std::shared_ptr<Conn>& c, std::string payload, bool binary) {
  // A binary message isn't checked here, so it goes on with valid_text false even when its bytes
  // are good UTF-8; RelayToExtension then passes it through TextPayload.
  bool valid_text = !binary && base::ValidUtf8(payload);
  if (!binary && !valid_text) {
    base::MutexLock lock(mu_);
    Guarded(mu_, *c);
    c->Close(ws::kCloseInvalidPayload, "invalid UTF-8 sequence");
    return false;
  }
  // Reading the message is pure: done before the lock, so that the lock is
  // held only for the dispatch.
  std::optional<InMsg> m{std::in_place};
  // The reset discards whatever a failed read left in the record, so Handle sees either a whole
  // message or none.
  if (!ReadMsg(payload, valid_text, *m)) m.reset();
  base::MutexLock lock(mu_);
  Handle(c, std::move(payload), valid_text, std::move(m));
  return true;
}

void Server::Flush() { relayed_.Flush(); }

void Server::Closed(const std::shared_ptr<Conn>& c, int code) {
  peer_log_.Info("connection closed", {{"remote", c->remote}, {"code", code}});
  {
    base::MutexLock lock(mu_);
    // The slots are emptied before Detach, so no later dispatch can find this connection through a
    // session.
    RemoveFromSessions(*c);
  }
  c->Detach();
}

void Server::Rejected(std::string_view remote, std::string_view err) {
  peer_log_.Warn("websocket handshake rejected", {{"remote", remote}, {"err", err}});
}

// ---- Sessions -----------------------------------------------------------------

std::shared_ptr<Peer> Server::AckAndroid(const std::string& sid, const base::Logger& log) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  const std::shared_ptr<Peer>& phone = it->second.android;
  if (!phone || !phone->IsOpen()) return nullptr;
  phone->Send(std::string(kAckMsg));
  log.Info("ACK relayed to android", {{"session", Abbrev(sid)}});
  return phone;
}

void Server::CountPaired(Session& s, int delta) {
  // An incomplete session is left alone, which lets callers bracket a slot change without first
  // checking who is present.
  if (!s.extension || !s.android) return;
  s.extension->CountPaired(delta);
  s.android->CountPaired(delta);
}

void Server::RemoveFromSessions(const Conn& c) {
  Guarded(mu_, c);
  const Peer* p = &c;
  // Walks the whole map because c.sid names only the latest registration: a connection that
  // registered for s1 and then s2 sits in both sessions.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = it->second;
    // Slots are matched by identity, so when a replaced connection finally closes, its successor
    // keeps the slot.
    if (s.extension.get() != p && s.android.get() != p) {
      ++it;
      continue;
    }
    CountPaired(s, -1);
    if (s.extension.get() == p) s.extension.reset();
    if (s.android.get() == p) s.android.reset();
    // Copied now because the key is gone after the erase below, while the record still needs it.
    std::string shown = Abbrev(it->first);
    peer_log_.Info("left session", {{"role", c.role}, {"session", shown}});
    if (!s.extension && !s.android) {
      it = sessions_.erase(it);
      peer_log_.Info("session cleaned up", {{"session", shown}});
    } else {
      ++it;
    }
  }
}

// ---- Dispatch -----------------------------------------------------------------

void Server::Handle(const std::shared_ptr<Conn>& c, std::string payload, bool valid_utf8,
                    std::optional<InMsg> msg) {
  Guarded(mu_, *c);
  if (!msg) {
    peer_log_.Warn("non-JSON message ignored", {{"remote", c->remote}});
    return;
  }
  InMsg& m = *msg;
  if (m.type == "ACK") {
    // The ACK goes to the session this connection registered for; a sid in the message is ignored.
    // An ACK that doesn't qualify is dropped without a reply.
    if (cfg_.lan_extension && c->role == kRoleExtension && !c->sid.empty()) AckAndroid(c->sid, peer_log_);
    return;
  }
  if (m.type == "REGISTER") {
    // A sid of 5 is present but not a string, so it is refused here. A role of 5 passes, becomes
    // the empty string below and is answered with unknown_role instead.
    if (!Truthy(m.sid) || !Truthy(m.role) || !m.sid.IsString()) {
      c->Send(ToJson(ErrorMsg{kReasonMissingSidOrRole}));
      return;
    }
    RegisterConn(c, std::move(m.sid.str), m.role.IsString() ? std::move(m.role.str) : "");
    return;
  }
  if (m.type == "CREDENTIALS" || m.type == "KEY_EXCHANGE") {
    if (c->role != kRoleAndroid) {
      c->Send(ToJson(ErrorMsg{kReasonUnauthorized}));
      return;
    }
    using K = JsonValue::Kind;
    // An absent or null sid falls back to the registered one. An empty string counts as given, so
    // the empty id is looked up.
    bool has_sid = m.sid.kind != K::kAbsent && m.sid.kind != K::kNull;
    const std::string& target = has_sid ? m.sid.str : c->sid;  // "" for a sid of another type
    RelayToExtension(*c, std::move(payload), valid_utf8, m.type, target);
    return;
  }
  peer_log_.Warn("unknown message type", {{"type", m.type}, {"remote", c->remote}});
}

void Server::RegisterConn(const std::shared_ptr<Conn>& c, std::string sid, std::string role) {
  Guarded(mu_, *c);
  // Set before the role is judged: a refused role keeps the new session id.
  c->role = std::move(role);
  c->sid = std::move(sid);
  if (c->role != kRoleAndroid && !(c->role == kRoleExtension && cfg_.lan_extension)) {
    c->Send(ToJson(ErrorMsg{kReasonUnknownRole}));
    return;
  }
  Session& s = sessions_[c->sid];
  // A reference into the session, so the assignment below changes the map itself.
  std::shared_ptr<Peer>& slot = c->role == kRoleExtension ? s.extension : s.android;
  CountPaired(s, -1);
  // A connection registering again for its own slot must not close itself; for it the two count
  // changes cancel out.
  if (slot && !slot->Same(*c)) slot->Close(ws::kCloseGoingAway, "replaced by new " + c->role + " connection");
  slot = c;
  CountPaired(s, +1);
  peer_log_.Info("registered", {{"role", c->role}, {"session", Abbrev(c->sid)}});
  c->Send(ToJson(RegisteredMsg{c->role, lan_ips_()}));
}

void Server::RelayToExtension(Conn& c, std::string payload, bool valid_utf8, const std::string& type,
                              const std::string& target) {
  Guarded(mu_, c);
  auto it = sessions_.find(target);
  if (it == sessions_.end()) {
    peer_log_.Warn("message for unknown session", {{"type", type}, {"session", Abbrev(target)}});
    c.Send(ToJson(ErrorMsg{kReasonNoSession}));
    return;
  }
  Peer* ext = it->second.extension.get();
  if (!ext || !ext->IsOpen()) {
    peer_log_.Warn("extension not connected", {{"type", type}, {"session", Abbrev(target)}});
    c.Send(ToJson(ErrorMsg{kReasonExtensionNotConnected}));
    return;
  }
  // Known-good text is moved on unchanged; anything else has its invalid runs replaced first, so
  // the extension receives valid UTF-8.
  ext->Send(valid_utf8 ? std::move(payload) : TextPayload(std::move(payload)));
  // The write waits for Server::Flush, so several messages from one read can go out together. The
  // shared pointer keeps the extension's Peer alive until then, even if its slot is emptied
  // meanwhile.
  relayed_.Add(it->second.extension);
  peer_log_.Info("relayed", {{"type", type}, {"session", Abbrev(target)}});
}

}  // namespace relay
