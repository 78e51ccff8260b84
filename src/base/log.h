// The structured logger: one text line per record,
//
//   time=2026-10-05T20:39:04.120+02:00 level=INFO msg=start pid=4242 k=v ...
//
// time is local with exactly three millisecond digits (truncated) and Z or
// +hh:mm; then level, msg, the logger's fixed attributes, the record's own.
// A value is written bare unless it is empty or holds a space, '=', '"', a
// byte below 0x20, or a non-ASCII character that is a space, not printable or
// not valid UTF-8; then it is quoted (Quote). A backslash or DEL alone needs
// no quotes. Keys follow the same rule. Integers are decimal, booleans true or
// false, errors their text, lists "[a b c]" quoted as one text when needed
// (an empty list is [], a list of one plain text bare).
//
// Each record is formatted into one buffer and written with a single Write
// under the logger's lock, so lines never interleave. Write failures are
// ignored. Loggers made by With and RateLimited share the sink, the lock, the
// time and the rate limit.
//
// Records that peers on the network cause can come in floods; a logger made
// by RateLimited lets through, per message text (a record's kind), a burst
// of kLogBurst records and then kLogPerSecond a second, and counts the rest.
// Once a kind that was held back has been quiet for kLogQuietMillis, and
// every kLogReportMillis while it is not, one record reports the count:
//
//   time=... level=WARN msg="log records suppressed" pid=4242 what="new connection" count=1234
//
// Flush reports every count still open. Quiet kinds are reported by the next
// record of any kind, or at the time the logger asks its Alarm for, when it
// has one.
//
// While a logger has an Alarm, records are batched: INFO records wait until
// kLogFlushMillis after the first of them, or until kLogBatchBytes wait; a
// WARN or ERROR record goes out at once with those before it; Flush and
// SetAlarm write what waits. One Write per batch, each record whole and in
// order. A crash may lose the INFO records of the last kLogFlushMillis.
// Without an Alarm every record is written at once.
//
// The time stamps' local time comes from the function the logger's creator
// gives it (the program gives platform::ToLocalTime); without one they are
// in UTC.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/time.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The rate limit of RateLimited loggers.
inline constexpr int kLogBurst = 20;
inline constexpr int kLogPerSecond = 5;
inline constexpr int64_t kLogQuietMillis = 1000;
inline constexpr int64_t kLogReportMillis = 10000;

// The batches of a logger with an Alarm.
inline constexpr int64_t kLogFlushMillis = 100;
inline constexpr size_t kLogBatchBytes = 64 << 10;

// Milliseconds on a steady clock, for the rate limit and the Alarm; by
// default std::chrono::steady_clock's.
using MonoClock = int64_t (*)();
int64_t SteadyMillis();

// Calls Logger::Tick at the time the logger asks for. Arm is called with the
// logger's lock held: it must not call into the logger, nor wait.
class Alarm {
 public:
  // Tick is wanted at `at` (a MonoClock time) or soon after; replaces an
  // earlier request.
  virtual void Arm(int64_t at) = 0;

 protected:
  ~Alarm() = default;
};

// One key=value pair. It refers to its value, which must outlive the call
// that logs it.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text) : key_(key), kind_(kText), text_(text) {}
  Attr(std::string_view key, const char* text) : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, const std::string& text) : Attr(key, std::string_view(text)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T n)
      : key_(key), kind_(std::is_signed_v<T> ? kInt : kUint), num_(static_cast<uint64_t>(n)) {}
  Attr(std::string_view key, bool b) : Attr(key, b ? "true" : "false") {}
  Attr(std::string_view key, const Error& err) : key_(key), kind_(kText), text_(err.text()) {}
  Attr(std::string_view key, const std::vector<std::string>& list)
      : key_(key), kind_(kList), list_(&list) {}

  // Appends " key=value" to `out`.
  void AppendTo(std::string& out) const;

  // About how many bytes AppendTo appends, for reserving the line.
  size_t SizeHint() const;

 private:
  enum Kind { kText, kInt, kUint, kList };
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  uint64_t num_ = 0;
  const std::vector<std::string>* list_ = nullptr;
};

class Logger {
 public:
  // Records below `min` are dropped. Time stamps in UTC.
  explicit Logger(Writer& sink, Level min = Level::kInfo);
  // Time stamps in the local time that `local_time` gives; the rate limit
  // on `clock`.
  Logger(Writer& sink, LocalTimeFunc local_time, Level min = Level::kInfo,
         MonoClock clock = SteadyMillis);

  // A logger that adds `attrs` after msg on every record.
  Logger With(std::initializer_list<Attr> attrs) const;

  // A logger for records that peers cause: rate-limited as above.
  Logger RateLimited() const;

  // The line a record would be, without writing it.
  std::string Line(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  // Writes the records that wait, and reports every count of held-back
  // records still open.
  void Flush() const;

  // Writes what is due: a batch, the counts; asks the alarm for the next time.
  void Tick() const;

  // The alarm that calls Tick (nullptr: none; the records that wait are
  // written first). Once this returns with nullptr, Arm of the former alarm
  // is not called again.
  void SetAlarm(Alarm* alarm) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::string fixed_;    // " k=v k=v" of the attributes fixed by With
  bool limited_ = false;  // made by RateLimited
};

// Appends `s` to `out` as a log value: bare or quoted by the rule above.
void AppendLogValue(std::string& out, std::string_view s);

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xhh for other control bytes and for bytes that are not valid UTF-8,
// \uhhhh or \Uhhhhhhhh for other characters that are not printable; every
// other character unchanged. Also the %q of error texts.
std::string Quote(std::string_view s);

// Appends the time stamp of the Unix time in milliseconds,
// "2026-10-05T20:39:04.120+02:00" (Z for offset zero), in the time that
// `local_time` gives; further digits of the milliseconds are dropped. The
// date, time of day and offset are asked for once per second, function and
// thread, so a change of the time zone shows from the next second on. One
// thread at a time calls `local_time`.
void AppendTimestamp(std::string& out, int64_t unix_millis, LocalTimeFunc local_time);

}  // namespace base
