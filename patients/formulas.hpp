#pragma once
// The two restricted formula engines, the number reading of result texts and the
// decimals rules of formula rows.
//
// Engine A (profile_safe_formula) evaluates the formulas of a parameter profile;
// engine B (safe_formula) the formula-mode definitions of the patient workspace.
// Both parse their small arithmetic language themselves (no script engine): sums,
// terms (* / %), unary + and -, right-associative ** binding tighter than a unary
// sign on its left (-2 ** 2 is -4), numbers, parentheses, {CODE} placeholders and
// calls of a closed set of functions. Everything is double precision with the
// arithmetic of a Python float: % takes the sign of the divisor, / is true division.
//
// Order of checks: length (500 code points), placeholders (a missing code fails at
// once), parsing (syntax errors and refused operators or literals), then refusal of
// unknown names, calls and keyword arguments, and only then evaluation.
// Results are values, never exceptions: see FormulaResult.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

// Code -> number, in insertion order (engine A's bare names depend on that order).
// set() on a known code replaces its value in place, as a Python dict does. Codes are
// matched exactly; store them in the form normalize_formula_code gives.
class FormulaValues {
 public:
  FormulaValues() = default;
  FormulaValues(std::initializer_list<std::pair<std::string, double>> items);

  void set(std::string_view code, double value);
  const double* find(std::string_view code) const;  // nullptr when absent
  bool contains(std::string_view code) const { return find(code) != nullptr; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::string, double>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, double>> items_;
};

// Outcome of an evaluation: ok with a finite value, or not ok with the message.
struct FormulaResult {
  bool ok = false;
  double value = 0.0;  // finite when ok, 0 otherwise
  std::string error;   // empty when ok
  explicit operator bool() const { return ok; }
};

// Engine A: functions abs, min, max, round; bare names from the value map's codes;
// an exponent of magnitude above 10 fails.
FormulaResult profile_safe_formula(std::string_view expression, const FormulaValues& values);

// Engine B: functions abs, min, max, round, sqrt; placeholders only; no exponent limit.
FormulaResult safe_formula(std::string_view expression, const FormulaValues& values);

// Fixed messages.
inline constexpr std::string_view kFormulaTooLong = "Formula juda uzun";
inline constexpr std::string_view kProfileFormulaRefused = "Formulada ruxsat etilmagan amal";
inline constexpr std::string_view kWorkspaceFormulaRefused = "Formula tarkibi ruxsat etilmagan";
inline constexpr std::string_view kWorkspaceKeywordRefused = "Keyword argument ruxsat etilmagan";
inline constexpr std::string_view kProfileFormulaNotFinite = "Formula natijasi yaroqsiz";
inline constexpr std::string_view kWorkspaceFormulaNotFinite = "Formula cheksiz qiymat qaytardi";
inline constexpr std::string_view kProfileExponentTooLarge = "Daraja juda katta";
// A stored decimals value that is not a whole number.
inline constexpr std::string_view kFormulaDecimalsInvalid = "Aniqlik butun son emas";

inline constexpr std::size_t kFormulaMaxLength = 500;  // code points
inline constexpr int kFormulaMaxDepth = 200;           // nested parentheses, calls and powers

// A placeholder's code: trimmed, every run of white space one blank, upper-cased
// (Unicode simple case mapping). "{ hgb }" and "{HGB}" both name HGB.
std::string normalize_formula_code(std::string_view text);

// The number in a result text: the first stretch of an optional sign, ASCII digits and
// optionally a point or comma with more digits (the comma read as a point); none when
// there is no such stretch or it is too large for a double. "12,5" -> 12.5, "<5.0" -> 5,
// "1e5" -> 1, "1.234,5" -> 1.234, "+" -> none.
std::optional<double> formula_numeric(std::string_view text);
inline std::optional<double> formula_numeric(const std::string& text) {
  return formula_numeric(std::string_view(text));
}
inline std::optional<double> formula_numeric(const char* text) { return formula_numeric(std::string_view(text)); }
// A stored row value: texts as above, finite JSON numbers as they are, null -> none.
std::optional<double> formula_numeric(const ojson& value);

// Decimals of a formula row, from the record's "decimals" key. nullopt when the
// stored value is not a whole number (whole: an integer, an integral float, or a text
// holding an integer).
//   profile formulas:   missing, null, "" or 0 -> 2; clamped to 0..6
//   workspace formulas: missing or null -> 2;     clamped to 0..8 (0 gives 0)
std::optional<int> profile_decimals_setting(const ojson& formula_record);
std::optional<int> workspace_decimals_setting(const ojson& definition_record);

// Fixed notation with exactly `decimals` digits (negative counts as 0), rounded half to
// even from the exact binary value, never in exponent form: (2.675, 2) -> "2.67",
// (0.125, 2) -> "0.12", (30, 2) -> "30.00". A value that is not finite gives "".
std::string format_decimals(double value, int decimals);

// Python's round(): half to even on the exact binary value. round_half_even(2.5) is 2 (and
// never -0, as Python's whole-number result); round_half_even(2.675, 2) is 2.67;
// digits may be negative (1250, -2 -> 1200).
// nullopt where Python raises: a value that is not finite (one-argument form) or a
// rounded value too large to represent.
std::optional<double> round_half_even(double x);
std::optional<double> round_half_even(double x, long long digits);

}  // namespace vx
