// UTF-8 checks and repair, and the relay's TextPayload and Abbrev, against a
// plain decoder written here from the definition of well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "relay/message.h"

namespace {

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `s`, or 0.
size_t WellFormed(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool RefValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = WellFormed(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Repair by the reference decoder: one U+FFFD per invalid byte, or per
// maximal run of them.
std::string RefRepair(std::string_view s, bool perByte) {
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = WellFormed(s.substr(i));
    if (n == 0) {
      if (perByte || !inRun) out.append(kFFFD);
      inRun = true;
      ++i;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeUtf8(s.substr(i)).size) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  bool valid = base::ValidUtf8(s);
  CHECK(valid == RefValid(s));

  // DecodeUtf8 agrees with the reference sequence by sequence.
  for (size_t i = 0; i < s.size();) {
    base::Decoded d = base::DecodeUtf8(s.substr(i));
    size_t n = WellFormed(s.substr(i));
    CHECK(d.size == (n == 0 ? 1 : n));
    if (n == 0) CHECK(d.cp == base::kReplacementChar);
    if (n != 0) {
      std::string again;
      base::AppendUtf8(again, d.cp);
      CHECK(again == s.substr(i, n));
    }
    i += d.size;
  }

  std::string runs = base::RepairUtf8Runs(s);
  std::string bytes = base::RepairUtf8Bytes(s);
  CHECK(base::ValidUtf8(runs) && base::ValidUtf8(bytes));
  CHECK(runs == RefRepair(s, false));
  CHECK(bytes == RefRepair(s, true));
  if (valid) CHECK(runs == s && bytes == s);

  std::string payload = relay::TextPayload(std::string(s));
  CHECK(payload == runs);

  // Case mapping keeps valid text valid, and a text equals itself and its
  // lower-case form under folding; the one exception is U+0130 (capital I
  // with dot above), whose lower-case form is 'i' while simple folding
  // leaves it as it is.
  std::string lower = base::ToLowerUtf8(s);
  if (valid) {
    CHECK(base::ValidUtf8(lower));
    CHECK(base::EqualFold(s, lower) == (s.find("\u0130") == std::string_view::npos));
  }
  CHECK(base::EqualFold(s, s));
  size_t half = size / 2;
  CHECK(base::EqualFold(s.substr(0, half), s.substr(half)) ==
        base::EqualFold(s.substr(half), s.substr(0, half)));

  // The relay's abbreviation: the whole id and "…" up to 8 code points
  // (invalid bytes counting one each); beyond, the first 8 as valid UTF-8.
  std::string ab = relay::Abbrev(s);
  if (s.empty()) {
    CHECK(ab == "(none)");
  } else if (CodePoints(s) <= 8) {
    CHECK(ab == std::string(s) + "\u2026");
  } else {
    CHECK(base::ValidUtf8(ab) && ab.ends_with("\u2026"));
    std::string cut = ab.substr(0, ab.size() - 3);
    CHECK(CodePoints(cut) == 8);
    CHECK(bytes.starts_with(cut));
  }
  return 0;
}
