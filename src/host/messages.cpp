#include "host/messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace host {

std::string Encode(const ReadyMsg& m) {
  return base::JsonObject(true)
      .Str("type", "READY")
      .Str("hostVersion", m.host_version)
      .Int("protocolVersion", m.protocol_version)
      .Int("port", m.port)
      .StrList("lanIps", m.lan_ips)
      .Done();
}

std::string Encode(const BoundMsg& m) {
  return base::JsonObject(true).Str("type", "BOUND").Str("sid", m.sid).Done();
}

std::string Encode(const ErrorMsg& m) {
  return base::JsonObject(true).Str("type", "ERROR").Str("reason", m.reason).Done();
}

namespace {

using json = nlohmann::json;

constexpr const char* kNotJson = "message is not one JSON value";
constexpr const char* kNotObject = "message is not a JSON object";

// SAX events of one frame, keeping only the top-level "type" and "sid".
// Returning false stops the parse and makes the frame malformed.
class IncomingReader {
 public:
  Incoming rec;
  const char* why = kNotJson;

  bool null() { return Scalar(nullptr, true); }
  bool boolean(bool) { return Scalar(nullptr, false); }
  bool number_integer(json::number_integer_t) { return Scalar(nullptr, false); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(nullptr, false); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(nullptr, false); }
  bool string(json::string_t& s) { return Scalar(&s, false); }
  bool binary(json::binary_t&) { return Scalar(nullptr, false); }

  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (depth_ == 1) {
      member_ = base::EqualFold(k, "type") ? Member::kType
                : base::EqualFold(k, "sid") ? Member::kSid
                                            : Member::kOther;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Member { kOther, kType, kSid };

  // A value: a scalar, or the start of an object or array (text == nullptr).
  bool Scalar(json::string_t* text, bool is_null) {
    if (depth_ == 0) {  // the frame itself: only an object (see Open) or null
      if (!is_null) why = kNotObject;
      return is_null;
    }
    if (depth_ > 1) return true;
    switch (member_) {
      case Member::kType:
        if (text != nullptr) {
          rec.type = std::move(*text);
        } else if (!is_null) {  // null means no value: the type stays as it is
          why = "message type is not a string";
          return false;
        }
        break;
      case Member::kSid:
        if (text != nullptr) {
          rec.sid = std::move(*text);
        } else {
          rec.sid.reset();
        }
        break;
      case Member::kOther:
        break;
    }
    return true;
  }

  bool Open(bool object) {
    if (depth_ == 0 && !object) {
      why = kNotObject;
      return false;
    }
    if (depth_ > 0 && !Scalar(nullptr, false)) return false;
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;  // 1 inside the frame's object
  Member member_ = Member::kOther;
};

}  // namespace

base::Result<Incoming> DecodeIncoming(std::string_view frame) {
  std::string copy;
  std::optional<std::string_view> text = base::JsonParserInput(frame, copy);
  if (!text) return base::Error(kNotJson);
  IncomingReader reader;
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
