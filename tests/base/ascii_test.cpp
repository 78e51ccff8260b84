/*
 * Runs two ASCII helpers over tables of inputs and expected results, and names the input when a
 * case fails.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace base {
namespace {

TEST(Ascii, HexDigitValue) {
  // The refused characters sit just outside the accepted ranges: '/' and ':' border the digits,
  // '@' and 'G' the capitals, '`' and 'g' the small letters. '\xb0' is '0' with the high bit set.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'`', -1}, {'@', -1}, {' ', -1}, {'\xb0', -1}};
  for (const auto& [c, want] : cases) EXPECT_EQ(HexDigitValue(c), want) << c;
}

TEST(Ascii, TrimAsciiSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"ERROR: access denied\r\n", "ERROR: access denied"},
      {"\t a b \t", "a b"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII white space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << testing::PrintToString(in);
}

}  // namespace
}  // namespace base
