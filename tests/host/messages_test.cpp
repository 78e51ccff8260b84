/*
 * Pins the exact JSON text that Encode produces for outgoing messages, and what DecodeIncoming
 * makes of a frame: a type with an optional sid, or an error. The two directions are tested apart,
 * with tables of frames for decoding. Together the tables draw the line between odd input that is
 * tolerated and input that is refused.
 */
#include "host/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace host {
namespace {

using namespace std::string_literals;

// Whole strings are compared, so member order and the absence of spaces are part of what is fixed.
TEST(Encode, ExactBytes) {
  EXPECT_EQ(Encode(ReadyMsg{"1.1.0", 1, 50123, {"192.168.1.20", "10.0.0.5"}}),
            R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":50123,)"
            R"("lanIps":["192.168.1.20","10.0.0.5"]})");
  // The protocol version is left out here, so the 1 in the output is the field's default. An empty
  // list is written as [], not null.
  EXPECT_EQ(Encode(ReadyMsg{.host_version = "1.1.0", .port = 1, .lan_ips = {}}),
            R"({"type":"READY","hostVersion":"1.1.0","protocolVersion":1,"port":1,"lanIps":[]})");
  EXPECT_EQ(Encode(BoundMsg{"abc"}), R"({"type":"BOUND","sid":"abc"})");
  EXPECT_EQ(Encode(ErrorMsg{kMissingSid}), R"({"type":"ERROR","reason":"missing_sid"})");
  EXPECT_EQ(Encode(ErrorMsg{kListenFailed}), R"({"type":"ERROR","reason":"listen_failed"})");
}

TEST(Encode, SidIsEscapedHtmlSafe) {
  EXPECT_EQ(Encode(BoundMsg{"<a&b>"}), R"({"type":"BOUND","sid":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(Encode(BoundMsg{"q\"/\\\n\x01\xE2\x80\xA8"}),
            R"({"type":"BOUND","sid":"q\"/\\\n\u0001\u2028"})");
  // A byte that isn't UTF-8 is replaced rather than refused. The literal is split so that "b"
  // isn't read as a hex digit.
  EXPECT_EQ(Encode(BoundMsg{"a\xFF" "b"}), R"({"type":"BOUND","sid":"a\ufffdb"})");
}

TEST(DecodeIncoming, Records) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string frame;
    std::string type;
    // Empty when no string sid was given, which differs from a sid of "". Handle answers
    // missing_sid to both.
    std::optional<std::string> sid;
  };
  const Case cases[] = {
      {R"({"type":"ACK","sid":"abc"})", "ACK", "abc"},
      {" \t\r\n{\"type\":\"ACK\"}\n ", "ACK", std::nullopt},
      // Names match without regard to case; values are kept exactly.
      {R"({"TYPE":"ACK","SID":"abc"})", "ACK", "abc"},
      {R"({"Type":"BIND_SESSION","sId":"s"})", "BIND_SESSION", "s"},
      {"{\"type\":\"ACK\",\"\xC5\xBFid\":\"long s\"}", "ACK", "long s"},
      {R"({"\u0074ype":"ACK"})", "ACK", std::nullopt},
      {R"({"type":"ack","sid":"abc"})", "ack", "abc"},
      {R"({"types":"ACK","sid ":"abc"})", "", std::nullopt},
      // Only a JSON string is a sid.
      {R"({"type":"ACK","sid":42})", "ACK", std::nullopt},
      {R"({"type":"ACK","sid":null})", "ACK", std::nullopt},
      {R"({"type":"ACK","sid":true})", "ACK", std::nullopt},
      {R"({"type":"ACK","sid":{"sid":"x"}})", "ACK", std::nullopt},
      {R"({"type":"ACK","sid":["x"]})", "ACK", std::nullopt},
      {R"({"type":"ACK","sid":""})", "ACK", ""},
      // Null and absent types leave the type empty.
      {"null", "", std::nullopt},
      {" null\n", "", std::nullopt},
      {"{}", "", std::nullopt},
      {R"({"type":null,"sid":"abc"})", "", "abc"},
      {R"({"sid":"abc"})", "", "abc"},
      // The last of repeated members counts.
      {R"({"type":"ACK","type":"END_SESSION"})", "END_SESSION", std::nullopt},
      {R"({"type":"ACK","TYPE":null})", "ACK", std::nullopt},
      {R"({"sid":"a","Sid":"b"})", "", "b"},
      {R"({"sid":"a","sid":1})", "", std::nullopt},
      {R"({"sid":1,"sid":"a"})", "", "a"},
      // Nested values and other members are skipped.
      {R"({"x":{"type":"NO","sid":"no"},"type":"ACK","y":[{"type":1}],"sid":"s","z":-1.5e300})",
       "ACK", "s"},
      {R"({"type":"ACK","sid":"s","deep":[[[[{"a":[null,true,-1,18446744073709551615]}]]]]})",
       "ACK", "s"},
      // Text that is not valid UTF-8 inside strings reads as U+FFFD, one per byte.
      {"{\"type\":\"ACK\",\"sid\":\"a\xFF" "b\"}", "ACK", "a" + fffd + "b"},
      {"{\"type\":\"ACK\",\"sid\":\"\xE2\x82\"}", "ACK", fffd + fffd},
      {"{\"type\":\"ACK\",\"sid\":\"\xED\xA0\x80\"}", "ACK", fffd + fffd + fffd},
      {"{\"typ\xFF\":\"ACK\"}", "", std::nullopt},
      {R"({"type":"ACK","sid":"a\ud800b"})", "ACK", "a" + fffd + "b"},
      {R"({"type":"ACK","sid":"\udc00\ud800"})", "ACK", fffd + fffd},
      {R"({"type":"ACK","sid":"\ud800\ud83d\ude00"})", "ACK", fffd + "\xF0\x9F\x98\x80"},
      {R"({"type":"ACK","sid":"\\ud800"})", "ACK", R"(\ud800)"},
      {R"({"type":"\u00e9\u2028"})", "\xC3\xA9\xE2\x80\xA8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    base::Result<Incoming> got = DecodeIncoming(c.frame);
    // Must be an ASSERT, because the lines below read the value, which exists only on success.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->sid, c.sid);
  }
}

// A type that is neither string nor null spoils the whole frame, even after a good one, whereas a
// sid of the wrong kind is merely dropped. After the value only whitespace may follow, and a
// leading byte order mark is refused too.
TEST(DecodeIncoming, Malformed) {
  // The s suffix keeps the NUL bytes. Without it the string would stop at the first NUL, and
  // {"type":"ACK"} followed by \0 would turn into a valid frame.
  const std::string cases[] = {
      "",
      " \n",
      "[]",
      R"(["ACK"])",
      R"("ACK")",
      "42",
      "true",
      R"({"type":"ACK"}{"type":"ACK"})",
      R"({"type":"ACK"} null)",
      "null null",
      R"({"type":"ACK")",
      R"({"type":"ACK",)",
      R"({"type":"ACK","sid":"abc)",
      R"({type:"ACK"})",
      R"({"type":"ACK",})",
      R"({"type":"ACK"} // note)",
      R"({"type":42})",
      R"({"type":true})",
      R"({"type":{"a":1}})",
      R"({"type":["ACK"]})",
      R"({"type":"ACK","type":1})",
      "{\"type\":\"ACK\"}\xFF",
      "\xEF\xBB\xBF{\"type\":\"ACK\"}",
      R"({"type":"ACK","sid":"\u12"})",
      R"({"type":"ACK","sid":"\x"})",
      "{\"type\":\"ACK\",\"sid\":\"a\nb\"}",
      "{\"type\":\"ACK\"}\0"s,
      "{\"type\":\"ACK\"}\0{"s,
      "{\"type\":\"ACK\",\"sid\":\"a\0b\"}"s,
  };
  for (const std::string& frame : cases) {
    SCOPED_TRACE(frame);
    base::Result<Incoming> got = DecodeIncoming(frame);
    // The message is built only when the expectation fails, that is, when got does hold a value to
    // read.
    EXPECT_FALSE(got.ok()) << "type " << got->type;
  }
}

}  // namespace
}  // namespace host
