#pragma once
// Lenient reading of stored time stamps and typed dates, and the whole-day bounds of the date
// filters. The dashboard, the patient registry, the date-range calendar and the batch print window
// read dates through these, so a date typed or stored in any of the usual forms names the same day
// everywhere. Times are local and carry no zone.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

struct LocalDateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  auto operator<=>(const LocalDateTime&) const = default;
  bool operator==(const LocalDateTime&) const = default;

  LocalDateTime start_of_day() const { return {year, month, day, 0, 0, 0, 0}; }
  LocalDateTime end_of_day() const { return {year, month, day, 23, 59, 59, 999999}; }
  std::string iso_date() const;  // "2026-02-01"
  std::string text() const;      // "2026-02-01 09:05:00", ".123456" added when there are microseconds
};

bool is_valid_date(int year, int month, int day);  // years 1 to 9999

// A birth date as the patient windows and the order messages read it: the whole trimmed text as
// "D.M.YYYY", "YYYY-M-D", "D/M/YYYY" or "D-M-YYYY" (day and month of one or two digits, a
// four-digit year); none when no form reads it or it names no calendar date.
struct BirthDate {
  int year = 0, month = 0, day = 0;
};
std::optional<BirthDate> read_birth_date(std::string_view text);
// A part of a date: digits only, `min`..`max` of them; the number.
std::optional<int> date_digits(std::string_view s, std::size_t min, std::size_t max);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
// The calendar day `days` after (or before, when negative) the date; the time of day is kept.
LocalDateTime add_days(const LocalDateTime& date, int days);
// Local time of an instant given as seconds since the epoch.
LocalDateTime local_from_epoch(double seconds);

// `_parse_datetime`: the text stripped of surrounding blanks, then the first reading that works:
//  1. ISO 8601 (every "T" read as a blank, every "Z" as "+00:00"): YYYY-MM-DD, YYYYMMDD or a week
//     date, optionally one separator character and a time of day (HH, HH:MM, HH:MM:SS, basic forms,
//     a fraction after "." or ","), optionally a zone offset; a value with an offset is converted to
//     local time;
//  2. "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M",
//     "%d.%m.%Y", "%d/%m/%Y %H:%M", "%d/%m/%Y" (month, day, hour, minute and second may have one digit);
//  3. the first "YYYY<sep>M<sep>D" anywhere in the text (separators "-", "/", "."), at midnight,
//     nothing when those numbers make no date.
// Never fails: an unreadable text gives nothing.
std::optional<LocalDateTime> parse_datetime(std::string_view text);
inline std::optional<LocalDateTime> parse_datetime(const std::string& text) {
  return parse_datetime(std::string_view(text));
}
inline std::optional<LocalDateTime> parse_datetime(const char* text) { return parse_datetime(std::string_view(text)); }
// A stored value: null, false, 0 and "" give nothing; anything else is read as its text.
std::optional<LocalDateTime> parse_datetime(const ojson& value);

// `_parse_filter_date`: a blank text is no bound; an unreadable one an error carrying the text;
// otherwise the start of that day (`end` false) or its last instant, 23:59:59.999999 (`end` true).
struct FilterDate {
  enum class Kind { none, bound, error };
  Kind kind = Kind::none;
  LocalDateTime bound{};
  std::string text;  // the unreadable text, for an error

  bool is_error() const { return kind == Kind::error; }
  std::optional<LocalDateTime> value() const {
    return kind == Kind::bound ? std::optional<LocalDateTime>(bound) : std::nullopt;
  }
};
FilterDate parse_filter_date(std::string_view text, bool end);

// The From/To window of a date filter. When both days are set and From is later than To, the two
// days are exchanged first, so the window runs from the start of the earlier day to the end of the
// later one and both named days are included.
struct DateWindow {
  bool ok = true;          // false: a text could not be read; the caller keeps what it shows
  std::string error_text;  // the first unreadable text
  std::optional<LocalDateTime> start;
  std::optional<LocalDateTime> end;
  // A time outside the window, or a missing time while a From bound is set, is excluded.
  bool contains(const std::optional<LocalDateTime>& time) const;
};
DateWindow read_date_window(std::string_view from_text, std::string_view to_text);

}  // namespace vx
