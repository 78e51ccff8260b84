/*
 * Splits a Unix time into UTC date and time of day by std::chrono arithmetic alone, with no shared
 * state.
 */
#include "base/time.h"

#include <chrono>

namespace base {

LocalTime UtcTime(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // Rounding down, not toward zero, keeps t - day non-negative before 1970: -1 gives 1969-12-31
  // and 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(t - day);
  return LocalTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                   static_cast<int>(time.seconds().count()), 0};
}

}  // namespace base
