#pragma once
// The cases every judge of a result must agree on: the shared rule itself, the report's indicator
// card and the dashboard (result rows and live visual) are each checked against this one table.
#include <optional>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "reports/result_state.hpp"

namespace vx::test {

struct ResultStateCase {
  const char* value;
  const char* reference;
  const char* flag;
  std::optional<double> number;  // the value's number
  RangeBounds bounds;            // the reference's bounds
  ResultState state;
};

inline const std::vector<ResultStateCase>& result_state_cases() {
  using S = ResultState;
  const std::optional<double> none;
  static const std::vector<ResultStateCase> cases = {
      {"7", "4-10", "", 7.0, {4.0, 10.0}, S::normal},
      {"12", "4-10", "", 12.0, {4.0, 10.0}, S::high},
      {"2", "4-10", "", 2.0, {4.0, 10.0}, S::low},
      {"4", "4-10", "", 4.0, {4.0, 10.0}, S::normal},  // a bound itself is in range
      {"positive", "4-10", "", none, {4.0, 10.0}, S::text},
      {"n/a", "", "", none, {}, S::text},
      {"6", "<5", "", 6.0, {none, 5.0}, S::high},
      {"4", "<5", "", 4.0, {none, 5.0}, S::normal},
      {"2", ">=3", "", 2.0, {3.0, none}, S::low},
      {"3", ">=3", "", 3.0, {3.0, none}, S::normal},
      {"12", "4-10 g/L", "", 12.0, {4.0, 10.0}, S::high},
      {"5,5", "4-10 g/L", "", 5.5, {4.0, 10.0}, S::normal},
      {"7", "", "", 7.0, {}, S::normal},              // a number without bounds is normal
      {"5", "4-10", "H", 5.0, {4.0, 10.0}, S::high},  // the analyzer's flag comes first
      {"50", "4-10", "L", 50.0, {4.0, 10.0}, S::low},
      // Once read differently by the report's cards:
      {"7", "\u22645", "", 7.0, {none, 5.0}, S::high},
      {".5", "1-10", "", 0.5, {1.0, 10.0}, S::low},  // .5 is half, not five
      {"1", "0.5-.9", "", 1.0, {0.5, 0.9}, S::high},
      {"0.7", "0.5-.9", "", 0.7, {0.5, 0.9}, S::normal},
      // A reversed range reads low to high, as the result table's arrow reads it.
      {"7", "10-4", "", 7.0, {4.0, 10.0}, S::normal},
      {"12", "10-4", "", 12.0, {4.0, 10.0}, S::high},
      {"2", "10-4", "", 2.0, {4.0, 10.0}, S::low},
  };
  return cases;
}

inline ojson result_state_row(const ResultStateCase& c) {
  return ojson{{"test_code", "WBC"},
               {"test_name", "WBC"},
               {"value", c.value},
               {"unit", "u"},
               {"reference_range", c.reference},
               {"abnormal_flag", c.flag}};
}

inline std::string describe(const ResultStateCase& c) {
  return std::string(c.value) + " | " + c.reference + " | " + c.flag;
}

}  // namespace vx::test
