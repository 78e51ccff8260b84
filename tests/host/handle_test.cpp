/*
 * Feeds raw message text to host::Handle and checks both its answers and its log records. An
 * answer goes into a Port, a second thread runs the port's WriteLoop into a nativemsg::Writer, and
 * the framed bytes land in a string that nativemsg::Read takes apart again. Since another thread
 * does the writing, the port is drained before the output is read. The relay server keeps its
 * bindings between the messages of one test, so their order matters. The last test checks Abbrev
 * alone.
 */
#include "host/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "host/port.h"
#include "nativemsg/nativemsg.h"
#include "relay/relay.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// A relay without network, a port whose frames land in memory, and the
// records of both in one log.
class HandleTest : public ::testing::Test {
 protected:
  // The thread uses p_ and frames_ at once, which works because writer_ is declared last and so
  // starts after they are built.
  HandleTest() : writer_([this] { p_.WriteLoop(frames_); }) {}
  // Draining lets WriteLoop return, so the join can finish. The join must happen here, since
  // destroying a joinable std::thread terminates the process.
  ~HandleTest() override {
    p_.Drain(1s);
    writer_.join();
  }

  void Receive(std::string_view message) { host::Handle(log_, *server_, p_, message); }

  // Every frame written so far, once the port has flushed and ended.
  std::vector<std::string> Replies() {
    // This ends the port, so a test calls Replies() after its last Receive().
    p_.Drain(30s);
    std::vector<std::string> replies;
    base::StringReader in(out_.data());
    for (;;) {
      base::Result<std::string> frame = nativemsg::Read(in);
      // A failed read ends the list whatever its cause, so a cut-off frame shows up as a missing
      // reply.
      if (!frame.ok()) break;
      replies.push_back(*frame);
    }
    return replies;
  }

  std::string Log() const { return sink_.data(); }

  // Declaration order matters: log_ writes to sink_, server_ takes log_, frames_ writes to out_,
  // and writer_ runs on p_ and frames_.
  base::StringWriter sink_;
  base::Logger log_{sink_};
  std::unique_ptr<relay::Server> server_ =
      relay::Server::New(log_, [] { return std::vector<std::string>(); }, relay::Config{});
  base::StringWriter out_;
  nativemsg::Writer frames_{out_};
  Port p_;
  std::thread writer_;
};

TEST_F(HandleTest, BindSessionIsAnsweredWithBoundEveryTime) {
  Receive(R"({"type":"BIND_SESSION","sid":"abc"})");
  Receive(R"({"type":"BIND_SESSION","sid":"abc","extra":[1,2]})");
  Receive(R"({"TYPE":"BIND_SESSION","Sid":"<a&b>"})");
  // A repeated bind gets the same answer as the first, an extra member is ignored, and member
  // names match in any case.
  EXPECT_EQ(Replies(), (std::vector<std::string>{
                           R"({"type":"BOUND","sid":"abc"})",
                           R"({"type":"BOUND","sid":"abc"})",
                           R"({"type":"BOUND","sid":"\u003ca\u0026b\u003e"})",
                       }));
  // The relay records each binding; nothing else is logged.
  EXPECT_EQ(Log().find("level=WARN"), std::string::npos) << Log();
  // This record puts "…" after an id of three characters, while the ACK warnings tested below
  // leave short ids bare.
  EXPECT_NE(Log().find(R"(msg=registered role=extension via="native messaging" session=abc…)"),
            std::string::npos)
      << Log();
}

// The cases show the order of the checks: first the JSON and the kind of the type, then the type's
// name, then the sid. PING without a sid is therefore unknown_type, not missing_sid.
TEST_F(HandleTest, RefusalsAreAnsweredAndLogged) {
  struct Case {
    std::string message;
    std::string reply;   // the ERROR reason
    std::string record;  // "" when nothing may be logged
  };
  const std::string malformed = R"(level=WARN msg="malformed message from extension ignored")";
  const std::vector<Case> cases = {
      {"not json", "bad_message", malformed},
      {"", "bad_message", malformed},
      {"[]", "bad_message", malformed},
      {R"("ACK")", "bad_message", malformed},
      {R"({"type":1,"sid":"s"})", "bad_message", malformed},
      {R"({"type":"ACK","sid":"s"} {})", "bad_message", malformed},
      {R"({"type":"ACK","sid":"s")", "bad_message", malformed},
      {"null", "unknown_type", R"(msg="unknown message type from extension" type="")"},
      {R"({"sid":"s"})", "unknown_type", R"(msg="unknown message type from extension" type="")"},
      {R"({"type":null,"sid":"s"})", "unknown_type",
       R"(msg="unknown message type from extension" type="")"},
      {R"({"type":"ack","sid":"s"})", "unknown_type",
       R"(level=WARN msg="unknown message type from extension" type=ack)"},
      {R"({"type":"PING"})", "unknown_type",
       R"(msg="unknown message type from extension" type=PING)"},
      {R"({"type":"ACK"})", "missing_sid", ""},
      {R"({"type":"ACK","sid":42})", "missing_sid", ""},
      {R"({"type":"END_SESSION","sid":""})", "missing_sid", ""},
      {R"({"type":"BIND_SESSION","sid":null})", "missing_sid", ""},
      {R"({"type":"BIND_SESSION","sid":["abc"]})", "missing_sid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Fresh sinks and a fresh port let each case count its own replies and records. The shared
    // server_ logs to the fixture's sink_, so its records can't mix in here.
    base::StringWriter sink;
    base::Logger log(sink);
    base::StringWriter out;
    nativemsg::Writer frames(out);
    Port p;
    std::thread writer([&] { p.WriteLoop(frames); });
    host::Handle(log, *server_, p, c.message);
    p.Drain(30s);
    writer.join();

    base::StringReader in(out.data());
    base::Result<std::string> reply = nativemsg::Read(in);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, R"({"type":"ERROR","reason":")" + c.reply + R"("})");
    EXPECT_FALSE(nativemsg::Read(in).ok()) << "a second reply";

    std::string logged = sink.data();
    if (c.record.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The newline makes the expected text reach the end of the record, so no further attributes
      // may follow it.
      EXPECT_NE(logged.find(c.record + "\n"), std::string::npos) << logged;
      // The first newline must also be the last byte. With an empty log both sides would be npos,
      // so the check above is what catches a missing record.
      EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one record only: " << logged;
    }
  }
}

// An ACK gets no answer, and a binding by the extension alone doesn't count as a phone, so "bound"
// is warned about too.
TEST_F(HandleTest, AckWithoutPhoneIsLoggedWithTheShortSessionId) {
  Receive(R"({"type":"ACK","sid":"abcdefgh"})");
  Receive(R"({"Type":"ACK","SID":"abcdefghi"})");
  Receive(R"({"type":"BIND_SESSION","sid":"bound"})");
  Receive(R"({"type":"ACK","sid":"bound"})");
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"type":"BOUND","sid":"bound"})"});
  const std::string warn = R"(level=WARN msg="ACK for a session with no connected phone" session=)";
  // The closing newline tells the eight-character id from the nine-character one, which is logged
  // as "abcdefgh…".
  EXPECT_NE(Log().find(warn + "abcdefgh\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find(warn + "abcdefgh…\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find(warn + "bound\n"), std::string::npos) << Log();
}

// Ending a session that isn't bound, or is already ended, is silent in both the log and the
// replies.
TEST_F(HandleTest, EndSessionLeavesOnlyABoundSession) {
  Receive(R"({"type":"END_SESSION","sid":"never"})");
  EXPECT_EQ(Log(), "");
  Receive(R"({"type":"BIND_SESSION","sid":"s1"})");
  Receive(R"({"type":"END_SESSION","sid":"s1"})");
  Receive(R"({"type":"END_SESSION","sid":"s1"})");
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"type":"BOUND","sid":"s1"})"});
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"left session\" role=extension session=s1…\n"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"session cleaned up\" session=s1…\n"), std::string::npos) << log;
  // The inner find gives the first match and the outer one starts a byte later, so a hit would be
  // a second departure.
  EXPECT_EQ(log.find("left session", log.find("left session") + 1), std::string::npos) << log;
}

// Covers both kinds of answer, BOUND and ERROR.
TEST_F(HandleTest, AnswersAfterThePortClosedAreDropped) {
  p_.SetClosed();
  Receive(R"({"type":"BIND_SESSION","sid":"abc"})");
  Receive("not json");
  EXPECT_EQ(Replies(), std::vector<std::string>{});
}

TEST(AbbrevTest, CutsAfterEightCodePoints) {
  struct Case {
    std::string in, out;
  };
  // Length counts code points, not bytes: eight emoji take 32 bytes and stay whole, while nine "é"
  // lose the last. A bad byte counts as one, so "\xff" leaves room for seven letters. That literal
  // is split because a hex escape would swallow the following "abcdef".
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"abc", "abc"},
           {"abcdefgh", "abcdefgh"},
           {"abcdefghi", "abcdefgh…"},
           {"ééééééééé", "éééééééé…"},
           {"日本語のセッション", "日本語のセッショ…"},
           {"😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀"},
           {"\xff\xfe", "\xff\xfe"},                                  // short: unchanged
           {"\xff" "abcdefghij", "\xEF\xBF\xBD" "abcdefg…"},  // cut: each bad byte one U+FFFD
       }) {
    EXPECT_EQ(Abbrev(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace host
