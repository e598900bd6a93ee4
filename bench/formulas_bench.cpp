// Cost of one formula evaluation (parsed afresh each call, as intake does for every profile
// formula on every received line) and of formatting its value.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "patients/formulas.hpp"

using namespace vx;
using Clock = std::chrono::steady_clock;

// Two timed sections run one after the other, sharing the time point between them: 200,000 rounds
// of five formulas, then 200,000 formatted numbers. The parse is inside the first section, since
// each call gets the formula as text.
int main() {
  FormulaValues values;
  const char* codes[] = {"WBC",  "RBC",  "HGB",   "HCT",   "MCV",    "MCH",    "MCHC", "PLT", "LYM#", "LYM%",
                         "MID#", "MID%", "GRAN#", "GRAN%", "RDW-CV", "RDW-SD", "MPV",  "PDW", "PCT",  "P-LCR"};
  double v = 1.5;
  // The increment happens before the value is stored, so WBC gets 2.75, RBC 4.0 and HGB 5.25. No
  // code is zero, which keeps the divisions below defined: the first formula gives 15.75 / 400 =
  // 0.039375.
  for (const char* c : codes) values.set(c, v += 1.25);
  const std::vector<std::string> formulas = {"({HGB} * 3) / ({RBC} * 100)", "{PLT} / {LYM#}",
                                             "round({GRAN#} / {LYM#}, 2)", "max({MCV}, {MCH}) - min({MCHC}, 30) ** 2",
                                             "PLT / LYM"};
  const int rounds = 200000;
  double sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (const auto& f : formulas) {
      const auto r = f == "PLT / LYM" ? profile_safe_formula(f, values) : safe_formula(f, values);
      // The sum is printed at the end, so the evaluations have a visible use and can't be
      // optimised away.
      sink += r.value;
    }
  }
  auto t1 = Clock::now();
  std::size_t len = 0;
  // Dividing by a growing count gives the formatter a changing number instead of one repeated
  // input.
  for (int i = 0; i < rounds; ++i) len += format_decimals(sink / (i + 1), 2).size();
  auto t2 = Clock::now();
  const double per_eval = std::chrono::duration<double, std::nano>(t1 - t0).count() / (rounds * formulas.size());
  const double per_fmt = std::chrono::duration<double, std::nano>(t2 - t1).count() / rounds;
  std::printf("formula evaluation: %.0f ns each (20-code map)\nformat_decimals: %.0f ns each\n(%g %zu)\n", per_eval,
              per_fmt, sink, len);
}
