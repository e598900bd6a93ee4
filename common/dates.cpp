/*
 * Reads dates and times from loosely written text and turns them into local calendar values.
 * parse_datetime strips the text and tries three readers from strict to loose: ISO 8601, a list of
 * fixed formats, then a date embedded anywhere. Filter dates and windows build on it, while birth
 * dates have a narrower reader of their own. Conversion between civil dates and day counts since
 * 1970-01-01 underlies the week dates, zone offsets and day arithmetic.
 */
#include "common/dates.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "common/catalog.hpp"  // strip_blanks
#include "common/text.hpp"

namespace vx {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table.
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // therefore belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// Back from days since 1970-01-01 to the date.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves the origin to 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days counted so far, so that the division by 365 cannot run into the next
  // year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, which the next line moves
  // into the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Monday 0 .. Sunday 6 (1970-01-01 was a Thursday).
int weekday(std::int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Read access that gives '\0' past the end, so the ISO reader can look one character ahead.
struct Cursor {
  std::string_view s;
  char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
  // Exactly n digits from i; false when any is missing.
  bool digits(std::size_t& i, int& out, std::size_t n) const {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = at(i + k);
      if (!is_digit(c)) return false;
      out = out * 10 + (c - '0');
    }
    // The position moves only on success; on failure out may hold a partial number.
    i += n;
    return true;
  }
};

bool valid_time(int h, int mi, int s) { return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59; }

// ---- ISO 8601 ----

// Length of the date part, as the ISO reader decides it from characters 4 and 5; -1 when unusable.
long iso_date_length(const Cursor& c) {
  const std::size_t len = c.s.size();
  // Seven characters can only be a basic week such as 2024W05. A bare 2024-05 also gets this
  // length, but iso_date then refuses it for lack of a day.
  if (len == 7) return 7;
  if (c.at(4) == '-') {
    if (c.at(5) != 'W') return 10;
    if (len < 8) return -1;
    if (len > 8 && c.at(8) == '-') {
      if (len == 9) return -1;
      // Decides whether the second dash leads to a weekday or separates the time. In
      // 2024-W05-12:30 character 10 is a digit, so the date is 8 long; in 2024-W05-3 12:30 it is a
      // blank, so the date is 10 long.
      if (len > 10 && is_digit(c.at(10))) return 8;
      return 10;
    }
    return 8;
  }
  if (c.at(4) == 'W') {
    std::size_t idx = 7;
    while (idx < len && is_digit(c.at(idx))) ++idx;
    // The digit run ends within the date, so its end is the date's end: 7 without a weekday, 8
    // with one.
    if (idx < 9) return static_cast<long>(idx);
    // Here the separator is itself a digit. Time digits come in pairs, so an even total means no
    // weekday (7 + 1 + 2 = 10) and an odd one means a weekday (8 + 1 + 2 = 11).
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool iso_week_to_date(int year, int week, int wday, int& y, int& m, int& d) {
  if (year < 1 || year > 9999) return false;
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  if (week < 1 || week > 53) return false;
  if (week == 53) {
    // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
    const int w = weekday(jan1);
    if (!(w == 3 || (w == 2 && is_leap(year)))) return false;
  }
  if (wday < 1 || wday > 7) return false;
  // 4 January lies in ISO week 1 of its year, so the Monday on or before it starts that week. For
  // 2024-W05-3 that Monday is 1 January; adding 28 and 2 days gives 31 January.
  const std::int64_t jan4 = jan1 + 3;
  const std::int64_t week1_monday = jan4 - weekday(jan4);
  civil_from_days(week1_monday + (week - 1) * 7 + (wday - 1), y, m, d);
  // A week date can fall in the neighbouring calendar year, so the range is checked again on the
  // result.
  return y >= 1 && y <= 9999;
}

bool iso_date(const Cursor& c, std::size_t len, int& y, int& m, int& d) {
  std::size_t p = 0;
  if (!c.digits(p, y, 4)) return false;
  const bool dashed = c.at(p) == '-';
  if (dashed) ++p;
  if (c.at(p) == 'W') {
    ++p;
    // A week without a weekday means its Monday.
    int week = 0, wday = 1;
    if (!c.digits(p, week, 2)) return false;
    if (p < len) {
      // The increment runs only for the dashed form, because && stops before it otherwise.
      if (dashed && c.at(p++) != '-') return false;
      if (!c.digits(p, wday, 1)) return false;
    }
    // y goes in by value as the ISO year and by reference as the result, so overwriting it does
    // not disturb the calculation.
    return iso_week_to_date(y, week, wday, y, m, d);
  }
  if (!c.digits(p, m, 2)) return false;
  if (dashed && c.at(p++) != '-') return false;
  if (!c.digits(p, d, 2)) return false;
  return is_valid_date(y, m, d);  // four digits: the year is within its range
}

// [HH[:?MM[:?SS[(.|,)ffffff]]]] between begin and end of `c`; <0 on error, 1 when something other
// than the end of the text follows, else 0.
int iso_clock(const Cursor& c, std::size_t begin, std::size_t end, int& h, int& mi, int& s, int& us) {
  h = mi = s = us = 0;
  std::size_t p = begin;
  int* vals[3] = {&h, &mi, &s};
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!c.digits(p, *vals[i], 2)) return -3;
    const char ch = c.at(p++);
    // The first separator settles the style: after a colon the later fields need colons too,
    // otherwise digits run on as in 1230.
    if (i == 0) colons = ch == ':';
    // The range is used up. A zone sign in ch gives 1, which iso_time accepts only when a zone
    // really follows.
    if (p >= end) return ch != '\0';
    if (colons && ch == ':') continue;
    if (ch == '.' || ch == ',') break;
    if (!colons) {
      // In the run-on style ch was the first digit of the next field, so it is given back.
      --p;
    } else {
      return -4;
    }
  }
  const std::size_t remains = end - p;
  const std::size_t take = remains >= 6 ? 6 : remains;
  if (take == 0) return -3;
  if (!c.digits(p, us, take)) return -3;
  static constexpr int kScale[] = {100000, 10000, 1000, 100, 10};
  // Scales a short fraction to microseconds: .25 is read as 25 and multiplied by 10000 to give
  // 250000.
  if (take < 6) us *= kScale[take - 1];
  while (is_digit(c.at(p))) ++p;
  // Digits after the sixth were skipped, so the fraction is cut off rather than rounded.
  return c.at(p) != '\0';
}

struct IsoTime {
  int h = 0, mi = 0, s = 0, us = 0;
  bool zoned = false;
  std::int64_t offset_us = 0;
};

bool iso_time(const Cursor& c, std::size_t begin, IsoTime& t) {
  const std::size_t end = c.s.size();
  std::size_t tz = begin;
  // Finds where the clock part ends, so that iso_clock can read the time and the offset
  // separately.
  do {
    const char ch = c.at(tz);
    if (ch == 'Z' || ch == '+' || ch == '-') break;
  } while (++tz < end);
  int rv = iso_clock(c, begin, tz, t.h, t.mi, t.s, t.us);
  if (rv < 0) return false;
  // Without a zone, leftover text is an error; with one, a result of 1 is expected, as the sign
  // follows the time.
  if (tz >= end) return rv == 0;
  if (c.at(tz) == 'Z') {
    t.zoned = true;
    return c.at(tz + 1) == '\0';
  }
  const int sign = c.at(tz) == '-' ? -1 : 1;
  int oh = 0, om = 0, os = 0, ous = 0;
  rv = iso_clock(c, tz + 1, end, oh, om, os, ous);
  // Nothing may follow the offset, so here 1 fails as well.
  if (rv != 0) return false;
  t.zoned = true;
  t.offset_us = sign * ((static_cast<std::int64_t>(oh) * 3600 + om * 60 + os) * 1000000 + ous);
  // An offset has to stay below 24 hours in either direction.
  return std::llabs(t.offset_us) < 86400LL * 1000000;
}

LocalDateTime local_from_epoch_us(std::int64_t epoch_us) {
  std::int64_t secs = epoch_us / 1000000;
  std::int64_t us = epoch_us % 1000000;
  // Rounds down for times before 1970: -1 microsecond becomes second -1 with 999999 microseconds.
  if (us < 0) {
    us += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us)};
}

std::optional<LocalDateTime> read_iso(std::string_view stripped) {
  std::string text;
  text.reserve(stripped.size() + 8);
  // Reduces the spellings to one: T becomes a blank and Z a zero offset, so both take the same
  // path as the written-out forms.
  for (char ch : stripped) {
    if (ch == 'T')
      text += ' ';
    else if (ch == 'Z')
      text += "+00:00";
    else
      text += ch;
  }
  const Cursor c{text};
  if (text.size() < 7) return std::nullopt;
  const long sep = iso_date_length(c);
  if (sep < 0) return std::nullopt;
  LocalDateTime dt;
  if (!iso_date(c, static_cast<std::size_t>(sep), dt.year, dt.month, dt.day)) return std::nullopt;
  IsoTime t;
  if (text.size() > static_cast<std::size_t>(sep)) {
    // The character at sep is stepped over unread, so any single character may separate date and
    // time.
    if (!iso_time(c, static_cast<std::size_t>(sep) + 1, t)) return std::nullopt;
    if (!valid_time(t.h, t.mi, t.s)) return std::nullopt;
  }
  dt.hour = t.h;
  dt.minute = t.mi;
  dt.second = t.s;
  dt.microsecond = t.us;
  // A text without a zone is taken as local time already.
  if (!t.zoned) return dt;
  const std::int64_t as_utc_us =
      ((days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) * 86400 +
        dt.hour * 3600 + dt.minute * 60 + dt.second) *
       1000000) +
      dt.microsecond;
  // Subtracting the offset gives UTC, which is then turned into local time: 12:00+05:00 is 07:00
  // UTC. The local date can differ from the written one.
  return local_from_epoch_us(as_utc_us - t.offset_us);
}

// ---- fixed formats ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Fields {
  int Y = 1900, m = 1, d = 1, H = 0, M = 0, S = 0;
};

// Lengths a field may take at `s[i..]`, most preferred first; 0 ends the list.
std::array<int, 3> field_candidates(char f, std::string_view s, std::size_t i, std::array<int, 3>& values) {
  std::array<int, 3> lens{0, 0, 0};
  values = {0, 0, 0};
  // Gives -1 for a missing digit, which fails the range tests below.
  auto dig = [&](std::size_t k) { return i + k < s.size() && is_digit(s[i + k]) ? s[i + k] - '0' : -1; };
  int n = 0;
  auto add = [&](int len, int v) {
    lens[static_cast<std::size_t>(n)] = len;
    values[static_cast<std::size_t>(n)] = v;
    ++n;
  };
  const int a = dig(0), b = dig(1);
  if (f == 'Y') {
    const int c2 = dig(2), d2 = dig(3);
    if (a >= 0 && b >= 0 && c2 >= 0 && d2 >= 0) add(4, a * 1000 + b * 100 + c2 * 10 + d2);
    return lens;
  }
  int lo = 0, hi = 0;
  switch (f) {
    case 'm': lo = 1, hi = 12; break;
    case 'd': lo = 1, hi = 31; break;
    case 'H': lo = 0, hi = 23; break;
    case 'M': lo = 0, hi = 59; break;
    // 60 and 61 match here, but valid_time in read_formats then rejects them.
    case 'S': lo = 0, hi = 61; break;
  }
  // The two-digit reading comes first and the single digit is the fallback. For a month, 13 is out
  // of range, so only 1 is offered.
  if (a >= 0 && b >= 0) {
    const int v = a * 10 + b;
    if (v >= lo && v <= hi) add(2, v);
  }
  if (a >= lo && a <= 9 && a >= 0) add(1, a);
  // A day may be written with a leading blank instead of a zero.
  if (f == 'd' && i < s.size() && s[i] == ' ' && dig(1) >= 1) add(2, dig(1));
  return lens;
}

bool match_format(std::string_view fmt, std::size_t fi, std::string_view s, std::size_t si, Fields& out) {
  // The whole text has to be used up, so trailing characters make a format fail.
  if (fi == fmt.size()) return si == s.size();
  const char f = fmt[fi];
  if (f == '%' && fi + 1 < fmt.size()) {
    const char spec = fmt[fi + 1];
    std::array<int, 3> values{};
    const std::array<int, 3> lens = field_candidates(spec, s, si, values);
    for (std::size_t k = 0; k < lens.size() && lens[k] > 0; ++k) {
      // Works on a copy, so a failed branch leaves out unchanged and the next length starts
      // afresh.
      Fields attempt = out;
      switch (spec) {
        case 'Y': attempt.Y = values[k]; break;
        case 'm': attempt.m = values[k]; break;
        case 'd': attempt.d = values[k]; break;
        case 'H': attempt.H = values[k]; break;
        case 'M': attempt.M = values[k]; break;
        case 'S': attempt.S = values[k]; break;
      }
      if (match_format(fmt, fi + 2, s, si + static_cast<std::size_t>(lens[k]), attempt)) {
        out = attempt;
        return true;
      }
    }
    return false;
  }
  if (f == ' ') {
    // A blank in the format stands for one or more white-space characters.
    std::size_t n = 0;
    while (si + n < s.size() && is_space(s[si + n])) ++n;
    // Starts with the longest run of blanks and gives one back at a time until the rest of the
    // format fits.
    for (; n >= 1; --n)
      if (match_format(fmt, fi + 1, s, si + n, out)) return true;
    return false;
  }
  return si < s.size() && s[si] == f && match_format(fmt, fi + 1, s, si + 1, out);
}

std::optional<LocalDateTime> read_formats(std::string_view s) {
  // Forms with dots or slashes are day first: 01/02/2024 is 1 February.
  static constexpr std::string_view kFormats[] = {
      "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d",       "%d.%m.%Y %H:%M:%S",
      "%d.%m.%Y %H:%M",    "%d.%m.%Y",       "%d/%m/%Y %H:%M", "%d/%m/%Y",
  };
  for (std::string_view fmt : kFormats) {
    Fields f;
    if (!match_format(fmt, 0, s, 0, f)) continue;
    // A match that names no real date or time makes this format fail; the next one is tried.
    if (!is_valid_date(f.Y, f.m, f.d) || !valid_time(f.H, f.M, f.S)) continue;
    return LocalDateTime{f.Y, f.m, f.d, f.H, f.M, f.S, 0};
  }
  return std::nullopt;
}

// ---- a date anywhere in the text ----

bool is_date_sep(char c) { return c == '-' || c == '/' || c == '.'; }

std::optional<LocalDateTime> read_embedded(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    std::size_t p = i;
    int y = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k, ++p) {
      if (!is_digit(s[p])) {
        ok = false;
        break;
      }
      y = y * 10 + (s[p] - '0');
    }
    // Only a separator after the four digits is required, not a boundary before them: in
    // 12024-05-06 the match starts at the second character and gives 2024-05-06.
    if (!ok || p >= s.size() || !is_date_sep(s[p])) continue;
    ++p;
    // One or two digits, then a separator: two digits followed by a digit cannot be followed by a
    // separator, so the longest run of at most two is the only candidate.
    auto number = [&](std::size_t& q, int& v) {
      std::size_t n = 0;
      v = 0;
      while (n < 2 && q < s.size() && is_digit(s[q])) v = v * 10 + (s[q++] - '0'), ++n;
      return n > 0;
    };
    int m = 0, d = 0;
    if (!number(p, m) || p >= s.size() || !is_date_sep(s[p])) continue;
    ++p;
    // What follows the day is not examined, and a time there is dropped: "Sana 2024.5.7 09:30"
    // gives 2024-05-07 at midnight.
    if (!number(p, d)) continue;
    // Only the first place that reads as a date counts.
    if (!is_valid_date(y, m, d)) return std::nullopt;
    return LocalDateTime{y, m, d, 0, 0, 0, 0};
  }
  return std::nullopt;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
  // The month is tested before days_in_month uses it as an index.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::optional<int> date_digits(std::string_view s, std::size_t min, std::size_t max) {
  // The length limit also keeps n within int, so max should not exceed nine.
  if (s.size() < min || s.size() > max) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

namespace {

// Three parts split at `sep`, day-month-year or, with `year_first`, year-month-day.
std::optional<BirthDate> birth_form(std::string_view s, char sep, bool year_first) {
  const std::size_t a = s.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = s.find(sep, a + 1);
  // Exactly two separators are required; a third refuses the text.
  if (b == std::string_view::npos || s.find(sep, b + 1) != std::string_view::npos) return std::nullopt;
  std::string_view p1 = s.substr(0, a), p2 = s.substr(a + 1, b - a - 1), p3 = s.substr(b + 1);
  auto day = date_digits(year_first ? p3 : p1, 1, 2), month = date_digits(p2, 1, 2),
       year = date_digits(year_first ? p1 : p3, 4, 4);
  if (!day || !month || !year || !is_valid_date(*year, *month, *day)) return std::nullopt;
  return BirthDate{*year, *month, *day};
}
}  // namespace

std::optional<BirthDate> read_birth_date(std::string_view text) {
  const std::string_view s = trim_view(text);
  if (s.empty()) return std::nullopt;
  // Both dashed orders can be tried without ambiguity because the year needs exactly four digits:
  // 1990-05-07 fits only year first, 07-05-1990 only day first.
  for (auto [sep, year_first] :
       {std::pair{'.', false}, std::pair{'-', true}, std::pair{'/', false}, std::pair{'-', false}})
    if (auto d = birth_form(s, sep, year_first)) return d;
  return std::nullopt;
}

std::string LocalDateTime::iso_date() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string LocalDateTime::text() const {
  std::string out = iso_date() + " " + two(hour) + ":" + two(minute) + ":" + two(second);
  // The fraction appears only when it is not zero, so whole seconds keep the shorter form.
  if (microsecond != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  return out;
}

LocalDateTime add_days(const LocalDateTime& date, int days) {
  LocalDateTime out = date;
  // Counts calendar days, not seconds, so the time of day stays the same across a clock change,
  // and month ends roll over: 31 January plus 1 is 1 February.
  civil_from_days(days_from_civil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day)) + days,
                  out.year, out.month, out.day);
  return out;
}

LocalDateTime local_from_epoch(double seconds) {
  // NaN and infinity cannot be converted to an integer, so they become the epoch.
  if (!std::isfinite(seconds)) seconds = 0;
  return local_from_epoch_us(static_cast<std::int64_t>(std::floor(seconds * 1e6)));
}

std::optional<LocalDateTime> parse_datetime(std::string_view text) {
  const std::string_view s = strip_blanks(text);
  if (s.empty()) return std::nullopt;
  // The order matters because read_embedded drops the time. 2024-1-5 12:30 fails as ISO for its
  // short month, but the fixed formats still keep 12:30.
  if (auto iso = read_iso(s)) return iso;
  if (auto fixed = read_formats(s)) return fixed;
  return read_embedded(s);
}

std::optional<LocalDateTime> parse_datetime(const ojson& value) {
  if (value.is_null() || value.is_array() || value.is_object()) return std::nullopt;
  if (value.is_boolean()) return std::nullopt;  // false counts as none; true reads as no date either
  if (value.is_number()) {
    if (value.is_number_float() ? value.get<double>() == 0.0 : value == 0) return std::nullopt;
    // A number is read by its digits, not as seconds since 1970: 20240131 is 31 January 2024. The
    // dumped string lives until the call returns, so the view stays valid.
    return parse_datetime(std::string_view(value.dump()));
  }
  return parse_datetime(std::string_view(value.get_ref<const std::string&>()));
}

FilterDate parse_filter_date(std::string_view text, bool end) {
  FilterDate out;
  if (strip_blanks(text).empty()) return out;
  const auto dt = parse_datetime(text);
  if (!dt) {
    out.kind = FilterDate::Kind::error;
    // Keeps the text as typed, blanks included, for read_date_window to report.
    out.text = std::string(text);
    return out;
  }
  out.kind = FilterDate::Kind::bound;
  // The upper bound is the end of its day, so entries from that day are still inside the window.
  out.bound = end ? dt->end_of_day() : dt->start_of_day();
  return out;
}

DateWindow read_date_window(std::string_view from_text, std::string_view to_text) {
  DateWindow w;
  FilterDate from = parse_filter_date(from_text, false);
  FilterDate to = parse_filter_date(to_text, true);
  // The from text is checked first, so it is the one reported when both are unreadable.
  for (const FilterDate* f : {&from, &to}) {
    if (f->is_error()) {
      w.ok = false;
      w.error_text = f->text;
      return w;
    }
  }
  w.start = from.value();
  w.end = to.value();
  // From 10.02.2024 to 05.02.2024 becomes the start of 5 February to the end of 10 February. One
  // day given twice is not reversed, as its start precedes its end.
  if (w.start && w.end && *w.start > *w.end) {
    // Reversed: exchange the days, then take the whole of both.
    const LocalDateTime earlier = w.end->start_of_day();
    const LocalDateTime later = w.start->end_of_day();
    // Both values were worked out beforehand, because each comes from the field that the other
    // replaces.
    w.start = earlier;
    w.end = later;
  }
  return w;
}

bool DateWindow::contains(const std::optional<LocalDateTime>& time) const {
  // Both bounds are inclusive. An entry without a time is left out once there is a start, but kept
  // when only an end is set.
  if (start && (!time || *time < *start)) return false;
  if (end && time && *time > *end) return false;
  return true;
}

}  // namespace vx
