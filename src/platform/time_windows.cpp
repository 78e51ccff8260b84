// Local time on Windows.
#include <algorithm>
#include <cstdint>

#include "platform/win32.h"

namespace platform {
namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t SecondsOf(const SYSTEMTIME& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 +
         t.wSecond;
}

}  // namespace

// The system's time zone rules for that instant, daylight saving included;
// the offset is the difference of the two broken-down times.
LocalTime ToLocalTime(int64_t unix_seconds) {
  constexpr int64_t kEpochFrom1601 = 11644473600;  // seconds from 1601 to 1970
  constexpr int64_t kTicksPerSecond = 10000000;      // FILETIME counts 100 ns
  SYSTEMTIME utc{}, local{};
  int64_t since1601 = std::clamp<int64_t>(unix_seconds, -kEpochFrom1601,
                                          INT64_MAX / kTicksPerSecond - kEpochFrom1601) +
                      kEpochFrom1601;
  int64_t ticks = since1601 * kTicksPerSecond;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::FileTimeToSystemTime(&ft, &utc)) return LocalTime{1970, 1, 1, 0, 0, 0, 0};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return LocalTime{local.wYear,   local.wMonth,  local.wDay, local.wHour,
                   local.wMinute, local.wSecond, static_cast<int>(SecondsOf(local) - SecondsOf(utc))};
}

}  // namespace platform
