#include "host/messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace host {

std::string encode(const readyMsg& m) {
  return base::JsonObject(true)
      .Str("type", "READY")
      .Str("hostVersion", m.hostVersion)
      .Int("protocolVersion", m.protocolVersion)
      .Int("port", m.port)
      .StrList("lanIps", m.lanIps)
      .Done();
}

std::string encode(const boundMsg& m) {
  return base::JsonObject(true).Str("type", "BOUND").Str("sid", m.sid).Done();
}

std::string encode(const errorMsg& m) {
  return base::JsonObject(true).Str("type", "ERROR").Str("reason", m.reason).Done();
}

namespace {

using json = nlohmann::json;

constexpr const char* kNotJson = "message is not one JSON value";
constexpr const char* kNotObject = "message is not a JSON object";

// SAX events of one frame, keeping only the top-level "type" and "sid".
// Returning false stops the parse and makes the frame malformed.
class incomingReader {
 public:
  incoming rec;
  const char* why = kNotJson;

  bool null() { return scalar(nullptr, true); }
  bool boolean(bool) { return scalar(nullptr, false); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr, false); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr, false); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr, false); }
  bool string(json::string_t& s) { return scalar(&s, false); }
  bool binary(json::binary_t&) { return scalar(nullptr, false); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ == 1) {
      member_ = base::EqualFold(k, "type") ? member::type
                : base::EqualFold(k, "sid") ? member::sid
                                            : member::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class member { other, type, sid };

  // A value: a scalar, or the start of an object or array (text == nullptr).
  bool scalar(json::string_t* text, bool is_null) {
    if (depth_ == 0) {  // the frame itself: only an object (see open) or null
      if (!is_null) why = kNotObject;
      return is_null;
    }
    if (depth_ > 1) return true;
    switch (member_) {
      case member::type:
        if (text != nullptr) {
          rec.type = std::move(*text);
        } else if (!is_null) {  // null means no value: the type stays as it is
          why = "message type is not a string";
          return false;
        }
        break;
      case member::sid:
        if (text != nullptr) {
          rec.sid = std::move(*text);
        } else {
          rec.sid.reset();
        }
        break;
      case member::other:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0 && !object) {
      why = kNotObject;
      return false;
    }
    if (depth_ > 0 && !scalar(nullptr, false)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;  // 1 inside the frame's object
  member member_ = member::other;
};

std::optional<char16_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char16_t v = 0;
  for (char c : s.substr(i, 4)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<char16_t>(v << 4 | d);
  }
  return v;
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the next \uXXXX escape of a UTF-16 surrogate without its partner
// starts, at or after `from`; npos if there is none. Escapes occur only inside
// strings in valid JSON, so no string tracking is needed.
size_t findLoneSurrogate(std::string_view s, size_t from) {
  for (size_t i = s.find('\\', from); i != std::string_view::npos; i = s.find('\\', i)) {
    std::optional<char16_t> u;
    if (i + 1 < s.size() && s[i + 1] == 'u') u = hex4(s, i + 2);
    if (!u) {
      i += 2;  // another escape, or one the parser refuses anyway
      continue;
    }
    if (isHigh(*u)) {
      std::optional<char16_t> next;
      if (s.substr(i + 6, 2) == "\\u") next = hex4(s, i + 8);
      if (!next || !isLow(*next)) return i;
      i += 12;
      continue;
    }
    if (isLow(*u)) return i;
    i += 6;
  }
  return std::string_view::npos;
}

// The frame as the JSON parser must see it: each byte that is not valid UTF-8
// and each escaped lone surrogate becomes U+FFFD, which the parser would
// otherwise refuse. Valid frames are used in place; `copy` holds a repaired one.
std::string_view readable(std::string_view frame, std::string& copy) {
  std::string_view text = frame;
  if (!base::ValidUtf8(text)) {
    copy = base::RepairUtf8Bytes(text);
    text = copy;
  }
  for (size_t at = findLoneSurrogate(text, 0); at != std::string_view::npos;
       at = findLoneSurrogate(text, at + 6)) {
    if (text.data() != copy.data()) copy.assign(text);
    copy.replace(at, 6, "\\ufffd");
    text = copy;
  }
  return text;
}

}  // namespace

base::Result<incoming> decodeIncoming(std::string_view frame) {
  // The parser skips a leading byte order mark and stops at a NUL byte; JSON
  // text allows neither (only white space around the value, no raw NUL).
  if (frame.starts_with("\xEF\xBB\xBF") || frame.find('\0') != std::string_view::npos) {
    return base::Error(kNotJson);
  }
  std::string copy;
  std::string_view text = readable(frame, copy);
  incomingReader reader;
  try {
    if (!json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
      return base::Error(reader.why);
    }
  } catch (const std::exception& e) {  // out of memory; the parser reports the rest
    return base::Error(std::string("reading message: ") + e.what());
  }
  return std::move(reader.rec);
}

}  // namespace host
