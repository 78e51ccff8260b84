// Civil time for time stamps. base reads no clock of the system's beyond the
// standard library's: whoever needs local time passes the platform's
// conversion in (platform::ToLocalTime).
#pragma once

#include <cstdint>

namespace base {

// The broken-down time of a Unix time, with the offset from UTC it was
// worked out with.
struct LocalTime {
  int year, month, day, hour, minute, second;
  int utc_offset_seconds;
};

// Turns a Unix time in seconds into LocalTime. A logger's creator hands one
// over; the logger calls it from one thread at a time.
using LocalTimeFunc = LocalTime (*)(int64_t unix_seconds);

// The time in UTC (offset 0), proleptic Gregorian, for the years -32767 to
// 32767.
LocalTime UtcTime(int64_t unix_seconds);

}  // namespace base
