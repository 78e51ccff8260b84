/*
 * Checks WebSocket framing in both directions against exact expected bytes and events. For
 * reading, a table of client byte streams goes through a `FrameReader`, whole and cut into pieces,
 * and the resulting events are turned into strings so that one comparison covers their order,
 * content and number. The same table serves both ways of feeding, since the events must not depend
 * on where the input is split. Further tests cover a caller's own size limit, what the reader
 * leaves unread once it is done, and the headers, close payloads and control frames that the
 * encoder writes.
 */
#include "relay/wsframe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/wsclient.h"

namespace relay::ws {
namespace {

using testsupport::ClientFrame;
using testsupport::CloseBody;
using K = Event::Kind;

// The top bit of a frame's first byte marks the last fragment. It is ORed with the opcode, so a
// complete text frame begins with 0x81.
constexpr uint8_t kFin = 0x80;

// An event as text, for comparing whole sequences.
std::string Show(const Event& ev) {
  // Data is appended raw, so NUL and non-ASCII bytes count in the comparison. A close shows its
  // code before the reason, as in "close:1000:bye"; a message over the limit carries no detail.
  switch (ev.kind) {
    case K::kMessage:
      return (ev.binary ? "binary:" : "text:") + ev.data;
    case K::kPing:
      return "ping:" + ev.data;
    case K::kPong:
      return "pong:" + ev.data;
    case K::kClose:
      return "close:" + std::to_string(ev.code) + ":" + ev.data;
    case K::kFault:
      return "fault:" + ev.data;
    case K::kTooBig:
      return "toobig";
  }
  return "?";
}

// Feeds `bytes` in pieces whose lengths come from `cut` and collects the
// events.
std::vector<std::string> Feed(std::string_view bytes, const std::vector<size_t>& cut,
                              size_t limit = kReadLimit) {
  // One reader lives through all the pieces, because a frame or a fragmented message may begin in
  // one piece and end in a later one.
  FrameReader r(limit);
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    // No cuts means everything in one piece. Otherwise the lengths repeat in a cycle, and a length
    // of 0 is raised to 1 so that the loop always advances. Cuts of 3, 1, 7 split 12 bytes into 3,
    // 1, 7 and 1.
    size_t n = cut.empty() ? bytes.size() : std::max<size_t>(1, cut[i % cut.size()]);
    std::string_view piece = bytes.substr(at, n);
    // This must come before the calls to `Next`, which shortens `piece` as it consumes it;
    // afterwards its size would no longer tell how far to move.
    at += piece.size();
    while (auto ev = r.Next(piece)) out.push_back(Show(*ev));
    // After a close, a fault or an oversized message the reader takes nothing more, so feeding the
    // rest would be pointless.
    if (r.done()) break;
  }
  return out;
}

// `events` is the complete sequence expected from `bytes`, so an extra event fails a case just as
// a missing one does.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

// Rows are built with `ClientFrame`, which masks unless told otherwise. Its last argument declares
// a length other than the payload's: the row declaring 1 << 20 sends no payload at all, so the
// refusal must come from the header alone. Literals containing a NUL need an explicit size, as in
// 7 bytes of "binary:" plus 2 of data, which makes 9.
std::vector<Case> Cases() {
  std::string big(70000, 'x');
  // A joined message takes its type from its first frame and is measured as a whole: 40000 + 30000
  // bytes exceed the limit together. Control frames between fragments are reported at once, ahead
  // of the message they interrupt. One bad header yields a single fault naming every problem found
  // in it.
  return {
      {"text", ClientFrame(kFin | kText, "hello"), {"text:hello"}},
      {"binary", ClientFrame(kFin | kBinary, std::string("\0\xff", 2)), {std::string("binary:\0\xff", 9)}},
      {"empty text", ClientFrame(kFin | kText, ""), {"text:"}},
      {"two messages", ClientFrame(kFin | kText, "a") + ClientFrame(kFin | kText, "b"), {"text:a", "text:b"}},
      {"fragments joined",
       ClientFrame(kText, "hel") + ClientFrame(kContinuation, "l") + ClientFrame(kFin | kContinuation, "o"),
       {"text:hello"}},
      {"control between fragments",
       ClientFrame(kBinary, "ab") + ClientFrame(kFin | kPing, "p") + ClientFrame(kFin | kPong, "q") +
           ClientFrame(kFin | kContinuation, "cd"),
       {"ping:p", "pong:q", "binary:abcd"}},
      {"16-bit length", ClientFrame(kFin | kText, std::string(300, 'y')), {"text:" + std::string(300, 'y')}},
      {"exactly the limit", ClientFrame(kFin | kText, std::string(kReadLimit, 'z')),
       {"text:" + std::string(kReadLimit, 'z')}},
      {"one past the limit", ClientFrame(kFin | kText, std::string(kReadLimit + 1, 'z')), {"toobig"}},
      {"limit across fragments",
       ClientFrame(kText, std::string(40000, 'a')) + ClientFrame(kFin | kContinuation, std::string(30000, 'b')),
       {"toobig"}},
      {"checked before the payload", ClientFrame(kFin | kBinary, "", true, 1u << 20), {"toobig"}},
      {"length with the top bit", ClientFrame(kFin | kBinary, "", true, uint64_t{1} << 63), {"toobig"}},
      {"close with code and reason", ClientFrame(kFin | kClose, CloseBody(1000, "bye")), {"close:1000:bye"}},
      {"close without payload", ClientFrame(kFin | kClose, ""), {"close:1005:"}},
      {"close with one byte", ClientFrame(kFin | kClose, "\x03"), {"close:1005:"}},
      {"close 3000", ClientFrame(kFin | kClose, CloseBody(3000)), {"close:3000:"}},
      {"close 4999", ClientFrame(kFin | kClose, CloseBody(4999)), {"close:4999:"}},
      {"close 1013", ClientFrame(kFin | kClose, CloseBody(1013)), {"close:1013:"}},
      {"close 1005 is not sent", ClientFrame(kFin | kClose, CloseBody(1005)), {"fault:bad close code 1005"}},
      {"close 1004", ClientFrame(kFin | kClose, CloseBody(1004)), {"fault:bad close code 1004"}},
      {"close 1006", ClientFrame(kFin | kClose, CloseBody(1006)), {"fault:bad close code 1006"}},
      {"close 1014", ClientFrame(kFin | kClose, CloseBody(1014)), {"fault:bad close code 1014"}},
      {"close 999", ClientFrame(kFin | kClose, CloseBody(999)), {"fault:bad close code 999"}},
      {"close 2999", ClientFrame(kFin | kClose, CloseBody(2999)), {"fault:bad close code 2999"}},
      {"close 5000", ClientFrame(kFin | kClose, CloseBody(5000)), {"fault:bad close code 5000"}},
      {"close reason not UTF-8", ClientFrame(kFin | kClose, CloseBody(1000, "\xff")),
       {"fault:invalid utf8 payload in close frame"}},
      {"nothing after close", ClientFrame(kFin | kClose, "") + ClientFrame(kFin | kText, "late"), {"close:1005:"}},
      {"RSV1", ClientFrame(kFin | 0x40 | kText, "x"), {"fault:RSV1 set"}},
      {"every fault at once", ClientFrame(0x70 | kPing, std::string(126, 'p'), false),
       {"fault:RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"}},
      {"continuation first", ClientFrame(kFin | kContinuation, "x"), {"fault:continuation after FIN"}},
      {"continuation after a message", ClientFrame(kFin | kText, "a") + ClientFrame(kFin | kContinuation, "b"),
       {"text:a", "fault:continuation after FIN"}},
      {"new message inside a fragmented one", ClientFrame(kText, "a") + ClientFrame(kFin | kText, "b"),
       {"fault:data before FIN"}},
      {"opcode 3", ClientFrame(kFin | 0x3, "x"), {"fault:bad opcode 3"}},
      {"opcode 11", ClientFrame(kFin | 0xB, "x"), {"fault:bad opcode 11"}},
      {"long control", ClientFrame(kFin | kPing, std::string(126, 'p')), {"fault:len > 125 for control"}},
      {"control of 125", ClientFrame(kFin | kPing, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
      {"fragmented control", ClientFrame(kPong, "x"), {"fault:FIN not set on control"}},
      {"unmasked", ClientFrame(kFin | kText, "x", false), {"fault:bad MASK"}},
      {"fault after good frames", ClientFrame(kFin | kText, big.substr(0, 1000)) + ClientFrame(kFin | 0x3, ""),
       {"text:" + big.substr(0, 1000), "fault:bad opcode 3"}},
  };
}

TEST(FrameReader, WholeInput) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(Feed(c.bytes, {}), c.events) << c.name;
  }
}

TEST(FrameReader, AnyChunking) {
  // The fixed seed repeats the same cuts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Case& c : Cases()) {
    // Single bytes put a boundary at every position, including inside the length, the mask key and
    // the payload.
    EXPECT_EQ(Feed(c.bytes, {1}), c.events) << c.name << " byte by byte";
    EXPECT_EQ(Feed(c.bytes, {3, 1, 7}), c.events) << c.name << " 3,1,7";
    std::vector<size_t> cut(16);
    // Lengths run from 1 to 200, so a piece may end within a header or span several short frames.
    for (size_t& n : cut) n = rng() % 200 + 1;
    EXPECT_EQ(Feed(c.bytes, cut), c.events) << c.name << " random";
  }
}

// The limit is inclusive and counts payload only: 5 bytes pass although header and mask make the
// frame longer, and 6 do not.
TEST(FrameReader, OwnLimit) {
  EXPECT_EQ(Feed(ClientFrame(kFin | kText, "12345"), {}, 5), std::vector<std::string>{"text:12345"});
  EXPECT_EQ(Feed(ClientFrame(kFin | kText, "123456"), {}, 5), std::vector<std::string>{"toobig"});
}

// `Next` advances the caller's view past exactly what it used. Bytes after the close frame stay in
// the view, and a further call neither returns an event nor moves it.
TEST(FrameReader, StopsConsumingWhenDone) {
  FrameReader r;
  std::string bytes = ClientFrame(kFin | kClose, "") + "rest";
  std::string_view in = bytes;
  ASSERT_TRUE(r.Next(in));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(in, "rest");
  EXPECT_FALSE(r.Next(in));
  EXPECT_EQ(in, "rest");
}

// The lengths sit on both sides of each change of format. Up to 125 the second byte is the length
// itself; 126 there announces two length bytes, and 127 eight, most significant first. So 126 is
// written as 7e 00 7e, and 65536 is the first to need the long form.
TEST(FrameEncoding, Headers) {
  struct {
    size_t len;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    // Ten bytes hold the longest header: two fixed bytes and an eight-byte length, with no mask
    // key in this direction.
    uint8_t out[10];
    size_t n = EncodeHeader(out, kText, c.len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header) << c.len;
  }
}

TEST(FrameEncoding, ClosePayloads) {
  // 1005 stands for "no code received" and may not be sent, so it gives an empty payload and the
  // reason is dropped.
  EXPECT_EQ(ClosePayload(1005, "ignored"), "");
  EXPECT_EQ(ClosePayload(1001, "replaced by new extension connection"),
            "\x03\xe9replaced by new extension connection");
  EXPECT_EQ(ClosePayload(1009, ""), "\x03\xf1");
  // A control frame carries at most 125 bytes. The code takes two, 0x03ea for 1002, which leaves
  // 123 for the reason.
  EXPECT_EQ(ClosePayload(1002, std::string(200, 'r')), "\x03\xea" + std::string(123, 'r'));
  EXPECT_EQ(EncodeControl(kClose, ClosePayload(1000, "")), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(EncodeControl(kPong, "p"), "\x8a\x01p");
}

}  // namespace
}  // namespace relay::ws
