#pragma once
// One reading of a result against its reference: the number of a shown value, the bounds of a
// reference range and the high/low/normal/text state. The dashboard (result rows, patient marks,
// live visual) and the report's indicator cards all judge a result by these, so a row never shows
// one state on the screen and another on paper. Each caller picks the row's texts by its own field
// rule; the result table's arrow (reports/row_rules.hpp) keeps its own flag words and reads the
// number and the bounds here.
#include <optional>
#include <string_view>

namespace vx {

enum class ResultState { high, low, normal, text };
std::string_view result_state_name(ResultState state);  // "high", "low", "normal", "text"

struct RangeBounds {
  std::optional<double> low;
  std::optional<double> high;
  bool operator==(const RangeBounds&) const = default;
};

// Trimmed, commas read as points; the first number (optional sign, digits, optional point and
// digits, or a point and digits: ".5" reads 0.5).
std::optional<double> result_number(std::string_view text);
// Commas read as points; a dash (hyphen, en or em dash, blanks allowed) between two numbers is the
// range's dash, never a minus ("0.5-.9" is 0.5 to 0.9); two or more numbers give the smaller and
// the larger of the first two, so a reversed range ("10-4") reads low to high; one number after a
// leading "<", "<=" or "≤" is a high bound, after ">", ">=" or "≥" a low bound; else no bounds.
RangeBounds range_bounds(std::string_view text);
// A flag (trimmed, ASCII upper case) starting with "H", or "ABOVE" or "+", is high; one starting
// with "L", or "-" or "BELOW", low; otherwise the value's number against the reference's bounds
// (below the low bound: low, above the high bound: high, else normal); no number: text.
ResultState result_state_of(std::string_view flag, std::string_view value, std::string_view reference);

}  // namespace vx
