#pragma once
// The calendar time every stored, compared or printed date is kept in: local time,
// whole seconds, no zone. Handled through the free functions of DateUtil.
#include <cstdint>

#include "platform/text/Text.h"

struct _DATE_TIME {
  int16_t year;
  int16_t month;
  int16_t day;
  int16_t hour;
  int16_t minute;
  int16_t second;
  bool operator==(const _DATE_TIME&) const = default;
};

namespace DateUtil {

// The unset date 1971-01-01 00:00:00: owners start from it, and compare with it to tell
// a missing date from a real one.
inline constexpr _DATE_TIME kUnsetDate{1971, 1, 1, 0, 0, 0};

// Current local time (from the injectable clock).
void GetNow(_DATE_TIME& out);
// The moment `time` (seconds since 1970 UTC) in local time; returns the seconds field,
// or -1 when the conversion failed (then year, month, day are 0 and the time fields -1).
int FromTime64(_DATE_TIME& out, int64_t time);

// strftime pattern on the date read as local time; a day beyond the month's end rolls
// into the next month. "" unless year > 1970 and every field is in range.
CString Format(const _DATE_TIME& date, WStr pattern);
CString FormatNow(WStr pattern);

// Text types: 1 "YYYY-MM-DD_HHMMSS", 2 "YYYYMMDDHHMMSS", 3 "YYYY-MM-DD" (time not read).
// False with the record untouched for a bad type or length; false with the record set to
// kUnsetDate for a value out of range.
bool Parse(WStr text, _DATE_TIME& out, int type);
// Like Parse without storing; also checks the day against the month's length. Minutes and
// seconds are not range-checked.
bool IsValidString(WStr text, int type);
// The update service's forms: type 2 (14 digits) only.
bool Parse(WStr text, _DATE_TIME& out);
bool IsValidString(WStr text);

// Whole days from `from` to `to` (to minus from); the time of day is ignored.
int DiffDays(const _DATE_TIME& from, const _DATE_TIME& to);
// Seconds from `from` to `to`, both read as local time. Returns false (seconds left 0)
// when a date is out of range (year before 1900, a field outside its range) or has no
// local-time value; it never throws.
bool DiffSeconds(const _DATE_TIME& from, const _DATE_TIME& to, int64_t& seconds);

// Next month, same day and time even where the month is shorter (31 Jan -> 31 Feb).
_DATE_TIME& AddMonth(_DATE_TIME& date);
// Adds days (may be negative) through the Julian day number; the time stays.
void AddDays(int days, _DATE_TIME& date);

int ToJulianDay(int month, int year, int day);
void FromJulianDay(int julianDay, int& month, int& year, int& day);

// 0 Monday ... 6 Sunday; -1 for a month outside 1-12.
int GetDayOfWeek(const _DATE_TIME& date);

}  // namespace DateUtil
