/*
 * Converts _DATE_TIME records to and from epoch seconds, text and day numbers. Formatting and
 * differences in seconds go through mktime and so follow the system's time zone, while day
 * differences, day steps and weekdays are pure integer calendar arithmetic. Text is read by fixed
 * positions from a layout table shared by Parse and IsValidString. The common range check lets day
 * 31 pass in every month; IsValidString alone looks at the month's real length.
 */
#include "common/DateUtil.h"

#include <time.h>

#include <climits>
#include <string>

#include "platform/clock/Clock.h"

namespace DateUtil {
namespace {

struct Group {
  size_t pos, len;
};
struct Layout {
  size_t length;
  Group year, month, day, hour, minute, second;
  bool hasTime;
};

// Rows stand in the order of the type numbers, which start at 1: type 2 takes kLayouts[1], the
// 14-digit form. Other types give nullptr.
const Layout* LayoutOf(int type) {
  static const Layout kLayouts[] = {
      {17, {0, 4}, {5, 2}, {8, 2}, {11, 2}, {13, 2}, {15, 2}, true},
      {14, {0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}, true},
      {10, {0, 4}, {5, 2}, {8, 2}, {0, 0}, {0, 0}, {0, 0}, false},
  };
  return type >= 1 && type <= 3 ? &kLayouts[type - 1] : nullptr;
}

// Callers compare the text's length with the layout first, so the group lies inside the text.
int16_t ReadGroup(WStr text, const Group& g) { return static_cast<int16_t>(text::WToI(text.substr(g.pos, g.len))); }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, as it indexes the table.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool InRange(const _DATE_TIME& d, int minYear) {
  return d.year >= minYear && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour >= 0 &&
         d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 59;
}

// The record as local time; daylight saving left to the system, an overflowing day rolled over.
bool ToLocal(const _DATE_TIME& d, struct tm& tm, time_t& t) {
  tm = {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime sets it on success; -1 is also a valid time value
  // mktime also normalises tm in place, so Format prints the rolled date: 31 Feb 2023 comes out as
  // 3 March.
  t = ::mktime(&tm);
  return tm.tm_wday != -1;
}

// January and February count as months 13 and 14 of the year before, which puts the leap day at
// the end of the counted year. The shifted term gives the days up to the month: 59 for March, 90
// for April, 31 apart. Only the difference of two results has a meaning.
int64_t DayCount(const _DATE_TIME& d) {
  int64_t y = d.year, m = d.month;
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  return 365 * y + y / 4 - y / 100 + y / 400 + ((979 * m - 1033) >> 5) + d.day;
}

}  // namespace

void GetNow(_DATE_TIME& out) { FromTime64(out, clk::Now()); }

int FromTime64(_DATE_TIME& out, int64_t time) {
  struct tm tm {};
  const time_t t = static_cast<time_t>(time);
  // The year is checked before it is narrowed to 16 bits.
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > INT16_MAX || tm.tm_year + 1900 < INT16_MIN) {
    out = {0, 0, 0, -1, -1, -1};
    return -1;
  }
  out.year = static_cast<int16_t>(tm.tm_year + 1900);
  out.month = static_cast<int16_t>(tm.tm_mon + 1);
  out.day = static_cast<int16_t>(tm.tm_mday);
  out.hour = static_cast<int16_t>(tm.tm_hour);
  out.minute = static_cast<int16_t>(tm.tm_min);
  out.second = static_cast<int16_t>(tm.tm_sec);
  return out.second;
}

CString Format(const _DATE_TIME& date, WStr pattern) {
  // kUnsetDate lies in 1971, so it passes and formats like a real date.
  if (!InRange(date, 1971)) return CString();  // a year of 1970 or earlier never formats
  struct tm tm {};
  time_t t = 0;
  if (!ToLocal(date, tm, t)) return CString();
  // A trailing blank tells an empty result from a buffer that is too small.
  const std::string narrow = text::ToAnsi(pattern) + " ";
  std::string buf(narrow.size() * 4 + 64, '\0');
  // strftime returns 0 when the buffer is too small. "%Y" plus the blank starts with 3 * 4 + 64 =
  // 76 bytes, and each retry has four times as many.
  for (int tries = 0; tries < 8; ++tries) {
    const size_t n = ::strftime(buf.data(), buf.size(), narrow.c_str(), &tm);
    if (n > 0) return text::FromAnsi(std::string_view(buf.data(), n - 1));
    buf.resize(buf.size() * 4);
  }
  return CString();
}

CString FormatNow(WStr pattern) {
  _DATE_TIME now = kUnsetDate;
  GetNow(now);
  return Format(now, pattern);
}

bool Parse(WStr text, _DATE_TIME& out, int type) {
  const Layout* l = LayoutOf(type);
  if (l == nullptr || text.size() != l->length) return false;
  out.year = ReadGroup(text, l->year);
  out.month = ReadGroup(text, l->month);
  out.day = ReadGroup(text, l->day);
  // Type 3 keeps the caller's time fields, yet the range check below still covers them, so out
  // must come in with a valid time.
  if (l->hasTime) {
    out.hour = ReadGroup(text, l->hour);
    out.minute = ReadGroup(text, l->minute);
    out.second = ReadGroup(text, l->second);
  }
  if (InRange(out, 1900)) return true;
  out = kUnsetDate;
  return false;
}

bool IsValidString(WStr text, int type) {
  const Layout* l = LayoutOf(type);
  if (l == nullptr || text.size() != l->length) return false;
  const int year = ReadGroup(text, l->year);
  const int month = ReadGroup(text, l->month);
  const int day = ReadGroup(text, l->day);
  const int hour = l->hasTime ? ReadGroup(text, l->hour) : 0;
  if (year < 1900 || month < 1 || month > 12) return false;
  return day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23;
}

bool Parse(WStr text, _DATE_TIME& out) { return Parse(text, out, 2); }
bool IsValidString(WStr text) { return IsValidString(text, 2); }

// From 28 Feb 2024 to 1 Mar 2024 gives 2, the leap day included.
int DiffDays(const _DATE_TIME& from, const _DATE_TIME& to) {
  return static_cast<int>(DayCount(to) - DayCount(from));
}

bool DiffSeconds(const _DATE_TIME& from, const _DATE_TIME& to, int64_t& seconds) {
  seconds = 0;
  struct tm a {}, b {};
  time_t ta = 0, tb = 0;
  if (!InRange(from, 1900) || !InRange(to, 1900) || !ToLocal(from, a, ta) || !ToLocal(to, b, tb)) return false;
  seconds = static_cast<int64_t>(tb) - static_cast<int64_t>(ta);
  return true;
}

_DATE_TIME& AddMonth(_DATE_TIME& date) {
  if (date.month >= 12) {
    date.month = 1;
    ++date.year;
  } else {
    ++date.month;
  }
  return date;
}

// A day beyond the month's end is normalised on the way: 31 Feb 2023 plus 1 day gives 4 March.
void AddDays(int days, _DATE_TIME& date) {
  int month = 0, year = 0, day = 0;
  const int64_t jd = static_cast<int64_t>(ToJulianDay(date.month, date.year, date.day)) + days;
  FromJulianDay(static_cast<int>(jd), month, year, day);
  date.year = static_cast<int16_t>(year);
  date.month = static_cast<int16_t>(month);
  date.day = static_cast<int16_t>(day);
}

// Years are counted from March: a is 1 for January and February, else 0, and m runs from 0 for
// March to 11 for February. (153 * m + 2) / 5 is the number of days before that month, 31 for
// April. 1 Jan 1970 gives 2440588.
int ToJulianDay(int month, int year, int day) {
  const int64_t a = (14 - static_cast<int64_t>(month)) / 12;
  const int64_t y = static_cast<int64_t>(year) + 4800 - a;
  const int64_t m = static_cast<int64_t>(month) + 12 * a - 3;
  return static_cast<int>(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045);
}

void FromJulianDay(int julianDay, int& month, int& year, int& day) {
  const int64_t a = static_cast<int64_t>(julianDay) + 32044;
  const int64_t g = a / 146097, dg = a % 146097;
  // (q + 1) * 3 / 4 maps the quotients 0, 1, 2, 3, 4 to 0, 1, 2, 3, 3, so the extra leap day
  // closing a 400-year span stays in its last century. The years below use the same mapping.
  const int64_t c = (dg / 36524 + 1) * 3 / 4, dc = dg - c * 36524;  // a fourth century counts as the third
  const int64_t b = dc / 1461, db = dc % 1461;
  const int64_t y = (db / 365 + 1) * 3 / 4, dy = db - y * 365;     // a fourth year counts as the third
  const int64_t m = (dy * 5 + 308) / 153 - 2;  // months counted from March, in 153-day pairs
  const int64_t d = dy - (m + 4) * 153 / 5 + 122;
  year = static_cast<int>(g * 400 + c * 100 + b * 4 + y - 4800 + (m + 2) / 12);
  month = static_cast<int>((m + 2) % 12 + 1);
  day = static_cast<int>(d + 1);
}

int GetDayOfWeek(const _DATE_TIME& date) {
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (date.month < 1 || date.month > 12) return -1;
  const int y = date.year - (date.month < 3 ? 1 : 0);
  // w counts from Sunday as 0, and the second remainder keeps it from going negative. 1 Jan 1970
  // uses y = 1969, sums to 2447 and gives w = 4, a Thursday, returned as 3.
  const int w = ((y + y / 4 - y / 100 + y / 400 + kOffsets[date.month - 1] + date.day) % 7 + 7) % 7;
  return w == 0 ? 6 : w - 1;
}

}  // namespace DateUtil
