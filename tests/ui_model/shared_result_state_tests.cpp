/*
 * Runs one table of result cases through the dashboard model, the report code and the card layout,
 * so that number parsing, reference bounds and the resulting state agree wherever a row is shown.
 */
#include <gtest/gtest.h>

#include "reports/graphics.hpp"
#include "result_state_cases.hpp"
#include "ui_model/dashboard_model.hpp"

namespace vx::dashboard {
namespace {

TEST(SharedResultState, TheDashboardShowsTheSharedState) {
  const VisualPrefs cards = visual_prefs(ojson{{"graph_extra_indicators", true}, {"graph_indicator_codes", "WBC"}});
  for (const test::ResultStateCase& c : test::result_state_cases()) {
    SCOPED_TRACE(test::describe(c));
    const ojson r = test::result_state_row(c);
    EXPECT_EQ(numeric(c.value), c.number);
    EXPECT_EQ(range_bounds(c.reference), c.bounds);
    EXPECT_EQ(result_state(r), c.state);
    // The printed card of the same row says the same.
    EXPECT_EQ(vx::result_state(r), state_name(c.state));
    if (!c.number) continue;
    // The layout takes pointers to rows, so r must outlive this call.
    const std::vector<const ojson*> rows = {&r};
    const VisualLayout l = layout_visual(600, 122, &rows, cards, Lang::en);
    // Asserted rather than expected, because the next line indexes the first card.
    ASSERT_EQ(l.cards.size(), 1u);
    EXPECT_EQ(l.cards[0].state, c.state);
  }
}

}  // namespace
}  // namespace vx::dashboard
