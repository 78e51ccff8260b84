// The relay's sessions and the dispatch of received messages. Everything
// here runs with mu_ held (the three operations of the native side take it
// themselves) and only queues: conns queue frames for their writers, an
// Extension takes messages without waiting.
#include <algorithm>
#include <utility>

#include "relay/conn.h"
#include "relay/message.h"
#include "relay/relay.h"
#include "relay/wsframe.h"

namespace relay {

// ---- frameQueue, conn -------------------------------------------------------

bool frameQueue::push(outFrame f) {
  if (count_ == kCapacity) return false;
  if (count_ == ring_.size()) {
    // Grow: lay the items out from the start, then append.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    ring_.push_back(std::move(f));
  } else {
    ring_[(head_ + count_) % ring_.size()] = std::move(f);
  }
  ++count_;
  return true;
}

outFrame frameQueue::pop() {
  outFrame f = std::move(ring_[head_]);
  ring_[head_] = outFrame{};
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return f;
}

void frameQueue::clear() {
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = count_ = 0;
}

void conn::send(std::string data) {
  if (!open) return;
  if (!out.push(outFrame{std::move(data)})) {
    // The writer has not kept up with 32 items: a dead peer.
    open = false;
    if (io) io->drop();
    return;
  }
  if (io && !writerAwake) {
    writerAwake = true;
    io->wake();
  }
}

void conn::close(int code, std::string_view reason) {
  if (!open) return;
  open = false;
  if (!out.push(outFrame{{}, true, code, std::string(reason)})) {
    if (io) io->drop();
    return;
  }
  if (io && !writerAwake) {
    writerAwake = true;
    io->wake();
  }
}

// ---- Server -----------------------------------------------------------------

namespace {

constexpr std::string_view kRoleAndroid = "android";
constexpr std::string_view kRoleExtension = "extension";

}  // namespace

std::unique_ptr<Server> Server::New(const base::Logger& log, lanip::Func lanIPs, Config cfg) {
  return std::unique_ptr<Server>(new Server(log, std::move(lanIPs), cfg));
}

Server::Server(const base::Logger& log, lanip::Func lanIPs, Config cfg)
    : log_(log), lanIPs_(std::move(lanIPs)), cfg_(cfg) {}

Server::~Server() = default;

void Server::BindExtension(const std::string& sid, Extension* e) {
  std::lock_guard lock(mu_);
  session& s = sessions_[sid];
  if (!s.extension || s.extension->extension() != e) {
    if (s.extension) s.extension->close(ws::kCloseGoingAway, "replaced by new extension connection");
    s.extension = std::make_shared<extPeer>(e);
  }
  log_.Info("registered",
            {{"role", kRoleExtension}, {"via", "native messaging"}, {"session", abbrev(sid)}});
}

void Server::UnbindExtension(const std::string& sid, Extension* e) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || !it->second.extension || it->second.extension->extension() != e) {
    return;
  }
  it->second.extension.reset();
  std::string shown = abbrev(sid);
  log_.Info("left session", {{"role", kRoleExtension}, {"session", shown}});
  if (!it->second.android) {
    sessions_.erase(it);
    log_.Info("session cleaned up", {{"session", shown}});
  }
}

bool Server::AckFromExtension(const std::string& sid) {
  std::lock_guard lock(mu_);
  return ackAndroid(sid);
}

bool Server::ackAndroid(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return false;
  peer* phone = it->second.android.get();
  if (!phone || !phone->isOpen()) return false;
  phone->send(std::string(kAckMsg));
  log_.Info("ACK relayed to android", {{"session", abbrev(sid)}});
  return true;
}

void Server::removeFromSessions(const conn& c) {
  const peer* p = &c;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    session& s = it->second;
    bool left = false;
    if (s.extension.get() == p) {
      s.extension.reset();
      left = true;
    }
    if (s.android.get() == p) {
      s.android.reset();
      left = true;
    }
    if (!left) {
      ++it;
      continue;
    }
    std::string shown = abbrev(it->first);
    log_.Info("left session", {{"role", c.role}, {"session", shown}});
    if (!s.extension && !s.android) {
      it = sessions_.erase(it);
      log_.Info("session cleaned up", {{"session", shown}});
    } else {
      ++it;
    }
  }
}

void Server::handle(const std::shared_ptr<conn>& c, std::string payload, bool validUtf8) {
  inMsg m;
  if (!readMsg(payload, validUtf8, m)) {
    log_.Warn("non-JSON message ignored", {{"remote", c->remote}});
    return;
  }
  if (m.type == "ACK") {
    if (cfg_.LANExtension && c->role == kRoleExtension && !c->sid.empty()) ackAndroid(c->sid);
    return;
  }
  if (m.type == "REGISTER") {
    if (!truthy(m.sid) || !truthy(m.role) || !m.sid.isString()) {
      c->send(frame(errorMsg{kReasonMissingSidOrRole}));
      return;
    }
    registerConn(c, std::move(m.sid.str), m.role.isString() ? std::move(m.role.str) : "");
    return;
  }
  if (m.type == "CREDENTIALS" || m.type == "KEY_EXCHANGE") {
    if (c->role != kRoleAndroid) {
      c->send(frame(errorMsg{kReasonUnauthorized}));
      return;
    }
    using K = jsonValue::Kind;
    bool hasSid = m.sid.kind != K::kAbsent && m.sid.kind != K::kNull;
    const std::string& target = hasSid ? m.sid.str : c->sid;  // "" for a sid of another type
    relayToExtension(*c, std::move(payload), validUtf8, m.type, target);
    return;
  }
  log_.Warn("unknown message type", {{"type", m.type}, {"remote", c->remote}});
}

void Server::registerConn(const std::shared_ptr<conn>& c, std::string sid, std::string role) {
  // Set before the role is judged: a refused role keeps the new session id.
  c->role = std::move(role);
  c->sid = std::move(sid);
  const std::string& r = c->role;
  if (r != kRoleAndroid && !(r == kRoleExtension && cfg_.LANExtension)) {
    c->send(frame(errorMsg{kReasonUnknownRole}));
    return;
  }
  session& s = sessions_[c->sid];
  std::shared_ptr<peer>& slot = r == kRoleExtension ? s.extension : s.android;
  if (slot && !slot->same(*c)) slot->close(ws::kCloseGoingAway, "replaced by new " + r + " connection");
  slot = c;
  log_.Info("registered", {{"role", r}, {"session", abbrev(c->sid)}});
  c->send(frame(registeredMsg{r, lanIPs_()}));
}

void Server::relayToExtension(conn& c, std::string payload, bool validUtf8, const std::string& type,
                              const std::string& target) {
  auto it = sessions_.find(target);
  if (it == sessions_.end()) {
    log_.Warn("message for unknown session", {{"type", type}, {"session", abbrev(target)}});
    c.send(frame(errorMsg{kReasonNoSession}));
    return;
  }
  peer* ext = it->second.extension.get();
  if (!ext || !ext->isOpen()) {
    log_.Warn("extension not connected", {{"type", type}, {"session", abbrev(target)}});
    c.send(frame(errorMsg{kReasonExtensionNotConnected}));
    return;
  }
  ext->send(validUtf8 ? std::move(payload) : textPayload(std::move(payload)));
  log_.Info("relayed", {{"type", type}, {"session", abbrev(target)}});
}

}  // namespace relay
