// Log values: every text, key and list written into a log line reads back as
// the original bytes through the small parser below (the inverse of the
// quoting rule), and a quoted value is valid UTF-8 with no control bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "check.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lower case only
}

// Reads one value at `i` of `line`: a quoted one up to its closing quote, or
// a bare one up to a space, '=' or the end. Nothing on a malformed value.
std::optional<std::string> ParseValue(std::string_view line, size_t& i) {
  std::string out;
  if (i < line.size() && line[i] == '"') {
    for (++i;;) {
      if (i >= line.size()) return std::nullopt;
      char c = line[i++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i >= line.size()) return std::nullopt;
      char e = line[i++];
      size_t digits = 0;
      switch (e) {
        case '"': out.push_back('"'); continue;
        case '\\': out.push_back('\\'); continue;
        case 'a': out.push_back('\a'); continue;
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'v': out.push_back('\v'); continue;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return std::nullopt;
      }
      if (line.size() - i < digits) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 0; k < digits; ++k) {
        int h = Hex(line[i + k]);
        if (h < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      i += digits;
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        // Only characters that are not printable are escaped this way.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || base::IsPrint(v)) return std::nullopt;
        base::AppendUtf8(out, v);
      }
    }
  }
  size_t start = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '=') ++i;
  if (i == start) return std::nullopt;  // an empty value is always quoted
  return std::string(line.substr(start, i - start));
}

// What a written value must look like.
void CheckForm(std::string_view v) {
  CHECK(!v.empty());
  CHECK(base::ValidUtf8(v));
  bool quoted = v.front() == '"';
  for (size_t i = 0; i < v.size();) {
    base::Decoded d = base::DecodeUtf8(v.substr(i));
    CHECK(d.cp >= 0x20 && (d.cp != 0x7F || !quoted));  // DEL alone needs no quotes
    CHECK(d.cp < 0x80 || base::IsPrint(d.cp));
    if (!quoted) CHECK(d.cp != ' ' && d.cp != '=' && d.cp != '"');
    i += d.size;
  }
}

// Parses " key=value" at `i` and checks it against the expected pair.
void Expect(std::string_view line, size_t& i, std::string_view key, std::optional<std::string_view> value) {
  CHECK(i < line.size() && line[i] == ' ');
  ++i;
  size_t k0 = i;
  std::optional<std::string> k = ParseValue(line, i);
  CHECK(k && *k == key);
  CheckForm(line.substr(k0, i - k0));
  CHECK(i < line.size() && line[i] == '=');
  ++i;
  size_t v0 = i;
  std::optional<std::string> v = ParseValue(line, i);
  CHECK(v.has_value());
  CheckForm(line.substr(v0, i - v0));
  if (value) CHECK(*v == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // One value on its own: bare or quoted, and back.
  std::string s = in.ConsumeRandomLengthString(256);
  std::string out;
  base::AppendLogValue(out, s);
  CheckForm(out);
  size_t i = 0;
  std::optional<std::string> back = ParseValue(out, i);
  CHECK(back && *back == s && i == out.size());
  std::string quoted = base::Quote(s);
  CHECK(quoted.front() == '"');
  i = 0;
  back = ParseValue(quoted, i);
  CHECK(back && *back == s && i == quoted.size());
  if (out.front() == '"') CHECK(out == quoted);

  // A whole record: message, fixed attribute, text attributes and a list.
  std::string msg = in.ConsumeRandomLengthString(64);
  std::string fixedKey = in.ConsumeRandomLengthString(16);
  std::string fixedVal = in.ConsumeRandomLengthString(16);
  std::string keys[2], vals[2];
  for (int k = 0; k < 2; ++k) {
    keys[k] = in.ConsumeRandomLengthString(16);
    vals[k] = in.ConsumeRandomLengthString(64);
  }
  std::vector<std::string> list;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) {
    list.push_back(in.ConsumeRandomLengthString(32));
  }
  int64_t num = in.ConsumeIntegral<int64_t>();

  base::StringWriter sink;
  base::Logger log = base::Logger(sink).With({{fixedKey, fixedVal}});
  log.Warn(msg, {{keys[0], vals[0]}, {"n", num}, {"list", list}, {keys[1], vals[1]}});
  std::string line = sink.data();
  CHECK(line.ends_with('\n'));
  line.pop_back();
  CHECK(line.find('\n') == std::string::npos);

  CHECK(line.starts_with("time="));
  line.insert(0, " ");  // so that every pair, the first included, starts with a space
  std::string_view l = line;
  i = 0;
  Expect(l, i, "time", std::nullopt);
  Expect(l, i, "level", "WARN");
  Expect(l, i, "msg", msg);
  Expect(l, i, fixedKey, fixedVal);
  Expect(l, i, keys[0], vals[0]);
  Expect(l, i, "n", std::to_string(num));
  std::string joined = "[";
  for (size_t k = 0; k < list.size(); ++k) joined += (k ? " " : "") + list[k];
  joined += "]";
  Expect(l, i, "list", joined);
  Expect(l, i, keys[1], vals[1]);
  CHECK(i == l.size());
  return 0;
}
