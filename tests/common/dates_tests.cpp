/*
 * Checks how dates typed by users or kept in stored data become local times, and how From and To
 * texts become a window that sessions are filtered by. Reading a text comes first; the filter
 * bounds widen the day read to its first or last microsecond, and the window joins two such
 * bounds. Most expectations hold in any time zone; the test of zone offsets fixes the zone itself.
 * The tested header is included first, so it has to compile without help from other includes.
 */
#include "common/dates.hpp"

#include <gtest/gtest.h>

#include "tz_guard.hpp"

namespace vx {
namespace {

// Arguments run from year down to microseconds, and the time of day defaults to midnight, which is
// also what a text without a time reads as.
LocalDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return {y, mo, d, h, mi, s, us};
}

// An empty expected value means that the text must not be read as a date at all.
struct ReadCase {
  const char* text;
  std::optional<LocalDateTime> expected;
};

TEST(ParseDatetime, ReadsEveryListedForm) {
  // Where the order is ambiguous the day comes before the month: 01/02/2026 is 1 February.
  // Fractions of a second are cut to microseconds, not rounded: ,1234567 gives 123456, where
  // rounding would give 123457. In week dates the last digit is the day counted from Monday: week
  // 5 of 2026 begins on 26 January, so W05-3 is Wednesday the 28th.
  const ReadCase cases[] = {
      // ISO 8601, extended and basic, with and without a time
      {"2026-02-01", at(2026, 2, 1)},
      {"2026-02-01T10:30:15", at(2026, 2, 1, 10, 30, 15)},
      {"2026-02-01 10:30", at(2026, 2, 1, 10, 30)},
      {"2026-02-01 10", at(2026, 2, 1, 10)},
      {"2026-02-01T103015", at(2026, 2, 1, 10, 30, 15)},
      {"2026-02-01T10:30:15.25", at(2026, 2, 1, 10, 30, 15, 250000)},
      {"2026-02-01T10:30:15,1234567", at(2026, 2, 1, 10, 30, 15, 123456)},
      {"20260201", at(2026, 2, 1)},
      {"20260201T0905", at(2026, 2, 1, 9, 5)},
      // week dates: 2026 starts on a Thursday, so week 1 begins on 29 December 2025
      {"2026-W01", at(2025, 12, 29)},
      {"2026-W05-3", at(2026, 1, 28)},
      {"2026W053", at(2026, 1, 28)},
      {"2026-W53-1", at(2026, 12, 28)},
      // fixed formats, one-digit fields allowed
      {"2026-2-1 9:05", at(2026, 2, 1, 9, 5)},
      {"2026-2-1 9:05:07", at(2026, 2, 1, 9, 5, 7)},
      {"2026-2-1", at(2026, 2, 1)},
      {"01.02.2026 14:30:05", at(2026, 2, 1, 14, 30, 5)},
      {"01.02.2026 14:30", at(2026, 2, 1, 14, 30)},
      {"1.2.2026", at(2026, 2, 1)},
      {"01/02/2026 08:15", at(2026, 2, 1, 8, 15)},
      {"01/02/2026", at(2026, 2, 1)},
      {"2026-02-01   10:30", at(2026, 2, 1, 10, 30)},
      // a date anywhere in the text
      {"Sana: 2026/02/01 keldi", at(2026, 2, 1)},
      {"x2026.2.1y", at(2026, 2, 1)},
      // an unreadable time of day leaves the date found in the text
      {"2026-02-01 10:00:60", at(2026, 2, 1)},
      // blanks around
      {"  2026-02-01 10:30\t", at(2026, 2, 1, 10, 30)},
      {"\u00a02026-02-01\u00a0", at(2026, 2, 1)},
      // nothing
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2026-13-40", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"29.02.2025", std::nullopt},
      {"2026-02-01 25:00", at(2026, 2, 1)},  // the fixed forms fail, the date in the text stays
      {"2025-W53", std::nullopt},            // 2025 has 52 weeks
      {"0000-01-01", std::nullopt},
      {"kecha", std::nullopt},
      {"12.2026", std::nullopt},
      {"Sana 2026/13/01 va 2026/02/01", std::nullopt},  // only the first date-like place counts
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_datetime(std::string_view(c.text));
    // After this assertion both values are present or both are missing, so checking got alone is
    // enough before c.expected is dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text() : std::string("nothing"));
    if (got) {
      EXPECT_EQ(got->text(), c.expected->text());
    }
  }
}

// The day is checked against the length of that month in that year: 2024 is a leap year and 2023
// is not, and April has no 31st.
TEST(ParseDatetime, LeapDayAndMonthEnds) {
  EXPECT_TRUE(parse_datetime("2024-02-29"));
  EXPECT_FALSE(parse_datetime("2023-02-29"));
  EXPECT_TRUE(parse_datetime("31.12.2026"));
  EXPECT_FALSE(parse_datetime("31.04.2026"));
}

TEST(ParseDatetime, ZoneOffsetsBecomeLocalTime) {
  // Holds local time at UTC+5 while the test runs; otherwise the results would depend on the
  // machine. For example, 23:30-0100 is 00:30 UTC on the next day, hence 05:30 local on 2
  // February.
  TzGuard tz(kPlusFive);
  EXPECT_EQ(parse_datetime("2026-02-01T10:00:00Z")->text(), "2026-02-01 15:00:00");
  EXPECT_EQ(parse_datetime("2026-02-01T10:00:00+02:00")->text(), "2026-02-01 13:00:00");
  EXPECT_EQ(parse_datetime("2026-02-01 23:30-0100")->text(), "2026-02-02 05:30:00");
  EXPECT_EQ(parse_datetime("2026-02-01T10:00+05")->text(), "2026-02-01 10:00:00");
  // A value without a zone is already local.
  EXPECT_EQ(parse_datetime("2026-02-01T10:00:00")->text(), "2026-02-01 10:00:00");
  // An offset of a whole day is no zone; the date in the text still reads.
  EXPECT_EQ(parse_datetime("2026-02-01T10:00+24:00")->text(), "2026-02-01 00:00:00");
}

// Null, false, zero and the empty string all count as no date, not as errors.
TEST(ParseDatetime, StoredValues) {
  EXPECT_FALSE(parse_datetime(ojson()));
  EXPECT_FALSE(parse_datetime(ojson(false)));
  EXPECT_FALSE(parse_datetime(ojson(0)));
  EXPECT_FALSE(parse_datetime(ojson("")));
  // A number is read through its digits, here as the basic form YYYYMMDD, and not as a timestamp.
  EXPECT_EQ(parse_datetime(ojson(20260201))->text(), "2026-02-01 00:00:00");
  EXPECT_EQ(parse_datetime(ojson("2026-02-01 08:00:00"))->text(), "2026-02-01 08:00:00");
}

TEST(ParseFilterDate, WholeDayBounds) {
  const FilterDate from = parse_filter_date("01.02.2026", false);
  // The second argument chooses the end of the day. The bound is its last microsecond, so an
  // inclusive comparison still takes in the whole day.
  const FilterDate to = parse_filter_date("2026-02-01", true);
  ASSERT_EQ(from.kind, FilterDate::Kind::bound);
  ASSERT_EQ(to.kind, FilterDate::Kind::bound);
  EXPECT_EQ(from.bound, at(2026, 2, 1));
  EXPECT_EQ(to.bound, at(2026, 2, 1, 23, 59, 59, 999999));
  // The time of day in the text is dropped.
  EXPECT_EQ(parse_filter_date("2026-02-01 14:30", false).bound, at(2026, 2, 1));
  EXPECT_EQ(parse_filter_date("2026-02-01 14:30", true).bound, at(2026, 2, 1, 23, 59, 59, 999999));

  // A blank field means no limit, which callers must keep apart from the unreadable date below:
  // that one is an error, carries the text as typed and has no value.
  EXPECT_EQ(parse_filter_date("", false).kind, FilterDate::Kind::none);
  EXPECT_EQ(parse_filter_date("  ", true).kind, FilterDate::Kind::none);
  const FilterDate bad = parse_filter_date("2025-02-30", false);
  EXPECT_TRUE(bad.is_error());
  EXPECT_EQ(bad.text, "2025-02-30");
  EXPECT_FALSE(bad.value());
}

TEST(DateWindow, BoundsAndMissingTimes) {
  DateWindow same = read_date_window("2026-02-01", "01.02.2026");
  ASSERT_TRUE(same.ok);
  EXPECT_TRUE(same.contains(at(2026, 2, 1)));
  EXPECT_TRUE(same.contains(at(2026, 2, 1, 23, 59, 59)));
  EXPECT_FALSE(same.contains(at(2026, 1, 31, 23, 59, 59)));
  EXPECT_FALSE(same.contains(at(2026, 2, 2)));
  EXPECT_FALSE(same.contains(std::nullopt));  // a From bound hides sessions without a time

  // Without a From bound a session that has no time stays visible, even though a To bound is set.
  DateWindow to_only = read_date_window("", "2026-02-01");
  EXPECT_TRUE(to_only.contains(std::nullopt));
  EXPECT_FALSE(to_only.contains(at(2026, 2, 2)));
  EXPECT_TRUE(read_date_window("", "").contains(std::nullopt));

  // One unreadable side makes the whole window invalid, although From reads well here, and
  // error_text names the side that failed.
  DateWindow bad = read_date_window("2026-02-01", "31.02.2026");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_text, "31.02.2026");
}

// The days are swapped before they are widened to bounds. Swapping the finished bounds would give
// 5 February 23:59:59.999999 to 10 February 00:00 and lose nearly all of both end days; the checks
// at 08:00 on the 5th and 18:00 on the 10th would catch that.
TEST(DateWindow, ReversedRangeSwapsTheDaysAndKeepsBoth) {
  const DateWindow w = read_date_window("2026-02-10", "2026-02-05");
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(*w.start, at(2026, 2, 5));
  EXPECT_EQ(*w.end, at(2026, 2, 10, 23, 59, 59, 999999));
  EXPECT_TRUE(w.contains(at(2026, 2, 5, 8)));
  EXPECT_TRUE(w.contains(at(2026, 2, 10, 18)));
  EXPECT_TRUE(w.contains(at(2026, 2, 7)));
  EXPECT_FALSE(w.contains(at(2026, 2, 11)));
  EXPECT_FALSE(w.contains(at(2026, 2, 4, 23, 59, 59)));
}

TEST(Dates, AddDaysCrossesMonthsAndYears) {
  EXPECT_EQ(add_days(at(2026, 3, 1), -1).iso_date(), "2026-02-28");
  EXPECT_EQ(add_days(at(2024, 3, 1), -1).iso_date(), "2024-02-29");
  // Five days back from 5 January is 31 December, and the other 24 lead to 7 December of the year
  // before.
  EXPECT_EQ(add_days(at(2026, 1, 5), -29).iso_date(), "2025-12-07");
}

}  // namespace
}  // namespace vx
