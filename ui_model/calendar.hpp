#pragma once
// The state behind the two month grids: the dashboard's date-range calendar, which fills the From
// and To texts, and the birth-date picker, which fills one date text. No widgets here, so the
// choice rules, the marks and the texts run and are tested without a display. Days are calendar
// dates held as LocalDateTime at midnight.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "common/dates.hpp"

namespace vx::calendar {

// Empty text gives none; otherwise the day the lenient date-time reader finds in the trimmed text.
std::optional<LocalDateTime> parse_iso_date(std::string_view text);
// Today on the application's clock, at midnight.
LocalDateTime today_on(const Clock& clock);

// "Yanvar" .. "Dekabr", "Январь" .. "Декабрь", "January" .. "December"; month 1 to 12.
std::string_view month_name(Lang lang, int month);
// Monday first.
const std::array<std::string_view, 7>& weekday_headings(Lang lang);

// The days of a month in rows of Monday to Sunday, four to six rows; 0 is an empty place before
// the first or after the last day.
using Week = std::array<int, 7>;
std::vector<Week> month_weeks(int year, int month);

// A shown month that moves with the year carried; moves stop at January of year 1 and December 9999.
struct ShownMonth {
  int year = 1;
  int month = 1;
  void move(int delta);
  LocalDateTime day(int d) const { return {year, month, d, 0, 0, 0, 0}; }
};

// How a day button is coloured; the first that holds wins.
enum class DayRole { end, inside, today, other };

struct DayColors {
  const char* background;
  const char* text;
};
DayColors day_colors(DayRole role);

class RangeCalendar {
 public:
  // The start from the From text, the end from the To text (unreadable counts as none); the shown
  // month is the end's, else the start's, else today's.
  RangeCalendar(std::string_view from_text, std::string_view to_text, const LocalDateTime& today, Lang lang);

  const std::optional<LocalDateTime>& start() const { return start_; }
  const std::optional<LocalDateTime>& end() const { return end_; }
  const ShownMonth& shown() const { return shown_; }
  const LocalDateTime& today() const { return today_; }

  void move(int delta) { shown_.move(delta); }
  // The last `days` days up to today, showing today's month; nothing is applied yet.
  void quick(int days, const LocalDateTime& today);
  // A clicked day: two clicks in either order make a range, a third begins again.
  void choose(const LocalDateTime& day);
  // A day of the shown month.
  void choose(int day) { choose(shown_.day(day)); }

  DayRole role(const LocalDateTime& day) const;
  DayRole role(int day) const { return role(shown_.day(day)); }
  std::string title() const;
  std::string status() const;
  std::vector<Week> weeks() const { return month_weeks(shown_.year, shown_.month); }

  struct Texts {
    std::string from;
    std::string to;
    bool operator==(const Texts&) const = default;
  };
  // The From and To texts to write; a lone start stands for a one-day range.
  Texts apply();
  Texts clear();

 private:
  std::optional<LocalDateTime> start_;
  std::optional<LocalDateTime> end_;
  ShownMonth shown_;
  LocalDateTime today_;
  Lang lang_;
};

// The birth-date picker: only a shown month; no day is marked.
class DatePicker {
 public:
  // The month of the text's date, else today's.
  DatePicker(std::string_view text, const LocalDateTime& today, Lang lang);

  const ShownMonth& shown() const { return shown_; }
  void move(int delta) { shown_.move(delta); }
  // English month name and year in every language.
  std::string title() const;
  const std::array<std::string_view, 7>& headings() const { return weekday_headings(lang_); }
  std::vector<Week> weeks() const { return month_weeks(shown_.year, shown_.month); }
  // The text written for a clicked day of the shown month: YYYY-MM-DD.
  std::string pick(int day) const { return shown_.day(day).iso_date(); }

 private:
  ShownMonth shown_;
  Lang lang_;
};

}  // namespace vx::calendar
