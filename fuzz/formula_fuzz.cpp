// Both formula engines: the profile's (A) and the workspace's (B). Any expression gives a value or
// a message, never both, never a crash: a value is finite, a failure has its message. Where both
// engines take the same expression they give the same number, as they share one arithmetic. A
// value shown with its decimals is a plain fixed-point text within half a unit of its last digit.
//
// Input: byte 0 the decimals (0 to 8) of the shown value, bytes 1-8 the value of the code X, the
// rest the expression.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "patients/formulas.hpp"

namespace {

using vxfuzz::fail;

void check_result(const vx::FormulaResult& r, const char* engine) {
  if (r.ok && (!std::isfinite(r.value) || !r.error.empty()))
    fail("engine %s: a value that is not finite or has a message", engine);
  if (!r.ok && (r.error.empty() || r.value != 0.0)) fail("engine %s: a failure without its message", engine);
}

void check_shown(double value, int decimals) {
  const std::string shown = vx::format_decimals(value, decimals);
  std::size_t i = shown.starts_with('-') ? 1 : 0;
  const std::size_t digits_from = i;
  while (i < shown.size() && shown[i] >= '0' && shown[i] <= '9') ++i;
  if (i == digits_from) fail("%.17g with %d decimals shown as \"%s\"", value, decimals, shown.c_str());
  if (decimals > 0) {
    if (i >= shown.size() || shown[i] != '.')
      fail("%.17g with %d decimals shown as \"%s\"", value, decimals, shown.c_str());
    const std::size_t point = i++;
    while (i < shown.size() && shown[i] >= '0' && shown[i] <= '9') ++i;
    if (i - point - 1 != static_cast<std::size_t>(decimals))
      fail("%.17g with %d decimals shown as \"%s\"", value, decimals, shown.c_str());
  }
  if (i != shown.size()) fail("%.17g with %d decimals shown as \"%s\"", value, decimals, shown.c_str());
  const double back = std::strtod(shown.c_str(), nullptr);
  if (std::fabs(back - value) > 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9) + std::fabs(value) * 1e-15)
    fail("%.17g with %d decimals shown as \"%s\"", value, decimals, shown.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 9) return 0;
  const int decimals = bytes[0] % 9;
  double x;
  std::memcpy(&x, bytes + 1, sizeof x);
  if (!std::isfinite(x)) x = 0;  // a stored value is read as a finite number or not at all
  const std::string_view expression = vxfuzz::text_of(bytes + 9, size - 9);
  vx::FormulaValues values{{"HGB", 135}, {"RBC", 4.5}, {"LYM%", 30}, {"LYM#", 2}, {"ЛИМ", 0.25}};
  values.set("X", x);

  const vx::FormulaResult a = vx::profile_safe_formula(expression, values);
  const vx::FormulaResult b = vx::safe_formula(expression, values);
  check_result(a, "A");
  check_result(b, "B");
  if (a.ok && b.ok && a.value != b.value && !(a.value == 0 && b.value == 0))
    fail("the engines differ: %.17g and %.17g", a.value, b.value);
  if (a.ok) check_shown(a.value, decimals);
  if (b.ok) check_shown(b.value, decimals);

  const std::string code = vx::normalize_formula_code(expression);
  if (vx::normalize_formula_code(code) != code) fail("a normalised code normalises to another");
  if (const auto n = vx::formula_numeric(expression); n && !std::isfinite(*n))
    fail("a result text read as no finite number");
  return 0;
}
