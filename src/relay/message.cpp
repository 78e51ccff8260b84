#include "relay/message.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace relay {

std::string frame(const helloMsg& m) {
  return base::JsonObject(false).Str("type", m.type).StrList("lanIps", m.lanIps).Done();
}

std::string frame(const registeredMsg& m) {
  return base::JsonObject(false)
      .Str("type", m.type)
      .Str("role", m.role)
      .StrList("lanIps", m.lanIps)
      .Done();
}

std::string frame(const errorMsg& m) {
  return base::JsonObject(false).Str("type", m.type).Str("reason", m.reason).Done();
}

std::string textPayload(std::string b) {
  if (base::ValidUtf8(b)) return b;
  return base::RepairUtf8Runs(b);
}

bool truthy(const jsonValue& v) {
  using K = jsonValue::Kind;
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

constexpr int kMaxDepth = 10000;

// Collects "type", "sid" and "role" of the top-level object; everything else
// is only checked for syntax.
class saxReader {
 public:
  using json = nlohmann::json;
  explicit saxReader(inMsg& out) : out_(out) {}

  bool null() { return Value(jsonValue::Kind::kNull, [](jsonValue&) {}); }
  bool boolean(bool b) {
    return Value(jsonValue::Kind::kBool, [b](jsonValue& v) { v.boolean = b; });
  }
  bool number_integer(json::number_integer_t n) { return Number(static_cast<double>(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return Number(static_cast<double>(n)); }
  bool number_float(json::number_float_t n, const json::string_t&) { return Number(n); }
  bool string(json::string_t& s) {
    return Value(jsonValue::Kind::kString, [&s](jsonValue& v) { v.str = s; });
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the text reader
  bool start_object(std::size_t) { return Open(jsonValue::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(jsonValue::Kind::kArray); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      member_ = k == "type" ? &type_ : k == "sid" ? &out_.sid : k == "role" ? &out_.role : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The message's type, once the whole payload has been read.
  void Finish() {
    if (type_.isString()) out_.type = std::move(type_.str);
  }

 private:
  template <class Fill>
  bool Value(jsonValue::Kind kind, Fill fill) {
    if (jsonValue* v = Take()) {
      v->kind = kind;
      v->str.clear();
      fill(*v);
    }
    return true;
  }
  bool Number(double n) {
    return Value(jsonValue::Kind::kNumber, [n](jsonValue& v) { v.number = n; });
  }
  bool Open(jsonValue::Kind kind) {
    Value(kind, [](jsonValue&) {});
    return ++depth_ <= kMaxDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }
  // The top-level member whose value comes now, if it is one we read.
  jsonValue* Take() {
    jsonValue* v = depth_ == 1 ? member_ : nullptr;
    if (depth_ == 1) member_ = nullptr;
    return v;
  }

  inMsg& out_;
  jsonValue type_;
  int depth_ = 0;
  jsonValue* member_ = nullptr;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where "\uXXXX" escapes of surrogates that do not form a pair start. They
// read as U+FFFD, but the strict parser refuses them, so they are rewritten
// first ("\ud800" becomes "\ufffd", the same length).
std::vector<size_t> LoneSurrogates(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i)) {
    int u = EscapedUnit(s, i);
    if (u < 0) {
      i += 2;  // another escape, or not JSON anyway
    } else if (IsHighSurrogate(u) && IsLowSurrogate(EscapedUnit(s, i + 6))) {
      i += 12;
    } else {
      if (IsHighSurrogate(u) || IsLowSurrogate(u)) at.push_back(i);
      i += 6;
    }
  }
  return at;
}

}  // namespace

bool readMsg(std::string_view payload, bool validUtf8, inMsg& out) {
  // A byte order mark is not JSON.
  if (payload.starts_with("\xEF\xBB\xBF")) return false;
  std::string fixed;
  if (!validUtf8 && !base::ValidUtf8(payload)) {
    fixed = base::RepairUtf8Bytes(payload);
    payload = fixed;
  }
  if (payload.find("\\u") != std::string_view::npos) {
    if (std::vector<size_t> at = LoneSurrogates(payload); !at.empty()) {
      if (fixed.empty()) fixed.assign(payload);
      for (size_t i : at) fixed.replace(i, 6, "\\ufffd");
      payload = fixed;
    }
  }
  saxReader reader(out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(payload.data(), payload.data() + payload.size(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) reader.Finish();
  return ok;
}

std::string abbrev(std::string_view id) {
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
