// UTF-8 validation and repair, and the Unicode tables the program needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool ValidUtf8(std::string_view s);

// Decodes the code point at the start of `s` (non-empty). On invalid input
// returns U+FFFD with size 1.
struct Decoded {
  char32_t cp;
  size_t size;
};
Decoded DecodeUtf8(std::string_view s);

void AppendUtf8(std::string& out, char32_t cp);

// `s` with every maximal run of bytes that do not form valid UTF-8 replaced by
// one U+FFFD.
std::string RepairUtf8Runs(std::string_view s);

// `s` with every byte that does not start valid UTF-8 replaced by U+FFFD
// (one per byte), as JSON readers and code-point counting see it.
std::string RepairUtf8Bytes(std::string_view s);

// Unicode: printable (letters, marks, numbers, punctuation, symbols and the
// ASCII space; so no space other than U+0020 is printable), the simple
// lower-case mapping (U+0130 to 'i', U+212A KELVIN SIGN to 'k'), and simple
// case folding (CaseFolding.txt C and S: U+017F to 's', U+03C2 to U+03C3).
bool IsPrint(char32_t cp);
char32_t ToLower(char32_t cp);
char32_t SimpleFold(char32_t cp);

// `s` lower-cased code point by code point (invalid bytes kept as they are).
std::string ToLowerUtf8(std::string_view s);

// Whether two texts are equal under simple case folding, code point by code
// point. A byte that is not valid UTF-8 equals only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
