// The relay's reading of peers' messages (its own strict JSON scanner)
// against nlohmann-json: the same payloads are JSON, and the members read,
// their kinds, values and truthy, agree. The relay's records read back
// through the scanner give their fields, with invalid UTF-8 as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "relay/message.h"

namespace {

using json = nlohmann::json;
using relay::JsonValue;

// The member `key` of a parsed document as the relay should see it.
void CheckMember(const json& doc, const char* key, const JsonValue& got) {
  using K = JsonValue::Kind;
  if (!doc.is_object() || !doc.contains(key)) {
    CHECK(got.kind == K::kAbsent);
    CHECK(!relay::Truthy(got));
    return;
  }
  const json& v = doc.at(key);
  bool truthy = false;
  switch (v.type()) {
    case json::value_t::null:
      CHECK(got.kind == K::kNull);
      break;
    case json::value_t::boolean:
      CHECK(got.kind == K::kBool && got.boolean == v.get<bool>());
      truthy = v.get<bool>();
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Both read numbers through strtod; integers that fit 64 bits are
      // converted from their exact value, so allow for rounding there.
      CHECK(got.kind == K::kNumber);
      if (v.is_number_float()) CHECK(got.number == v.get<double>());
      truthy = got.number != 0;
      CHECK((got.number == 0) == (v.get<double>() == 0));
      break;
    case json::value_t::string:
      CHECK(got.kind == K::kString && got.str == v.get<std::string>());
      truthy = !got.str.empty();
      break;
    case json::value_t::array:
      CHECK(got.kind == K::kArray);
      truthy = true;
      break;
    case json::value_t::object:
      CHECK(got.kind == K::kObject);
      truthy = true;
      break;
    default:
      CHECK(false);
  }
  CHECK(relay::Truthy(got) == truthy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);

  bool valid = base::ValidUtf8(payload);
  relay::InMsg msg;
  bool isJson = relay::ReadMsg(payload, false, msg);
  if (valid) {
    relay::InMsg again;
    CHECK(relay::ReadMsg(payload, true, again) == isJson);
    CHECK(again.type == msg.type && again.sid.str == msg.sid.str && again.role.str == msg.role.str);
  }
  CHECK(base::ValidUtf8(msg.type) && base::ValidUtf8(msg.sid.str) && base::ValidUtf8(msg.role.str));

  // The same text as nlohmann-json reads it (invalid bytes are U+FFFD for
  // both). nlohmann refuses escaped lone surrogates, which the relay reads as
  // U+FFFD: no comparison then.
  std::string text = base::RepairUtf8Bytes(payload);
  json doc = json::parse(text, nullptr, false);
  bool lone = false;
  if (doc.is_discarded() && text.find("\\u") != std::string::npos) {
    try {
      (void)json::parse(text);
    } catch (const json::parse_error& e) {
      lone = std::string_view(e.what()).find("surrogate") != std::string_view::npos;
    } catch (const json::out_of_range&) {
    }
  }
  // nlohmann also stops at a NUL byte and skips a leading byte order mark;
  // JSON allows neither.
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) {
    CHECK(!isJson);
  } else if (!lone) {
    CHECK(isJson == !doc.is_discarded());
    if (isJson) {
      const json* type = doc.is_object() && doc.contains("type") ? &doc.at("type") : nullptr;
      CHECK(msg.type == (type && type->is_string() ? type->get<std::string>() : std::string()));
      CheckMember(doc, "sid", msg.sid);
      CheckMember(doc, "role", msg.role);
    }
  }

  // The relay's records read back.
  FuzzedDataProvider in(data, size);
  relay::RegisteredMsg reg;
  reg.role = in.ConsumeRandomLengthString(64);
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
    reg.lan_ips.push_back(in.ConsumeRandomLengthString(16));
  }
  std::string out = relay::ToJson(reg);
  CHECK(base::ValidUtf8(out));
  CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  relay::InMsg back;
  CHECK(relay::ReadMsg(out, true, back));
  CHECK(back.type == "REGISTERED");
  CHECK(back.role.IsString() && back.role.str == base::RepairUtf8Bytes(reg.role));
  json j = json::parse(out);
  CHECK(j.size() == 3 && j["lanIps"].size() == reg.lan_ips.size());
  for (size_t i = 0; i < reg.lan_ips.size(); ++i) {
    CHECK(j["lanIps"][i] == base::RepairUtf8Bytes(reg.lan_ips[i]));
  }
  return 0;
}
