// The batch print center's model: selection by text and date, checks, rows and badge.
#include "ui_model/batch_print.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "patients/workspace_store.hpp"
#include "test_support.hpp"
#include "tz_guard.hpp"

namespace vx {
namespace {

// ---- batch print center: selection by text and date ----

struct BatchFixture : ::testing::Test {
  // The zone guard is the first member, so it is set up before the sessions and workspace are
  // built and is torn down after them.
  TzGuard tz{kPlusFive};
  SessionMap sessions;
  ojson workspace = default_workspace();
  test::FakeMessageSink messages;

  // The key serves both as the map key and as the session's own key. Each code becomes one
  // parameter row, so two codes later show as "2" in the parameters cell.
  void add(const std::string& key, const char* name, const char* last, std::vector<std::string> codes = {}) {
    sessions.emplace(key, test_session(key, name, last, std::move(codes)));
  }
};

// The four readable times come in three notations: C on 10 May with a "T", D on 2 May with dots, A
// and E on 1 May. Sorting them as plain text would misplace D.
TEST_F(BatchFixture, SessionsNewestFirstUnreadableTimesLast) {
  add("A", "Ann", "2024-05-01 12:00:00");
  add("B", "Bob", "garbage");
  add("C", "Cid", "2024-05-10T09:00:00");
  add("D", "Dan", "02.05.2024 08:00");
  add("E", "Eve", "2024-05-01 12:00:00");  // same time as A: keeps its place after A
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz"), (std::vector<std::string>{"C", "D", "A", "E", "B"}));
  // With any bound, a session without a readable time is never listed.
  const auto start = parse_filter_date("2024-01-01", false).value();
  // The bound lies before all four readable times, so B is dropped for its unreadable time and not
  // for being too early.
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz", "", start),
            (std::vector<std::string>{"C", "D", "A", "E"}));
  // An upper bound alone drops B as well. The dashboard's filter_keys differs here: its To-only
  // window keeps a session that has no time.
  const auto end = parse_filter_date("2030-01-01", true).value();
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz", "", std::nullopt, end),
            (std::vector<std::string>{"C", "D", "A", "E"}));
}

TEST_F(BatchFixture, SearchTextCoversPatientFieldsAndParameterNames) {
  add("A", "Ali Valiyev", "2024-05-01 12:00:00", {"HGB", "WBC"});
  add("B", "Иван Петров", "2024-05-02 12:00:00", {"PLT"});
  add("C", "Other", "2024-05-03 12:00:00");
  // The session stays in the map under "C", but its own key field is now empty. That keeps it out
  // of the unfiltered list at the end, which holds B and A alone.
  sessions.find("C")->operator[]("key") = "";  // listed sessions need a key
  // Matching ignores case, so "hgb" finds the code HGB. The next search also trims its spaces and
  // folds Cyrillic case, and "ali val" matches across the space between two words.
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz", "hgb"), std::vector<std::string>{"A"});
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz", "  ИВАН "), std::vector<std::string>{"B"});
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz", "ali val"), std::vector<std::string>{"A"});
  EXPECT_EQ(batch::filter_session_keys(sessions, workspace, "uz"), (std::vector<std::string>{"B", "A"}));
}

TEST_F(BatchFixture, RefreshReadsWholeDaysAndSwapsAReversedRange) {
  add("first", "A", "2024-05-01 12:00:00");
  add("second", "B", "2024-05-02 08:00:00");
  add("tenth", "C", "2024-05-10 09:00:00");
  add("eleventh", "D", "2024-05-11 00:00:00");
  add("none", "E", "");
  batch::BatchPrintCenter center(sessions);
  // The two fields use different notations for 2 May to 10 May. The To day counts whole: "tenth"
  // at 09:00 on 10 May is in, while "eleventh" at 00:00 on 11 May is just out.
  center.from_text = "2024-05-02";
  center.to_text = "10.05.2024";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  EXPECT_EQ(center.visible_keys(), (std::vector<std::string>{"tenth", "second"}));
  // From later than To: the days are exchanged and both are included.
  center.from_text = "2024-05-10";
  // The days have to be exchanged before they are widened to whole days. Swapping finished bounds
  // would run from the end of 1 May to the start of 10 May and lose both "first" at 12:00 and
  // "tenth" at 09:00.
  center.to_text = "2024-05-01";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  EXPECT_EQ(center.visible_keys(), (std::vector<std::string>{"tenth", "second", "first"}));
  center.from_text.clear();
  center.to_text.clear();
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  // With both texts empty there is no bound, so the session with an empty time is listed too.
  EXPECT_EQ(center.visible_keys().size(), 5u);
  EXPECT_TRUE(messages.empty());
}

TEST_F(BatchFixture, AnUnreadableDateShowsTheMessageAndKeepsTheList) {
  add("A", "Ann", "2024-05-01 12:00:00");
  batch::BatchPrintCenter center(sessions);
  // This refresh fills the list that the failing one must leave alone.
  ASSERT_TRUE(center.refresh(sessions, workspace, "en", messages));
  // 31 February is rejected, not rolled over into March. The refresh returns false after showing a
  // single error box, and the rows from the previous refresh stay.
  center.to_text = "31.02.2024";
  EXPECT_FALSE(center.refresh(sessions, workspace, "en", messages));
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, "Patients");
  EXPECT_EQ(messages.last().text, "Invalid date. Use YYYY-MM-DD or DD.MM.YYYY.");
  EXPECT_EQ(center.visible_keys(), std::vector<std::string>{"A"});
}

TEST_F(BatchFixture, RowsChecksAndBadge) {
  add("A", "Ann", "2024-05-03 12:00:00", {"HGB", "WBC"});
  add("B", "Bob", "2024-05-02 12:00:00", {"PLT"});
  add("C", "Cid", "2024-05-01 12:00:00");
  // The starting checks name B twice and a key without a session. The badge below counts 1, so the
  // duplicate folds into one check and the unknown key is not counted.
  batch::BatchPrintCenter center(sessions, {"B", "GONE", "B"});
  center.search_text = "";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  ASSERT_EQ(center.rows().size(), 3u);
  // This refers into the model's own rows, so it is read before the heading clicks and refreshes
  // below change them.
  const batch::Row& a = center.rows()[0];
  EXPECT_EQ(a.cells(), (std::vector<std::string>{"☐", "2024-05-03 12:00:00", "Ann", "", "", "A", "", "2", ""}));
  EXPECT_EQ(a.background, "#ffffff");
  EXPECT_EQ(center.rows()[1].check, "☑");
  // The check's green replaces the stripe of the second row. Once unchecked, the same row shows
  // #f8fafc again.
  EXPECT_EQ(center.rows()[1].background, "#ecfdf5");
  EXPECT_EQ(center.rows()[2].background, "#ffffff");
  EXPECT_EQ(center.badge_text(Lang::uz), "Tanlangan: 1  •  3 bemor");

  // Click on the heading: not all checked -> check all visible; then all checked -> uncheck.
  center.heading_click(sessions);
  EXPECT_EQ(center.checked().size(), 3u);
  center.heading_click(sessions);
  EXPECT_TRUE(center.checked().empty());
  EXPECT_EQ(center.rows()[1].background, "#f8fafc");

  // select_all counts sessions the filter hides.
  center.search_text = "ann";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  center.select_all(sessions);
  EXPECT_EQ(center.badge_text(Lang::en), "Selected: 3  •  1 patients");
  // All three are checked and just Ann is listed. Inverting flips the listed row alone, so A loses
  // its check while the hidden B and C keep theirs.
  center.invert(sessions);
  EXPECT_EQ(center.checked_keys(), (std::vector<std::string>{"B", "C"}));
  center.clear_all();
  EXPECT_TRUE(center.checked().empty());
}

TEST_F(BatchFixture, EmptyListHeadingClickAndSpaceAndFocus) {
  add("A", "Ann", "2024-05-03 12:00:00");
  add("B", "Bob", "2024-05-02 12:00:00");
  batch::BatchPrintCenter center(sessions);
  center.search_text = "nobody";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  // With nothing listed, the heading has no rows to check, and the hidden A and B stay unchecked.
  center.heading_click(sessions);
  EXPECT_TRUE(center.checked().empty());

  center.search_text.clear();
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  // A click on the check cell does two things: it flips the check and moves the focus to that row,
  // which the Space case below relies on.
  center.click_check(sessions, "B");
  EXPECT_EQ(center.focused_key(), std::optional<std::string>("B"));
  EXPECT_TRUE(center.is_checked("B"));
  center.toggle_selection(sessions, {});  // Space with nothing selected: the focused row
  EXPECT_FALSE(center.is_checked("B"));
  center.toggle_selection(sessions, {"A", "B"});
  EXPECT_EQ(center.checked().size(), 2u);

  // The focused row keeps the focus when it is listed again, else loses it.
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  EXPECT_EQ(center.focused_key(), std::optional<std::string>("B"));
  center.search_text = "ann";
  ASSERT_TRUE(center.refresh(sessions, workspace, "uz", messages));
  EXPECT_FALSE(center.focused_key());
  EXPECT_EQ(center.checked().size(), 2u);  // checks of hidden rows stay
}

TEST_F(BatchFixture, QuickDatesAndTexts) {
  batch::BatchPrintCenter center(sessions);
  const LocalDateTime today{2024, 3, 5, 15, 0, 0, 0};
  // The count includes today. Seven days back from 5 March 2024 are 5 to 1 March, 29 February and
  // 28 February, so the start is today minus six, across the leap day.
  center.quick_dates(7, today);
  EXPECT_EQ(center.from_text, "2024-02-28");
  EXPECT_EQ(center.to_text, "2024-03-05");
  center.quick_dates(1, today);
  EXPECT_EQ(center.from_text, "2024-03-05");
  // No day count means no date limit, so both texts are emptied.
  center.quick_dates(std::nullopt, today);
  EXPECT_TRUE(center.from_text.empty() && center.to_text.empty());

  EXPECT_EQ(batch::catalog().size(), 18u);
  EXPECT_EQ(batch::t(Lang::en, "pdf_saved"), "Combined PDF saved");
  EXPECT_EQ(batch::t(Lang::ru, "search"), "Поиск");  // from the patient workspace catalog
  EXPECT_EQ(batch::column_heading(0, Lang::uz), "✓");
  EXPECT_EQ(batch::column_heading(7, Lang::en), "Parameters");
}

}  // namespace
}  // namespace vx
