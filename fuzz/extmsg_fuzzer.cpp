// The extension's messages: DecodeIncoming (nlohmann-json's reader with the
// channel's rules) against the relay's own JSON scanner, which must agree on
// what is JSON at all; the record's fields agree where member names leave no
// room for case folding. The records sent to the extension read back to their
// fields, HTML-safe and valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "host/messages.h"
#include "relay/message.h"

namespace {

// Whether every spelling of "type" and "sid" in `s` is the lower-case one,
// and nothing else could fold into them (no escapes, no non-ASCII bytes).
bool PlainNames(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c == '\\') return false;
  }
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view w : {"type", "sid"}) {
    for (size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      if (s.substr(at, w.size()) != w) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);

  base::Result<host::Incoming> got = host::DecodeIncoming(frame);
  relay::InMsg msg;
  bool isJson = relay::ReadMsg(frame, false, msg);
  if (got.ok()) {
    CHECK(isJson);
    CHECK(base::ValidUtf8(got->type));
    CHECK(!got->sid || base::ValidUtf8(*got->sid));
    std::string_view f = frame;
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t' || f.front() == '\n' || f.front() == '\r')) {
      f.remove_prefix(1);
    }
    CHECK(f.starts_with("{") || f.starts_with("null"));
    if (PlainNames(frame)) {
      CHECK(got->sid.has_value() == msg.sid.IsString());
      if (got->sid) CHECK(*got->sid == msg.sid.str);
      // A null "type" leaves the native record's type as it was; the relay
      // reads it as no type. Where the relay has one, both agree.
      if (!msg.type.empty()) CHECK(got->type == msg.type);
    }
  } else {
    const std::string& why = got.error().text();
    // The reader stops at the first event that makes the frame malformed,
    // so those two reasons say nothing about the rest of the frame.
    if (why == "message is not one JSON value") {
      CHECK(!isJson);
    } else {
      CHECK(why == "message is not a JSON object" || why == "message type is not a string");
    }
  }

  // BOUND and ERROR read back: the same text, with invalid UTF-8 as U+FFFD,
  // and nothing that HTML or JavaScript would take for markup or a line end.
  FuzzedDataProvider in(data, size);
  std::string sid = in.ConsumeRandomLengthString(128);
  for (const std::string& out : {host::Encode(host::BoundMsg{sid}), host::Encode(host::ErrorMsg{sid})}) {
    CHECK(base::ValidUtf8(out));
    CHECK(out.find_first_of("<>&") == std::string::npos);
    CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  }
  base::Result<host::Incoming> bound = host::DecodeIncoming(host::Encode(host::BoundMsg{sid}));
  CHECK(bound.ok() && bound->type == "BOUND" && bound->sid == base::RepairUtf8Bytes(sid));
  return 0;
}
