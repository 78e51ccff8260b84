#include "relay/message.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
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

constexpr size_t kMaxDepth = 10000;

// JSON's white space: narrower than ASCII's (no vertical tab or form feed).
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A strict reader of one JSON document that keeps only the top-level
// members the relay reads. Everything else is checked for syntax and
// skipped, strings eight bytes at a time. The input is valid UTF-8.
class JsonReader {
 public:
  JsonReader(std::string_view in, InMsg& out) : p_(in.data()), end_(in.data() + in.size()), out_(out) {}

  bool Read() {
    std::string stack;  // the open containers, '{' or '['
    JsonValue* target = nullptr;
    for (;;) {
      // A value.
      SkipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (target) Set(*target, c == '{' ? JsonValue::Kind::kObject : JsonValue::Kind::kArray);
        if (stack.size() == kMaxDepth) return false;
        stack.push_back(c);
        ++p_;
        SkipSpace();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
        } else if (c == '{') {
          if (!Member(stack, target)) return false;
          continue;
        } else {
          target = nullptr;
          continue;
        }
      } else if (!Scalar(target)) {
        return false;
      }
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        SkipSpace();
        if (stack.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char open = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (open == '{') {
            if (!Member(stack, target)) return false;
          } else {
            target = nullptr;
          }
          break;
        }
        if (*p_ != (open == '{' ? '}' : ']')) return false;
        ++p_;
        stack.pop_back();
      }
    }
  }

 private:
  // A member name and its colon; points `target` at the record field the
  // member's value goes to, if any.
  bool Member(const std::string& stack, JsonValue*& target) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    target = nullptr;
    if (stack.size() == 1) {
      key_.clear();
      if (!String(&key_)) return false;
      target = key_ == "type" ? &type_ : key_ == "sid" ? &out_.sid : key_ == "role" ? &out_.role : nullptr;
    } else if (!String(nullptr)) {
      return false;
    }
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Scalar(JsonValue* target) {
    char c = *p_;
    if (c == '"') {
      if (!target) return String(nullptr);
      Set(*target, JsonValue::Kind::kString);
      return String(&target->str);
    }
    if (c == '-' || base::IsAsciiDigit(c)) return Number(target);
    for (std::string_view lit : {"true", "false", "null"}) {
      if (static_cast<size_t>(end_ - p_) >= lit.size() && std::string_view(p_, lit.size()) == lit) {
        p_ += lit.size();
        if (target) {
          Set(*target, lit == "null" ? JsonValue::Kind::kNull : JsonValue::Kind::kBool);
          target->boolean = lit == "true";
        }
        return true;
      }
    }
    return false;
  }

  static void Set(JsonValue& v, JsonValue::Kind kind) {
    v.kind = kind;
    v.str.clear();
    v.boolean = false;
    v.number = 0;
  }

  // A string at p_ (on its opening quote); decoded into `out` when given.
  bool String(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      SkipPlain();
      if (out) out->append(run, p_);
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ == end_) return false;
      char e = *p_++;
      if (e == 'u') {
        int u = Hex4();
        if (u < 0) return false;
        if (!out) continue;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          int lo = Hex4();
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          } else {
            p_ = save;  // not a pair: read on from the second escape
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = base::kReplacementChar;
        base::AppendUtf8(*out, cp);
        continue;
      }
      char decoded;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;
      }
      if (out) out->push_back(decoded);
    }
  }

  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = base::HexDigitValue(p_[i]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    p_ += 4;
    return v;
  }

  // Moves p_ to the next '"', '\\' or control character (or the end).
  void SkipPlain() {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t quote = w ^ (kOnes * '"');
      uint64_t slash = w ^ (kOnes * '\\');
      // A byte is flagged when it is zero in quote or slash, or below 0x20
      // in w (bytes >= 0x80 are never flagged).
      uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      if (hit & kHigh) break;
      p_ += 8;
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
  }

  bool Number(JsonValue* target) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !base::IsAsciiDigit(*p_)) return false;
    long magnitude = 0;  // an upper bound of the decimal exponent
    if (*p_ == '0') {
      ++p_;
      magnitude = 1;
    } else {
      while (p_ != end_ && base::IsAsciiDigit(*p_)) ++p_, ++magnitude;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !base::IsAsciiDigit(*p_)) return false;
      while (p_ != end_ && base::IsAsciiDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !base::IsAsciiDigit(*p_)) return false;
      long exp = 0;
      while (p_ != end_ && base::IsAsciiDigit(*p_)) exp = std::min(exp * 10 + (*p_++ - '0'), 1000000L);
      magnitude += negative ? -exp : exp;
    }
    // Numbers are doubles: one that overflows is not a number here.
    if (magnitude > 300 || target) {
      double v = std::strtod(std::string(start, p_).c_str(), nullptr);
      if (std::isinf(v)) return false;
      if (target) {
        Set(*target, JsonValue::Kind::kNumber);
        target->number = v;
      }
    }
    return true;
  }

  void SkipSpace() {
    while (p_ != end_ && IsJsonSpace(*p_)) ++p_;
  }

 public:
  // The type: the last "type" member when it is a string.
  void Finish() {
    if (type_.IsString()) out_.type = std::move(type_.str);
  }

 private:
  const char* p_;
  const char* end_;
  InMsg& out_;
  JsonValue type_;
  std::string key_;
};

}  // namespace

bool ReadMsg(std::string_view payload, bool valid_utf8, InMsg& out) {
  std::string repaired;
  if (!valid_utf8 && !base::ValidUtf8(payload)) {
    repaired = base::RepairUtf8Bytes(payload);
    payload = repaired;
  }
  JsonReader reader(payload, out);
  if (!reader.Read()) return false;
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
