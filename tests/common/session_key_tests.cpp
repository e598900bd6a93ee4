// The one rule that names a result's session, for grouping and for the history read back at start:
// both must give the same key for the same fields, except where grouping names an undated item
// after the time now, which the history cannot know.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/manual_clock.hpp"
#include "common/sessions.hpp"
#include "common/text.hpp"

using namespace vx;

TEST(SessionKey, BothReadersNameTheSameSessionAndDifferOnlyWhenUndated) {
  ManualClock clock;
  set_global_clock(&clock);
  struct Restore {
    ~Restore() { set_global_clock(nullptr); }
  } restore;
  // The clock stands still; each stamp of the time now is a microsecond on, so that it is unique.
  const std::string now = "20260101_000000_";
  struct Case {
    const char* what;
    SessionKeyFields item;
    std::string grouping;  // for grouping named after the time now: the key starts with it
    std::optional<std::string> history;
  };
  const Case cases[] = {
      {"sample id, trimmed", {" S1 ", "P1", "a", "M", "2026"}, "S1", "S1"},
      {"blank sample id: the patient id", {" \t", " P1 ", "a", "M", "2026"}, "P1", "P1"},
      {"control id as it came, address trimmed",
       {"", " ", " 10.0.0.5:7000 ", " M9", "x"},
       "10.0.0.5:7000- M9",
       "10.0.0.5:7000- M9"},
      {"its own time stamp",
       {"", "", "10.0.0.5:7000", "", "2026-01-01 12:00:05"},
       "10.0.0.5:7000-20260101_120005",
       "10.0.0.5:7000-20260101_120005"},
      {"a stamp of other length keeps its digits", {"", "", "h", "", "2026-01-01"}, "h-20260101", "h-20260101"},
      {"no digit in the stamp", {"", "", "h", "", "--:--"}, "h-" + now, std::nullopt},
      {"no stamp and no address", {}, "-" + now, std::nullopt},
  };
  ASSERT_EQ(compact_ts().rfind(now, 0), 0u);
  for (const Case& c : cases) {
    const std::optional<std::string> grouped = session_key(c.item);
    ASSERT_TRUE(grouped) << c.what;
    if (c.grouping.ends_with(now))
      EXPECT_EQ(grouped->rfind(c.grouping, 0), 0u) << c.what << ": " << *grouped;
    else
      EXPECT_EQ(*grouped, c.grouping) << c.what;
    EXPECT_EQ(session_key(c.item, UndatedKey::none), c.history) << c.what;
  }
}
