#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/unicode_tables.h"

namespace base {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Whether a decoded result stands for a byte that does not start valid UTF-8
// (a valid U+FFFD takes three bytes).
bool Bad(Decoded d) { return d.size == 1 && d.cp == kReplacementChar; }

// The index of the first byte at or after `i` that is not ASCII.
size_t SkipAscii(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The index of the first byte at or after `i` that does not start valid
// UTF-8, or s.size().
size_t FirstInvalid(std::string_view s, size_t i = 0) {
  while ((i = SkipAscii(s, i)) < s.size()) {
    Decoded d = DecodeUtf8(s.substr(i));
    if (Bad(d)) return i;
    i += d.size;
  }
  return i;
}

// `s` with the bytes that do not start valid UTF-8 replaced by U+FFFD, one
// per maximal run (per_byte false) or one per byte.
std::string Repair(std::string_view s, bool per_byte) {
  size_t bad = FirstInvalid(s);
  if (bad == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (bad < s.size()) {
    out.append(s.substr(i, bad - i));
    i = bad;
    do {
      if (per_byte || i == bad) out.append(kReplacementUtf8);
      ++i;
    } while (i < s.size() && Bad(DecodeUtf8(s.substr(i))));
    bad = FirstInvalid(s, i);
  }
  out.append(s.substr(i));
  return out;
}

// The mapping of `cp` by the case table `t`, or `cp` when it has none.
char32_t MapCase(std::span<const unicode::CaseRange> t, char32_t cp) {
  auto it = std::partition_point(t.begin(), t.end(),
                                 [cp](const unicode::CaseRange& r) { return r.hi < cp; });
  if (it == t.end() || cp < it->lo || (cp - it->lo) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + it->delta);
}

template <class Range>
bool InRanges(std::span<const Range> t, char32_t cp) {
  auto it = std::partition_point(t.begin(), t.end(), [cp](const Range& r) { return r.hi < cp; });
  return it != t.end() && it->lo <= cp;
}

constexpr char32_t AsciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

Decoded DecodeUtf8(std::string_view s) {
  constexpr Decoded kBad{kReplacementChar, 1};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The well-formed sequences: the second byte's range depends on the first
  // (no overlong forms, no surrogates, nothing above U+10FFFF).
  size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0xC2) {
    return kBad;
  } else if (b0 < 0xE0) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (s.size() < n || p[1] < lo || p[1] > hi) return kBad;
  cp = cp << 6 | (p[1] & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kBad;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  return {cp, n};
}

bool ValidUtf8(std::string_view s) { return FirstInvalid(s) == s.size(); }

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[] = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[] = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[] = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

std::string RepairUtf8Runs(std::string_view s) { return Repair(s, false); }

std::string RepairUtf8Bytes(std::string_view s) { return Repair(s, true); }

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0x10000) return InRanges(unicode::kPrint16, cp);
  return InRanges(unicode::kPrint32, cp);
}

char32_t ToLower(char32_t cp) {
  return cp < 0x80 ? AsciiLower(cp) : MapCase(unicode::kLower, cp);
}

char32_t SimpleFold(char32_t cp) {
  return cp < 0x80 ? AsciiLower(cp) : MapCase(unicode::kFold, cp);
}

std::string ToLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeUtf8(s.substr(i));
    if (Bad(d)) {
      out.push_back(s[i]);
    } else {
      AppendUtf8(out, ToLower(d.cp));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded x = DecodeUtf8(a.substr(i));
    Decoded y = DecodeUtf8(b.substr(j));
    if (Bad(x) || Bad(y)) {
      if (!Bad(x) || !Bad(y) || a[i] != b[j]) return false;
    } else if (x.cp != y.cp && SimpleFold(x.cp) != SimpleFold(y.cp)) {
      return false;
    }
    i += x.size;
    j += y.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
