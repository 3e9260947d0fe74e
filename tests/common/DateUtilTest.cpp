/*
 * Checks the date record's parsing, formatting, clock conversion and arithmetic, mostly by tables
 * of input and expected result. The operations differ in how strict they are: some accept 31
 * February and carry it over into March, others refuse it, and the tables fix which does what.
 * Expected clock times in the plain tests are UTC, while a separate fixture switches the process
 * to a zone with daylight saving and restores it afterwards. Failures are told by the return value
 * or an empty text, together with a defined content of the record.
 */
#include "common/DateUtil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"

namespace {

// Comparing records through this text makes a failed check print both dates in readable form.
std::string Show(const _DATE_TIME& d) {
  char b[64];
  snprintf(b, sizeof b, "%d-%d-%d %d:%d:%d", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return b;
}

// The six values all differ, so a field that was kept can be told from one that was written or
// reset.
constexpr _DATE_TIME kSentinel{2000, 2, 3, 4, 5, 6};

// There are three outcomes. A length that does not fit the type, or an unknown type, fails and
// leaves the record alone. Text of the right length with a field out of range fails and resets the
// record to kUnsetDate. Otherwise the fields are filled, and type 3 leaves the time fields as they
// were. The lengths are 17 characters for type 1, 14 for type 2 and 10 for type 3.
TEST(DateUtilTest, ParseTable) {
  struct Case {
    const char16_t* text;
    int type;
    bool ok;
    _DATE_TIME after;  // the record after the call, which started as kSentinel
  };
  const _DATE_TIME unset = DateUtil::kUnsetDate;
  const Case cases[] = {
      {u"2024-05-06_070809", 1, true, {2024, 5, 6, 7, 8, 9}},
      {u"20240506070809", 2, true, {2024, 5, 6, 7, 8, 9}},
      {u"2024-05-06", 3, true, {2024, 5, 6, 4, 5, 6}},        // time fields kept
      {u"2024-05-06_07080", 1, false, kSentinel},              // 16 characters: untouched
      {u"20240506070809", 1, false, kSentinel},                // length of another type
      {u"2024-05-06", 4, false, kSentinel},                    // unknown type
      {u"2024-05-06", 0, false, kSentinel},
      {u"1899-12-31", 3, false, unset},                        // out of range: reset
      {u"2024-02-30", 3, true, {2024, 2, 30, 4, 5, 6}},        // day 1-31 only
      {u"2024-13-01_000000", 1, false, unset},
      {u"2024-01-01_240000", 1, false, unset},
      {u"2024-01-01_006000", 1, false, unset},
      {u"2024-01-01_000060", 1, false, unset},
      {u"2024x01y01z000000", 1, true, {2024, 1, 1, 0, 0, 0}},  // separators are not examined
      {u"abcd0101000000", 2, false, unset},                    // no digit: 0
      {u" 2020101000000", 2, false, unset},                    // " 202" reads 202
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text) + " type " + std::to_string(c.type));
    // A fresh copy for each case, as a successful parse would otherwise show up in the next one.
    _DATE_TIME d = kSentinel;
    EXPECT_EQ(DateUtil::Parse(c.text, d, c.type), c.ok);
    EXPECT_EQ(Show(d), Show(c.after));
  }
}

// The day is checked against the real length of the month, unlike in Parse: 2024-02-30 is refused
// here and accepted there. The time is checked less: "237099" passes because only its hour, 23, is
// looked at. The leap year cases cover the century rule, with 1900 not a leap year and 2000 one.
TEST(DateUtilTest, IsValidStringTable) {
  struct Case {
    const char16_t* text;
    int type;
    bool ok;
  };
  const Case cases[] = {
      {u"2024-02-30", 3, false}, {u"2024-02-29", 3, true},  {u"2023-02-29", 3, false},
      {u"1900-02-29", 3, false}, {u"2000-02-29", 3, true},  {u"2024-13-01", 3, false},
      {u"2024-04-31", 3, false}, {u"2024-04-30", 3, true},  {u"1899-12-31", 3, false},
      {u"2024-01-01_250000", 1, false}, {u"2024-01-01_237099", 1, true},  // minutes, seconds unchecked
      {u"20240101237099", 2, true}, {u"20240101240000", 2, false}, {u"2024-01-01", 1, false},
      {u"2024-01-01", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    EXPECT_EQ(DateUtil::IsValidString(c.text, c.type), c.ok);
  }
}

// Without a type argument both calls behave as for type 2, fourteen digits with no separators.
TEST(DateUtilTest, UpdateServiceFormsAcceptType2Only) {
  _DATE_TIME d = kSentinel;
  EXPECT_TRUE(DateUtil::Parse(u"20240506070809", d));
  EXPECT_EQ(Show(d), Show({2024, 5, 6, 7, 8, 9}));
  d = kSentinel;
  EXPECT_FALSE(DateUtil::Parse(u"2024-05-06_070809", d));
  EXPECT_EQ(Show(d), Show(kSentinel));
  EXPECT_TRUE(DateUtil::IsValidString(u"20240229000000"));
  EXPECT_FALSE(DateUtil::IsValidString(u"20230229000000"));
  EXPECT_FALSE(DateUtil::IsValidString(u"2024-02-29"));
}

// The unset date, 1 January 1971, still prints, but the day before it gives an empty text. A
// month, hour or minute out of range also gives an empty text, whereas a day past the end of its
// month is carried over: 31 April prints as 1 May.
TEST(DateUtilTest, FormatTable) {
  struct Case {
    _DATE_TIME d;
    const char16_t* pattern;
    const char16_t* out;
  };
  const Case cases[] = {
      {DateUtil::kUnsetDate, u"%Y-%m-%d", u"1971-01-01"},
      {{1970, 12, 31, 0, 0, 0}, u"%Y-%m-%d", u""},
      {{2024, 5, 6, 7, 8, 9}, u"%Y-%m-%d %H:%M:%S", u"2024-05-06 07:08:09"},
      {{2024, 5, 6, 7, 8, 9}, u"%Y/%m/%d %H:%M:%S", u"2024/05/06 07:08:09"},
      {{2024, 5, 6, 7, 8, 9}, u"%Y%m%d%H%M%S", u"20240506070809"},
      {{2024, 5, 6, 7, 8, 9}, u"%Y-%m-%d_%H%M%S.log", u"2024-05-06_070809.log"},
      {{2024, 4, 31, 0, 0, 0}, u"%Y-%m-%d", u"2024-05-01"},  // rolls into the next month
      {{2024, 5, 6, 24, 0, 0}, u"%Y", u""},
      {{2024, 0, 6, 0, 0, 0}, u"%Y", u""},
      {{2024, 5, 6, 0, 60, 0}, u"%Y", u""},
      {{2024, 5, 6, 0, 0, 0}, u"", u""},
      {{2024, 5, 6, 0, 0, 0}, u"%p", u"AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.d) + " " + text::ToUtf8(c.pattern));
    EXPECT_EQ(DateUtil::Format(c.d, c.pattern), c.out);
  }
}

TEST(DateUtilTest, ClockConversion) {
  _DATE_TIME d = DateUtil::kUnsetDate;
  // The return value is the seconds field of the converted time, here 9.
  EXPECT_EQ(DateUtil::FromTime64(d, 1714979289), 9);  // 2024-05-06 07:08:09 UTC
  EXPECT_EQ(Show(d), Show({2024, 5, 6, 7, 8, 9}));

  // The year of such a time does not fit the C library's calendar structure, so the conversion
  // fails with -1. The record is then filled with values that Format refuses.
  EXPECT_EQ(DateUtil::FromTime64(d, INT64_MAX), -1);
  EXPECT_EQ(Show(d), Show({0, 0, 0, -1, -1, -1}));
  EXPECT_EQ(DateUtil::Format(d, u"%Y"), u"");

  // A fixed clock makes the results of GetNow and FormatNow exact.
  auto clock = std::make_shared<clk::FakeClock>(1714979289);
  clk::Set(clock);
  DateUtil::GetNow(d);
  EXPECT_EQ(Show(d), Show({2024, 5, 6, 7, 8, 9}));
  EXPECT_EQ(DateUtil::FormatNow(u"%Y-%m-%d %H:%M:%S"), u"2024-05-06 07:08:09");
  // Takes the fake clock out again, so that later tests do not run at a frozen time.
  clk::Set(nullptr);
}

// Counts calendar days and ignores the time of day, so one second across New Year is a full day.
TEST(DateUtilTest, DiffDaysTable) {
  struct Case {
    _DATE_TIME from, to;
    int days;
  };
  const Case cases[] = {
      {{2024, 2, 28, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}, 2},
      {{2023, 2, 28, 0, 0, 0}, {2023, 3, 1, 0, 0, 0}, 1},
      {{2023, 12, 31, 23, 59, 59}, {2024, 1, 1, 0, 0, 0}, 1},  // time of day ignored
      {{2000, 1, 1, 0, 0, 0}, {2001, 1, 1, 0, 0, 0}, 366},
      {{1900, 1, 1, 0, 0, 0}, {1901, 1, 1, 0, 0, 0}, 365},
      {{2024, 1, 31, 0, 0, 0}, {2024, 2, 31, 0, 0, 0}, 31},  // 31 February reads as 2 March
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.from) + " -> " + Show(c.to));
    EXPECT_EQ(DateUtil::DiffDays(c.from, c.to), c.days);
    // Swapping the two dates must only change the sign.
    EXPECT_EQ(DateUtil::DiffDays(c.to, c.from), -c.days);
  }
}

// Both records are taken as local times, after a day past the end of its month is carried over: 31
// February 2024 equals 2 March, which gives 0 seconds. A field out of range makes the call fail.
TEST(DateUtilTest, DiffSecondsTable) {
  struct Case {
    _DATE_TIME from, to;
    std::optional<int64_t> seconds;  // nullopt: reported as a failure
  };
  const Case cases[] = {
      {{2024, 5, 6, 7, 8, 9}, {2024, 5, 6, 7, 9, 10}, 61},
      {{2024, 1, 31, 0, 0, 0}, {2024, 3, 2, 0, 0, 0}, 31 * 86400},
      {{2024, 2, 31, 0, 0, 0}, {2024, 3, 2, 0, 0, 0}, 0},        // the same day after roll-over
      {{1960, 1, 1, 0, 0, 0}, {1970, 1, 1, 0, 0, 0}, 315619200},  // before 1970 still a local time
      {{1899, 12, 31, 0, 0, 0}, {2024, 1, 1, 0, 0, 0}, std::nullopt},
      {{2024, 13, 1, 0, 0, 0}, {2024, 1, 1, 0, 0, 0}, std::nullopt},
      {{2024, 1, 1, 0, 0, 0}, {2024, 1, 1, 0, 0, 60}, std::nullopt},
      {{0, 0, 0, -1, -1, -1}, {2024, 1, 1, 0, 0, 0}, std::nullopt},  // a failed clock conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.from) + " -> " + Show(c.to));
    // Starts at a value no case expects, because a failure must set the result to 0 and not leave
    // it alone.
    int64_t s = 12345;
    EXPECT_EQ(DateUtil::DiffSeconds(c.from, c.to, s), c.seconds.has_value());
    EXPECT_EQ(s, c.seconds.value_or(0));
  }
}

TEST(DateUtilTest, AddMonthAndDays) {
  _DATE_TIME d{2023, 12, 15, 1, 2, 3};
  // The result is read from the return value here and from the changed argument further down; both
  // must carry the new date.
  EXPECT_EQ(Show(DateUtil::AddMonth(d)), Show({2024, 1, 15, 1, 2, 3}));
  d = {2024, 1, 31, 0, 0, 0};
  DateUtil::AddMonth(d);
  // The day is not shortened to fit the month. The record holds 31 February until Format carries
  // it over to 2 March.
  EXPECT_EQ(Show(d), Show({2024, 2, 31, 0, 0, 0}));
  EXPECT_EQ(DateUtil::Format(d, u"%Y-%m-%d"), u"2024-03-02");

  // AddDays, unlike AddMonth, yields real dates: one day before 1 March is 29 February in 2024 and
  // 2000 but 28 February in 2023 and 1900. The time of day is kept.
  struct Case {
    _DATE_TIME d;
    int n;
    _DATE_TIME out;
  };
  const Case cases[] = {
      {{2024, 3, 1, 10, 0, 0}, -1, {2024, 2, 29, 10, 0, 0}},
      {{2023, 3, 1, 10, 0, 0}, -1, {2023, 2, 28, 10, 0, 0}},
      {{2023, 12, 31, 23, 59, 59}, 1, {2024, 1, 1, 23, 59, 59}},
      {{2024, 1, 1, 0, 0, 0}, 366, {2025, 1, 1, 0, 0, 0}},
      {{2000, 3, 1, 0, 0, 0}, -1, {2000, 2, 29, 0, 0, 0}},
      {{1900, 3, 1, 0, 0, 0}, -1, {1900, 2, 28, 0, 0, 0}},
      {{2024, 5, 6, 0, 0, 0}, 0, {2024, 5, 6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.d) + " + " + std::to_string(c.n));
    _DATE_TIME x = c.d;
    DateUtil::AddDays(c.n, x);
    EXPECT_EQ(Show(x), Show(c.out));
  }
}

TEST(DateUtilTest, JulianDays) {
  // The arguments are in the order month, year, day; FromJulianDay returns its results in that
  // order too.
  EXPECT_EQ(DateUtil::ToJulianDay(1, 2000, 1), 2451545);
  int m = 0, y = 0, d = 0;
  DateUtil::FromJulianDay(2451545, m, y, d);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(DateUtil::ToJulianDay(10, 1582, 15), 2299161);  // first Gregorian day
  // Every day of four centuries goes there and back.
  const int start = DateUtil::ToJulianDay(1, 1800, 1), end = DateUtil::ToJulianDay(1, 2201, 1);
  for (int jd = start; jd < end; ++jd) {
    DateUtil::FromJulianDay(jd, m, y, d);
    ASSERT_EQ(DateUtil::ToJulianDay(m, y, d), jd);
    ASSERT_TRUE(d >= 1 && d <= 31 && m >= 1 && m <= 12);
    // The round trip alone would also pass if both functions shared an error. So each day must
    // follow from the one before: the next day number, or the first of the next month or of
    // January.
    if (jd > start) {
      int pm = 0, py = 0, pd = 0;
      DateUtil::FromJulianDay(jd - 1, pm, py, pd);
      ASSERT_TRUE(d == pd + 1 || (d == 1 && (m == pm + 1 || (m == 1 && y == py + 1))));
    }
  }
}

// Monday is 0 and Sunday is 6: 1 January 2024 was a Monday. A month out of range gives -1.
TEST(DateUtilTest, DayOfWeek) {
  struct Case {
    _DATE_TIME d;
    int dow;
  };
  const Case cases[] = {
      {{2024, 1, 1, 0, 0, 0}, 0},  {{2024, 1, 7, 0, 0, 0}, 6},  {{2024, 2, 29, 0, 0, 0}, 3},
      {{2000, 1, 1, 0, 0, 0}, 5},  {{1971, 1, 1, 0, 0, 0}, 4},  {{2024, 0, 1, 0, 0, 0}, -1},
      {{2024, 13, 1, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.d));
    EXPECT_EQ(DateUtil::GetDayOfWeek(c.d), c.dow);
  }
}

// Local-time rules matter where the zone has daylight saving.
class DateUtilZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied now, since the pointer from getenv may not survive the setenv below. If TZ was not
    // set, the value stays empty and TearDown removes the variable again.
    if (tz) saved_ = tz;
    // A POSIX rule, so no zone database is needed: Central European Time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

// The rule changes the clock on the last Sundays of March and October, which in 2024 are the two
// dates used here. Differences in seconds follow the real length of those days, 82800 and 90000
// seconds, while DiffDays counts either as one day.
TEST_F(DateUtilZoneTest, DaylightSavingRollOver) {
  int64_t s = 0;
  // 31 March 2024 has 23 hours in Berlin, 27 October 25.
  ASSERT_TRUE(DateUtil::DiffSeconds({2024, 3, 31, 0, 0, 0}, {2024, 4, 1, 0, 0, 0}, s));
  EXPECT_EQ(s, 23 * 3600);
  ASSERT_TRUE(DateUtil::DiffSeconds({2024, 10, 27, 0, 0, 0}, {2024, 10, 28, 0, 0, 0}, s));
  EXPECT_EQ(s, 25 * 3600);
  EXPECT_EQ(DateUtil::DiffDays({2024, 3, 31, 0, 0, 0}, {2024, 4, 1, 0, 0, 0}), 1);
  // A time that does not exist on the clock is moved past the gap.
  EXPECT_EQ(DateUtil::Format({2024, 3, 31, 2, 30, 0}, u"%H:%M"), u"03:30");
  // 2024-03-31 01:30 UTC is 03:30 summer time.
  _DATE_TIME d = DateUtil::kUnsetDate;
  // Returns 0 because the seconds field is 0; a failure would be -1.
  EXPECT_EQ(DateUtil::FromTime64(d, 1711848600), 0);
  EXPECT_EQ(Show(d), Show({2024, 3, 31, 3, 30, 0}));
  // The zone name shows that the record is taken as summer time when it is formatted.
  EXPECT_EQ(DateUtil::Format(d, u"%Y-%m-%d %H:%M:%S %Z"), u"2024-03-31 03:30:00 CEST");
}

}  // namespace
