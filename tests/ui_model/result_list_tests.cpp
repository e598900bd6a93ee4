// The classic result list: columns, rows in sort order, and its settings file, of which only the
// sort order is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "common/json_io.hpp"
#include "test_support.hpp"
#include "ui_model/result_list.hpp"

namespace vx {
namespace {

// Checks the model behind the result list. A layout holds headings, widths and the sort order;
// refresh_result_columns turns it and the parameter names into columns, and build_result_rows
// reads the sessions into sorted rows whose values follow those columns, so the columns come
// first. The settings file is written and read in a temporary directory. The last test runs one
// row cache through a chain of changes and compares it with freshly built rows after each step.
SessionMap sessions_of(const std::vector<ojson>& list) {
  SessionMap m;
  for (const auto& s : list) m.emplace(s["key"].get<std::string>(), s);
  return m;
}

// The key also serves as sample ID and, with "P-" in front, as patient ID. Timestamps are stored
// as given; several tests pass "t" or "same" so that they tie.
ojson session(const char* key, const char* ts, const char* name, ojson params = ojson::object()) {
  return ojson{{"key", key},           {"last_timestamp", ts},
               {"patient_name", name}, {"patient_id", std::string("P-") + key},
               {"sample_id", key},     {"params", std::move(params)}};
}

std::vector<std::string> keys_of(const std::vector<ResultListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

std::vector<std::string> ids_of(const std::vector<ResultColumn>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.push_back(c.id);
  return out;
}

struct ResultListFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path file() const { return dir.path / "vexal_result_ui_config.json"; }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // test reads it; each call replaces the file's content.
  void write(const std::string& text) { std::ofstream(file()) << text; }
};

TEST_F(ResultListFixture, WithoutAFileTheNewestComesFirstAndASaveWritesTheDefaults) {
  ResultListLayout layout;
  layout.sort_col = "patient_name";
  read_result_ui_sort(file(), layout);  // resets to the defaults
  EXPECT_EQ(layout.sort_col, "last_timestamp");
  EXPECT_TRUE(layout.sort_reverse);

  SessionMap s = sessions_of({session("A", "2026-01-02 10:00:00", "x"), session("B", "2026-01-03 09:00:00", "y"),
                              session("C", "2026-01-01 23:00:00", "z")});
  auto cols = refresh_result_columns(layout, {}, Lang::uz);
  EXPECT_EQ(keys_of(build_result_rows(s, cols, layout)), (std::vector<std::string>{"B", "A", "C"}));

  ASSERT_TRUE(save_result_ui_config(file(), layout, {{"timestamp", 150}, {"patient_name", 220}}));
  ojson saved = *read_json_file(file()).value;
  EXPECT_EQ(saved["sort_col"], "last_timestamp");
  EXPECT_EQ(saved["sort_reverse"], true);
  EXPECT_EQ(saved["widths"], (ojson{{"timestamp", 150}, {"patient_name", 220}}));
  EXPECT_EQ(saved["headings"]["birth_date"], "Tug\u2018ilgan sana");
  // The keys are collected in file order, which is part of the expectation: widths stands before
  // sort_col.
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"headings", "widths", "sort_col", "sort_reverse"}));
  // With no list columns the stored widths are written.
  ASSERT_TRUE(save_result_ui_config(file(), layout, {}));
  EXPECT_EQ((*read_json_file(file()).value)["widths"]["sample_id"], 130);
}

TEST_F(ResultListFixture, OnlyTheSortOrderIsReadBack) {
  // Each entry differs from its default, so what is read and what is ignored both show: the
  // heading stays "Vaqt" and the first width 145, not 999.
  write(R"({"headings": {"timestamp": "Changed"}, "widths": {"timestamp": 999},
            "sort_col": "patient_name", "sort_reverse": false})");
  ResultListLayout layout;
  read_result_ui_sort(file(), layout);
  EXPECT_EQ(layout.sort_col, "patient_name");
  EXPECT_FALSE(layout.sort_reverse);
  EXPECT_EQ(layout.headings["timestamp"], "Vaqt");
  EXPECT_EQ(layout.widths.front().second, 145);

  // Case ignored, A to Z, Cyrillic included.
  SessionMap s = sessions_of({session("1", "t", "bobur"), session("2", "t", "Ali"), session("3", "t", "Вера"),
                              session("4", "t", "алексей"), session("5", "t", "Anvar")});
  auto rows = build_result_rows(s, refresh_result_columns(layout, {}, Lang::uz), layout);
  // Ali, Anvar, bobur, then алексей and Вера. Without folding case, the capital В would come
  // before the small а.
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"2", "5", "1", "4", "3"}));
}

TEST_F(ResultListFixture, DamagedOrOddFilesGiveTheDefaultSortAndTruthValuesCount) {
  // A missing sort_reverse gives the default true, while a present null or 0 counts as false; the
  // text "false" is a non-empty string and counts as true. A sort_col that is empty or no string
  // gives the default, but "WBC" is taken although no such column has been set up here.
  struct Case {
    const char* text;
    const char* col;
    bool reverse;
  } cases[] = {
      {"{broken", "last_timestamp", true},
      {"[1, 2]", "last_timestamp", true},
      {R"({"sort_col": ""})", "last_timestamp", true},
      {R"({"sort_col": 5, "sort_reverse": 0})", "last_timestamp", false},
      {R"({"sort_col": "WBC", "sort_reverse": "false"})", "WBC", true},
      {R"({"sort_reverse": null})", "last_timestamp", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    // A new layout per case, so a value from the case before cannot pass for a default.
    ResultListLayout layout;
    read_result_ui_sort(file(), layout);
    EXPECT_EQ(layout.sort_col, c.col) << c.text;
    EXPECT_EQ(layout.sort_reverse, c.reverse) << c.text;
  }
}

TEST(ResultList, ParameterSortPutsSessionsWithoutTheValueLastWhenDescending) {
  ResultListLayout layout;
  layout.sort_col = "WBC";
  SessionMap s = sessions_of({session("a", "t", "n", {{"WBC", "5.1"}}), session("b", "t", "n"),
                              session("c", "t", "n", {{"WBC", "7.0"}}), session("d", "t", "n", {{"WBC", 12}})});
  auto cols = refresh_result_columns(layout, {"WBC"}, Lang::uz);
  // Values compare as text, even the number 12: "7.0" > "5.1" > "12", and the missing value acts
  // as the smallest.
  EXPECT_EQ(keys_of(build_result_rows(s, cols, layout)), (std::vector<std::string>{"c", "a", "d", "b"}));
  layout.sort_reverse = false;
  EXPECT_EQ(keys_of(build_result_rows(s, cols, layout)), (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(ResultList, EqualSortKeysKeepTheSessionsOrderBothWays) {
  ResultListLayout layout;
  SessionMap s = sessions_of({session("1", "same", "n"), session("2", "same", "n"), session("3", "same", "n")});
  auto cols = refresh_result_columns(layout, {}, Lang::uz);
  // Descending is not an ascending result turned round, which would give 3, 2, 1 here; ties keep
  // the session order.
  EXPECT_EQ(keys_of(build_result_rows(s, cols, layout)), (std::vector<std::string>{"1", "2", "3"}));
  layout.sort_reverse = false;
  EXPECT_EQ(keys_of(build_result_rows(s, cols, layout)), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(ResultList, ColumnsPutBirthDateAfterTheNameAndSkipParametersNamedLikeBaseColumns) {
  ResultListLayout layout;
  // sample_id is already a base column and the second WBC a repeat, so four names add two columns.
  auto cols = refresh_result_columns(layout, {"WBC", "sample_id", "RBC", "WBC"}, Lang::ru);
  EXPECT_EQ(ids_of(cols), (std::vector<std::string>{"timestamp", "patient_name", "birth_date", "patient_id",
                                                    "sample_id", "WBC", "RBC"}));
  EXPECT_EQ(cols[2].heading, "Дата рождения");
  EXPECT_EQ(cols[2].width, 125);
  EXPECT_TRUE(cols[1].align_left);
  EXPECT_FALSE(cols[0].align_left);
  EXPECT_TRUE(cols[5].stretch);
  EXPECT_FALSE(cols[4].stretch);
  EXPECT_EQ(cols[6].width, 115);
  EXPECT_EQ(cols[6].heading, "RBC");  // a parameter's heading is its name
  // A second refresh does not insert it again; the heading follows the language.
  cols = refresh_result_columns(layout, {}, Lang::en);
  // Five are left: WBC and RBC came from the previous call's list and are not kept in the layout.
  EXPECT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[2].heading, "Birth date");

  // Every row's values stay under their headings; a parameter named like a base column shows
  // the session field.
  SessionMap s = sessions_of({session("S1", "2026-01-01 08:00:00", "Ali", {{"WBC", "6.2"}, {"sample_id", "x"}})});
  s.find("S1")->operator[]("birth_date") = "1990-05-01";
  cols = refresh_result_columns(layout, {"WBC", "sample_id"}, Lang::uz);
  auto rows = build_result_rows(s, cols, layout);
  ASSERT_EQ(rows.size(), 1u);
  // The sample ID shown is S1 from the session field, not the "x" stored in params; the sixth
  // value belongs to WBC.
  EXPECT_EQ(rows[0].values,
            (std::vector<std::string>{"2026-01-01 08:00:00", "Ali", "1990-05-01", "P-S1", "S1", "6.2"}));

  // Without a patient name column, birth date goes second.
  ResultListLayout bare;
  bare.base_cols = {"timestamp", "sample_id"};
  EXPECT_EQ(ids_of(refresh_result_columns(bare, {}, Lang::uz)),
            (std::vector<std::string>{"timestamp", "birth_date", "sample_id"}));
}

TEST(ResultList, StartupHeadingsFillTheTableAndTheSourceOnlyThere) {
  ResultListLayout layout;
  auto shown = apply_startup_headings(layout, Lang::en);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"timestamp", "Time"}));
  EXPECT_EQ(layout.headings["sample_id"], "Sample ID");
  // The source gets a heading in the layout, while the returned pairs, meant for the table, leave
  // it out.
  EXPECT_EQ(layout.headings["source_addr"], "Source");
  for (const auto& [col, text] : shown) EXPECT_NE(col, "source_addr");
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

// The kept rows are the rows read afresh after every kind of change, and a row keeps its
// version exactly while its session is untouched.
TEST(ResultRowCache, GivesTheFreshRowsAfterEveryChangeAndKeepsTheVersionOfUntouchedOnes) {
  SessionMap s = sessions_of({session("A", "2026-01-02 10:00:00", "Ali", {{"WBC", "6.1"}}),
                              session("B", "2026-01-03 09:00:00", "Bek", {{"WBC", "5.0"}}),
                              session("C", "2026-01-01 23:00:00", "Cho", {{"WBC", "7.2"}})});
  // Built alike, so their sessions have the same slots, serials and generations.
  SessionMap twin = sessions_of({session("A", "2026-01-02 10:00:00", "Ali", {{"WBC", "6.1"}})});
  // Same key as twin but other contents: a cache that told maps apart only by slot, serial and
  // generation would go on showing twin's row.
  SessionMap other = sessions_of({session("A", "2026-01-02 10:00:00", "Another Ali", {{"WBC", "9.9"}})});
  ResultListLayout layout;
  std::vector<std::string> params{"WBC"};
  // The steps reach the maps, layout and parameters by reference; this pointer lets a step swap
  // the whole map.
  SessionMap* shown = &s;
  ResultRowCache cache;
  std::map<std::string, std::uint64_t> versions;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> touched;  // rows whose version must change; the others keep theirs
  };
  // The order matters, since a step starts from the state left by those before: E can take a slot
  // only after B is erased, and D and E must exist when the new column touches them.
  const std::vector<Step> steps = {
      {"first build", [] {}, {"A", "B", "C"}},
      {"nothing changed", [] {}, {}},
      {"a value changed", [&] { (*s.find("A"))["params"]["WBC"] = "6.4"; }, {"A"}},
      {"a session read for writing", [&] { s.find("C"); }, {"C"}},
      {"a new session on top",
       [&] {
         // D is the newest and moves the other rows down; a move alone must not change their
         // versions.
         s.emplace("D", session("D", "2026-01-04 08:00:00", "Dil", {{"WBC", "4.0"}}));
       },
       {"D"}},
      {"a session gone", [&] { s.erase("B"); }, {}},
      {"its slot taken by a new session",
       [&] {
         s.emplace("E", session("E", "2026-01-01 01:00:00", "Eva", {{"WBC", "3.3"}}));
       },
       {"E"}},
      {"a new parameter column",
       [&] {
         // Only A gets a value, yet the new column changes the values of all four rows, so all get
         // new versions. A change of sort column is expected to do the same, while turning the
         // direction only reorders rows.
         params.push_back("HGB");
         (*s.find("A"))["params"]["HGB"] = "140";
       },
       {"A", "C", "D", "E"}},
      {"sorted by name", [&] { layout.sort_col = "patient_name"; }, {"A", "C", "D", "E"}},
      {"the other direction", [&] { layout.sort_reverse = !layout.sort_reverse; }, {}},
      {"a map of its own", [&] { shown = &twin; }, {"A"}},
      {"another map built alike", [&] { shown = &other; }, {"A"}},
      {"a cleared map filled again",
       [&] {
         shown = &s;
         // Clearing and refilling under the old key must not bring back a kept row for A with its
         // earlier value.
         s.clear();
         s.emplace("A", session("A", "2026-01-02 10:00:00", "Ali", {{"WBC", "1.0"}}));
       },
       {"A"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto cols = refresh_result_columns(layout, params, Lang::en);
    const std::vector<ResultListRow> fresh = build_result_rows(*shown, cols, layout);
    const std::vector<const ResultListRow*>& kept = cache.build(*shown, cols, layout);
    ASSERT_EQ(kept.size(), fresh.size());
    std::map<std::string, std::uint64_t> now;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i]->key, fresh[i].key);
      EXPECT_EQ(kept[i]->values, fresh[i].values) << fresh[i].key;
      EXPECT_NE(kept[i]->version, 0u);
      now[kept[i]->key] = kept[i]->version;
    }
    for (const auto& [key, version] : now) {
      const bool touched = std::find(step.touched.begin(), step.touched.end(), key) != step.touched.end();
      // A touched row passes if it is new or its version differs; an untouched one must have been
      // listed before with the same version. Rows that left the list, like B, are not looked up.
      auto before = versions.find(key);
      if (touched)
        EXPECT_TRUE(before == versions.end() || before->second != version) << key;
      else
        EXPECT_TRUE(before != versions.end() && before->second == version) << key;
    }
    // Replaced and not merged: a key missing from this step counts as new if it returns.
    versions = now;
  }
}

}  // namespace
}  // namespace vx
