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

}  // namespace

base::Result<incoming> decodeIncoming(std::string_view frame) {
  std::string copy;
  std::optional<std::string_view> text = base::JsonParserInput(frame, copy);
  if (!text) return base::Error(kNotJson);
  incomingReader reader;
  try {
    if (!json::sax_parse(text->data(), text->data() + text->size(), &reader)) {
      return base::Error(reader.why);
    }
  } catch (const std::exception& e) {  // out of memory; the parser reports the rest
    return base::Error(std::string("reading message: ") + e.what());
  }
  return std::move(reader.rec);
}

}  // namespace host
