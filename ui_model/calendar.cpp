/*
 * Does the date arithmetic and keeps the state behind a range calendar and a single-date picker.
 * The range calendar opens from two texts, changes its ends through clicks or a quick range, and
 * gives texts back on apply. The month on show is stored apart from the chosen days, so paging
 * through months does not alter the choice. Days are cut to their start, so that comparing two of
 * them compares dates alone.
 */
#include "ui_model/calendar.hpp"

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "ui_model/dashboard_model.hpp"

namespace vx::calendar {

namespace {

// The rows are indexed by the numeric value of Lang and have to keep that enum's order; a new
// language needs a row here and in kWeekdays.
constexpr std::array<std::array<std::string_view, 12>, kLangCount> kMonths = {{
    {"Yanvar", "Fevral", "Mart", "Aprel", "May", "Iyun", "Iyul", "Avgust", "Sentabr", "Oktabr", "Noyabr", "Dekabr"},
    {"Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь",
     "Декабрь"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
}};

// Monday comes first, matching the places month_weeks gives the days.
constexpr std::array<std::array<std::string_view, 7>, kLangCount> kWeekdays = {{
    {"Du", "Se", "Ch", "Pa", "Ju", "Sh", "Ya"},
    {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"},
    {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"},
}};

std::size_t index_of(Lang lang) { return static_cast<std::size_t>(lang); }

std::string text(Lang lang, std::string_view key) { return tr(CatalogId::calendar_contact, lang, key); }

std::string month_title(Lang lang, const ShownMonth& m) {
  return std::string(month_name(lang, m.month)) + " " + std::to_string(m.year);
}

}  // namespace

// Empty or unreadable text gives no date; a time of day in the text is dropped.
std::optional<LocalDateTime> parse_iso_date(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.empty()) return std::nullopt;
  const std::optional<LocalDateTime> read = parse_datetime(t);
  if (!read) return std::nullopt;
  return read->start_of_day();
}

LocalDateTime today_on(const Clock& clock) {
  return local_from_epoch(dashboard::epoch_seconds(clock.wall_now())).start_of_day();
}

// The month has to be 1 to 12; it is not checked, and 0 would index outside the table.
std::string_view month_name(Lang lang, int month) {
  return kMonths[index_of(lang)][static_cast<std::size_t>(month - 1)];
}

const std::array<std::string_view, 7>& weekday_headings(Lang lang) { return kWeekdays[index_of(lang)]; }

// Each week has seven places, with 0 where no day of the month falls. February 2024 starts on a
// Thursday, so lead is 3 and the 29 days fill places 3 to 31: five weeks, the last ending with the
// 29th on Thursday and three zeros.
std::vector<Week> month_weeks(int year, int month) {
  using namespace std::chrono;
  const year_month ym{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)}};
  const int lead = static_cast<int>(weekday{sys_days{ym / 1}}.iso_encoding()) - 1;  // Monday is 0
  const int days = static_cast<int>(static_cast<unsigned>((ym / last).day()));
  std::vector<Week> weeks;
  for (int place = 0; place < lead + days; ++place) {
    if (place % 7 == 0) weeks.push_back(Week{});
    const int d = place - lead + 1;
    weeks.back()[static_cast<std::size_t>(place % 7)] = d >= 1 ? d : 0;
  }
  return weeks;
}

void ShownMonth::move(int delta) {
  // The dates written are four-digit ISO years, so the grid stays within January 1 to December 9999.
  constexpr long long kFirst = 1 * 12;
  constexpr long long kLast = 9999 * 12 + 11;
  // Months are counted in one number so that a step can cross years. December 2024 plus 1 is 2024
  // * 12 + 11 + 1 = 24300, which splits into year 2025 and remainder 0, January. The wide type
  // keeps a large delta from overflowing before the clamp.
  const long long index = std::clamp(static_cast<long long>(year) * 12 + (month - 1) + delta, kFirst, kLast);
  year = static_cast<int>(index / 12);
  month = static_cast<int>(index % 12) + 1;
}

DayColors day_colors(DayRole role) {
  switch (role) {
    case DayRole::end: return {"#167D7F", "#FFFFFF"};
    case DayRole::inside: return {"#D9EFEB", "#183D3B"};
    case DayRole::today: return {"#EAF1F4", "#176B68"};
    case DayRole::other: break;
  }
  return {"#FFFFFF", "#253746"};
}

RangeCalendar::RangeCalendar(std::string_view from_text, std::string_view to_text, const LocalDateTime& today,
                             Lang lang)
    : start_(parse_iso_date(from_text)), end_(parse_iso_date(to_text)), today_(today.start_of_day()), lang_(lang) {
  // The end is preferred, so a range from January to March opens on March.
  const LocalDateTime& shown = end_ ? *end_ : start_ ? *start_ : today_;
  shown_ = {shown.year, shown.month};
}

void RangeCalendar::quick(int days, const LocalDateTime& today) {
  today_ = today.start_of_day();
  end_ = today_;
  // Today counts as one of the days: 7 days on the 10th start on the 4th. Zero or a negative count
  // gives today alone.
  start_ = add_days(today_, -(std::max(days, 1) - 1));
  shown_ = {today_.year, today_.month};
}

// Clicking the 10th and then the 5th gives 5 to 10; a third click starts over. The same day twice
// makes a one-day range.
void RangeCalendar::choose(const LocalDateTime& day) {
  // A lone end (opened with To only) counts as no start: the click begins a new range.
  if (!start_ || end_) {
    start_ = day;
    end_.reset();
  } else if (day < *start_) {
    // The old start has to move to the end before it is overwritten.
    end_ = start_;
    start_ = day;
  } else {
    end_ = day;
  }
}

// The order of the tests sets the priority: today shows as an end or as inside when the range
// covers it. An unset end matches no day.
DayRole RangeCalendar::role(const LocalDateTime& day) const {
  if (day == start_ || day == end_) return DayRole::end;
  // From later than To (typed by hand) has no inside: both days are ends only.
  if (start_ && end_ && *start_ <= day && day <= *end_) return DayRole::inside;
  if (day == today_) return DayRole::today;
  return DayRole::other;
}

std::string RangeCalendar::title() const { return month_title(lang_, shown_); }

// A lone end asks for a start, in line with how choose treats it.
std::string RangeCalendar::status() const {
  if (start_ && end_) return text(lang_, "range") + ": " + start_->iso_date() + "  →  " + end_->iso_date();
  if (start_) return start_->iso_date() + "  ·  " + text(lang_, "choose_end");
  return text(lang_, "choose_start");
}

RangeCalendar::Texts RangeCalendar::apply() {
  // A lone start becomes a one-day range, and the calendar keeps that end. A lone end is returned
  // with an empty start.
  if (start_ && !end_) end_ = start_;
  return {start_ ? start_->iso_date() : std::string(), end_ ? end_->iso_date() : std::string()};
}

// The month on show stays where it was.
RangeCalendar::Texts RangeCalendar::clear() {
  start_.reset();
  end_.reset();
  return {};
}

DatePicker::DatePicker(std::string_view text, const LocalDateTime& today, Lang lang) : lang_(lang) {
  // Only the year and month are used, so a time of day in the fallback does no harm.
  const LocalDateTime shown = parse_iso_date(text).value_or(today);
  shown_ = {shown.year, shown.month};
}

std::string DatePicker::title() const { return month_title(Lang::en, shown_); }

}  // namespace vx::calendar
