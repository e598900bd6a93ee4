/*
 * Runs one shared table of flag, value and reference cases through the state function, the report
 * card and the result table's arrow, and requires the same answer from each. A change to one route
 * that the others do not follow fails here. Two further checks cover reversed ranges and decimals
 * without a leading zero.
 */
#include "reports/result_state.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "reports/graphics.hpp"
#include "reports/row_rules.hpp"
#include "result_state_cases.hpp"

namespace vx {
namespace {

TEST(SharedResultState, NumberBoundsAndState) {
  for (const test::ResultStateCase& c : test::result_state_cases()) {
    // Names the current case in failure messages, since the loop covers the whole table.
    SCOPED_TRACE(test::describe(c));
    EXPECT_EQ(result_number(c.value), c.number);
    EXPECT_EQ(range_bounds(c.reference), c.bounds);
    EXPECT_EQ(result_state_of(c.flag, c.value, c.reference), c.state);
  }
}

TEST(SharedResultState, TheReportCardPrintsTheSharedState) {
  for (const test::ResultStateCase& c : test::result_state_cases()) {
    SCOPED_TRACE(test::describe(c));
    const std::string name(result_state_name(c.state));
    EXPECT_EQ(result_state(test::result_state_row(c)), name);
    const std::string card = indicator_html(test::result_state_row(c));
    // A prefix test: the card must open with the state as its class.
    EXPECT_EQ(card.rfind("<div class='vx70-indicator " + name + "'>", 0), 0u) << card;
    // States other than high and low share the round marker, so the class checked above is what
    // tells them apart.
    const char* marker = c.state == ResultState::high ? "\u25B2" : c.state == ResultState::low ? "\u25BC" : "\u25CF";
    EXPECT_NE(card.find(std::string("<span>") + marker + "</span>"), std::string::npos) << card;
  }
}

// The result table's arrow on the same page: up for high, down for low, none otherwise.
TEST(SharedResultState, TheResultTableArrowGivesTheSameAnswer) {
  for (const test::ResultStateCase& c : test::result_state_cases()) {
    SCOPED_TRACE(test::describe(c));
    const std::string want = c.state == ResultState::high  ? std::string(kArrowUp)
                             : c.state == ResultState::low ? std::string(kArrowDown)
                                                           : std::string();
    EXPECT_EQ(abnormal_arrow(test::result_state_row(c)), want);
  }
  // The table's own bounds reader orders a reversed range low to high, too.
  const RefBounds b = reference_bounds("10-4");
  // "10-4" must come out as 4 to 10; left reversed, no value could lie within it.
  EXPECT_EQ(b.low, 4.0);
  EXPECT_EQ(b.high, 10.0);
}

TEST(SharedResultState, TheCardMarkerFollowsTheSharedBounds) {
  // 0.7 sits half way along 0.5-.9; 7 half way along a reversed 10-4.
  for (const auto& [value, ref] : {std::pair{"0.7", "0.5-.9"}, std::pair{"7", "10-4"}, std::pair{".5", "0-1"}}) {
    const std::string card = indicator_html(ojson{{"value", value}, {"reference_range", ref}});
    // For 0.7 the share is (0.7 - 0.5) / (0.9 - 0.5) = 0.5, and for 7 it is (7 - 4) / (10 - 4) =
    // 0.5.
    EXPECT_NE(card.find("left:50.0%"), std::string::npos) << value << " " << ref << "\n" << card;
  }
}

}  // namespace
}  // namespace vx
