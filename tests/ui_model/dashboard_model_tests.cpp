/*
 * Checks the dashboard's logic without a window, from reading one result's number and reference up
 * to the patient list, the result card and the indicator cards. Small JSON builders fill a session
 * map, while a workspace holds hidden rows and deleted keys; the model reads both when it
 * refreshes. Filter texts are set on the model first, and its keys, rows and panel are read after
 * the refresh succeeds. The header status and timers run on a manual clock and scheduler, so
 * nothing waits for real time.
 */
#include "ui_model/dashboard_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <tuple>

#include "common/log.hpp"
#include "common/manual_clock.hpp"
#include "patients/workspace_store.hpp"
#include "tz_guard.hpp"

namespace vx::dashboard {
namespace {

// The code doubles as the test name. Empty arguments still write their fields, so a row can hold
// an empty reference or flag, while a null uid leaves the id field out altogether.
ojson row(const char* code, const char* value, const char* ref = "", const char* flag = "", const char* uid = nullptr) {
  ojson r = {{"test_code", code}, {"test_name", code},      {"value", value},
             {"unit", "u"},       {"reference_range", ref}, {"abnormal_flag", flag}};
  if (uid) r["_v65_uid"] = uid;
  return r;
}

// A null time leaves last_timestamp out, which differs from an empty text: it lets a test reach
// the fallback to another time field. Rows start as an array, so a session without results holds
// an empty list and not null.
ojson session(const std::string& key, const char* name, const char* last, std::vector<ojson> rows = {}) {
  ojson s = {{"key", key}, {"patient_name", name}, {"rows", ojson::array()}};
  if (last) s["last_timestamp"] = last;
  for (auto& r : rows) s["rows"].push_back(std::move(r));
  return s;
}

// ---- numbers, bounds and states ----

TEST(Numeric, FirstNumberOfAText) {
  // The first number in the text is taken: "12.3 H" gives 12.3 and "1.2.3" stops at 1.2. A comma
  // works as a decimal point, and a sign or a point alone is no number.
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"5,2", 5.2},  {"<0.5", 0.5},         {"12.3 H", 12.3},   {".5", 0.5},         {"-.5", -0.5},
      {"<.5", 0.5},  {"-3", -3.0},          {"+4", 4.0},        {"5.", 5.0},         {"1.2.3", 1.2},
      {"  7 ", 7.0}, {"abc", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = numeric(c.text);
    // Both sides must agree on having a value before either is read, since the expected one is
    // dereferenced inside the branch.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value);
    }
  }
}

// A leading hyphen is a sign and a later one separates, so "-5 - 5" runs from -5 to 5. Reversed
// ends are put in rising order. "<5" and "<=5" give the same upper bound, so the bounds do not
// record whether the limit itself is included.
TEST(RangeBounds, RangesAndOneSidedReferences) {
  const std::optional<double> none;
  struct Case {
    const char* text;
    Bounds bounds;
  };
  const Case cases[] = {
      {"4.0-10.0", {4.0, 10.0}},
      {"4,0 \u2013 10,0", {4.0, 10.0}},
      {"10.0-4.0", {4.0, 10.0}},
      {"3.5\u20145.5", {3.5, 5.5}},
      {"-5 - 5", {-5.0, 5.0}},
      {"5-5", {5.0, 5.0}},
      {".5-1.5", {0.5, 1.5}},
      {"0.5-.9", {0.5, 0.9}},
      {"120 - 160 g/L", {120.0, 160.0}},
      {"<5", {none, 5.0}},
      {"<=5", {none, 5.0}},
      {"\u22645", {none, 5.0}},
      {"< 5", {none, 5.0}},
      {">10", {10.0, none}},
      {">=10", {10.0, none}},
      {"\u226510", {10.0, none}},
      {"<.5", {none, 0.5}},
      {"5", {}},
      {"up to 5", {}},
      {"negative", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(range_bounds(c.text), c.bounds);
  }
}

// A recognised flag beats the numbers: 50 against 4-10 with flag L is low. Other flags, such as N
// or A, leave the comparison to decide, so 12 with N is high. A value equal to a bound is normal,
// as 5 against 5-5 shows.
TEST(ResultState, FlagFirstThenNumbersAgainstBounds) {
  struct Case {
    const char* value;
    const char* ref;
    const char* flag;
    RowState state;
  };
  const Case cases[] = {
      {"5", "4-10", "HH", RowState::high},
      {"50", "4-10", "L", RowState::low},
      {"7", "4-10", "+", RowState::high},
      {"7", "4-10", "ABOVE", RowState::high},
      {"7", "4-10", "-", RowState::low},
      {"7", "4-10", " below ", RowState::low},
      {"12", "4-10", "N", RowState::high},  // any other flag leaves it to the numbers
      {"2", "4-10", "A", RowState::low},
      {"Positive", "", "", RowState::text},
      {"5,2", "4 \u2013 10", "", RowState::normal},
      {"6", "<5", "", RowState::high},
      {"4", ">5", "", RowState::low},
      {"6", "\u22645", "", RowState::high},
      {"6", "<=5", "", RowState::high},
      {"9", "\u226510", "", RowState::low},
      {"9", ">=10", "", RowState::low},
      {"4", "5-5", "", RowState::low},
      {"6", "5-5", "", RowState::high},
      {"5", "5-5", "", RowState::normal},
      {".5", "1-2", "", RowState::low},  // .5 is half, not five
      {"7", "", "", RowState::normal},   // a number without bounds is normal
      {"7", "normal", "", RowState::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " | " + c.ref + " | " + c.flag);
    EXPECT_EQ(result_state(row("X", c.value, c.ref, c.flag)), c.state);
  }
}

TEST(ResultState, FallbackFields) {
  // `flag` when abnormal_flag is empty; `norma` when reference_range is empty; `result` when value is.
  ojson r = {{"result", "12"}, {"norma", "4-10"}, {"flag", "L"}};
  EXPECT_EQ(result_state(r), RowState::low);
  r.erase("flag");
  // With the flag gone, the numbers decide: 12 is above the 10 of "4-10".
  EXPECT_EQ(result_state(r), RowState::high);
  r["value"] = "";
  EXPECT_EQ(result_state(r), RowState::high);
  // A filled value wins over result, so 5 is compared and the 12 still held in result is ignored.
  r["value"] = "5";
  EXPECT_EQ(result_state(r), RowState::normal);
  EXPECT_EQ(state_mark(RowState::text), "•");
  EXPECT_EQ(state_mark(RowState::high), "▲");
}

TEST(ResultState, SavedAttachmentRowsAreTextWhateverTheirPathHolds) {
  // The path is full of digits on purpose. Read as a result, its first number would be the 7 of
  // "hl7", which falls inside 4-10 and would make a picture look like a normal value.
  const std::string path = "/data/attachments/hl7_ed_20261217_101500_123456.png";
  struct Case {
    const char* what;
    ojson row;
  };
  ojson with_path = row("WBC Histogram. BMP", ("[ATTACHMENT SAVED] " + path).c_str(), "4-10");
  with_path["attachment_path"] = path;
  ojson value_only = row("RBC Histogram", ("[ATTACHMENT SAVED] " + path).c_str());
  // Here the value 7 is a proper number within its range; the attachment path alone is enough to
  // turn the row into text.
  ojson path_only = row("PLT Histogram", "7", "4-10");
  path_only["attachment_path"] = path;
  ojson in_result = {{"test_code", "DIFF"}, {"result", "[ATTACHMENT SAVED] /att/2026_5.bmp"}};
  const Case cases[] = {
      {"value and path", with_path}, {"value only", value_only}, {"path only", path_only}, {"result", in_result}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(result_state(c.row), RowState::text);
    EXPECT_EQ(state_mark(result_state(c.row)), "•");
  }
  // An empty path keeps the number's state.
  ojson plain = row("HGB", "190", "120-160");
  plain["attachment_path"] = "";
  EXPECT_EQ(result_state(plain), RowState::high);
}

TEST(ShownCells, ValueNameAndCode) {
  ojson r = {{"result", "7"}, {"parameter", "Leukocytes"}, {"code", " wbc "}};
  EXPECT_EQ(row_value(r), "7");
  EXPECT_EQ(row_name(r), "Leukocytes");
  // The code is trimmed and put in upper case. Without a code the test name takes its place, and
  // its Cyrillic letters are raised too; with neither, the code is empty.
  EXPECT_EQ(row_code(r), "WBC");
  ojson named = {{"test_name", "гемоглобин"}};
  EXPECT_EQ(row_code(named), "ГЕМОГЛОБИН");
  EXPECT_EQ(row_code(ojson::object()), "");
  ojson numeric_value = {{"value", 5.5}};
  EXPECT_EQ(row_value(numeric_value), "5.5");
}

// ---- the patient list ----

class PatientListTest : public ::testing::Test {
 protected:
  // S2 and S3 share one time to fix the order of ties. S5 has the newest time of all but is listed
  // as deleted, so its absence from the top comes from the deletion alone.
  void SetUp() override {
    ws = default_workspace();
    add(session("S1", "Alisher Karimov", "2026-02-01 09:00:00",
                {row("WBC", "12", "4-10", "", "WBC#0"), row("RBC", "4.5", "4-5", "", "RBC#0")}));
    add(session("S2", "Bobur", "2026-02-03 10:00:00", {row("HGB", "130", "120-160", "", "HGB#0")}));
    add(session("S3", "Гулнора Ғуломова", "2026-02-03 10:00:00", {row("HBS", "Positive", "", "", "HBS#0")}));
    add(session("S4", "", nullptr));  // no time, no name, no rows
    add(session("S5", "Deleted Dilshod", "2026-02-04 10:00:00"));
    ojson s6 = session("S6", "Vali", nullptr);
    s6["timestamp"] = "2026-02-02 12:00:00";  // last_timestamp missing: the first time counts
    add(std::move(s6));
    ws["deleted_keys"] = ojson::array({"S5"});
  }
  void add(ojson s) {
    // The key is copied out first, because the session is moved into the map on the next line.
    std::string key = s["key"];
    sessions.emplace(key, std::move(s));
  }
  std::vector<std::string> keys_of(const DashboardModel& m) { return m.visible_keys(); }

  SessionMap sessions;
  ojson ws;
};

TEST_F(PatientListTest, NewestFirstWithoutDeletedAndUntimedLast) {
  EXPECT_EQ(filter_keys(sessions, ws, "", std::nullopt, std::nullopt),
            (std::vector<std::string>{"S2", "S3", "S6", "S1", "S4"}));
}

TEST_F(PatientListTest, SearchAndDateWindow) {
  EXPECT_EQ(filter_keys(sessions, ws, "гулнора", std::nullopt, std::nullopt), (std::vector<std::string>{"S3"}));
  // The search matches S5's name, but a deleted session stays out of the results.
  EXPECT_EQ(filter_keys(sessions, ws, "dilshod", std::nullopt, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(filter_keys(sessions, ws, "wbc", std::nullopt, std::nullopt), (std::vector<std::string>{"S1"}));

  DashboardModel m;
  // Both fields name the same day in different notations. The window covers that whole day, so the
  // sessions at 10:00 are inside it.
  m.from_text = "2026-02-03";
  m.to_text = "03.02.2026";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"S2", "S3"}));

  m.from_text = "";
  m.to_text = "2026-02-01";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"S1", "S4"}));  // only a To bound: untimed stays

  m.from_text = "2026-02-01";
  m.to_text = "";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"S2", "S3", "S6", "S1"}));  // a From bound hides it
}

TEST_F(PatientListTest, ReversedRangeIncludesBothNamedDays) {
  DashboardModel m;
  // Exchanging the days gives 1 to 3 February, both whole: S1 at 09:00 on the first day and S2 at
  // 10:00 on the last are listed. The From bound still hides S4, which has no time.
  m.from_text = "2026-02-03";
  m.to_text = "2026-02-01";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"S2", "S3", "S6", "S1"}));
}

TEST_F(PatientListTest, UnreadableDateLeavesTheListAsItWas) {
  DashboardModel m;
  m.search_text = "bobur";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  m.search_text = "";
  // The date is read before the list is rebuilt. The search text has been cleared by now, yet the
  // rows still show Bobur alone, because a refused refresh applies none of the new filters.
  m.from_text = "2025-02-30";
  EXPECT_FALSE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"S2"}));
  ASSERT_EQ(m.rows().size(), 1u);
  EXPECT_EQ(m.rows()[0].name, "Bobur");
}

TEST_F(PatientListTest, RowsMarksAndCounts) {
  DashboardModel m;
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::uz));
  const auto& rows = m.rows();
  ASSERT_EQ(rows.size(), 5u);
  // S2 normal, S3 text only, S6 no rows, S1 abnormal, S4 no rows
  EXPECT_EQ(rows[0].mark, PatientMark::normal);
  EXPECT_EQ(rows[1].mark, PatientMark::text);
  EXPECT_EQ(rows[2].mark, PatientMark::none);
  EXPECT_EQ(rows[3].mark, PatientMark::abnormal);
  EXPECT_EQ(patient_mark_colour(rows[3].mark), "#9F1239");
  // The cell shows the number of visible results, so it drops once a row is hidden below.
  EXPECT_EQ(rows[3].results, "2  ›");
  EXPECT_EQ(rows[3].check, "☐");
  EXPECT_EQ(rows[3].edit, "✎");
  EXPECT_EQ(rows[4].name, "S4");  // no name and no id: the key
  // The stripe follows the place in the list, not the patient: even places are shaded and odd ones
  // are white.
  EXPECT_EQ(rows[0].background, "#F8FAFC");
  EXPECT_EQ(rows[1].background, "#FFFFFF");
  EXPECT_EQ(rows[2].background, "#F8FAFC");

  // Hiding the high row leaves the patient normal with one row.
  ASSERT_TRUE(hide_rows(ws, "S1", {"WBC#0"}));
  // Hiding writes to the workspace alone, so the model shows it after a refresh. With WBC at 12
  // gone, the RBC of 4.5 within 4-5 is what remains, and the patient turns normal.
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::uz));
  EXPECT_EQ(m.rows()[3].mark, PatientMark::normal);
  EXPECT_EQ(m.rows()[3].result_count, 1u);
  EXPECT_EQ(m.count_text(Lang::uz), "Ko‘rinmoqda: 5   ·   Belgilangan: 0");
}

TEST_F(PatientListTest, ChecksSurviveFilteringAndCountAll) {
  DashboardModel m;
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  m.toggle_checked(sessions, {"S1", "S2", "nope"}, true);  // unknown keys are ignored
  m.search_text = "bobur";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  // The first number counts listed rows and the second counts checks, including the check of S1,
  // which the search hides.
  EXPECT_EQ(m.count_text(Lang::en), "Visible: 1   ·   Selected: 2");
  EXPECT_EQ(m.rows()[0].check, "☑");

  // invert flips only the visible patient
  m.invert_visible(sessions);
  EXPECT_EQ(m.checked(), (std::set<std::string>{"S1"}));
  // Checking the visible rows adds to the checks already held; S1 is hidden but keeps its own.
  m.select_visible(sessions);
  EXPECT_EQ(m.checked(), (std::set<std::string>{"S1", "S2"}));
  // batch actions take the checked sessions, filtered out or not
  EXPECT_EQ(m.selected_or_current(sessions), (std::vector<std::string>{"S1", "S2"}));

  // a session that disappears loses its check at the next refresh
  sessions.erase("S1");
  // Checks outlive filtering but not the session itself. The search still hides S1 here, so its
  // check goes because the session was erased.
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(m.checked(), (std::set<std::string>{"S2"}));
  m.clear_checks();
  EXPECT_TRUE(m.checked().empty());
}

TEST_F(PatientListTest, FocusCurrentKeyAndDeletion) {
  DashboardModel m;
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(m.focused_key(), "S2");  // the newest is focused and shown
  EXPECT_EQ(m.current_key(), "S2");
  EXPECT_EQ(m.panel().title, "Bobur");

  m.set_focused_key("S1");
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(m.current_key(), "S1");
  // Without keep_focus the refresh drops S1 and focuses the first row, which is the newest
  // session.
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en, /*keep_focus=*/false));
  EXPECT_EQ(m.current_key(), "S2");

  // with no checks the batch actions take the current patient
  EXPECT_EQ(m.selected_or_current(sessions), (std::vector<std::string>{"S2"}));
  m.forget_deleted({"S2"});
  sessions.erase("S2");
  // Forgetting a deleted key leaves no current patient until the next refresh, which then takes
  // S3, the newest one left.
  EXPECT_FALSE(m.current_key());
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en, false));
  EXPECT_EQ(m.current_key(), "S3");

  // an empty list shows no patient
  m.search_text = "nobody at all";
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_FALSE(m.current_key());
  EXPECT_FALSE(m.selected_patient_key(sessions));
  // With no checks and no current patient there is nothing to act on, so the batch list comes back
  // empty.
  EXPECT_TRUE(m.selected_or_current(sessions).empty());
  EXPECT_EQ(m.panel().title, "Select a patient to view results.");
}

// An arrival changes one session: the refresh builds that patient's row alone, and a refresh
// with nothing changed builds none.
TEST_F(PatientListTest, ARefreshBuildsOnlyTheRowsOfChangedSessions) {
  // The forty extra patients are dated January, before the fixture's dated ones. P7 can therefore
  // reach the top only through its own new result.
  for (int i = 0; i < 40; ++i)
    add(session("P" + std::to_string(i), "Patient", "2026-01-10 08:00:00",
                {row("HGB", "130", "120-160", "", "HGB#0")}));
  DashboardModel m;
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  const std::size_t listed = m.rows().size();
  EXPECT_EQ(m.rows_built(), listed);  // the first refresh builds every listed row
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  EXPECT_EQ(m.rows_built(), listed);
  EXPECT_FALSE(m.listing_changed());

  // The steps run in order on the same sessions, workspace and filters, so each one starts from
  // what the earlier ones left behind.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t built;      // rows built by the refresh after the change
    const char* first_key;  // the list's first row after it
  };
  // After the new patient N1 the search for "patient" drops Nodira, which puts P7 first again. The
  // March window then leaves P7 alone, so erasing it empties the list. Checks, searches and
  // erasures change no row's content and therefore build nothing.
  const Step steps[] = {
      {"a result for a held patient moves it to the top",
       [&] {
         ojson& s = *sessions.find("P7");
         s["rows"].push_back(row("WBC", "15", "4-10", "", "WBC#0"));
         s["last_timestamp"] = "2026-03-01 09:00:00";
       },
       1, "P7"},
      {"a new patient",
       [&] { add(session("N1", "Nodira", "2026-03-02 09:00:00", {row("PLT", "250", "150-400", "", "PLT#0")})); }, 1,
       "N1"},
      {"a row hidden in the workspace alone", [&] { hide_rows(ws, "P7", {"WBC#0"}); }, 1, "N1"},
      {"a check", [&] { m.toggle_checked(sessions, {"P3"}, true); }, 0, "N1"},
      {"a search over rows built before", [&] { m.search_text = "patient"; }, 0, "P7"},
      {"a date window", [&] { m.from_text = "2026-03-01"; }, 0, "P7"},
      {"a session erased", [&] { sessions.erase("P7"); }, 0, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The counter is a running total over the model's life, so a step's cost is the difference
    // between two readings.
    const std::size_t before = m.rows_built();
    step.change();
    ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
    EXPECT_EQ(m.rows_built() - before, step.built);
    if (step.first_key) {
      ASSERT_FALSE(m.rows().empty());
      EXPECT_EQ(m.rows().front().key, step.first_key);
    } else {
      EXPECT_TRUE(m.rows().empty());
    }
  }
  // P3 was checked before the search and the date window were set, and the window hid it. Clearing
  // both shows that the check was kept.
  m.search_text.clear();
  m.from_text.clear();
  ASSERT_TRUE(m.refresh(sessions, ws, Lang::en));
  const auto& rows = m.rows();
  auto p3 = std::find_if(rows.begin(), rows.end(), [](const PatientRow& r) { return r.key == "P3"; });
  ASSERT_NE(p3, rows.end());
  EXPECT_EQ(p3->check, "☑");
}

// The rows kept from refresh to refresh against a list built afresh, over random arrivals,
// edits, erasures, hidden rows, records taken out, deletions, checks, searches and date windows.
TEST(PatientListRefresh, KeptRowsEqualAFreshBuildOverRandomChanges) {
  // The fixed seed gives the same run of changes every time, so a step number reported by a
  // failure can be reached again.
  std::mt19937 rng(51);
  // A remainder is used instead of a standard distribution, whose results may differ between
  // library implementations for the same seed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"Bobur Toshmatov", "Алишер Каримов", "Gulnora", "", "O‘g‘iloy"};
  // Two equal times produce ties, while the empty and the unreadable one produce sessions without
  // a usable time.
  const char* times[] = {"2026-02-01 10:00:00", "2026-02-02 10:00:00", "2026-02-02 10:00:00", "2026-02-03 11:30:00", "",
                         "not a date"};
  const char* searches[] = {"", "bobur", "алишер", "90 12", "k1", "gul"};
  const std::pair<const char*, const char*> windows[] = {
      {"", ""}, {"2026-02-02", ""}, {"", "2026-02-02"}, {"2026-02-03", "2026-02-01"}};
  const char* values[] = {"5", "15", "1", "Positive", "7,5"};
  SessionMap sessions;
  ojson ws = default_workspace();
  std::vector<std::string> keys;
  int made = 0, uid = 0;
  auto add_row = [&](ojson& s) {
    // The row id comes from one counter shared by all sessions, so hiding a row by its id cannot
    // match a row of another patient.
    s["rows"].push_back(
        row("WBC", values[pick(5)], "4-10", pick(4) == 0 ? "H" : "", ("U" + std::to_string(uid++)).c_str()));
  };
  // This model lives through all the steps and may reuse rows, while the one it is compared with
  // starts empty at each step.
  DashboardModel kept;
  for (int step = 0; step < 600; ++step) {
    // With no session left, the step has to be a new patient, because the other session changes
    // need an existing key.
    const int what = keys.empty() ? 0 : pick(11);
    const std::string key =
        keys.empty() ? std::string() : keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
    switch (what) {
      case 0:
      case 1: {  // a new patient
        std::string k = "K" + std::to_string(made++);
        ojson s = session(k, names[pick(5)], times[pick(6)]);
        s["phone"] = "+998 90 12" + std::to_string(pick(100));
        add_row(s);
        sessions.emplace(k, std::move(s));
        keys.push_back(k);
        break;
      }
      case 2:
      case 3: {  // a result for a held patient
        ojson& s = *sessions.find(key);
        add_row(s);
        s["last_timestamp"] = times[pick(6)];
        break;
      }
      case 4: (*sessions.find(key))["patient_name"] = names[pick(5)]; break;
      case 5:
        sessions.erase(key);
        keys.erase(std::find(keys.begin(), keys.end(), key));
        break;
      case 6: {  // a row hidden or the hidden rows restored, the session untouched
        // The session is read through peek and not find, so that the change lies in the workspace
        // alone and the refresh has to notice it there.
        const ojson* s = sessions.peek(key);
        if (pick(2) && !s->at("rows").empty())
          hide_rows(ws, key, {s->at("rows")[0].at("_v65_uid").get<std::string>()});
        else
          restore_rows(ws, key);
        break;
      }
      case 7: {  // deleted, or back from the trash
        ojson& deleted = ws["deleted_keys"];
        // Indexing creates a null entry when the list is missing, so it is turned into an array
        // before it is searched and appended to.
        if (!deleted.is_array()) deleted = ojson::array();
        auto it = std::find(deleted.begin(), deleted.end(), ojson(key));
        if (it == deleted.end())
          deleted.push_back(key);
        else
          deleted.erase(it);
        break;
      }
      // An absent target state flips the check instead of setting it.
      case 8: kept.toggle_checked(sessions, {key}, std::nullopt); break;
      case 9:  // the patient's record taken out of the workspace, as a compaction of empty ones would
        if (ws["patients"].is_object()) ws["patients"].erase(key);
        break;
      default:
        kept.search_text = searches[pick(6)];
        std::tie(kept.from_text, kept.to_text) = windows[pick(4)];
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    // The focus is read before the refresh, which may move it. The fresh model has to start from
    // the same focus for the two to end up on the same patient.
    const std::optional<std::string> focus = kept.focused_key();
    ASSERT_TRUE(kept.refresh(sessions, ws, Lang::en));
    DashboardModel fresh;
    fresh.search_text = kept.search_text;
    fresh.from_text = kept.from_text;
    fresh.to_text = kept.to_text;
    fresh.set_focused_key(focus);
    // The checks are copied after the kept model's refresh, so those of erased sessions are
    // already gone.
    fresh.toggle_checked(sessions, {kept.checked().begin(), kept.checked().end()}, true);
    ASSERT_TRUE(fresh.refresh(sessions, ws, Lang::en));

    // Keys and row counts are asserted before the loop, which uses one index for both lists.
    ASSERT_EQ(kept.visible_keys(), fresh.visible_keys());
    ASSERT_EQ(kept.rows().size(), fresh.rows().size());
    for (std::size_t i = 0; i < kept.rows().size(); ++i) {
      const PatientRow &a = kept.rows()[i], &b = fresh.rows()[i];
      SCOPED_TRACE(a.key);
      EXPECT_EQ(a.key, b.key);
      EXPECT_EQ(a.checked, b.checked);
      EXPECT_EQ(a.check, b.check);
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.phone, b.phone);
      EXPECT_EQ(a.results, b.results);
      EXPECT_EQ(a.result_count, b.result_count);
      EXPECT_EQ(a.date, b.date);
      EXPECT_EQ(a.mark, b.mark);
      EXPECT_EQ(a.background, b.background);
    }
    EXPECT_EQ(kept.count_text(Lang::en), fresh.count_text(Lang::en));
    EXPECT_EQ(kept.focused_key(), fresh.focused_key());
    EXPECT_EQ(kept.current_key(), fresh.current_key());
    // A difference would carry over into the following steps, so the run ends at the first step
    // that fails.
    if (HasFailure()) return;
  }
  // The limit of 1200 allows two built rows per step on average, enough for the one or so rows
  // that a change touches but not for rebuilding the list.
  EXPECT_LT(kept.rows_built(), 600u * 2);  // far fewer than a build of every row at every step
}

TEST(PatientList, ClickRulesAndPhonePopup) {
  EXPECT_EQ(patient_click_rule(PatientColumn::check).action, ClickAction::toggle_check);
  EXPECT_EQ(patient_click_rule(PatientColumn::phone).action, ClickAction::phone_popup);
  EXPECT_EQ(patient_click_rule(PatientColumn::edit).action, ClickAction::open_card);
  EXPECT_TRUE(patient_click_rule(PatientColumn::results).consumed);
  EXPECT_FALSE(patient_click_rule(PatientColumn::name).consumed);
  // The popup opens 180 to the left of the point and 24 below it: 500 - 180 = 320 and 300 + 24 =
  // 324. The second point would give -80 and -26, and both are held at 5.
  EXPECT_EQ(phone_popup_origin({500, 300}), (Point{320, 324}));
  EXPECT_EQ(phone_popup_origin({100, -50}), (Point{5, 5}));
  // A phone of spaces alone counts as no phone.
  EXPECT_FALSE(has_phone(ojson{{"phone", "  "}}));
  EXPECT_TRUE(has_phone(ojson{{"phone", "+998901234567"}}));
}

TEST(PatientList, QuickRanges) {
  const LocalDateTime today{2026, 1, 3};
  EXPECT_EQ(quick_range(1, today).from, "2026-01-03");
  // Today counts as one of the days, so 7 days start six days earlier: 3 January back to 28
  // December, across the year's end.
  EXPECT_EQ(quick_range(7, today).from, "2025-12-28");
  EXPECT_EQ(quick_range(30, today).from, "2025-12-05");
  EXPECT_EQ(quick_range(30, today).to, "2026-01-03");
  EXPECT_EQ(quick_range(std::nullopt, today).from, "");
  DashboardModel m;
  m.quick_dates(7, today);
  EXPECT_EQ(m.from_text, "2025-12-28");
  EXPECT_EQ(m.to_text, "2026-01-03");
}

// ---- the result card ----

TEST(ResultPanel, TitleMetaRowsAndSources) {
  SessionMap sessions;
  ojson ws = default_workspace();
  // The two definitions differ in mode. For rows marked as custom, that mode decides whether the
  // source reads "Formula" or "Manual"; other rows read "Analyzer".
  ws["definitions"]["FIB4"] = {{"code", "FIB4"}, {"mode", "formula"}};
  ws["definitions"]["NOTE"] = {{"code", "NOTE"}, {"mode", "manual"}};
  ojson s =
      session("S9", "", "2026-02-01 10:00:00",
              {row("WBC", "5,2", "4 – 10", "", "WBC#0"), row("RBC", "7", "4-5"), row("HIDE", "1", "", "", "HIDE#0")});
  s["patient_id"] = "P-1";
  s["sample_id"] = "S9";
  s["phone"] = "+998901234567";
  ojson formula = row("FIB4", "1.3", "", "", "CUSTOM:FIB4");
  formula["_v65_custom"] = true;
  ojson manual = row("NOTE", "ok", "", "", "CUSTOM:NOTE");
  manual["_v65_custom"] = true;
  s["rows"].push_back(formula);
  s["rows"].push_back(manual);
  sessions.emplace("S9", s);
  ASSERT_TRUE(hide_rows(ws, "S9", {"HIDE#0"}));

  // Building the card can change the session, because a row without an id gets one written into
  // it. The generation is kept to show that this counts as a change.
  const std::uint64_t before = sessions.generation_of("S9");
  const ResultPanel p = build_result_panel(sessions, ws, "S9", Lang::en);
  ASSERT_EQ(p.key, "S9");
  // The session has no name, so the patient id becomes the title, while the id still appears in
  // the line below it.
  EXPECT_EQ(p.title, "P-1");
  EXPECT_EQ(p.meta, "+998901234567   ·   ID: P-1   ·   Sample: S9   ·   2026-02-01 10:00:00");
  // Five rows went in and one is hidden. The places count from zero over what is left, which makes
  // RBC number 1.
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows[0].state, RowState::normal);
  EXPECT_EQ(p.rows[0].mark, "●");
  EXPECT_EQ(p.rows[0].reference, "4 – 10");
  EXPECT_EQ(p.rows[1].state, RowState::high);
  EXPECT_EQ(p.rows[1].colours.background, "#FFF7F8");
  // a row shown without an id gets ROW: and its place among the visible rows, written into the row
  EXPECT_EQ(p.rows[1].id, "ROW:1");
  EXPECT_EQ(sessions.peek("S9")->at("rows")[1]["_v65_uid"], "ROW:1");
  EXPECT_GT(sessions.generation_of("S9"), before);
  EXPECT_EQ(p.rows[0].source, "Analyzer");
  EXPECT_EQ(p.rows[2].source, "Formula");
  EXPECT_EQ(p.rows[3].source, "Manual");
  EXPECT_EQ(p.rows[3].state, RowState::text);

  // an id already given is kept on the next showing
  const ResultPanel again = build_result_panel(sessions, ws, "S9", Lang::en);
  // The id was stored in the session, so a later card finds it there instead of numbering the row
  // again.
  EXPECT_EQ(again.rows[1].id, "ROW:1");

  const ResultPanel none = build_result_panel(sessions, ws, "missing", Lang::ru);
  EXPECT_FALSE(none.key);
  EXPECT_EQ(none.title, "Выберите пациента для просмотра результатов.");
  EXPECT_TRUE(none.rows.empty());
}

TEST(ResultPanel, HideAndRestoreRows) {
  ojson ws = default_workspace();
  EXPECT_TRUE(hide_rows(ws, "K", {"WBC#0", "RBC#0"}));
  // The result tells whether anything was added. One id is already hidden and the other is empty,
  // so nothing changes and the list below still holds two.
  EXPECT_FALSE(hide_rows(ws, "K", {"WBC#0", ""}));  // no duplicates, no empty ids
  EXPECT_EQ(ws["patients"]["K"]["hidden_rows"], ojson::array({"WBC#0", "RBC#0"}));
  EXPECT_TRUE(restore_rows(ws, "K"));
  EXPECT_TRUE(ws["patients"]["K"]["hidden_rows"].empty());
  // Nothing is hidden any more, so a second restore reports no change.
  EXPECT_FALSE(restore_rows(ws, "K"));
}

TEST(ResultPanel, ColumnsAndHeadings) {
  EXPECT_EQ(patient_column_heading(3, Lang::uz), "☎ Telefon");
  EXPECT_EQ(patient_column_heading(0, Lang::en), "✓");
  EXPECT_EQ(result_column_heading(0, Lang::en), "");
  EXPECT_EQ(result_column_heading(5, Lang::uz), "Me’yor");
  EXPECT_FALSE(result_column_editable(0));
  EXPECT_FALSE(result_column_editable(1));
  EXPECT_TRUE(result_column_editable(3));
  EXPECT_FALSE(result_column_editable(7));
}

// ---- texts ----

TEST(DashboardTexts, CatalogAndFallbacks) {
  EXPECT_EQ(t(Lang::ru, "visible"), "Показано");
  EXPECT_EQ(t(Lang::en, "templates"), "Report design");
  EXPECT_EQ(t(Lang::uz, "delete_selected"), "Belgilanganni o\u2018chirish");
  // An unknown key comes back as the text itself, so a gap in the catalog shows up on screen as
  // the key's name.
  EXPECT_EQ(t(Lang::en, "no_such_key"), "no_such_key");
  EXPECT_EQ(catalog().size(), 47u);
  EXPECT_EQ(arrival_title(Lang::en), "✓ New result received immediately");
  EXPECT_EQ(deleted_message(Lang::en, 1), "Patients moved to trash. (1)");
  EXPECT_EQ(window_title(Lang::en), "RE ROZ Uzivaderaz 6.10 — Patients and laboratory results");
  // Icons depend on the language as well as on the button: the same button has one in Uzbek and
  // none in Russian.
  EXPECT_EQ(button_icon("select_visible", Lang::uz), "patients");
  EXPECT_EQ(button_icon("select_visible", Lang::ru), "");
  EXPECT_EQ(button_icon("print_selected", Lang::en), "print");
  EXPECT_EQ(button_icon("print_selected", Lang::ru), "");
  EXPECT_EQ(button_icon("pdf_selected", Lang::en), "pdf");
  EXPECT_EQ(button_icon("advanced", Lang::uz), "");
}

// ---- header link status ----

TEST(LinkStatus, ByTimeOfLastPacket) {
  ManualClock clock;
  LinkActivity link;
  const double start = epoch_seconds(clock.wall_now());

  EXPECT_EQ(link_status_text(link, false, "", start, Lang::uz), "🔴 Apparat kutilmoqda  ·  Paket: 0");
  // A given status text replaces the default waiting text when the link is not running. When it is
  // running without recent packets, the waiting text is shown and "Ishlayapti" is not.
  EXPECT_EQ(link_status_text(link, false, "To'xtagan", start, Lang::uz), "🔴 To'xtagan  ·  Paket: 0");
  EXPECT_EQ(link_status_text(link, true, "Ishlayapti", start, Lang::en), "🟡 Waiting for analyzer  ·  Packets: 0");

  link.packets = 3;
  link.last_packet = start;
  // A packet counts as recent after 19 seconds and no longer after 20, so the limit itself is
  // already offline.
  clock.advance_ms(19'000);
  EXPECT_TRUE(device_online(link, epoch_seconds(clock.wall_now())));
  // A recent packet decides on its own: the status is green although the running flag is false
  // here.
  EXPECT_EQ(link_status_text(link, false, "", epoch_seconds(clock.wall_now()), Lang::en),
            "🟢 Connection active  ·  Packets: 3");
  clock.advance_ms(1'000);
  EXPECT_FALSE(device_online(link, epoch_seconds(clock.wall_now())));
  EXPECT_EQ(link_status_text(link, true, "", epoch_seconds(clock.wall_now()), Lang::en),
            "🟡 Waiting for analyzer  ·  Packets: 3");
}

TEST(LinkStatus, LastResultInLocalTime) {
  // The result's time is shown in local time, so the zone is fixed: 03:04:05.7 UTC becomes
  // 08:04:05 at plus five hours, with the fraction dropped. No packet time is set, so the status
  // stays at waiting.
  TzGuard tz(kPlusFive);
  LinkActivity link;
  link.packets = 12;
  link.last_result = 1767225600.0 + 3 * 3600 + 4 * 60 + 5.7;  // 2026-01-01 03:04:05.7 UTC
  EXPECT_EQ(
      link_status_text(link, true, "", link.last_result + 60, Lang::ru),
      "🟡 Ожидание анализатора  ·  Пакеты: 12  ·  Последний результат: "
      "08:04:05");
}

TEST(HealthTicker, TicksAtOnceThenEverySecondUntilDestroyed) {
  ManualClock clock;
  ManualScheduler scheduler(clock);
  int ticks = 0;
  auto ticker = std::make_unique<HealthTicker>(scheduler, [&] { ++ticks; });
  // The first tick happens inside the constructor, before the scheduler has moved.
  EXPECT_EQ(ticks, 1);
  scheduler.advance(999);
  EXPECT_EQ(ticks, 1);
  scheduler.advance(1);
  EXPECT_EQ(ticks, 2);
  // This moves the time from 1000 to 3500 ms and passes the ticks at 2000 and 3000, which brings
  // the count from 2 to 4.
  scheduler.advance(2'500);
  EXPECT_EQ(ticks, 4);
  // Destroying the ticker has to cancel its pending tick, since the callback refers to a local
  // counter.
  ticker.reset();
  scheduler.advance(5'000);
  EXPECT_EQ(ticks, 4);
}

TEST(HealthTicker, AFailingTickKeepsTicking) {
  ManualClock clock;
  ManualScheduler scheduler(clock);
  int ticks = 0;
  int logged = 0;
  // The errors below are expected, so their echo is turned off and they are counted through the
  // observer.
  set_log_echo(false);
  set_log_observer([&](std::string_view level, std::string_view) { logged += level == "ERROR" ? 1 : 0; });
  HealthTicker ticker(scheduler, [&] {
    ++ticks;
    throw std::runtime_error("boom");
  });
  scheduler.advance(2'000);
  // The observer holds a reference to the local counter, so it is removed before the test ends,
  // and the echo is restored for the tests that follow.
  set_log_observer(nullptr);
  set_log_echo(true);
  // The ticks fall at 0, 1000 and 2000 ms. Each throws, including the first one inside the
  // constructor, and each is logged without stopping the next.
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(logged, 3);
}

TEST(RefreshDebouncer, BurstEndsInOneRefreshAfterTheLastRequest) {
  ManualClock clock;
  ManualScheduler scheduler(clock);
  int refreshes = 0;
  RefreshDebouncer debounce(scheduler, [&] { ++refreshes; });
  for (int i = 0; i < 5; ++i) {
    debounce.schedule(kTypingRefreshDelayMs);
    scheduler.advance(100);
  }
  EXPECT_EQ(refreshes, 0);
  // The last request came at 400 ms and the loop ended at 500. The refresh comes at 540, so the
  // delay of 140 ms counts from the last request and not from the first.
  scheduler.advance(39);
  EXPECT_EQ(refreshes, 0);
  scheduler.advance(1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(debounce.pending());

  // a result (70 ms) replaces a pending list-rebuild request (100 ms)
  debounce.schedule();
  debounce.schedule(kResultRefreshDelayMs);
  scheduler.advance(70);
  EXPECT_EQ(refreshes, 2);
  // The replaced request would have been due within this time; the count stays at 2, so it was
  // dropped and not merely overtaken.
  scheduler.advance(100);
  EXPECT_EQ(refreshes, 2);
}

TEST(PanelStacking, StacksBelow1080AndRegridsOnlyOnChange) {
  PanelStacking s;
  EXPECT_TRUE(s.update(1079));
  EXPECT_TRUE(s.stacked());
  // The width changes but stays on the same side of 1080, so no new layout is reported.
  EXPECT_FALSE(s.update(1000));
  EXPECT_TRUE(s.update(1080));
  EXPECT_FALSE(s.stacked());
  int regrids = 0;
  PanelStacking grow;
  // Each width is compared with the previous state: 1000 stacks, 1100 unstacks, 1200 and the
  // second 1100 change nothing, and the last 1000 stacks again.
  for (int w : {1000, 1100, 1200, 1100, 1000}) regrids += grow.update(w) ? 1 : 0;
  EXPECT_EQ(regrids, 3);  // stacked at the first size, side by side, stacked again
}

// ---- live visual ----

std::vector<ojson> all_eight() {
  std::vector<ojson> rows;
  for (const char* code : {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT"})
    rows.push_back(row(code, "5", "4-10"));
  return rows;
}

// The pointers refer into the given vector, so it has to outlive them and must not grow or shrink
// while they are used.
std::vector<const ojson*> ptrs(const std::vector<ojson>& rows) {
  std::vector<const ojson*> out;
  for (const ojson& r : rows) out.push_back(&r);
  return out;
}

VisualPrefs cards_on() { return visual_prefs(ojson{{"graph_extra_indicators", true}}); }

TEST(LiveVisual, Notices) {
  const std::vector<ojson> rows = all_eight();
  const auto visible = ptrs(rows);
  const VisualPrefs off = visual_prefs(ojson::object());
  EXPECT_FALSE(off.indicators);
  // The cast gives both entries of the list the same type, which the loop needs. Disabled
  // indicators are reported before a missing patient, so the notice is the same with rows and
  // without.
  for (const auto* r : {&visible, static_cast<const std::vector<const ojson*>*>(nullptr)}) {
    const VisualLayout l = layout_visual(600, 122, r, off, Lang::en);
    ASSERT_TRUE(l.notice);
    EXPECT_EQ(l.notice->text, "Additional graph indicators are disabled");
    EXPECT_TRUE(l.cards.empty());
  }
  const VisualLayout none = layout_visual(600, 122, nullptr, cards_on(), Lang::en);
  EXPECT_EQ(none.notice->text, "Select a patient to view results.");
  // The notice stands at the centre of the canvas, half of 600 by 122.
  EXPECT_EQ(none.notice->at, (Point{300, 61}));
  EXPECT_EQ(none.notice->colour, "#60717E");

  // WBC is a configured code without a number, and CRP has a number but is not configured. Neither
  // gives a card, so the text notice takes their place.
  const std::vector<ojson> words = {row("WBC", "Positive"), row("CRP", "5")};
  const auto word_rows = ptrs(words);
  const VisualLayout text = layout_visual(600, 122, &word_rows, cards_on(), Lang::en);
  EXPECT_EQ(text.notice->text, "Text");
  EXPECT_EQ(text.background, (Rect{0, 0, 600, 122}));
}

TEST(LiveVisual, SixCardsInConfiguredOrder) {
  const std::vector<ojson> rows = all_eight();
  const auto visible = ptrs(rows);
  const VisualLayout l = layout_visual(800, 122, &visible, cards_on(), Lang::en);
  EXPECT_FALSE(l.notice);
  // Eight rows have usable numbers, but at most six cards are drawn, so MCHC and PLT are left out.
  ASSERT_EQ(l.cards.size(), 6u);
  const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH"};
  // Six cards have seven gaps of 8 around them: (800 - 56) / 6 = 124. Each card then starts 132 to
  // the right of the one before.
  const double w = (800 - 8 * 7) / 6.0;  // 124
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const VisualCard& c = l.cards[i];
    EXPECT_EQ(c.code, codes[i]);
    EXPECT_DOUBLE_EQ(c.rect.x, 8 + i * (w + 8));
    EXPECT_DOUBLE_EQ(c.rect.w, w);
    EXPECT_DOUBLE_EQ(c.rect.y, 8);
    EXPECT_DOUBLE_EQ(c.rect.h, 104);
  }
  const VisualCard& first = l.cards[0];
  EXPECT_EQ(first.fill, "#EAF6F2");
  EXPECT_EQ(first.code_label.anchor, Anchor::west);
  EXPECT_EQ(first.code_label.at, (Point{18, 20}));
  EXPECT_EQ(first.value_label.at, (Point{8 + w / 2, 51}));
  EXPECT_EQ(first.value_label.text, "5");
  EXPECT_EQ(first.unit_label.at.y, 72);
  ASSERT_TRUE(first.track);
  EXPECT_EQ(*first.track, (Rect{18, 91, w - 20, 7}));
  ASSERT_TRUE(first.marker);
  // The marker shows where the value lies between the bounds: (5 - 4) / (10 - 4) is one sixth of
  // the track. Its x is two less than that point, so two is added back in the comparison below.
  EXPECT_DOUBLE_EQ(first.position, 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(first.marker->x + 2, 18 + (w - 20) / 6.0);
  EXPECT_EQ(first.range_label->text, "4 — 10");
  EXPECT_EQ(first.range_label->at.y, 110);
}

TEST(LiveVisual, NarrowCanvasKeepsMinimumsAndMissingCodesLeaveNoGap) {
  std::vector<ojson> rows = all_eight();
  rows.erase(rows.begin() + 1);                  // no RBC
  rows.push_back(row("HGB", "200", "120-160"));  // a later HGB replaces the first
  rows.push_back(row("MCV", "50", "80.5-100,5"));
  const auto visible = ptrs(rows);
  const VisualLayout l = layout_visual(300, 80, &visible, cards_on(), Lang::en);
  // The canvas is raised to at least 360 by 120. Even so, (360 - 56) / 6 is about 51 per card, so
  // the minimum width of 95 applies and the last card ends at 618.
  EXPECT_EQ(l.width, 360);
  EXPECT_EQ(l.height, 120);
  ASSERT_EQ(l.cards.size(), 6u);
  EXPECT_EQ(l.cards[1].code, "HGB");
  EXPECT_EQ(l.cards[5].code, "MCHC");
  for (const VisualCard& c : l.cards) EXPECT_DOUBLE_EQ(c.rect.w, 95);  // runs past the visible edge
  EXPECT_DOUBLE_EQ(l.cards[5].rect.x, 8 + 5 * 103);
  EXPECT_DOUBLE_EQ(l.cards[0].rect.h, 102);

  const VisualCard& hgb = l.cards[1];
  EXPECT_EQ(hgb.state, RowState::high);
  EXPECT_EQ(hgb.fill, "#FCEEEF");
  EXPECT_EQ(hgb.accent, "#A94051");
  EXPECT_EQ(hgb.value_label.text, "200");
  // Unlimited, the position would be (200 - 120) / (160 - 120) = 2, so it is held at 1. The low
  // MCV below is held at 0 in the same way.
  EXPECT_DOUBLE_EQ(hgb.position, 1.0);  // above the range: at the track's right end, not beyond
  EXPECT_DOUBLE_EQ(hgb.marker->x + 2, hgb.track->x + hgb.track->w);

  const VisualCard& mcv = l.cards[3];
  EXPECT_EQ(mcv.state, RowState::low);
  EXPECT_EQ(mcv.accent, "#3D6796");
  EXPECT_DOUBLE_EQ(mcv.position, 0.0);
  EXPECT_EQ(mcv.range_label->text, "80.5 — 100.5");
}

TEST(LiveVisual, NoTrackWithoutTwoDistinctBounds) {
  const std::vector<ojson> rows = {row("WBC", "5", "5-5"), row("RBC", "4", "<5"), row("HGB", "4", "")};
  const auto visible = ptrs(rows);
  // A track needs a span to divide by: 5-5 has none, "<5" has one bound and the empty reference
  // has no bound. The cards are still drawn, and with four gaps of 8 each is (700 - 32) / 3 wide.
  const VisualLayout l = layout_visual(700, 122, &visible, cards_on(), Lang::en);
  ASSERT_EQ(l.cards.size(), 3u);
  for (const VisualCard& c : l.cards) {
    EXPECT_FALSE(c.track);
    EXPECT_FALSE(c.marker);
    EXPECT_FALSE(c.range_label);
  }
  // three cards share the width
  EXPECT_DOUBLE_EQ(l.cards[0].rect.w, (700 - 32) / 3.0);
}

TEST(LiveVisual, ConfiguredCodesAndBoundFormat) {
  // The codes may be separated by commas or semicolons; they are trimmed, put in upper case and
  // kept in the order given. The number 1 switches the indicators on just as true does.
  const VisualPrefs p = visual_prefs(ojson{{"graph_extra_indicators", 1}, {"graph_indicator_codes", "plt, crp;wbc"}});
  EXPECT_EQ(p.codes, (std::vector<std::string>{"PLT", "CRP", "WBC"}));
  const std::vector<ojson> rows = all_eight();
  const auto visible = ptrs(rows);
  const VisualLayout l = layout_visual(600, 122, &visible, p, Lang::en);
  // CRP is configured but has no row, so it gives no card, and WBC takes the place right after
  // PLT.
  ASSERT_EQ(l.cards.size(), 2u);
  EXPECT_EQ(l.cards[0].code, "PLT");
  EXPECT_EQ(l.cards[1].code, "WBC");

  EXPECT_EQ(format_bound(4.0), "4");
  EXPECT_EQ(format_bound(150.5), "150.5");
  EXPECT_EQ(format_bound(0.125), "0.125");
  // Bounds are written with up to six significant digits and no trailing zeros, so a larger number
  // switches to exponent form.
  EXPECT_EQ(format_bound(1234567), "1.23457e+06");
}

}  // namespace
}  // namespace vx::dashboard
