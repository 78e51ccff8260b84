/*
 * Builds JSON objects by chained calls that end in Done, and checks the exact bytes: no white
 * space, members in call order. The constructor's flag decides whether '<', '>' and '&' are
 * escaped for HTML, the same choice AppendJsonString takes as its last argument.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonObject, MessagesAreCompactInMemberOrder) {
  EXPECT_EQ(JsonObject(true).Str("type", "BOUND").Str("sid", "abc").Done(),
            R"({"type":"BOUND","sid":"abc"})");
  EXPECT_EQ(JsonObject(true).Str("type", "ERROR").Str("reason", "missing_sid").Done(),
            R"({"type":"ERROR","reason":"missing_sid"})");
  EXPECT_EQ(JsonObject(true)
                .Str("type", "READY")
                .Str("hostVersion", "1.1.0")
                .Int("protocolVersion", 1)
                .Int("port", 50123)
                .StrList("lanIps", {"192.168.1.20", "10.0.0.5"})
                .Done(),
            R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":50123,)"
            R"("lanIps":["192.168.1.20","10.0.0.5"]})");
  // An empty list is still written as a member, with [] as its value.
  EXPECT_EQ(JsonObject(false).Str("type", "HELLO").StrList("lanIps", {}).Done(),
            R"({"type":"HELLO","lanIps":[]})");
  EXPECT_EQ(JsonObject(false).Done(), "{}");
  // The smallest int64_t is written as a difference because 9223372036854775808 does not fit the
  // signed type before the minus is applied.
  EXPECT_EQ(JsonObject(false).Int("a", -9223372036854775807 - 1).Int("b", 0).Done(),
            R"({"a":-9223372036854775808,"b":0})");
}

TEST(JsonObject, HtmlSafeOnlyWhenAsked) {
  EXPECT_EQ(JsonObject(true).Str("type", "BOUND").Str("sid", "<a&b>").Done(),
            R"({"type":"BOUND","sid":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(JsonObject(false).Str("role", "<a&b>").Done(), R"({"role":"<a&b>"})");
  EXPECT_EQ(JsonObject(true).StrList("l", {"&"}).Done(), R"({"l":["\u0026"]})");
}

TEST(AppendJsonString, Escapes) {
  struct Case {
    std::string in, plain, html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a/b", R"("a/b")", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")",
       R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<>&", R"("<>&")", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"é😀\xef\xbf\xbd", "\"é😀\xef\xbf\xbd\"", "\"é😀\xef\xbf\xbd\""},
      {"a\xff\xfe" "b", R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"C:\\Tools\\x.exe", R"("C:\\Tools\\x.exe")", R"("C:\\Tools\\x.exe")"},
  };
  for (const Case& c : cases) {
    // Starting from "x" shows that the function appends and keeps what the string already held.
    std::string plain = "x", html = "x";
    AppendJsonString(plain, c.in, false);
    AppendJsonString(html, c.in, true);
    EXPECT_EQ(plain, "x" + c.plain) << c.in;
    EXPECT_EQ(html, "x" + c.html) << c.in;
  }
}

}  // namespace
}  // namespace base
