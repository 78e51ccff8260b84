// The relay's records as JSON text, and the reading of peers' messages with
// nlohmann-json's event (SAX) parser, which keeps only the top-level members
// the relay reads.
#include "relay/message.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"

namespace relay {

std::string ToJson(const HelloMsg& m) {
  return base::JsonObject(false).Str("type", m.type).StrList("lanIps", m.lan_ips).Done();
}

std::string ToJson(const RegisteredMsg& m) {
  return base::JsonObject(false)
      .Str("type", m.type)
      .Str("role", m.role)
      .StrList("lanIps", m.lan_ips)
      .Done();
}

std::string ToJson(const ErrorMsg& m) {
  return base::JsonObject(false).Str("type", m.type).Str("reason", m.reason).Done();
}

std::string TextPayload(std::string b) {
  if (base::ValidUtf8(b)) return b;
  return base::RepairUtf8Runs(b);
}

bool Truthy(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind) {
    case K::kAbsent:
    case K::kNull:
      return false;
    case K::kBool:
      return v.boolean;
    case K::kNumber:
      return v.number != 0;
    case K::kString:
      return !v.str.empty();
    case K::kArray:
    case K::kObject:
      return true;
  }
  return false;
}

namespace {

using json = nlohmann::json;
using Kind = JsonValue::Kind;

constexpr int kMaxDepth = 10000;

// The parser's events for one message. A value at the top level of the
// message's object goes to the record field its member names, if any;
// everything deeper is only checked. Returning false stops the parse and
// makes the message non-JSON.
class MsgReader {
 public:
  explicit MsgReader(InMsg& out) : out_(out) {}

  bool null() { return Value(Kind::kNull); }
  bool boolean(bool b) {
    if (JsonValue* v = Take(Kind::kBool)) v->boolean = b;
    return true;
  }
  bool number_integer(json::number_integer_t n) { return Number(static_cast<double>(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return Number(static_cast<double>(n)); }
  bool number_float(json::number_float_t n, const json::string_t&) { return Number(n); }
  bool string(json::string_t& s) {
    if (JsonValue* v = Take(Kind::kString)) v->str = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return Value(Kind::kString); }  // not in JSON text

  bool start_object(std::size_t) { return Open(Kind::kObject); }
  bool start_array(std::size_t) { return Open(Kind::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (depth_ == 1) target_ = k == "type" ? &type_ : k == "sid" ? &out_.sid : k == "role" ? &out_.role : nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The type: the last "type" member when it is a string.
  void Finish() {
    if (type_.IsString()) out_.type = std::move(type_.str);
  }

 private:
  // The field this value goes to, reset to `kind`; null when none.
  JsonValue* Take(Kind kind) {
    JsonValue* v = depth_ == 1 ? target_ : nullptr;
    target_ = nullptr;
    if (v) {
      *v = JsonValue{};
      v->kind = kind;
    }
    return v;
  }
  bool Value(Kind kind) {
    Take(kind);
    return true;
  }
  bool Number(double n) {
    if (JsonValue* v = Take(Kind::kNumber)) v->number = n;
    return true;
  }
  bool Open(Kind kind) {
    Take(kind);
    if (depth_ == kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  InMsg& out_;
  JsonValue type_;
  JsonValue* target_ = nullptr;  // where the value after a top-level key goes
  int depth_ = 0;                // 1 inside the message's own object or array
};

}  // namespace

bool ReadMsg(std::string_view payload, InMsg& out) {
  std::string copy;
  std::optional<std::string_view> text = base::JsonParserInput(payload, copy);
  if (!text) return false;
  MsgReader reader(out);
  try {
    if (!json::sax_parse(text->data(), text->data() + text->size(), &reader)) return false;
  } catch (const std::exception&) {  // out of memory; the parser reports the rest
    return false;
  }
  reader.Finish();
  return true;
}

std::string Abbrev(std::string_view id) {
  if (id.empty()) return "(none)";
  constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  size_t i = 0;
  int count = 0;
  for (; i < id.size() && count < 8; ++count) i += base::DecodeUtf8(id.substr(i)).size;
  if (i >= id.size()) {
    out.reserve(id.size() + kEllipsis.size());
    out.append(id);
  } else {
    i = 0;
    for (int n = 0; n < 8; ++n) {
      base::Decoded d = base::DecodeUtf8(id.substr(i));
      base::AppendUtf8(out, d.cp);
      i += d.size;
    }
  }
  out.append(kEllipsis);
  return out;
}

}  // namespace relay
