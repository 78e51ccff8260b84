#include "host/handle.h"

#include "base/utf8.h"
#include "host/messages.h"

namespace host {

void handle(const base::Logger& log, relay::Server& server, port& p, std::string_view message) {
  base::Result<incoming> in = decodeIncoming(message);
  if (!in.ok()) {
    log.Warn("malformed message from extension ignored");
    p.reply(errorMsg{kBadMessage});
    return;
  }
  const std::string& type = in->type;
  if (type != "ACK" && type != "END_SESSION" && type != "BIND_SESSION") {
    log.Warn("unknown message type from extension", {{"type", type}});
    p.reply(errorMsg{kUnknownType});
    return;
  }
  const std::string sid = in->sid.value_or("");
  if (sid.empty()) {
    p.reply(errorMsg{kMissingSid});
    return;
  }
  if (type == "ACK") {
    if (!server.AckFromExtension(sid)) {
      log.Warn("ACK for a session with no connected phone", {{"session", abbrev(sid)}});
    }
  } else if (type == "END_SESSION") {
    server.UnbindExtension(sid, &p);
  } else {
    server.BindExtension(sid, &p);
    p.reply(boundMsg{sid});
  }
}

std::string abbrev(std::string_view sid) {
  constexpr int kKept = 8;
  std::string head;
  std::string_view rest = sid;
  for (int i = 0; i < kKept && !rest.empty(); ++i) {
    base::Decoded d = base::DecodeUtf8(rest);
    base::AppendUtf8(head, d.cp);
    rest.remove_prefix(d.size);
  }
  if (rest.empty()) return std::string(sid);
  return head + "\u2026";
}

}  // namespace host
