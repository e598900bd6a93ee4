// The date-range calendar's and the birth-date picker's state without a window: the opening month,
// the choice rules, the marks, the status texts, quick ranges, month moves and the written texts.
#include <gtest/gtest.h>

#include "ui_model/calendar.hpp"

namespace vx::calendar {
namespace {

// Every time part is zero, so comparing with a parsed date checks that the parser dropped the time
// as well as that it read the right day.
LocalDateTime date(int y, int m, int d) { return {y, m, d, 0, 0, 0, 0}; }
// Today is passed in as a value, so the expectations hold on whatever day the tests run. 1 March
// 2025 also makes the quick ranges cross a month's end.
const LocalDateTime kToday = date(2025, 3, 1);

// The prompt is taken from the catalog in the language under test, so the status check covers how
// the text is put together and not its wording.
std::string choose_end(Lang lang) { return tr(CatalogId::calendar_contact, lang, "choose_end"); }

TEST(CalendarDates, ParseIsoDateReadsTheDayOfWhatTheLenientReaderReads) {
  EXPECT_EQ(parse_iso_date(""), std::nullopt);
  EXPECT_EQ(parse_iso_date("   "), std::nullopt);
  EXPECT_EQ(parse_iso_date("not a date"), std::nullopt);
  // A day the month does not have gives no date; it is not carried over into March.
  EXPECT_EQ(parse_iso_date("2025-02-30"), std::nullopt);
  EXPECT_EQ(parse_iso_date("  2025-03-05  "), date(2025, 3, 5));
  EXPECT_EQ(parse_iso_date("15.04.1990"), date(1990, 4, 15));
  EXPECT_EQ(parse_iso_date("2025-03-05 14:30:00"), date(2025, 3, 5));  // the time is dropped
}

TEST(CalendarDates, WeeksStartOnMondayWithEmptyPlacesOutsideTheMonth) {
  struct Case {
    int year, month;
    // The row count follows from the empty places before the 1st plus the days, rounded up to
    // whole weeks. March 2025 has 5 + 31 = 36 places, so six rows; February 2024 has 3 + 29 = 32,
    // so five.
    std::size_t rows;
    Week first, last;
  };
  const Case cases[] = {
      {2021, 2, 4, {1, 2, 3, 4, 5, 6, 7}, {22, 23, 24, 25, 26, 27, 28}},  // Monday 1st, 28 days: four rows
      {2025, 3, 6, {0, 0, 0, 0, 0, 1, 2}, {31, 0, 0, 0, 0, 0, 0}},        // Saturday 1st, 31 days: six rows
      {2024, 12, 6, {0, 0, 0, 0, 0, 0, 1}, {30, 31, 0, 0, 0, 0, 0}},      // Sunday 1st
      {2024, 2, 5, {0, 0, 0, 1, 2, 3, 4}, {26, 27, 28, 29, 0, 0, 0}},     // leap February
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    const std::vector<Week> weeks = month_weeks(c.year, c.month);
    // The size is asserted first, because front() and back() on an empty vector would be
    // undefined.
    ASSERT_EQ(weeks.size(), c.rows);
    EXPECT_EQ(weeks.front(), c.first);
    EXPECT_EQ(weeks.back(), c.last);
  }
}

// The end's month has priority: January to February opens at February. A bound that cannot be read
// counts as absent, so the other bound decides, or today when there is none.
TEST(RangeCalendarState, OpensAtTheEndsMonthElseTheStartsElseToday) {
  struct Case {
    const char* from;
    const char* to;
    int year, month;
  };
  const Case cases[] = {
      {"2025-03-05", "", 2025, 3},        {"2025-01-05", "2025-02-10", 2025, 2},
      {"", "2024-11-02", 2024, 11},       {"garbage", "", 2025, 3},  // today's month
      {"garbage", "2023-07-01", 2023, 7},                            // the readable bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " / " + c.to);
    RangeCalendar cal(c.from, c.to, kToday, Lang::en);
    EXPECT_EQ(cal.shown().year, c.year);
    EXPECT_EQ(cal.shown().month, c.month);
  }
}

TEST(RangeCalendarState, OpenedWithAStartOnlyMarksItAndAsksForTheEnd) {
  for (Lang lang : {Lang::uz, Lang::ru, Lang::en}) {
    // Today is set to June, so the March shown can come from the start date alone. A lone bound is
    // marked with the same role as either end of a full range.
    RangeCalendar cal("2025-03-05", "", date(2025, 6, 1), lang);
    EXPECT_EQ(cal.shown().month, 3);
    EXPECT_EQ(cal.role(5), DayRole::end);
    EXPECT_EQ(cal.role(6), DayRole::other);
    EXPECT_EQ(cal.status(), "2025-03-05  ·  " + choose_end(lang));
  }
  EXPECT_EQ(RangeCalendar("2025-03-05", "", kToday, Lang::ru).title(), "Март 2025");
  EXPECT_EQ(RangeCalendar("", "", kToday, Lang::uz).status(), "Boshlanish sanasini tanlang");
}

// What a click does depends on the dates held. With none it sets the start, with a start alone it
// completes the range, and with both it drops them and starts again.
TEST(RangeCalendarState, ClicksFollowTheChoiceTable) {
  RangeCalendar cal("", "", kToday, Lang::en);
  cal.choose(10);
  EXPECT_EQ(cal.start(), date(2025, 3, 10));
  EXPECT_EQ(cal.end(), std::nullopt);
  cal.choose(3);  // earlier than the start: the two swap places
  EXPECT_EQ(cal.start(), date(2025, 3, 3));
  EXPECT_EQ(cal.end(), date(2025, 3, 10));
  EXPECT_EQ(cal.status(), "Range: 2025-03-03  →  2025-03-10");
  cal.choose(20);  // a third click begins again
  EXPECT_EQ(cal.start(), date(2025, 3, 20));
  EXPECT_EQ(cal.end(), std::nullopt);
  cal.choose(20);  // the same day twice: a one-day range
  EXPECT_EQ(cal.start(), date(2025, 3, 20));
  EXPECT_EQ(cal.end(), date(2025, 3, 20));
  EXPECT_EQ(cal.role(20), DayRole::end);
}

TEST(RangeCalendarState, ARangeMayRunAcrossMonths) {
  RangeCalendar cal("", "", kToday, Lang::en);
  cal.choose(28);
  // Moving changes the month that day numbers refer to, not the start already chosen. The next
  // click therefore means 2 April, and role(1) asks about 1 April, which lies between the two
  // ends.
  cal.move(1);
  cal.choose(2);
  EXPECT_EQ(cal.apply(), (RangeCalendar::Texts{"2025-03-28", "2025-04-02"}));
  EXPECT_EQ(cal.role(1), DayRole::inside);
  EXPECT_EQ(cal.role(3), DayRole::other);
}

TEST(RangeCalendarState, OpenedWithAnEndOnlyMarksItAndTheFirstClickStartsANewRange) {
  RangeCalendar cal("", "2025-03-12", kToday, Lang::en);
  EXPECT_EQ(cal.role(12), DayRole::end);
  // An end without a start is not completed into a range. The click drops 12 March and makes the
  // 20th the start.
  cal.choose(20);
  EXPECT_EQ(cal.start(), date(2025, 3, 20));
  EXPECT_EQ(cal.end(), std::nullopt);
}

// An end takes priority over the inside of the range, and both take priority over today. Today's
// own mark therefore shows only when the day lies outside the range.
TEST(RangeCalendarState, DayRolesTakeTheFirstMatch) {
  // Today (1 March) inside, at an end, and outside the range.
  struct Case {
    const char* from;
    const char* to;
    DayRole today_role;
  };
  const Case cases[] = {
      {"2025-02-20", "2025-03-05", DayRole::inside},
      {"2025-03-01", "2025-03-05", DayRole::end},
      {"2025-03-10", "2025-03-12", DayRole::today},
      {"", "", DayRole::today},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " / " + c.to);
    RangeCalendar cal(c.from, c.to, kToday, Lang::en);
    EXPECT_EQ(cal.role(kToday), c.today_role);
  }
  // The colours are C strings, so they are compared by content; a plain equality check would
  // compare pointers.
  EXPECT_STREQ(day_colors(DayRole::end).background, "#167D7F");
  EXPECT_STREQ(day_colors(DayRole::inside).background, "#D9EFEB");
  EXPECT_STREQ(day_colors(DayRole::today).text, "#176B68");
  EXPECT_STREQ(day_colors(DayRole::other).text, "#253746");
}

// The constructor keeps reversed dates as given, while choose() swaps them. No day is both after
// the 20th and before the 10th, so nothing counts as inside.
TEST(RangeCalendarState, ReversedTextsMarkBothEndsNothingInsideAndApplyUnchanged) {
  RangeCalendar cal("2025-03-20", "2025-03-10", kToday, Lang::en);
  EXPECT_EQ(cal.role(20), DayRole::end);
  EXPECT_EQ(cal.role(10), DayRole::end);
  for (int d = 11; d < 20; ++d) EXPECT_EQ(cal.role(d), DayRole::other) << d;
  EXPECT_EQ(cal.apply(), (RangeCalendar::Texts{"2025-03-20", "2025-03-10"}));
}

TEST(RangeCalendarState, ApplyAndClearGiveTheTexts) {
  RangeCalendar start_only("2025-03-05", "", kToday, Lang::en);
  EXPECT_EQ(start_only.apply(), (RangeCalendar::Texts{"2025-03-05", "2025-03-05"}));
  // apply() also changes the calendar: a start alone is completed to a one-day range, and the end
  // stays set afterwards.
  EXPECT_EQ(start_only.end(), date(2025, 3, 5));
  RangeCalendar none("", "", kToday, Lang::en);
  EXPECT_EQ(none.apply(), (RangeCalendar::Texts{"", ""}));
  // The unreadable start is given back as an empty text. The filling-in works one way: a lone end
  // is not copied to the start.
  RangeCalendar end_only("x", "2025-03-05", kToday, Lang::en);
  EXPECT_EQ(end_only.apply(), (RangeCalendar::Texts{"", "2025-03-05"}));
  RangeCalendar both("2025-03-01", "2025-03-05", kToday, Lang::en);
  EXPECT_EQ(both.clear(), (RangeCalendar::Texts{"", ""}));
  EXPECT_EQ(both.start(), std::nullopt);
  EXPECT_EQ(both.end(), std::nullopt);
}

TEST(RangeCalendarState, QuickRangesEndTodayAndShowTodaysMonth) {
  struct Case {
    int days;
    const char* from;
  };
  // The count includes today, so the start is today minus days - 1. From 1 March, 7 days begin on
  // 23 February and 30 days on 31 January.
  const Case cases[] = {{1, "2025-03-01"}, {7, "2025-02-23"}, {30, "2025-01-31"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    // The calendar opens on a 2024 range with a today in 2020, so the results below can come only
    // from the date handed to quick().
    RangeCalendar cal("2024-06-01", "2024-06-03", date(2020, 1, 1), Lang::en);
    cal.quick(c.days, kToday);
    EXPECT_EQ(cal.shown().year, 2025);
    EXPECT_EQ(cal.shown().month, 3);
    EXPECT_EQ(cal.start()->iso_date(), c.from);
    EXPECT_EQ(cal.end(), kToday);
  }
}

TEST(RangeCalendarState, MovingCarriesTheYearAndKeepsTheRange) {
  RangeCalendar cal("2025-01-10", "2025-01-12", kToday, Lang::en);
  cal.move(-1);
  EXPECT_EQ(cal.title(), "December 2024");
  cal.move(1);
  EXPECT_EQ(cal.title(), "January 2025");
  cal.move(-1);
  cal.move(1);
  cal.move(11);
  EXPECT_EQ(cal.title(), "December 2025");
  cal.move(1);
  EXPECT_EQ(cal.title(), "January 2026");
  // Twenty-five months back from January 2026 is two years and one month, which gives December
  // 2023. The chosen range below is unchanged by all these moves.
  cal.move(-25);
  EXPECT_EQ(cal.title(), "December 2023");
  EXPECT_EQ(cal.start(), date(2025, 1, 10));
  EXPECT_EQ(cal.end(), date(2025, 1, 12));
}

// The shown month is held between January of year 1 and December 9999. Thirteen months back from
// January of year 2 would be year 0, so it stops at January of year 1.
TEST(RangeCalendarState, MovesStopAtTheFirstAndLastMonthOfFourDigitYears) {
  struct Case {
    const char* from;
    int delta;
    const char* title;
    int year;
    int month;
  };
  const Case cases[] = {
      {"0001-02-03", -1, "Январь 1", 1, 1},          {"0001-01-03", -1, "Январь 1", 1, 1},
      {"0001-03-03", -5, "Январь 1", 1, 1},          {"0002-01-03", -13, "Январь 1", 1, 1},
      {"9999-12-03", 1, "Декабрь 9999", 9999, 12},   {"9999-10-03", 40, "Декабрь 9999", 9999, 12},
      {"2025-01-10", -2147483647, "Январь 1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.delta));
    RangeCalendar cal(c.from, "", kToday, Lang::ru);
    cal.move(c.delta);
    // The title writes the year without padding, as "1", while the dates written out below use
    // four digits, as "0001".
    EXPECT_EQ(cal.title(), c.title);
    EXPECT_EQ(cal.shown().year, c.year);
    EXPECT_EQ(cal.shown().month, c.month);
  }
  // A click after running into the bound writes a real day of that month.
  RangeCalendar cal("0001-01-20", "", kToday, Lang::uz);
  cal.move(-3);
  cal.choose(3);
  EXPECT_EQ(cal.apply().from, "0001-01-03");
  DatePicker picker("0001-01-15", kToday, Lang::en);
  picker.move(-1);
  EXPECT_EQ(picker.title(), "January 1");
  EXPECT_EQ(picker.pick(3), "0001-01-03");
}

TEST(DatePickerState, OpensAtTheTextsMonthAndWritesIsoDates) {
  DatePicker picker("15.04.1990", kToday, Lang::uz);
  EXPECT_EQ(picker.title(), "April 1990");
  EXPECT_EQ(picker.pick(3), "1990-04-03");
  // Picking a day does not move the shown month, so four months back from April 1990 is December
  // 1989, where day 31 exists.
  picker.move(-4);
  EXPECT_EQ(picker.title(), "December 1989");
  EXPECT_EQ(picker.pick(31), "1989-12-31");
  EXPECT_EQ(DatePicker("", kToday, Lang::en).title(), "March 2025");
  EXPECT_EQ(DatePicker("31.02.1990", kToday, Lang::en).title(), "March 2025");  // unreadable: today
  EXPECT_EQ(DatePicker("0987-06-05", kToday, Lang::en).pick(7), "0987-06-07");
}

TEST(DatePickerState, HeadingsFollowTheLanguageTheTitleStaysEnglish) {
  DatePicker ru("1990-04-15", kToday, Lang::ru);
  EXPECT_EQ(ru.title(), "April 1990");
  EXPECT_EQ(ru.headings().front(), "Пн");
  EXPECT_EQ(ru.headings().back(), "Вс");
  // Headings run from Monday, so index 2 is Wednesday and index 6 is Sunday.
  EXPECT_EQ(DatePicker("", kToday, Lang::uz).headings()[2], "Ch");
  EXPECT_EQ(DatePicker("", kToday, Lang::en).headings()[6], "Su");
}

}  // namespace
}  // namespace vx::calendar
