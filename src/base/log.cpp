#include "base/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {

namespace {

// Byte classes: kQuote bytes make a value quoted, kEscape bytes are escaped
// inside quotes; bytes of non-ASCII characters are both, to be looked at.
enum : uint8_t { kQuote = 1, kEscape = 2 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kQuote | kEscape;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kQuote | kEscape;
  t[' '] = t['='] = kQuote;
  t['"'] = kQuote | kEscape;
  t['\\'] = t[0x7F] = kEscape;
  return t;
}();

// Whether a non-empty text must be quoted.
bool NeedsQuoting(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((kClass[b] & kQuote) == 0) {
      ++i;
      continue;
    }
    if (b < 0x80) return true;
    Decoded d = DecodeUtf8(s.substr(i));
    if (d.size == 1 || !IsPrint(d.cp)) return true;  // invalid, or not printable
    i += d.size;
  }
  return false;
}

// Appends `s` escaped as between the quotes of Quote.
void AppendQuotedBody(std::string& out, std::string_view s) {
  size_t start = 0;  // first byte not yet written
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((kClass[b] & kEscape) == 0) {
      ++i;
      continue;
    }
    Decoded d{b, 1};
    if (b >= 0x80) {
      d = DecodeUtf8(s.substr(i));
      if (d.size > 1 && IsPrint(d.cp)) {
        i += d.size;
        continue;
      }
    }
    out.append(s.substr(start, i - start));
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (b < 0x20 || (b >= 0x80 && d.size == 1)) {
          AppendHex(out.append("\\x"), b, 2);
        } else if (d.cp < 0x10000) {
          AppendHex(out.append("\\u"), d.cp, 4);
        } else {
          AppendHex(out.append("\\U"), d.cp, 8);
        }
    }
    i += d.size;
    start = i;
  }
  out.append(s.substr(start));
}

// Writes the two digits of 0 <= v < 100.
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "DEBUG", "INFO", "WARN", "ERROR", and for levels between them the one
// below with the distance: "INFO+2".
void AppendLevel(std::string& out, Level level) {
  auto l = static_cast<int>(level);
  Level base = l < 0 ? Level::kDebug : l < 4 ? Level::kInfo : l < 8 ? Level::kWarn : Level::kError;
  switch (base) {
    case Level::kDebug: out.append("DEBUG"); break;
    case Level::kInfo: out.append("INFO"); break;
    case Level::kWarn: out.append("WARN"); break;
    case Level::kError: out.append("ERROR"); break;
  }
  int off = l - static_cast<int>(base);
  if (off > 0) out.push_back('+');
  if (off != 0) AppendInt(out, off);
}

int64_t NowMillis() {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The kinds the rate limit tells apart; messages beyond them share one.
constexpr size_t kMaxKinds = 64;
constexpr std::string_view kOtherKinds = "(other messages)";

}  // namespace

int64_t SteadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void AppendLogValue(std::string& out, std::string_view s) {
  if (!s.empty() && !NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  AppendQuotedBody(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendQuotedBody(out, s);
  out.push_back('"');
  return out;
}

void AppendTimestamp(std::string& out, int64_t unix_millis, LocalTimeFunc local_time) {
  // The text up to the seconds and the zone, for the second last seen.
  struct Second {
    LocalTimeFunc local_time = nullptr;
    int64_t unix_seconds = INT64_MIN;
    char date[32];  // "2026-10-05T20:39:04", or longer for a year past 9999
    size_t date_len = 0;
    char zone[8];  // "Z" or "+02:00"
    size_t zone_len = 0;
  };
  thread_local Second cache;

  int64_t seconds = unix_millis / 1000;
  int64_t millis = unix_millis % 1000;
  if (millis < 0) millis += 1000, seconds -= 1;
  if (seconds != cache.unix_seconds || local_time != cache.local_time) {
    // The system's zone state is shared by all threads (the C library
    // re-reads it on each call where TZ is unset); one thread asks at a time.
    static Mutex zone_mu;
    LocalTime t;
    {
      MutexLock lock(zone_mu);
      t = local_time(seconds);
    }
    char* p = cache.date;
    if (t.year >= 0 && t.year <= 9999) {
      Put2(p, t.year / 100);
      Put2(p + 2, t.year % 100);
      p += 4;
    } else {
      p = std::to_chars(p, p + 12, t.year).ptr;
    }
    *p = '-', Put2(p + 1, t.month), p[3] = '-', Put2(p + 4, t.day), p[6] = 'T';
    Put2(p + 7, t.hour), p[9] = ':', Put2(p + 10, t.minute), p[12] = ':', Put2(p + 13, t.second);
    cache.date_len = static_cast<size_t>(p + 15 - cache.date);
    int off = t.utc_offset_seconds / 60;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      cache.zone[0] = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      Put2(cache.zone + 1, off / 60 % 100), cache.zone[3] = ':', Put2(cache.zone + 4, off % 60);
      cache.zone_len = 6;
    }
    cache.unix_seconds = seconds;
    cache.local_time = local_time;
  }
  char ms[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                static_cast<char>('0' + millis % 10)};
  out.append(cache.date, cache.date_len).append(ms, 4).append(cache.zone, cache.zone_len);
}

void Attr::AppendTo(std::string& out) const {
  out.push_back(' ');
  AppendLogValue(out, key_);
  out.push_back('=');
  switch (kind_) {
    case kText:
      AppendLogValue(out, text_);
      break;
    case kInt:
      AppendInt(out, static_cast<int64_t>(num_));
      break;
    case kUint:
      AppendInt(out, num_);
      break;
    case kList: {
      // Escaping works character by character and the brackets and spaces
      // need none, so the list is escaped element by element.
      const std::vector<std::string>& list = *list_;
      bool quote = list.size() > 1;
      for (size_t i = 0; i < list.size() && !quote; ++i) quote = NeedsQuoting(list[i]);
      if (quote) out.push_back('"');
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (quote) {
          AppendQuotedBody(out, list[i]);
        } else {
          out.append(list[i]);
        }
      }
      out.push_back(']');
      if (quote) out.push_back('"');
      break;
    }
  }
}

size_t Attr::SizeHint() const {
  size_t n = key_.size() + 4;
  switch (kind_) {
    case kText: return n + text_.size() + 2;
    case kInt:
    case kUint: return n + 20;
    case kList:
      for (const std::string& s : *list_) n += s.size() + 1;
      return n + 4;
  }
  return n;
}

// What a logger and the loggers made from it have in common: the sink, its
// lock, and the rate limit's state.
struct Logger::Shared {
  Shared(Writer& s, LocalTimeFunc t, Level m, MonoClock c)
      : sink(&s), local_time(t), min(m), clock(c) {}

  // One message text's share of the rate limit: a bucket of kLogBurst
  // records that refills at kLogPerSecond, and what it has held back.
  struct Kind {
    int64_t tokens;    // thousandths of a record
    int64_t refilled;  // when `tokens` was last topped up
    int64_t held = 0;  // records held back since the last report
    int64_t first_held = 0, last_held = 0;
    std::string fixed;  // the fixed attributes of the logger that held them
    int64_t Due() const { return std::min(last_held + kLogQuietMillis, first_held + kLogReportMillis); }
  };

  // Whether a record of `msg` passes now; counts one held back when not.
  bool Admit(std::string_view msg, const std::string& fixed, int64_t now) REQUIRES(mu);
  // Reports the counts due at `now` (all with `all`) when any may be.
  void ReportDue(int64_t now, bool all = false) REQUIRES(mu);
  void Report(std::string_view what, Kind& k) REQUIRES(mu);
  // Writes `line`, or adds it to the batch (see the header).
  void Put(std::string_view line, Level level, int64_t now) REQUIRES(mu);
  void WriteBatch() REQUIRES(mu);
  // Asks the alarm for the earlier of next_due and flush_due when it was
  // not asked for that yet.
  void Rearm() REQUIRES(mu);

  Mutex mu;  // held for the one Write of a line, never while formatting it
  Writer* const sink PT_GUARDED_BY(mu);
  const LocalTimeFunc local_time;
  const Level min;
  const MonoClock clock;
  std::map<std::string, Kind, std::less<>> kinds GUARDED_BY(mu);
  int64_t next_due GUARDED_BY(mu) = INT64_MAX;  // no count is due before
  std::string batch GUARDED_BY(mu);             // records waiting, while there is an alarm
  int64_t flush_due GUARDED_BY(mu) = INT64_MAX;  // when the batch must go
  Alarm* alarm GUARDED_BY(mu) = nullptr;
  int64_t armed GUARDED_BY(mu) = INT64_MAX;  // what the alarm was asked for
};

namespace {

std::string FormatLine(int64_t now, LocalTimeFunc local_time, Level level, std::string_view msg,
                       std::string_view fixed, std::initializer_list<Attr> attrs) {
  size_t size = 64 + msg.size() + fixed.size();
  for (const Attr& a : attrs) size += a.SizeHint();
  std::string line;
  line.reserve(size);
  line.append("time=");
  AppendTimestamp(line, now, local_time);
  line.append(" level=");
  AppendLevel(line, level);
  line.append(" msg=");
  AppendLogValue(line, msg);
  line.append(fixed);
  for (const Attr& a : attrs) a.AppendTo(line);
  line.push_back('\n');
  return line;
}

}  // namespace

bool Logger::Shared::Admit(std::string_view msg, const std::string& fixed, int64_t now) {
  constexpr int64_t kFull = kLogBurst * 1000, kOne = 1000;
  auto it = kinds.find(msg);
  if (it == kinds.end()) {
    if (kinds.size() >= kMaxKinds) msg = kOtherKinds;
    it = kinds.try_emplace(std::string(msg), Kind{.tokens = kFull, .refilled = now, .fixed = {}}).first;
  }
  Kind& k = it->second;
  k.tokens = std::min(kFull, k.tokens + std::max<int64_t>(0, now - k.refilled) * kLogPerSecond);
  k.refilled = now;
  if (k.tokens >= kOne) {
    k.tokens -= kOne;
    return true;
  }
  if (k.held++ == 0) {
    k.first_held = now;
    k.fixed = fixed;
  }
  k.last_held = now;
  next_due = std::min(next_due, k.Due());
  Rearm();
  return false;
}

void Logger::Shared::ReportDue(int64_t now, bool all) {
  if (!all && now < next_due) return;
  next_due = INT64_MAX;
  for (auto& [what, k] : kinds) {
    if (k.held == 0) continue;
    if (all || now >= k.Due()) {
      Report(what, k);
    } else {
      next_due = std::min(next_due, k.Due());
    }
  }
}

void Logger::Shared::Report(std::string_view what, Kind& k) {
  std::string line = FormatLine(NowMillis(), local_time, Level::kWarn, "log records suppressed",
                                k.fixed, {{"what", what}, {"count", k.held}});
  Put(line, Level::kWarn, 0);
  k.held = 0;
}

void Logger::Shared::Put(std::string_view line, Level level, int64_t now) {
  if (alarm == nullptr) {  // no batch waits without one
    (void)sink->Write(line);
    return;
  }
  batch.append(line);
  if (level >= Level::kWarn || batch.size() >= kLogBatchBytes) {
    WriteBatch();
  } else if (flush_due == INT64_MAX) {
    flush_due = now + kLogFlushMillis;
    Rearm();
  }
}

void Logger::Shared::WriteBatch() {
  flush_due = INT64_MAX;
  if (batch.empty()) return;
  (void)sink->Write(batch);
  // A batch that a burst made large is not kept for the rest of the session.
  if (batch.capacity() > 2 * kLogBatchBytes) {
    std::string().swap(batch);
  } else {
    batch.clear();
  }
}

void Logger::Shared::Rearm() {
  int64_t due = std::min(next_due, flush_due);
  if (alarm != nullptr && due < armed) {
    armed = due;
    alarm->Arm(due);
  }
}

Logger::Logger(Writer& sink, Level min) : Logger(sink, UtcTime, min) {}

Logger::Logger(Writer& sink, LocalTimeFunc local_time, Level min, MonoClock clock)
    : shared_(std::make_shared<Shared>(sink, local_time, min, clock)) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) a.AppendTo(l.fixed_);
  return l;
}

Logger Logger::RateLimited() const {
  Logger l = *this;
  l.limited_ = true;
  return l;
}

std::string Logger::Line(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  return FormatLine(NowMillis(), shared_->local_time, level, msg, fixed_, attrs);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Shared& s = *shared_;
  if (level < s.min) return;
  int64_t now = s.clock();
  if (limited_) {
    MutexLock lock(s.mu);
    s.ReportDue(now);
    if (!s.Admit(msg, fixed_, now)) return;
  }
  std::string line = Line(level, msg, attrs);
  MutexLock lock(s.mu);
  s.ReportDue(now);
  s.Put(line, level, now);
}

void Logger::Flush() const {
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  s.ReportDue(s.clock(), /*all=*/true);
  s.WriteBatch();
}

void Logger::Tick() const {
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  int64_t now = s.clock();
  s.armed = INT64_MAX;
  if (now >= s.flush_due) s.WriteBatch();
  s.ReportDue(now);
  s.Rearm();
}

void Logger::SetAlarm(Alarm* alarm) const {
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  s.WriteBatch();
  s.alarm = alarm;
  s.armed = INT64_MAX;
  s.Rearm();
}

}  // namespace base
