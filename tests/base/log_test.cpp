/*
 * Follows a record from a Logger call to a Writer: values are quoted where needed, joined with a
 * time stamp into one line, and written at once or held in a batch. Loggers derived by With or
 * RateLimited share state with their parent, so flushing the root also reports what a rate-limited
 * child held back. The limit and batch tests replace the clock with a variable and the alarm with
 * a recorder, then move time by hand and call Tick.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/platform.h"
#include "support/env.h"

namespace base {
namespace {

// The line without its time stamp: from " level=" on.
std::string Body(const std::string& line) { return line.substr(line.find(" level=")); }

// Whether the line starts with a time stamp of the right shape.
bool HasTimestamp(const std::string& line) {
  // The stamp is everything before the first space, including its "time=" key.
  std::string shape = line.substr(0, line.find(' '));
  // Turning every digit into 'd' compares the layout and ignores the value, so "2026-09-21"
  // becomes "dddd-dd-dd".
  for (char& c : shape) c = c >= '0' && c <= '9' ? 'd' : c;
  return shape == "time=dddd-dd-ddTdd:dd:dd.dddZ" || shape == "time=dddd-dd-ddTdd:dd:dd.ddd+dd:dd" ||
         shape == "time=dddd-dd-ddTdd:dd:dd.ddd-dd:dd";
}

// The lines of `out`, each with its newline; a last line without one fails.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // After each round start is just behind the last newline found, so it equals the size of the
  // text only when the text is empty or ends in a newline.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl + 1 - start));
  }
  EXPECT_EQ(start, out.size()) << "unterminated line";
  return lines;
}

// Gives the appended text as a return value, so that tables and search keys can use it directly.
std::string LogValue(std::string_view s) {
  std::string out;
  AppendLogValue(out, s);
  return out;
}

TEST(LogValue, BareOrQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"start", "start"},
      {"stdin EOF: browser closed the port; closing LAN listener and exiting",
       R"("stdin EOF: browser closed the port; closing LAN listener and exiting")"},
      {"", R"("")"},
      {R"(D:\Profiles\Local\Sorvani\Veltrane\host.log)", R"(D:\Profiles\Local\Sorvani\Veltrane\host.log)"},
      {R"(C:\Program Files\x.log)", R"("C:\\Program Files\\x.log")"},
      {"ws://0.0.0.0:8080", "ws://0.0.0.0:8080"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"\"", R"("\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x1f", 3), R"("\x00\x1b\x1f")"},
      {"\x7f", "\x7f"},          // DEL alone needs no quotes
      {"a\x7f b", R"("a\u007f b")"},  // but is escaped inside quotes
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"tag\U000E0001", R"("tag\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"😀", "😀"},
      {"abc…", "abc…"},
      {"grüße", "grüße"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is printable
      {"é \xff😀", "\"é \\xff😀\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LogValue(in), want) << testing::PrintToString(in);
}

TEST(LogValue, QuoteAlwaysQuotes) {
  // AppendLogValue would leave this word bare; Quote adds the quotes regardless.
  EXPECT_EQ(Quote("Chrome"), R"("Chrome")");
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("a\\b\x7f"), R"("a\\b\u007f")");
  EXPECT_EQ(Quote("é😀"), "\"é😀\"");
}

TEST(Attr, Kinds) {
  // The attribute is built from the braces at each call, and its text starts with the space that
  // separates it from what comes before.
  auto text = [](const Attr& a) {
    std::string out;
    a.AppendTo(out);
    return out;
  };
  EXPECT_EQ(text({"port", 50123}), " port=50123");
  EXPECT_EQ(text({"code", -1}), " code=-1");
  EXPECT_EQ(text({"n", int64_t{-9223372036854775807 - 1}}), " n=-9223372036854775808");
  EXPECT_EQ(text({"n", uint64_t{18446744073709551615u}}), " n=18446744073709551615");
  EXPECT_EQ(text({"n", size_t{3}}), " n=3");
  EXPECT_EQ(text({"ok", true}), " ok=true");
  EXPECT_EQ(text({"err", Error("reading stdin: unexpected EOF")}),
            R"( err="reading stdin: unexpected EOF")");
  EXPECT_EQ(text({"err", EndOfInput()}), " err=EOF");
  // The literal has to be taken as text: a pointer also converts to bool, which would print true.
  EXPECT_EQ(text({"log", ""}), R"( log="")");
  EXPECT_EQ(text({"my key", "v"}), R"( "my key"=v)");
  EXPECT_EQ(text({"", "v"}), R"( ""=v)");

  // The elements are joined by spaces inside brackets, and then the whole is quoted if needed. One
  // address therefore stays bare, while two bring in a space and with it the quotes. A list
  // holding one empty string looks like an empty list.
  const std::pair<std::vector<std::string>, std::string> lists[] = {
      {{}, " lanIps=[]"},
      {{"192.168.1.20"}, " lanIps=[192.168.1.20]"},
      {{"192.168.1.20", "10.0.0.5"}, R"( lanIps="[192.168.1.20 10.0.0.5]")"},
      {{""}, " lanIps=[]"},
      {{"a b"}, R"( lanIps="[a b]")"},
      {{"x\"", "\\y", "\xff"}, R"( lanIps="[x\" \\y \xff]")"},
  };
  for (const auto& [list, want] : lists) EXPECT_EQ(text({"lanIps", list}), want);
}

std::string Timestamp(int64_t unix_millis, LocalTimeFunc local_time = platform::ToLocalTime) {
  std::string out;
  AppendTimestamp(out, unix_millis, local_time);
  return out;
}

TEST(Timestamp, InUtc) {
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms, hence
  // 23:59:59.999. The last case shows that the year may grow to five digits.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1790000000123, "2026-09-21T14:13:20.123Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [millis, want] : cases) EXPECT_EQ(Timestamp(millis, UtcTime), want) << millis;
}

TEST(Timestamp, UtcAndOffsets) {
  {
    // In a POSIX TZ value the sign counts westward, so "-5:30" lies east of UTC: 5*3600 + 30*60 =
    // 19800 seconds. This block only probes whether the platform obeys TZ.
    testsupport::ScopedEnv tz("TZ", "XST-5:30");
    if (platform::ToLocalTime(0).utc_offset_seconds != 19800) {
      // Skipping returns from the whole test, so the zone checks below do not run on such a
      // system.
      GTEST_SKIP() << "local time on this system does not follow TZ";
    }
  }
  {
    testsupport::ScopedEnv tz("TZ", "UTC0");
    EXPECT_EQ(Timestamp(1790000000123), "2026-09-21T14:13:20.123Z");
    EXPECT_EQ(Timestamp(1790000000999), "2026-09-21T14:13:20.999Z");  // same second, cached
    EXPECT_EQ(Timestamp(1790000001000), "2026-09-21T14:13:21.000Z");
    EXPECT_EQ(Timestamp(-1), "1969-12-31T23:59:59.999Z");
  }
  {
    testsupport::ScopedEnv tz("TZ", "XST-5:30");
    // This second was not used under the previous zone, so a cached date and time cannot answer
    // for it. 14:13:22 UTC plus 5:30 is 19:43:22.
    EXPECT_EQ(Timestamp(1790000002007), "2026-09-21T19:43:22.007+05:30");
  }
  {
    testsupport::ScopedEnv tz("TZ", "XST+3");
    // A plus sign in TZ means west of UTC, so the printed offset is -03:00 and the hour drops from
    // 14 to 11.
    EXPECT_EQ(Timestamp(1790000003040), "2026-09-21T11:13:23.040-03:00");
  }
}

TEST(Timestamp, FollowsTheLocalClock) {
  const int64_t millis = 1790000004567;
  // The expected text is built from the platform's own answer, so the test holds in whatever zone
  // the machine uses. Dividing drops the 567 ms, which the format string below puts back.
  platform::LocalTime t = platform::ToLocalTime(millis / 1000);
  char want[64];
  int off = t.utc_offset_seconds / 60;
  std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.567", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string zone = "Z";
  if (off != 0) {
    char z[16];
    // The sign is printed apart and both parts come from the absolute value: -210 minutes gives
    // "-03:30", where a plain remainder would carry a second minus.
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60,
                  std::abs(off) % 60);
    zone = z;
  }
  EXPECT_EQ(Timestamp(millis), want + zone);
}

TEST(Logger, LineLayout) {
  StringWriter w;
  // Attributes given to With are printed after the message and before those of the record itself.
  Logger log = Logger(w).With({{"pid", 4242}});
  log.Info("start", {{"version", "1.1.0"},
                     {"protocol", 1},
                     {"caller", "chrome chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/"},
                     {"log", R"(D:\Profiles\Local\Sorvani\Veltrane\host.log)"}});
  log.Error("exit", {{"err", Error("reading stdin: unexpected EOF")}});
  std::vector<std::string> ips = {"192.168.1.20", "10.0.0.5"};
  // A separate logger on the same writer: its line carries no pid.
  Logger(w).Info("Veltrane relay listening", {{"addr", "ws://0.0.0.0:8080"}, {"lanIps", ips}});

  std::string out = w.data();
  std::vector<std::string> bodies;
  for (const std::string& l : Lines(out)) {
    EXPECT_TRUE(HasTimestamp(l)) << l;
    bodies.push_back(Body(l));
  }
  // This stops the test on a wrong count, because the checks below index bodies directly.
  ASSERT_EQ(bodies.size(), 3u) << out;
  EXPECT_EQ(bodies[0],
            " level=INFO msg=start pid=4242 version=1.1.0 protocol=1 caller=\"chrome "
            "chrome-extension://hgemkoabnficjpdlgoehbknapcfmidje/\" "
            "log=D:\\Profiles\\Local\\Sorvani\\Veltrane\\host.log\n");
  EXPECT_EQ(bodies[1], " level=ERROR msg=exit pid=4242 err=\"reading stdin: unexpected EOF\"\n");
  EXPECT_EQ(bodies[2],
            " level=INFO msg=\"Veltrane relay listening\" addr=ws://0.0.0.0:8080 "
            "lanIps=\"[192.168.1.20 10.0.0.5]\"\n");
}

// Ignores its argument, so a line showing this time can only have come from this function. The
// 7200 seconds are the +02:00 expected below.
LocalTime FixedPlusTwo(int64_t) { return LocalTime{2026, 10, 5, 20, 39, 4, 7200}; }

TEST(Logger, TimeComesFromTheCreatorsFunction) {
  StringWriter w;
  Logger(w).Info("utc");  // same thread, likely the same second: not taken from the cache
  // With has to hand the time function on to the logger it returns, or this line would not show
  // +02:00.
  Logger(w, FixedPlusTwo).With({{"pid", 1}}).Info("local");
  std::vector<std::string> lines = Lines(w.data());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(HasTimestamp(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("Z level=INFO msg=utc\n"), std::string::npos) << lines[0];
  // The comparison stops before the milliseconds, which this function does not supply.
  EXPECT_TRUE(lines[1].starts_with("time=2026-10-05T20:39:04.")) << lines[1];
  EXPECT_NE(lines[1].find("+02:00 level=INFO msg=local pid=1\n"), std::string::npos) << lines[1];
}

TEST(Logger, WithAddsAttributesInOrder) {
  StringWriter w;
  // With returns a new logger and leaves the one it was called on unchanged, which the later lines
  // from a and base confirm.
  Logger base(w);
  Logger a = base.With({{"pid", 1}});
  Logger b = a.With({{"x", "y"}, {"z", 2}});
  b.Warn("m", {{"k", "v"}});
  a.Info("n");
  base.Info("o");
  std::string out = w.data();
  EXPECT_NE(out.find(" level=WARN msg=m pid=1 x=y z=2 k=v\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=INFO msg=n pid=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=INFO msg=o\n"), std::string::npos) << out;
}

TEST(Logger, LevelFiltering) {
  StringWriter w;
  Logger info(w);
  info.Log(Level::kDebug, "dropped");
  info.Info("i");
  Logger warn = Logger(w, Level::kWarn).With({{"pid", 1}});
  warn.Info("dropped");
  warn.Warn("w");
  warn.Error("e");
  Logger debug(w, Level::kDebug);
  debug.Log(Level::kDebug, "d");
  // A level without a name is printed as the named level below it plus the distance, here INFO+2.
  debug.Log(static_cast<Level>(2), "between");
  std::string out = w.data();
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  for (const char* want : {" level=INFO msg=i\n", " level=WARN msg=w pid=1\n",
                           " level=ERROR msg=e pid=1\n", " level=DEBUG msg=d\n",
                           " level=INFO+2 msg=between\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
}

// Counts Write calls and keeps what was written, without a lock of its own:
// appending byte by byte lets unserialised writers interleave (and shows up
// as a race under ThreadSanitizer).
class CountingWriter : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    ++calls;
    for (char c : bytes) data.push_back(c);
    return Ok();
  }
  int calls = 0;
  std::string data;
};

class FailingWriter : public Writer {
 public:
  // Counting before failing lets a test see that a write was attempted.
  Status Write(std::string_view) override {
    ++calls;
    return Error("disk full");
  }
  int calls = 0;
};

TEST(Logger, OneWritePerRecordAndFailuresIgnored) {
  CountingWriter w;
  Logger log = Logger(w).With({{"pid", 1}});
  // A long record made of many pieces must still reach the writer in a single call.
  std::vector<std::string> list(50, "element");
  log.Info("one", {{"a", "b"}, {"list", list}, {"n", 5}});
  log.Info("two");
  EXPECT_EQ(w.calls, 2);

  FailingWriter bad;
  Logger failing(bad);
  failing.Error("lost");
  // The earlier failure must not stop the logger from trying again.
  failing.Error("lost too");
  EXPECT_EQ(bad.calls, 2);
}

TEST(TeeWriter, WritesBothEvenWhenTheFirstFails) {
  FailingWriter bad;
  StringWriter good;
  // The second writer is passed as a pointer and may be left out, as it is for the writer named
  // alone below.
  TeeWriter tee(bad, &good);
  // The result is a success although the first writer failed; the text still reaches the second
  // one.
  EXPECT_TRUE(tee.Write("abc").ok());
  EXPECT_EQ(bad.calls, 1);
  EXPECT_EQ(good.data(), "abc");
  TeeWriter alone(good);
  EXPECT_TRUE(alone.Write("d").ok());
  EXPECT_EQ(good.data(), "abcd");
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  CountingWriter w;
  Logger root(w);
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&root, t] {
      Logger log = t % 2 == 0 ? root : root.With({{"thread", t}});  // With shares the lock
      for (int i = 0; i < kRecords; ++i) log.Info("record with several words", {{"i", i}});
    });
  }
  // The writer has no lock, so its fields may be read here only after every thread has finished.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(w.calls, kThreads * kRecords);
  // Every record arrives whole, exactly once.
  std::multiset<std::string> want;
  // Threads 0 and 2 log without a thread attribute and produce equal lines, so each of those is
  // expected twice; a plain set would merge them.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      want.insert(" level=INFO msg=\"record with several words\"" +
                  (t % 2 == 0 ? "" : " thread=" + std::to_string(t)) + " i=" + std::to_string(i) +
                  "\n");
    }
  }
  std::vector<std::string> lines = Lines(w.data);
  for (const std::string& l : lines) {
    ASSERT_TRUE(HasTimestamp(l)) << l;
    auto it = want.find(Body(l));
    ASSERT_NE(it, want.end()) << l;
    // Erasing by iterator removes one copy. Erasing by value would drop both equal lines, and the
    // second arrival would then fail.
    want.erase(it);
  }
  EXPECT_TRUE(want.empty());
}

// ---- The rate limit ---------------------------------------------------------

int64_t fake_now = 0;
// Time moves only when a test assigns fake_now, so every test that uses this clock has to set its
// own starting time.
int64_t FakeClock() { return fake_now; }

// A logger on the fake clock, starting at 0, with pid=1.
struct LimitFixture {
  // An earlier test may have left the shared clock ahead.
  LimitFixture() { fake_now = 0; }
  StringWriter w;
  Logger root = Logger(w, UtcTime, Level::kInfo, FakeClock).With({{"pid", 1}});
  // Derived from root, so it must be declared after it: members are initialised in order of
  // declaration.
  Logger peers = root.RateLimited();

  // The bodies of the lines written so far that contain `part`.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(w.data())) {
      if (l.find(part) != std::string::npos) out.push_back(Body(l));
    }
    return out;
  }
  // What the reports of `what` counted so far.
  int64_t Reported(std::string_view what) {
    int64_t n = 0;
    // The name is quoted just as the logger quotes it; otherwise a name with spaces would not be
    // found in the line.
    std::string key = " what=" + LogValue(what) + " count=";
    for (const std::string& l : With("msg=\"log records suppressed\"")) {
      size_t at = l.find(key);
      // Adds up the counts of all matching reports; the number ends at the newline, so "count=10"
      // followed by a newline adds 10.
      if (at != std::string::npos) n += std::stoll(l.substr(at + key.size()));
    }
    return n;
  }
};

TEST(RateLimit, BurstThenQuietReport) {
  LimitFixture f;
  // The clock stands still, so no allowance is regained: the first kLogBurst records pass and
  // exactly 10 are held back.
  for (int i = 0; i < kLogBurst + 10; ++i) f.peers.Warn("non-JSON message ignored", {{"i", i}});
  EXPECT_EQ(f.With("non-JSON").size(), size_t{kLogBurst});
  // One millisecond short of the quiet time, so even a record from the root brings out no report.
  fake_now = kLogQuietMillis - 1;
  f.root.Info("still flooding, not yet quiet");
  EXPECT_EQ(f.Reported("non-JSON message ignored"), 0);
  fake_now = kLogQuietMillis;  // quiet: the next record of any kind reports
  f.root.Info("later");
  std::vector<std::string> reports = f.With("suppressed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            " level=WARN msg=\"log records suppressed\" pid=1 what=\"non-JSON message ignored\" "
            "count=10\n");
  // The report comes before the record that found it due.
  EXPECT_TRUE(f.w.data().ends_with(" level=INFO msg=later pid=1\n"));
}

TEST(RateLimit, SteadyRateAndReportEveryTenSeconds) {
  LimitFixture f;
  // A flood of 100 a second for 25 seconds.
  int sent = 0;
  // The clock itself is the loop variable: 25000 / 10 makes 2500 records.
  for (fake_now = 0; fake_now < 25000; fake_now += 10, ++sent) f.peers.Info("new connection");
  int passed = static_cast<int>(f.With("msg=\"new connection\"").size());
  // The initial burst plus what 25 seconds add. One less is accepted because the last record comes
  // at 24990 ms, before the final second is complete.
  EXPECT_GE(passed, kLogBurst + 25 * kLogPerSecond - 1);
  EXPECT_LE(passed, kLogBurst + 25 * kLogPerSecond);
  // Reported while the flood went on: at 10 and 20 seconds after the first
  // held-back record.
  EXPECT_EQ(f.With("suppressed").size(), 2u);
  // Flush reports what has been held back since the report at 20 seconds, without waiting for
  // quiet.
  f.root.Flush();
  EXPECT_EQ(f.With("suppressed").size(), 3u);
  // Every record is either written or counted in a report, so the two add up to all 2500.
  EXPECT_EQ(passed + f.Reported("new connection"), sent);
  f.root.Flush();  // nothing more to report
  EXPECT_EQ(f.With("suppressed").size(), 3u);
}

TEST(RateLimit, KindsAreIndependentAndOwnRecordsExempt) {
  LimitFixture f;
  for (int i = 0; i < 100; ++i) f.peers.Warn("message for unknown session");
  for (int i = 0; i < 100; ++i) f.root.Info("relayed");  // the session's own: never held
  // Exactly as many as the burst allows, although another message has already used up its own
  // allowance; none of these is held back.
  for (int i = 0; i < kLogBurst; ++i) f.peers.Info("registered");
  f.root.Error("exit");
  EXPECT_EQ(f.With("unknown session").size(), size_t{kLogBurst});
  EXPECT_EQ(f.With("msg=relayed").size(), 100u);
  EXPECT_EQ(f.With("msg=registered").size(), size_t{kLogBurst});
  EXPECT_EQ(f.With("msg=exit").size(), 1u);
  f.root.Flush();
  EXPECT_EQ(f.Reported("message for unknown session"), 100 - kLogBurst);
  EXPECT_EQ(f.Reported("registered"), 0);
}

TEST(RateLimit, ManyKindsShareOneBucketBeyondTheTable) {
  LimitFixture f;
  // Every message text is a kind of its own, and there are more kinds here than the table has room
  // for.
  for (int i = 0; i < 1000; ++i) f.peers.Info("kind " + std::to_string(i));
  f.root.Flush();
  int passed = static_cast<int>(f.With("msg=\"kind ").size());
  EXPECT_LT(passed, 1000);
  // Kinds with their own entry log once and pass, so whatever is held back is counted under the
  // shared name.
  EXPECT_EQ(passed + f.Reported("(other messages)"), 1000);
}

class FakeAlarm : public Alarm {
 public:
  // Only records the requested time. A test plays the wake-up by moving the clock there and
  // calling Tick.
  void Arm(int64_t at) override { armed.push_back(at); }
  std::vector<int64_t> armed;
};

TEST(RateLimit, AlarmReportsAQuietKindWithoutFurtherRecords) {
  LimitFixture f;
  FakeAlarm alarm;
  f.root.SetAlarm(&alarm);
  for (int i = 0; i < kLogBurst + 5; ++i) f.peers.Warn("non-JSON message ignored");
  // All records come at time 0, so the one wake-up asked for is when the quiet period ends.
  ASSERT_EQ(alarm.armed, std::vector<int64_t>{kLogQuietMillis});
  fake_now = alarm.armed.back();
  // Tick finds the report due without a new record to trigger it.
  f.root.Tick();
  EXPECT_EQ(f.Reported("non-JSON message ignored"), 5);
  EXPECT_EQ(alarm.armed.size(), 1u) << "nothing left to wake for";
  // The alarm is destroyed before the fixture's loggers, so the pointer to it has to be taken back
  // first.
  f.root.SetAlarm(nullptr);
  fake_now = 5000;
  for (int i = 0; i < 50; ++i) f.peers.Warn("non-JSON message ignored");
  EXPECT_EQ(alarm.armed.size(), 1u) << "a removed alarm is not called";
}

// ---- Batches ----------------------------------------------------------------

TEST(Batch, InfoWaitsForTheAlarmWarnGoesAtOnceOrderKept) {
  fake_now = 0;
  CountingWriter w;
  Logger log = Logger(w, UtcTime, Level::kInfo, FakeClock);
  FakeAlarm alarm;
  log.SetAlarm(&alarm);
  EXPECT_TRUE(alarm.armed.empty()) << "an idle logger wants no wake-up";
  log.Info("one");
  fake_now = 30;
  log.Info("two");
  EXPECT_EQ(w.calls, 0);
  // The deadline counts from the oldest waiting record, at time 0; the one at 30 ms neither moves
  // it nor arms the alarm again.
  EXPECT_EQ(alarm.armed, std::vector<int64_t>{kLogFlushMillis});
  fake_now = kLogFlushMillis;
  // Both waiting records go out together in one write.
  log.Tick();
  ASSERT_EQ(w.calls, 1);
  std::vector<std::string> lines = Lines(w.data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), " level=INFO msg=one\n");
  EXPECT_EQ(Body(lines[1]), " level=INFO msg=two\n");

  log.Info("three");
  log.Warn("four");  // takes three with it, in one write
  EXPECT_EQ(w.calls, 2);
  log.Error("five");
  EXPECT_EQ(w.calls, 3);
  log.Info("six");
  log.SetAlarm(nullptr);  // what waits goes first
  EXPECT_EQ(w.calls, 4);
  log.Info("seven");  // no alarm: at once
  EXPECT_EQ(w.calls, 5);
  // The two immediate levels flush what waits before them, so the lines keep the order of the
  // calls.
  lines = Lines(w.data);
  ASSERT_EQ(lines.size(), 7u);
  const char* want[] = {"one", "two", "three", "four", "five", "six", "seven"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string(" msg=") + want[i] + "\n"), std::string::npos) << lines[i];
  }
}

TEST(Batch, AFullBatchAndFlushWriteAtOnce) {
  fake_now = 0;
  CountingWriter w;
  Logger log = Logger(w, UtcTime, Level::kInfo, FakeClock);
  FakeAlarm alarm;
  log.SetAlarm(&alarm);
  const std::string big(1000, 'x');
  int records = 0;
  // The clock does not move and Tick is not called, so only the size of the batch can cause this
  // write.
  while (w.calls == 0) {
    log.Info("filler", {{"v", big}});
    ++records;
  }
  EXPECT_GE(w.data.size(), kLogBatchBytes);
  // Before the last record the batch was still below the limit, so it can exceed it by one record
  // at most: 1000 bytes of value plus the stamp, level, message and key.
  EXPECT_LT(w.data.size(), kLogBatchBytes + 1100);
  EXPECT_EQ(Lines(w.data).size(), static_cast<size_t>(records));
  log.Info("last");
  // The last record would otherwise wait for the alarm; Flush makes it the second write.
  log.Flush();
  EXPECT_EQ(w.calls, 2);
  EXPECT_TRUE(w.data.ends_with(" level=INFO msg=last\n"));
  log.SetAlarm(nullptr);
}

}  // namespace
}  // namespace base
