/*
 * Checks UTF-8 validation, decoding, encoding and repair, then the printing, lowercasing and case
 * folding of code points, mainly with tables of inputs at the edges of each rule. Bad input is the
 * common thread: decoding yields U+FFFD with size 1, repair writes U+FFFD, while lowercasing and
 * folding keep the offending byte as it is. The tests share no state and can run in any order.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, Validation) {
  // Mostly the first and last code point of an encoded length, plus both neighbours of the
  // surrogate range, U+D7FF and U+E000. The last string mixes multi-byte characters with a longer
  // ASCII run.
  const std::string valid[] = {
      "", "abc", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
      "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "é😀 long enough ascii run ✓",
  };
  for (const std::string& s : valid) EXPECT_TRUE(ValidUtf8(s)) << s;
  const std::string invalid[] = {
      "\x80",              // lone continuation
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x9f\xbf",      // overlong three bytes
      "\xf0\x8f\xbf\xbf",  // overlong four bytes
      "\xed\xa0\x80",      // surrogate D800
      "\xed\xbf\xbf",      // surrogate DFFF
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80", "\xff",
      "\xe2\x82",          // truncated
      "\xf0\x9f\x98",      // truncated
      "abcdefgh\xe2\x82\xac\xe2",  // valid, then truncated at the end
      "\xe2(\xa1",         // bad continuation
  };
  // PrintToString escapes the bad bytes, which keeps a failure message readable.
  for (const std::string& s : invalid) EXPECT_FALSE(ValidUtf8(s)) << testing::PrintToString(s);
}

TEST(Utf8, Decode) {
  EXPECT_EQ(DecodeUtf8("a").cp, U'a');
  // The trailing "!" shows that decoding stops after one character: E2 82 AC gives 0x2000 + 0x80 +
  // 0x2C = 0x20AC and size 3.
  Decoded euro = DecodeUtf8("\xe2\x82\xac!");
  EXPECT_EQ(euro.cp, 0x20AC);
  EXPECT_EQ(euro.size, 3u);
  Decoded emoji = DecodeUtf8("😀");
  EXPECT_EQ(emoji.cp, 0x1F600);
  EXPECT_EQ(emoji.size, 4u);
  for (std::string_view bad : {"\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xbf"}) {
    Decoded d = DecodeUtf8(bad);
    EXPECT_EQ(d.cp, kReplacementChar);
    // Size 1 lets a caller step past one bad byte and try again. It is also what tells an error
    // from a genuine U+FFFD.
    EXPECT_EQ(d.size, 1u);
  }
  Decoded real = DecodeUtf8("\xef\xbf\xbd");  // a real U+FFFD takes three bytes
  EXPECT_EQ(real.cp, kReplacementChar);
  EXPECT_EQ(real.size, 3u);
}

TEST(Utf8, AppendUtf8RoundTrips) {
  // The pairs 0x7FF/0x800 and 0xFFFF/0x10000 sit on either side of a change in encoded length. NUL
  // must come back as one byte, not as an empty string.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendUtf8(s, cp);
    Decoded d = DecodeUtf8(s);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.size, s.size());
  }
  // Both values, a surrogate and one past the last code point, go into the same string, so the
  // second call must also keep what the first one wrote.
  std::string s;
  AppendUtf8(s, 0xD800);
  AppendUtf8(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, Repair) {
  struct Case {
    // `runs` has one U+FFFD for each unbroken stretch of bad bytes, `bytes` one for each bad byte:
    // "a", FF, FE, "b" gives one replacement in the first and two in the second.
    std::string in, runs, bytes;
  };
  const std::string r = "\xef\xbf\xbd";
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xfeb"
  // would be a single escape. In the last case the three bytes of a cut-off emoji are bad, but the
  // complete emoji right after them must survive.
  const Case cases[] = {
      {"", "", ""},
      {"plain é", "plain é", "plain é"},
      {r, r, r},
      {"a\xff\xfe" "b", "a" + r + "b", "a" + r + r + "b"},
      {"\xe2\x82", r, r + r},
      {"\xe2\x82\xac\xff", "\xe2\x82\xac" + r, "\xe2\x82\xac" + r},
      {"\xff" "a\xff" "b\xff", r + "a" + r + "b" + r, r + "a" + r + "b" + r},
      {"\xed\xa0\x80x", r + "x", r + r + r + "x"},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", r + "😀", r + r + r + "😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepairUtf8Runs(c.in), c.runs) << testing::PrintToString(c.in);
    EXPECT_EQ(RepairUtf8Bytes(c.in), c.bytes) << testing::PrintToString(c.in);
  }
}

TEST(Unicode, IsPrint) {
  for (char32_t cp : {U' ', U'a', U'~', U'é', char32_t{0x2026}, char32_t{0xFFFD},
                      char32_t{0x1F600}, char32_t{0x4E2D}, char32_t{0x0301}, char32_t{0x20000}}) {
    EXPECT_TRUE(IsPrint(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Among spaces only U+0020 counts as printable, so U+00A0 and U+3000 fail. Unassigned,
  // private-use and surrogate values fail too, as does 0x110000, which lies beyond Unicode.
  for (char32_t cp : {U'\0', U'\n', char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0},
                      char32_t{0xAD}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x3000},
                      char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0xD800}, char32_t{0xE000},
                      char32_t{0x0378}, char32_t{0xFFFF}, char32_t{0x10FFFF},
                      char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Unicode, ToLower) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'}, {U'z', U'z'}, {U'1', U'1'}, {U'É', U'é'},
      {0x0130, U'i'},      // İ: the simple mapping
      {0x212A, U'k'},      // KELVIN SIGN
      {0x0100, 0x0101},    // a stride-2 run
      {0x0101, 0x0101},
      {0x03A3, 0x03C3},    // Σ
      {0x1E9E, 0x00DF},    // ẞ
      {0x10400, 0x10428},  // Deseret
      {0x00DF, 0x00DF}, {0x017F, 0x017F}, {0x10FFFF, 0x10FFFF},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ToLower(in), want) << std::hex << static_cast<uint32_t>(in);
  // The result can be shorter than the input, as İ takes two bytes and "i" one. The invalid last
  // byte is copied, not replaced.
  EXPECT_EQ(ToLowerUtf8("VMware Ethernet ÄÖÜ İ K \xff"), "vmware ethernet äöü i k \xff");
}

TEST(Unicode, EqualFold) {
  const std::pair<std::string, std::string> equal[] = {
      {"", ""}, {"upgrade", "Upgrade"}, {"UPGRADE", "upgrade"}, {"straße", "STRAßE"},
      {"k", "\u212a"},  // KELVIN SIGN
      {"s", "\u017f"},  // LONG S folds to s
      {"σ", "ς"}, {"Σ", "ς"}, {"µ", "μ"}, {"ÄÖÜ", "äöü"}, {"\xff", "\xff"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_TRUE(EqualFold(a, b)) << a << " " << b;
    EXPECT_TRUE(EqualFold(b, a)) << a << " " << b;
  }
  // Folding goes code point by code point, so "ss" doesn't match "ß", and U+0130 differs from "i"
  // although ToLower maps it there. A bad byte equals neither another bad byte nor a real U+FFFD,
  // even though decoding gives the same code point for all of them.
  const std::pair<std::string, std::string> different[] = {
      {"upgrade", "upgrades"}, {"a", ""}, {"ss", "ß"}, {"i", "\u0130"},
      {"\xff", "\xfe"}, {"\xff", "\xef\xbf\xbd"}, {"a", "b"},
  };
  for (const auto& [a, b] : different) {
    EXPECT_FALSE(EqualFold(a, b)) << a << " " << b;
    // Both orders are tried, since a comparison that stops at the end of its first argument could
    // take "upgrade" for a match of "upgrades".
    EXPECT_FALSE(EqualFold(b, a)) << a << " " << b;
  }
}

}  // namespace
}  // namespace base
