// Writing JSON for the program's own messages: compact, members in the order
// they are added. Strings are escaped as standard JSON writers do (\" \\ \n
// \r \t \b \f, \u00hh for other control bytes), U+2028 and U+2029 always as
// \u2028 and \u2029, bytes that are not valid UTF-8 as \ufffd, and with
// html_safe also '<', '>', '&' as \u003c, \u003e, \u0026. '/' stays as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Appends `s` as a JSON string (with its quotes).
void AppendJsonString(std::string& out, std::string_view s, bool html_safe);

// Builds one compact JSON object member by member:
//   JsonObject(true).Str("type", "BOUND").Str("sid", sid).Done()
class JsonObject {
 public:
  explicit JsonObject(bool html_safe) : html_safe_(html_safe) {
    out_.reserve(128);  // the program's own messages fit
    out_.push_back('{');
  }
  JsonObject& Str(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& StrList(std::string_view key, const std::vector<std::string>& values);
  // Closes the object and hands its text over; the builder is spent.
  std::string Done();

 private:
  void Key(std::string_view key);
  bool html_safe_;
  bool first_ = true;
  std::string out_;
};

// Reading: what nlohmann-json's strict parser must be given so that it reads
// `text` by the program's rules. Nothing when `text` cannot be JSON in a way
// the parser would miss: a leading byte order mark (which it skips) or a NUL
// byte (where it stops). Otherwise `text` with each byte that is not valid
// UTF-8 and each escaped lone UTF-16 surrogate replaced by U+FFFD (both of
// which it refuses); the result points into `copy` when anything changed.
std::optional<std::string_view> JsonParserInput(std::string_view text, std::string& copy);

}  // namespace base
