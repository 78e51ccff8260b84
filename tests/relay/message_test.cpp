/*
 * Pins down how relay messages are written as JSON, read back from raw payloads and shortened for
 * display. The Truthy cases get their values through ReadMsg, so a parser fault shows up there
 * too. Invalid UTF-8 is repaired in two ways that must stay distinct: for the bytes ff fe,
 * TextPayload yields one U+FFFD for the run, while ReadMsg and Abbrev yield one for each byte.
 */
#include "relay/message.h"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

TEST(ToJson, RelayRecords) {
  EXPECT_EQ(ToJson(ErrorMsg{kReasonNoSession}), R"({"type":"ERROR","reason":"no_session"})");
  EXPECT_EQ(ToJson(HelloMsg{}), R"({"type":"HELLO","lanIps":[]})");
  EXPECT_EQ(ToJson(HelloMsg{{"192.168.1.20", "10.0.0.5"}}),
            R"({"type":"HELLO","lanIps":["192.168.1.20","10.0.0.5"]})");
  // Not HTML-safe: < > & stay as they are; U+2028 is still escaped.
  EXPECT_EQ(ToJson(RegisteredMsg{"<a&b>\u2028", {"192.168.1.20"}}),
            R"({"type":"REGISTERED","role":"<a&b>\u2028","lanIps":["192.168.1.20"]})");
}

TEST(TextPayload, RepairsEachInvalidRunOnce) {
  EXPECT_EQ(TextPayload("héllo"), "héllo");
  // The literal is split because a hex escape takes in every hex digit after it, so the b would
  // otherwise join \xfe.
  EXPECT_EQ(TextPayload("a\xff\xfe"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(TextPayload("\xc3"), "\xef\xbf\xbd");
}

JsonValue Read(std::string_view member) {
  InMsg m;
  // ASSERT_TRUE needs a function returning void, so a failed read is only reported here and m.sid
  // is still returned.
  EXPECT_TRUE(ReadMsg(std::string("{\"sid\":") + std::string(member) + "}", true, m)) << member;
  return m.sid;
}

TEST(Truthy, PresenceTest) {
  EXPECT_FALSE(Truthy(JsonValue{}));  // absent
  for (const char* v : {"null", "false", "0", "-0", "0.0", "\"\""}) EXPECT_FALSE(Truthy(Read(v))) << v;
  // Containers count as true even when empty, unlike the empty string.
  for (const char* v : {"true", "2", "-1e-3", "\"x\"", "[]", "{}", "[0]"}) EXPECT_TRUE(Truthy(Read(v))) << v;
}

struct ReadCase {
  std::string payload;
  bool json;
  std::string type;
  std::string sid = "";
};

TEST(ReadMsg, Rules) {
  // The last duplicate wins even if it is null, so ACK followed by null leaves type empty. Nested
  // members are not picked up. A number too large for a double, such as 1e400, refuses the whole
  // payload although n is not a member checked here. Nesting passes at 10000 levels and fails at
  // 10001. The explicit length 13 keeps the NUL after the 12 bytes of JSON.
  ReadCase cases[] = {
      {R"({"type":"REGISTER","sid":"abc","role":"android"})", true, "REGISTER", "abc"},
      {" \t\r\n{\"type\":\"ACK\"} \n", true, "ACK"},
      {R"({"TYPE":"ACK"})", true, ""},
      {R"(["ACK"])", true, ""},
      {"null", true, ""},
      {"\"ACK\"", true, ""},
      {R"({"type":5})", true, ""},
      {R"({"type":"ACK","type":"REGISTER"})", true, "REGISTER"},
      {R"({"type":"ACK","type":null})", true, ""},
      {R"({"x":{"type":"ACK","sid":"inner"},"sid":"outer"})", true, "", "outer"},
      {R"({"sid":"a","sid":"b"})", true, "", "b"},
      {R"({"type":"CREDENTIALS","sid":"\u00e9\ud83d\ude00"})", true, "CREDENTIALS", "é😀"},
      {R"({"type":"A","sid":"x\ud800y"})", true, "A", "x\xef\xbf\xbdy"},
      {R"({"type":"A","sid":"\udc00\ud800\u0041"})", true, "A", "\xef\xbf\xbd\xef\xbf\xbd"
                                                                 "A"},
      {R"({"type":"A","sid":"\\ud800"})", true, "A", "\\ud800"},
      {"{\"type\":\"A\",\"sid\":\"a\xff\xfe\"}", true, "A", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"type":"A","n":1e308})", true, "A"},
      {R"({"type":"A","n":123456789012345678901234567890})", true, "A"},
      {R"({"type":"A","n":1e400})", false, ""},
      {R"({"type":"A","n":-1e400})", false, ""},
      {R"({"type":"A"}{"type":"B"})", false, ""},
      {R"({"type":"A"} x)", false, ""},
      {"\xef\xbb\xbf{\"type\":\"A\"}", false, ""},
      {std::string("{\"type\":\"A\"}\0", 13), false, ""},
      {"", false, ""},
      {"not json", false, ""},
      {R"({"type":"A",})", false, ""},
      {R"({"type":'A'})", false, ""},
      {"{\"type\":\"A\tB\"}", false, ""},
      {std::string(10000, '[') + std::string(10000, ']'), true, ""},
      {std::string(10001, '[') + std::string(10001, ']'), false, ""},
  };
  for (const ReadCase& c : cases) {
    InMsg m;
    // A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(ReadMsg(c.payload, false, m), c.json) << c.payload;
    if (!c.json) continue;
    EXPECT_EQ(m.type, c.type) << c.payload;
    EXPECT_EQ(m.sid.str, c.sid) << c.payload;
  }
}

TEST(ReadMsg, KindsOfMembers) {
  InMsg m;
  ASSERT_TRUE(ReadMsg(R"({"sid":123,"role":true})", true, m));
  EXPECT_EQ(m.sid.kind, JsonValue::Kind::kNumber);
  EXPECT_EQ(m.sid.number, 123);
  EXPECT_EQ(m.role.kind, JsonValue::Kind::kBool);
  EXPECT_TRUE(m.role.boolean);
  InMsg n;
  ASSERT_TRUE(ReadMsg(R"({"sid":"x","sid":{"a":1}})", true, n));
  EXPECT_EQ(n.sid.kind, JsonValue::Kind::kObject);
  // The later object also clears the string left by the first sid.
  EXPECT_EQ(n.sid.str, "");
  EXPECT_EQ(n.role.kind, JsonValue::Kind::kAbsent);
}

TEST(Abbrev, RelayForm) {
  EXPECT_EQ(Abbrev(""), "(none)");
  // The ellipsis is added even when nothing was cut.
  EXPECT_EQ(Abbrev("abc"), "abc…");
  EXPECT_EQ(Abbrev("abcdefgh"), "abcdefgh…");
  EXPECT_EQ(Abbrev("abcdefghi"), "abcdefgh…");
  // The limit of eight counts characters, not bytes: 16 bytes of é are kept here.
  EXPECT_EQ(Abbrev("ééééééééé"), "éééééééé…");
  EXPECT_EQ(Abbrev("ab\xff\xfe"
                   "cdefghij"),
            "ab\xef\xbf\xbd\xef\xbf\xbd"
            "cdef…");
}

}  // namespace
}  // namespace relay
