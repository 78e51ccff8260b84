/*
 * Each frame passes three checks in turn (it decodes, its type is known, its sid is not empty);
 * the first to fail sends its ERROR and returns, so the relay is called only with a non-empty
 * session id.
 */
#include "host/handle.h"

#include "base/utf8.h"
#include "host/messages.h"

namespace host {

void Handle(const base::Logger& log, relay::Server& server, Port& p, std::string_view message,
            relay::Held* held) {
  base::Result<Incoming> in = DecodeIncoming(message);
  if (!in.ok()) {
    log.Warn("malformed message from extension ignored");
    p.Reply(ErrorMsg{kBadMessage});
    return;
  }
  const std::string& type = in->type;
  if (type != "ACK" && type != "END_SESSION" && type != "BIND_SESSION") {
    log.Warn("unknown message type from extension", {{"type", type}});
    p.Reply(ErrorMsg{kUnknownType});
    return;
  }
  const std::string sid = in->sid.value_or("");
  if (sid.empty()) {
    p.Reply(ErrorMsg{kMissingSid});
    return;
  }
  if (type == "ACK") {
    if (!server.AckFromExtension(sid, held)) {
      log.Warn("ACK for a session with no connected phone", {{"session", Abbrev(sid)}});
    }
  } else if (type == "END_SESSION") {
    server.UnbindExtension(sid, &p);
  } else {
    // Binding comes first, so BOUND is queued only once this call has returned.
    server.BindExtension(sid, &p);
    p.Reply(BoundMsg{sid});
  }
}

std::string Abbrev(std::string_view sid) {
  constexpr int kKept = 8;
  std::string head;
  std::string_view rest = sid;
  for (int i = 0; i < kKept && !rest.empty(); ++i) {
    base::Decoded d = base::DecodeUtf8(rest);
    base::AppendUtf8(head, d.cp);
    rest.remove_prefix(d.size);
  }
  // Nothing left means at most 8 code points: the original bytes are returned, not the re-encoded
  // head. "abcdefghi" leaves "i" and gives "abcdefgh…".
  if (rest.empty()) return std::string(sid);
  return head + "\u2026";
}

}  // namespace host
