// The patient registry's model: what it lists and in which order, its counters, the date range
// and search, the row colours, the kept selection, the detail texts and the bad-date box.
#include "ui_model/registry.hpp"

#include <gtest/gtest.h>

#include "patients/workspace_store.hpp"
#include "test_support.hpp"

namespace vx {
namespace {

// Drives the registry model without a window: a test fills a session map and a workspace, sets the
// model's public filter texts, refreshes, and reads back rows, counters and the selection. The
// clock is fixed at 2026-02-10 15:00, so today's counter and the quick ranges do not depend on the
// day of the run. Filter texts and rows stay in the model between refreshes, so the steps inside a
// test build on each other.
std::vector<std::string> keys_of(const registry::RegistryModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.rows()) out.push_back(r.key);
  return out;
}

struct Registry : ::testing::Test {
  SessionMap sessions;
  ojson workspace = default_workspace();
  registry::RegistryModel model;
  const LocalDateTime now{2026, 2, 10, 15, 0, 0};

  void add(const std::string& key, const char* name, const char* last, std::vector<std::string> codes = {}) {
    sessions.emplace(key, test_session(key, name, last, std::move(codes)));
  }
  // The defaults stand for a refresh while typing with nothing selected before; asked = true is
  // the filter button, which reports a bad date again.
  registry::RegistryModel::Refresh refresh(bool asked = false,
                                           const std::optional<std::string>& selected = std::nullopt) {
    return model.refresh(sessions, workspace, "uz", now, selected, asked);
  }
  // Sets all three filters, so nothing is left from an earlier call. For readable dates only: a
  // refused refresh keeps the old rows, and their keys would be returned.
  std::vector<std::string> listed(const char* from, const char* to, const char* query = "") {
    model.from_text = from;
    model.to_text = to;
    model.search_text = query;
    EXPECT_TRUE(refresh().refreshed) << from << " " << to;
    return keys_of(model);
  }
};

// A and B lie on the first and last second of 1 February, C and E one second outside it, so a
// bound off by a second changes a list. D's time cannot be read and comes last when no bound is
// set.
TEST_F(Registry, NewestFirstAndTheDayBoundsTakeWholeDays) {
  add("A", "Ann", "2026-02-01 00:00:00");
  add("B", "Bob", "2026-02-01 23:59:59");
  add("C", "Cid", "2026-01-31 23:59:59");
  add("D", "Dan", "no time");
  add("E", "Eve", "2026-02-02 00:00:00");
  EXPECT_EQ(listed("", ""), (std::vector<std::string>{"E", "B", "A", "C", "D"}));
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> keys;
  };
  // Both notations are accepted, even mixed in one range. In the last case the exchange gives 31
  // January to 2 February, which takes in C at 23:59:59 and E at midnight.
  const Case cases[] = {
      {"01.02.2026", "2026-02-01", {"B", "A"}},
      {"2026-02-01 14:30", "2026-02-01", {"B", "A"}},  // a time in From still starts at midnight
      {"", "2026-01-31", {"C"}},                       // any bound leaves out an unreadable time
      {"2026-02-01", "", {"E", "B", "A"}},
      // Reversed: the days exchanged, both included.
      {"2026-02-02", "2026-02-01", {"E", "B", "A"}},
      {"02.02.2026", "31.01.2026", {"E", "B", "A", "C"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.from, c.to), c.keys) << c.from << " .. " << c.to;
}

TEST_F(Registry, TheQueryIsOnePieceOfTheSearchTextInAnyCase) {
  add("A", "aliyev anvar", "2026-02-01 10:00:00", {"HGB"});
  add("B", "anvar aliyev", "2026-02-02 10:00:00");
  add("C", "Иван Петров", "2026-02-03 10:00:00");
  EXPECT_EQ(listed("", "", "ALIYEV"), (std::vector<std::string>{"B", "A"}));
  // Word order counts: B holds both words the other way round and is left out.
  EXPECT_EQ(listed("", "", "aliyev anvar"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(listed("", "", "  ИВАН "), (std::vector<std::string>{"C"}));
  EXPECT_EQ(listed("", "", "hgb"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(listed("", "", ""), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(Registry, CountersFollowTheFiltersButTheTotal) {
  add("A", "Ann", "2026-02-10 08:00:00", {"WBC", "HGB"});
  add("B", "Bob", "2026-02-09 08:00:00", {"WBC"});
  add("C", "Cid", "2026-02-10 09:00:00");
  workspace["definitions"]["NOTE"] = {{"code", "NOTE"}, {"mode", "manual"}};
  workspace["definitions"]["OFF"] = {{"code", "OFF"}, {"mode", "manual"}, {"enabled", false}};
  // A profile formula row counts; a hidden custom row does not.
  sessions.find("A")->operator[]("rows").push_back(
      {{"test_code", "RATIO"}, {"value", "2"}, {"_dudovaziva_formula", true}});
  patient_record(workspace, "B")["hidden_rows"] = ojson::array({"CUSTOM:NOTE"});
  ASSERT_TRUE(refresh().refreshed);
  // Total, listed, dated today, then formula and custom rows: A has RATIO and NOTE (2), B's NOTE
  // is hidden (0), C has NOTE (1). The disabled OFF adds nothing, and plain rows such as WBC are
  // not in the last number.
  EXPECT_EQ(model.counters(), (registry::Counters{3, 3, 2, 2 + 0 + 1}));
  EXPECT_EQ(model.rows()[1].cells[6], "4");  // A: WBC, HGB, RATIO, NOTE
  listed("2026-02-10", "2026-02-10");
  EXPECT_EQ(model.counters(), (registry::Counters{3, 2, 2, 3}));
  // Bob alone: his sample is from the 9th and his custom row is hidden, so the last two counters
  // fall to 0 while the total stays 3.
  listed("", "", "bob");
  EXPECT_EQ(model.counters(), (registry::Counters{3, 1, 0, 0}));
}

TEST_F(Registry, RowColoursAlternateWithDemoAndFormulaErrorsMarked) {
  add("A", "Ann", "2026-02-05 08:00:00");
  add("B", "Bob", "2026-02-04 08:00:00");
  add("C", "Cid", "2026-02-03 08:00:00");
  add("D", "Dan", "2026-02-02 08:00:00");
  sessions.find("C")->operator[]("_v67_demo") = true;
  sessions.find("D")->operator[]("_v67_demo") = true;
  // This refresh has to come before the edits below: the next one must then pick up changed rows
  // and a new definition in a model that already holds its list.
  ASSERT_TRUE(refresh().refreshed);
  // A formula error in D's rows only: the definition reads a code only D lacks.
  sessions.find("A")->operator[]("rows").push_back({{"test_code", "HGB"}, {"value", "1"}});
  sessions.find("B")->operator[]("rows").push_back({{"test_code", "HGB"}, {"value", "1"}});
  sessions.find("C")->operator[]("rows").push_back({{"test_code", "HGB"}, {"value", "1"}});
  sessions.find("C")->operator[]("rows").push_back({{"test_code", "RBC"}, {"value", "1"}});  // the demo's index
  // With HGB 1 the formula gives 2 for A, B and C; D has no HGB, so its row fails.
  workspace["definitions"]["R"] = {{"code", "R"}, {"mode", "formula"}, {"formula", "{HGB} * 2"}};
  ASSERT_TRUE(refresh().refreshed);
  const auto& rows = model.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].background, "#FFFFFF");
  EXPECT_EQ(rows[1].background, "#F7F9FC");
  // Index 2 would be white again; the demo colour replaces it but sets no text colour.
  EXPECT_EQ(rows[2].background, "#F5F0FF");
  EXPECT_EQ(rows[2].foreground, "");
  EXPECT_EQ(rows[3].background, "#FFF1F2");  // the error wins over the demo
  EXPECT_EQ(rows[3].foreground, "#B91C1C");
}

TEST_F(Registry, TheSelectionStaysWhileListedElseTheNewestRowIsSelected) {
  add("A", "Ann", "2026-02-01 08:00:00");
  add("B", "Bob", "2026-02-02 08:00:00");
  // A is the older row, so keeping it proves that the given selection counts and not the position.
  refresh(false, "A");
  EXPECT_EQ(model.selected_key(), "A");
  listed("", "", "bob");
  model.refresh(sessions, workspace, "uz", now, "A");
  EXPECT_EQ(model.selected_key(), "B");
  model.search_text = "";
  model.refresh(sessions, workspace, "uz", now, "B");
  EXPECT_EQ(model.selected_key(), "B");
  model.search_text = "nobody";
  model.refresh(sessions, workspace, "uz", now, "B");
  EXPECT_EQ(model.selected_key(), std::nullopt);
}

TEST_F(Registry, ABadDateIsReportedOncePerTextAndAgainWhenAsked) {
  add("A", "Ann", "2026-02-01 08:00:00");
  ASSERT_TRUE(refresh().refreshed);
  model.from_text = "2026-13-45";
  // Each keystroke in the search refreshes: only the first one reports.
  for (const char* typed : {"a", "an", "ann"}) {
    model.search_text = typed;
    const auto out = refresh();
    EXPECT_FALSE(out.refreshed);
    // The report is tied to the date texts, not to the search: they stay the same while "an" and
    // "ann" are typed, so only "a" reports.
    EXPECT_EQ(out.report_bad_date, std::string(typed) == "a") << typed;
  }
  EXPECT_EQ(keys_of(model), std::vector<std::string>{"A"});  // the list as it was
  EXPECT_TRUE(refresh(true).report_bad_date);                // the filter button
  model.to_text = "tomorrow";                                // another bad text
  EXPECT_TRUE(refresh().report_bad_date);
  EXPECT_FALSE(refresh().report_bad_date);
  model.from_text = model.to_text = "";
  // A refresh that succeeds forgets the reported text, which lets the same bad date be reported
  // once more below.
  EXPECT_TRUE(refresh().refreshed);
  model.from_text = "2026-13-45";  // the same bad text after a good one reports again
  EXPECT_TRUE(refresh().report_bad_date);
}

TEST_F(Registry, QuickRangesEndToday) {
  model.quick_dates(1, now);
  EXPECT_EQ(model.from_text, "2026-02-10");
  EXPECT_EQ(model.to_text, "2026-02-10");
  // The count includes today: 10 February less 6 days is the 4th, seven days in all.
  model.quick_dates(7, now);
  EXPECT_EQ(model.from_text, "2026-02-04");
  model.quick_dates(std::nullopt, now);
  EXPECT_EQ(model.from_text, "");
  EXPECT_EQ(model.to_text, "");
}

TEST(RegistryDetails, EachValueOrADash) {
  const ojson s = {{"patient_name", ""}, {"sample_id", "S-9"}, {"doctor", "Dr. K"}, {"comment", "first visit"}};
  const registry::Details d = registry::details_of(&s, "K", 3, Lang::en);
  // An empty name counts as missing, so the title falls back to the sample ID.
  EXPECT_EQ(d.title, "S-9");
  EXPECT_EQ(d.line, "ID: —   •   Sample: S-9");
  EXPECT_NE(d.text.find("📅  Date: —\n"), std::string::npos);
  EXPECT_NE(d.text.find("  Doctor: Dr. K\n"), std::string::npos);
  EXPECT_NE(d.text.find("🧪  Parameters: 3\n"), std::string::npos);
  EXPECT_EQ(d.text.substr(d.text.size() - 13), "\n\nfirst visit");
  const registry::Details none = registry::details_of(nullptr, "", 0, Lang::ru);
  EXPECT_EQ(none.title, "Выберите пациента для просмотра");
  EXPECT_EQ(none.line, "");
}

}  // namespace
}  // namespace vx
