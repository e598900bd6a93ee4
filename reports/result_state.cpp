/*
 * Turns the texts of a result row into numbers, bounds and one of four states, holding no shared
 * state. Both readers first make commas into points and then find numbers through number_at.
 * range_bounds also takes the range dashes out beforehand, because number_at would read such a
 * dash as a minus sign. result_state_of lets the flag decide first and compares the numbers only
 * when the flag says nothing.
 */
#include "reports/result_state.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace vx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number at s[i]: optional sign, then digits with an optional fraction, or a point and digits.
// Returns the length matched (0: none) and the value.
std::size_t number_at(std::string_view s, std::size_t i, double& value) {
  std::size_t p = i;
  bool negative = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
  std::string whole, fraction;
  while (p < s.size() && is_digit(s[p])) whole += s[p++];
  // The point belongs to the number only when a digit follows, so "5." gives 5 with length 1 and
  // leaves the point unread.
  if (p + 1 < s.size() && s[p] == '.' && is_digit(s[p + 1])) {
    ++p;
    while (p < s.size() && is_digit(s[p])) fraction += s[p++];
  }
  if (whole.empty() && fraction.empty()) return 0;
  std::string text = (negative ? "-" : "") + (whole.empty() ? std::string("0") : whole);
  if (!fraction.empty()) text += "." + fraction;
  const auto v = parse_double(text);
  if (!v) return 0;
  value = *v;
  return p - i;
}

std::vector<double> numbers_in(std::string_view s, std::size_t limit) {
  std::vector<double> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    double v = 0;
    if (std::size_t n = number_at(s, i, v)) {
      out.push_back(v);
      // Going on behind the whole match keeps "12" from being read a second time as 2.
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

std::string commas_to_points(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), ',', '.');
  return out;
}

// Length of a range dash at s[i] (hyphen, en dash or em dash), else 0.
std::size_t dash_at(std::string_view s, std::size_t i) {
  if (s[i] == '-') return 1;
  if (s.substr(i, 3) == "\u2013" || s.substr(i, 3) == "\u2014") return 3;
  return 0;
}

// Each dash between two numbers, with the blanks around it, becomes one space. A number on the
// right may start with its point (".9"), so "0.5-.9" is a range and not a minus.
std::string split_range_dashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t dash = dash_at(s, i);
    if (dash == 0) {
      out += s[i++];
      continue;
    }
    // For "4 - 10" the blank already in out is stepped back over and the blanks after the dash are
    // skipped, which gives "4 10". Left as "4-10" it would read as 4 and -10.
    std::size_t before = out.size();
    while (before > 0 && is_blank(out[before - 1])) --before;
    std::size_t after = i + dash;
    while (after < s.size() && is_blank(s[after])) ++after;
    // Without a digit on the left the dash is copied as it stands, so "-5" keeps its sign.
    const bool digit_left = before > 0 && is_digit(out[before - 1]);
    const bool digit_right =
        after < s.size() && (is_digit(s[after]) || (s[after] == '.' && after + 1 < s.size() && is_digit(s[after + 1])));
    if (digit_left && digit_right) {
      out.resize(before);
      out += ' ';
      i = after;
    } else {
      out.append(s.substr(i, dash));
      i += dash;
    }
  }
  return out;
}

}  // namespace

std::string_view result_state_name(ResultState state) {
  switch (state) {
    case ResultState::high: return "high";
    case ResultState::low: return "low";
    case ResultState::normal: return "normal";
    case ResultState::text: break;
  }
  return "text";
}

std::optional<double> result_number(std::string_view text) {
  const std::string s = commas_to_points(trim_view(text));
  // Each position is tried until a number starts there, so "ca. 4,5" gives 4.5.
  for (std::size_t i = 0; i < s.size(); ++i) {
    double v = 0;
    if (number_at(s, i, v)) return v;
  }
  return std::nullopt;
}

RangeBounds range_bounds(std::string_view text) {
  const std::string s = commas_to_points(trim_view(text));
  const std::vector<double> nums = numbers_in(split_range_dashes(s), 2);
  if (nums.size() >= 2) return {std::min(nums[0], nums[1]), std::max(nums[0], nums[1])};
  if (nums.size() == 1) {
    // A single number counts as a bound only behind a comparison sign; a bare "5" falls through to
    // no bounds.
    if (s.starts_with("<") || s.starts_with("\u2264")) return {std::nullopt, nums[0]};
    if (s.starts_with(">") || s.starts_with("\u2265")) return {nums[0], std::nullopt};
  }
  return {};
}

ResultState result_state_of(std::string_view flag_text, std::string_view value, std::string_view reference) {
  const std::string flag = upper_ascii(trim_view(flag_text));
  if (flag.starts_with("H") || flag == "ABOVE" || flag == "+") return ResultState::high;
  if (flag.starts_with("L") || flag == "-" || flag == "BELOW") return ResultState::low;
  const auto number = result_number(value);
  if (!number) return ResultState::text;
  const RangeBounds b = range_bounds(reference);
  // Both comparisons are strict: against "4-10" a value of 10 is normal and 10.1 is high. A number
  // without readable bounds is normal as well.
  if (b.low && *number < *b.low) return ResultState::low;
  if (b.high && *number > *b.high) return ResultState::high;
  return ResultState::normal;
}

}  // namespace vx
