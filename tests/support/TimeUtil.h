#pragma once
// Seconds since 1970 of a UTC calendar time, for driving the fake clock.
#include <time.h>

#include <cstdint>

namespace testsupport {

inline int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace testsupport
