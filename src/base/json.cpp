#include "base/json.h"

#include <array>
#include <optional>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {

namespace {

// Byte classes: kSpecial bytes need a look (escapes, and the start of a
// non-ASCII character), kHtml bytes are escaped when html_safe. All others are
// copied as they are, DEL and '/' among them.
enum : uint8_t { kSpecial = 1, kHtml = 2 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kSpecial;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kSpecial;
  t['"'] = t['\\'] = kSpecial;
  t['<'] = t['>'] = t['&'] = kHtml;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html_safe) {
  const uint8_t look = html_safe ? kSpecial | kHtml : kSpecial;
  out.push_back('"');
  size_t start = 0;  // first byte not yet written
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((kClass[b] & look) == 0) {
      ++i;
      continue;
    }
    size_t size = 1;
    std::string_view esc;
    char u[] = "\\u00hh";
    if (b >= 0x80) {
      Decoded d = DecodeUtf8(s.substr(i));
      size = d.size;
      if (d.size == 1) {
        esc = "\\ufffd";
      } else if (d.cp == 0x2028) {
        esc = "\\u2028";
      } else if (d.cp == 0x2029) {
        esc = "\\u2029";
      } else {
        i += size;
        continue;
      }
    } else if (b == '"') {
      esc = "\\\"";
    } else if (b == '\\') {
      esc = "\\\\";
    } else if (b == '\n') {
      esc = "\\n";
    } else if (b == '\r') {
      esc = "\\r";
    } else if (b == '\t') {
      esc = "\\t";
    } else if (b == '\b') {
      esc = "\\b";
    } else if (b == '\f') {
      esc = "\\f";
    } else {  // other control bytes, and '<' '>' '&' when html_safe
      u[4] = kHexDigits[b >> 4];
      u[5] = kHexDigits[b & 0xF];
      esc = std::string_view(u, 6);
    }
    out.append(s.substr(start, i - start)).append(esc);
    i += size;
    start = i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void JsonObject::Key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendJsonString(out_, key, html_safe_);
  out_.push_back(':');
}

JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(out_, value, html_safe_);
  return *this;
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
  Key(key);
  AppendInt(out_, value);
  return *this;
}

JsonObject& JsonObject::StrList(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_.push_back(',');
    AppendJsonString(out_, values[i], html_safe_);
  }
  out_.push_back(']');
  return *this;
}

std::string JsonObject::Done() {
  out_.push_back('}');
  return std::move(out_);
}

namespace {

std::optional<char16_t> Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char16_t v = 0;
  for (char c : s.substr(i, 4)) {
    int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = static_cast<char16_t>(v << 4 | d);
  }
  return v;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the next \uXXXX escape of a UTF-16 surrogate without its partner
// starts, at or after `from`; npos if there is none. Escapes occur only inside
// strings in valid JSON, so no string tracking is needed.
size_t FindLoneSurrogate(std::string_view s, size_t from) {
  for (size_t i = s.find('\\', from); i != std::string_view::npos; i = s.find('\\', i)) {
    std::optional<char16_t> u;
    if (i + 1 < s.size() && s[i + 1] == 'u') u = Hex4(s, i + 2);
    if (!u) {
      i += 2;  // another escape, or one the parser refuses anyway
      continue;
    }
    if (IsHighSurrogate(*u)) {
      std::optional<char16_t> next;
      if (s.substr(i + 6, 2) == "\\u") next = Hex4(s, i + 8);
      if (!next || !IsLowSurrogate(*next)) return i;
      i += 12;
      continue;
    }
    if (IsLowSurrogate(*u)) return i;
    i += 6;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> JsonParserInput(std::string_view text, std::string& copy) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!ValidUtf8(text)) {
    copy = RepairUtf8Bytes(text);
    text = copy;
  }
  for (size_t at = FindLoneSurrogate(text, 0); at != std::string_view::npos;
       at = FindLoneSurrogate(text, at + 6)) {
    if (text.data() != copy.data()) copy.assign(text);
    copy.replace(at, 6, "\\ufffd");
    text = copy;
  }
  return text;
}

}  // namespace base
