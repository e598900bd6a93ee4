/*
 * Takes analyzer items through a model's parameter profile and checks both the resulting sessions
 * and the profile file on disk. An item is first mapped, which names it, registers an unseen code
 * or drops a switched-off one; what is left is grouped into a session, and the work after that
 * tags the new row, recomputes formula rows and rebuilds the params texts. The steps depend on
 * this order, since the last one needs the row that grouping made. The JSON file in a temporary
 * folder is the state they share, and many tests rewrite it between items as a lab's edits would.
 * Other tests call the profile functions directly on hand-made sessions, or make the file damaged
 * or impossible to write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "patients/profiles.hpp"
#include "test_support.hpp"
#include "common/sessions.hpp"
#include "intake/intake.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// An empty sample leaves the item without an id of its own; grouping then has to build the session
// key from other fields.
ojson item(const std::string& code, const std::string& value, const std::string& sample = "S1",
           const std::string& name = "", const std::string& unit = "", const std::string& ref = "") {
  ResultItem it;
  it.timestamp = "2024-01-02 10:00:00";
  it.sample_id = sample;
  it.test_code = code;
  it.test_name = name;
  it.value = value;
  it.unit = unit;
  it.reference_range = ref;
  ojson j;
  to_json(j, it);
  return j;
}

// Each test gets its own folder, sessions and log list, so nothing registered in one test reaches
// another. The key is resolved from an alias with blanks around it and comes out as
// MINDRAY_BC6000.
struct ProfilesFixture : ::testing::Test {
  TempDir tmp;
  fs::path file = tmp.path / "vexal_parameter_profiles.json";
  std::string key = profile_key(" bc-6000 ");
  std::vector<std::pair<std::string, std::string>> logs;

  // What the intake does for one line: map, group, then the after-work on the item's session.
  SessionMap sessions;
  // Grouping and the after-work update these three in place, so they add up over the items of one
  // test.
  long long count = 0;
  std::string protocol;
  std::vector<std::string> columns;

  void SetUp() override {
    set_log_echo(false);
    // The observer writes into this fixture's list through the captured pointer, so it must be
    // taken off before the fixture is gone; TearDown does that.
    set_log_observer([this](std::string_view level, std::string_view msg) { logs.emplace_back(level, msg); });
  }
  void TearDown() override {
    set_log_observer(nullptr);
    set_log_echo(true);
  }

  // Reads the file itself, so codes registered but not yet written do not show. The result is
  // dereferenced unchecked: call it once the file exists and parses.
  ojson stored() { return *read_json_file(file).value; }
  // A code that is not there is added as null to the copy in memory, not to the file.
  ojson& params_of(const std::string& code) { return profile_at()["parameters"][code]; }
  ojson data;
  // Reads the file again into data and returns a reference into it. The next call replaces data,
  // so take a copy before calling again; an edit reaches the file through put_profile.
  ojson& profile_at() {
    data = stored();
    return data["profiles"][key];
  }
  void put_profile(const ojson& profile) { save_profile(file, key, profile); }

  // Returns false when the profile drops the item; the sessions and the count are then untouched.
  // Otherwise the key returned by the grouping leads to the session for the after-work, which adds
  // new names to columns.
  bool intake(const ojson& it, const std::string& lang = "uz") {
    std::optional<ojson> mapped = map_item_through_profile(file, key, lang, it);
    if (!mapped) return false;
    std::string skey = group_result_item(sessions, *mapped, IntakeCounters{count, protocol, columns}, false);
    ojson* s = sessions.find(skey);
    profile_after_grouping(*s, *mapped, file, key, lang, columns);
    return true;
  }
  const ojson& session(const std::string& k = "S1") { return *sessions.peek(k); }
  // Names as displayed, in row order, so a test can check naming and sorting together.
  std::vector<std::string> row_names(const std::string& k = "S1") {
    std::vector<std::string> out;
    for (const auto& r : session(k)["rows"]) out.push_back(r.value("test_name", ""));
    return out;
  }
};

TEST(ProfileKeys, ModelKeyLanguageAndCode) {
  // The model as the configuration stores it: a key, an alias's key, else the default.
  EXPECT_EQ(profile_key(" bc-6000 "), "MINDRAY_BC6000");
  // A stored key resolves to itself, so resolving twice changes nothing.
  EXPECT_EQ(profile_key("MINDRAY_BC6000"), "MINDRAY_BC6000");
  EXPECT_EQ(profile_key(" mindray_bc20 "), "MINDRAY_BC20");
  // Lower case is not accepted for every key: mindray_bc20 above is found, while this one falls to
  // the default.
  EXPECT_EQ(profile_key(" mindray_bc6000 "), "AUTO_MINDRAY");
  EXPECT_EQ(profile_key("MEK-6510"), "AUTO_MINDRAY");
  EXPECT_EQ(profile_key(""), "AUTO_MINDRAY");
  EXPECT_EQ(profile_key("  \t "), "AUTO_MINDRAY");
  EXPECT_EQ(profile_language("RU"), "ru");
  EXPECT_EQ(profile_language("de"), "uz");
  // Outer blanks go, inner runs shrink to one and letters become capitals, so differently typed
  // codes meet in one entry.
  EXPECT_EQ(parameter_code(ojson{{"test_code", "  rdw   cv "}}), "RDW CV");
  EXPECT_EQ(parameter_code(ojson{{"_source_code", "WBC"}, {"test_code", "X"}}), "WBC");
  // A blank _source_code and an empty test_code are passed over for the name, whose Cyrillic
  // letters are capitalized too.
  EXPECT_EQ(parameter_code(ojson{{"_source_code", " "}, {"test_code", ""}, {"test_name", "гемоглобин"}}), "ГЕМОГЛОБИН");
  EXPECT_EQ(parameter_code(ojson::object()), "");
}

TEST_F(ProfilesFixture, FirstSeenCodesAreRegisteredAtTheEnd) {
  ASSERT_TRUE(intake(item("WBC", "5.1", "S1", "White cells", "10^9/L", "4-10")));
  ojson all = stored();
  EXPECT_EQ(all["version"], 1);
  const ojson& wbc = all["profiles"]["MINDRAY_BC6000"]["parameters"]["WBC"];
  // The one name the analyzer sent fills the three languages, so a new code has a name in
  // whichever is chosen until the lab edits it.
  EXPECT_EQ(wbc, (ojson{{"code", "WBC"},
                        {"name_uz", "White cells"},
                        {"name_ru", "White cells"},
                        {"name_en", "White cells"},
                        {"unit", "10^9/L"},
                        {"reference", ""},
                        {"enabled", true},
                        {"order", 1}}));
  // The range is this patient's: the row keeps it and the profile takes none.
  EXPECT_EQ(session("S1")["rows"][0]["reference_range"], "4-10");
  EXPECT_EQ(all["profiles"]["MINDRAY_BC6000"]["formulas"], ojson::array());

  ASSERT_TRUE(intake(item(" hgb ", "150")));  // name falls back to the code as received, trimmed
  EXPECT_EQ(params_of("HGB")["order"], 2);
  EXPECT_EQ(params_of("HGB")["name_ru"], "hgb");

  // A known code is not registered again: the lab's edits stay.
  ojson p = profile_at();
  p["parameters"]["WBC"]["name_uz"] = "Leykotsitlar";
  put_profile(p);
  // The lower-case code must find the WBC entry. The name it brings is ignored in favour of the
  // edited one.
  ASSERT_TRUE(intake(item("wbc", "6.0", "S2", "Other name")));
  EXPECT_EQ(params_of("WBC")["name_uz"], "Leykotsitlar");
  EXPECT_EQ(profile_at()["parameters"].size(), 2u);
  EXPECT_EQ(session("S2")["rows"][0]["test_name"], "Leykotsitlar");
  EXPECT_EQ(session("S2")["rows"][0]["_source_code"], "WBC");
  // The tag is on the stored item as well as on the row, so the code can still be told from the
  // item alone.
  EXPECT_EQ(raw_item(session("S2"), 0)["_source_code"], "WBC");
}

TEST_F(ProfilesFixture, ASwitchedOffCodeIsDroppedBeforeGrouping) {
  ojson p = load_profile(file, key);
  // Null, 0 and empty text switch a code off just as false does; a non-empty text such as "yes"
  // leaves it on.
  for (auto [code, enabled] : std::vector<std::pair<std::string, ojson>>{
           {"OFF1", false}, {"OFF2", nullptr}, {"OFF3", 0}, {"OFF4", ""}, {"ON1", true}, {"ON2", "yes"}})
    p["parameters"][code] = {{"code", code}, {"enabled", enabled}};
  p["parameters"]["ON3"] = {{"code", "ON3"}};  // missing counts as on
  put_profile(p);
  for (const char* code : {"OFF1", "OFF2", "OFF3", "OFF4"}) {
    EXPECT_FALSE(intake(item(code, "1", "SX"))) << code;
  }
  EXPECT_FALSE(sessions.contains("SX"));  // a session of switched-off lines only is never made
  // Dropped items are not counted, because the drop comes before the grouping that counts.
  EXPECT_EQ(count, 0);
  for (const char* code : {"ON1", "ON2", "ON3"}) EXPECT_TRUE(intake(item(code, "1"))) << code;
  EXPECT_EQ(session()["rows"].size(), 3u);
}

TEST_F(ProfilesFixture, NamesFollowTheLanguageAndProfileUnitsWinOnlyWhenSet) {
  ojson p = load_profile(file, key);
  // The unit is listed in lab_set and filled in, so it replaces the analyzer's. The reference is
  // neither, so the patient's range stays.
  p["parameters"]["HGB"] = {{"code", "HGB"}, {"name_uz", "Gemoglobin"}, {"name_ru", "Гемоглобин"},
                            {"name_en", ""}, {"unit", "g/L"},           {"reference", ""},
                            {"order", 1},    {"lab_set", {"unit"}}};
  // Being listed in lab_set is not enough: the blank unit gives way to the analyzer's, while the
  // filled reference wins.
  p["parameters"]["PLT"] = {{"code", "PLT"},          {"name_uz", ""}, {"unit", " "},
                            {"reference", "150-400"}, {"order", 2},    {"lab_set", {"unit", "reference"}}};
  put_profile(p);
  struct Case {
    std::string code, lang, name, unit, ref;
  } cases[] = {
      {"HGB", "ru", "Гемоглобин", "g/L", "120-160"},  // the analyzer's reference stays: profile's is empty
      {"HGB", "en", "Gemoglobin", "g/L", "120-160"},  // empty English name falls back to Uzbek
      {"HGB", "xx", "Gemoglobin", "g/L", "120-160"},
      {"PLT", "uz", "PLT", "10^9/L", "150-400"},  // no names: the code; a blank unit keeps the analyzer's
  };
  for (const auto& c : cases) {
    // HGB arrives with mmol, so g/L in the result can only have come from the profile.
    auto m = map_item_through_profile(
        file, key, c.lang, item(c.code, "1", "S1", "analyzer name", c.code == "HGB" ? "mmol" : "10^9/L", "120-160"));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["test_name"], c.name) << c.code << c.lang;
    EXPECT_EQ((*m)["unit"], c.code == "HGB" ? c.unit : "10^9/L") << c.code << c.lang;
    EXPECT_EQ((*m)["reference_range"], c.ref) << c.code << c.lang;
    EXPECT_EQ((*m)["_source_code"], c.code);
  }
  // An entry without code or names: the item's own name.
  p["parameters"]["MON"] = ojson{{"enabled", true}};
  put_profile(p);
  auto m = map_item_through_profile(file, key, "uz", item("MON", "1", "S1", "Monocytes"));
  EXPECT_EQ((*m)["test_name"], "Monocytes");
}

TEST_F(ProfilesFixture, FormulaRowsAreRecomputedAtEveryLine) {
  ojson p = load_profile(file, key);
  // Formulas run in the order of the list, and a later one can use an earlier result. Names match
  // without regard to case or blanks: { hgb } finds HGB, and the code " mchc_x " is stored as
  // MCHC_X.
  p["formulas"] = ojson::array({
      {{"code", " mchc_x "},
       {"name_uz", "MCHC hisob"},
       {"name_ru", "MCHC расч"},
       {"formula", "{ hgb } / {rbc}"},
       {"unit", "pg"},
       {"reference", "27-31"},
       {"decimals", 0}},
      {{"code", "DOUBLE"}, {"formula", "MCHC_X * 2"}, {"decimals", 1}},  // uses the earlier result, bare name
      {{"code", "BROKEN"}, {"formula", "{PLT} / 2"}},                    // PLT never arrives: skipped
      {{"code", "AFTER"}, {"formula", "{BROKEN} + 1"}},                  // fails with it
      {{"code", "OFF"}, {"formula", "1"}, {"enabled", false}},
      {{"formula", "{HGB} - 100"}, {"decimals", "x"}},  // no code: FORMULA; bad decimals: 2
      "not a formula",
  });
  put_profile(p);
  ASSERT_TRUE(intake(item("HGB", "150")));
  ASSERT_TRUE(intake(item("RBC", "5,0")));
  ASSERT_TRUE(intake(item("RBC", "6")));  // a later row of the same code replaces the value...
  ASSERT_TRUE(intake(item("RBC", "5")));  // ...in place: the last one counts

  const ojson& rows = session()["rows"];
  // These pointers lead into the session's rows, so they hold only while the rows are left alone.
  std::map<std::string, const ojson*> formula_rows;
  std::vector<std::string> order;
  for (const auto& r : rows) {
    order.push_back(r["test_name"]);
    if (r.value("_dudovaziva_formula", false)) formula_rows[r["test_code"]] = &r;
  }
  // Of the seven entries three give a row. The two that depend on PLT, the disabled one and the
  // plain text give none, and four recalculations still leave one row per formula.
  ASSERT_EQ(formula_rows.size(), 3u);  // made again, never piled up
  // Formula codes are not profile parameters: they sort after them, by name.
  EXPECT_EQ(order, (std::vector<std::string>{"HGB", "RBC", "RBC", "RBC", "DOUBLE", "FORMULA", "MCHC hisob"}));
  const ojson& mchc = *formula_rows.at("MCHC_X");
  // 150 / 5 is 30, written with two decimals. Value and result carry the same text, as do
  // reference_range and norma, and the flag marks the row as one to be replaced at the next
  // recalculation.
  EXPECT_EQ(mchc, (ojson{{"test_code", "MCHC_X"},
                         {"test_name", "MCHC hisob"},
                         {"parameter", "MCHC hisob"},
                         {"value", "30.00"},
                         {"result", "30.00"},
                         {"unit", "pg"},
                         {"reference_range", "27-31"},
                         {"norma", "27-31"},
                         {"abnormal_flag", ""},
                         {"status", "F"},
                         {"_source_code", "MCHC_X"},
                         {"_dudovaziva_formula", true}}));  // decimals 0 counts as 2
  // 30 * 2 with one decimal gives 60.0. The next check is 150 - 100 with the fallback of two
  // decimals, 50.00.
  EXPECT_EQ((*formula_rows.at("DOUBLE"))["value"], "60.0");
  EXPECT_EQ((*formula_rows.at("FORMULA"))["value"], "50.00");
  EXPECT_EQ(session()["params"]["MCHC hisob"], "30.00 pg (27-31)");

  // A language switch names formula rows in Russian at the next recalculation.
  ojson s = session();
  recalculate_formulas(s, load_profile(file, key), "ru", nullptr);
  EXPECT_TRUE(s["params"].contains("MCHC расч"));
}

TEST_F(ProfilesFixture, RowsSortByProfileOrderThenName) {
  ojson p = load_profile(file, key);
  p["parameters"]["B"] = {{"code", "B"}, {"order", 2}};
  p["parameters"]["A"] = {{"code", "A"}, {"order", 5}};
  p["parameters"]["Z"] = {{"code", "Z"}, {"order", 0}};    // 0 counts as 9999
  p["parameters"]["Y"] = {{"code", "Y"}, {"order", "x"}};  // not a number: 9999 too
  put_profile(p);
  ojson s = {{"rows", ojson::array({
                          {{"test_code", "U2"}, {"test_name", "u-b"}},
                          {{"test_code", "Z"}, {"test_name", "z"}},
                          {{"test_code", "A"}, {"test_name", "a"}},
                          {{"test_code", "U1"}, {"test_name", "u-a"}},
                          {{"test_code", "Y"}, {"test_name", "y"}},
                          {{"test_code", "B"}, {"test_name", "b2"}},
                          {{"test_code", "B"}, {"test_name", "b1"}},
                          {{"test_code", "A"}, {"test_name", "a"}, {"value", "second"}},
                      })}};
  rebuild_session_params(s, load_profile(file, key), nullptr);
  std::vector<std::string> names;
  for (const auto& r : s["rows"]) names.push_back(r["test_name"]);
  // B has order 2 and comes first, its two rows by name; A with 5 follows. Y and Z share 9999 and
  // go by name. Codes without a profile entry come after even those: u-a stands behind z, although
  // its name would sort earlier.
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2", "a", "a", "y", "z", "u-a", "u-b"}));
  EXPECT_FALSE(s["rows"][2].contains("value"));  // equal keys keep their order
  EXPECT_EQ(s["rows"][3]["value"], "second");
}

TEST_F(ProfilesFixture, ParamsTextsAndColumns) {
  // The stale entry shows that params is built anew from the rows and not added to.
  ojson s = {
      {"params", {{"stale", "x"}}},
      {"rows", ojson::array({
                   {{"test_code", "HGB"},
                    {"test_name", " Hb "},
                    {"value", " 12.5 "},
                    {"unit", "g/L"},
                    {"reference_range", "11.5-16.5"}},
                   {{"test_code", "X"}, {"test_name", ""}, {"result", "7"}},
                   {{"test_code", ""}, {"test_name", " "}, {"value", "lost"}},
                   {{"test_code", "N"}, {"test_name", "Note"}, {"value", ""}, {"unit", " "}, {"reference_range", ""}},
                   {{"test_code", "HGB"}, {"test_name", "Hb"}, {"value", "13"}},
               })}};
  std::vector<std::string> cols = {"X"};
  rebuild_session_params(s, ojson::object(), &cols);
  // The row without a name is listed under its code X and takes its text from result. The row with
  // neither name nor code is left out. Both HGB rows write to Hb, and the later value 13 replaces
  // 12.5 with its unit and range. An empty value with blank unit and range gives empty text.
  EXPECT_EQ(s["params"], (ojson{{"X", "7"}, {"Hb", "13"}, {"Note", ""}}));  // sorted by name: "" first
  // New names go to the end and X is not repeated, so columns already there keep their places.
  EXPECT_EQ(cols, (std::vector<std::string>{"X", "Hb", "Note"}));

  ojson t = {
      {"rows",
       ojson::array({{{"test_code", "HGB"}, {"value", "12.5"}, {"unit", "g/L"}, {"reference_range", "11.5-16.5"}}})}};
  // Without a name the code serves as the key. The text is the value, the unit, then the range in
  // brackets.
  rebuild_session_params(t, ojson::object(), nullptr);
  EXPECT_EQ(t["params"]["HGB"], "12.5 g/L (11.5-16.5)");
}

TEST_F(ProfilesFixture, AnItemWithoutIdsIsTaggedThroughItsStoredItem) {
  ojson it = item("WBC", "5", "");
  it["source_addr"] = "10.0.0.5:700";
  it["message_control_id"] = "77";
  auto mapped = map_item_through_profile(file, key, "uz", it);
  ASSERT_TRUE(mapped);
  std::string skey = group_result_item(sessions, *mapped, IntakeCounters{count, protocol, columns}, false);
  // Without a sample id the key is the source address and the control id joined by a dash.
  EXPECT_EQ(skey, "10.0.0.5:700-77");
  ojson* found = nullptr;
  // The visit goes through the entries without stopping, so the test on found keeps the first
  // match.
  sessions.for_each_entry([&](SessionMap::Entry& e) {
    if (!found && session_holds_raw_item(e.session, *mapped)) found = &e.session;
  });
  ASSERT_NE(found, nullptr);
  profile_after_grouping(*found, *mapped, file, key, "uz", columns);
  EXPECT_EQ((*found)["rows"][0]["_source_code"], "WBC");
  EXPECT_EQ((*found)["params"]["WBC"], "5");
  // The same code with another value does not count as held: the comparison is on more than the
  // code.
  EXPECT_FALSE(session_holds_raw_item(*found, item("WBC", "6", "")));
}

TEST(ProfileRows, NewestUntaggedRowGetsTheCode) {
  ojson s = {{"rows", ojson::array({{{"test_code", "A"}}, {{"test_code", "B"}}, {{"_source_code", "C"}}, "x"})}};
  // Seen from the end, "x" is no row and C has its tag already, so B is the newest row without
  // one. A, also untagged, must stay as it is.
  tag_newest_row(s, "NEW");
  EXPECT_EQ(s["rows"][1]["_source_code"], "NEW");
  EXPECT_FALSE(s["rows"][0].contains("_source_code"));
  EXPECT_EQ(s["rows"][2]["_source_code"], "C");
}

TEST_F(ProfilesFixture, ADamagedFileIsMovedAsideBeforeTheDefaultsAreSaved) {
  // Four kinds of damage: JSON cut short, a list at the top, profiles that are a list, and a byte
  // that is not UTF-8. The second and third parse well, so the shape has to be checked too.
  for (std::string damaged :
       {std::string("{\"profiles\": {\"MINDRAY_BC6000\": "), std::string("[1, 2]"),
        std::string("{\"version\": 1, \"profiles\": [\"hand edited\"]}"), std::string("\xFF{}")}) {
    // Emptied for each case, so that exactly one moved file can be expected below.
    for (const auto& e : fs::directory_iterator(tmp.path)) fs::remove_all(e.path());
    std::ofstream(file, std::ios::binary) << damaged;
    logs.clear();
    ASSERT_TRUE(intake(item("WBC", "5")));
    std::vector<fs::path> bad;
    for (const auto& e : fs::directory_iterator(tmp.path))
      if (e.path().filename().string().rfind("vexal_parameter_profiles.json.bad-", 0) == 0) bad.push_back(e.path());
    ASSERT_EQ(bad.size(), 1u) << damaged;
    // The moved file keeps the damaged bytes unchanged, so hand edits can still be recovered from
    // it.
    EXPECT_EQ(read_text(bad[0]), damaged);
    EXPECT_EQ(stored()["profiles"]["MINDRAY_BC6000"]["parameters"]["WBC"]["order"], 1) << damaged;
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs[0].second.find("moved aside"), std::string::npos);
  }
  // A sound file is never moved.
  for (const auto& e : fs::directory_iterator(tmp.path)) fs::remove_all(e.path());
  ASSERT_TRUE(intake(item("RBC", "5")));
  ASSERT_TRUE(intake(item("HGB", "5")));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++files;
  // One file in the folder means that neither a moved copy nor a leftover of writing lies beside
  // the profile.
  EXPECT_EQ(files, 1);
}

TEST_F(ProfilesFixture, AFailedWriteDuringIntakeKeepsTheRow) {
  // A data folder whose place is taken by a file: no write can succeed, whoever runs the test.
  std::ofstream(tmp.path / "blocked") << "x";
  // A regular file stands where the parent folder should be, so the folder cannot be made and the
  // write fails even with full rights.
  file = tmp.path / "blocked" / "vexal_parameter_profiles.json";
  ASSERT_TRUE(intake(item("WBC", "5.1", "S1", "", "10^9/L")));
  ASSERT_TRUE(intake(item("HGB", "150")));
  // Neither code could be registered, so there is no order to go by and the rows sort by name,
  // although WBC came first.
  EXPECT_EQ(row_names(), (std::vector<std::string>{"HGB", "WBC"}));
  EXPECT_EQ(session()["params"]["WBC"], "5.1 10^9/L");
  EXPECT_EQ(count, 2);
  // One error for each of the two items: a failed registration is tried again with the next new
  // code.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].first, "ERROR");
  EXPECT_NE(logs[0].second.find("could not be written"), std::string::npos);
  // The settings actions still see the failure.
  EXPECT_ANY_THROW(save_profile(file, key, load_profile(file, key, false)));
  // Called directly, the registration throws; through the mapping, the same failure is logged and
  // the item goes on.
  EXPECT_ANY_THROW(ensure_parameter(file, key, item("PLT", "1")));
}

TEST_F(ProfilesFixture, AReadOnlyFolderDuringIntakeKeepsTheRow) {
  ASSERT_TRUE(intake(item("WBC", "5")));
  // Without write permission on the folder no file can be created or renamed in it, though the
  // profile can still be read.
  fs::permissions(tmp.path, fs::perms::owner_read | fs::perms::owner_exec);
  // A privileged user may write regardless of the mode, so the real access is tested before
  // anything is expected to fail.
  bool blocked = ::access(tmp.path.c_str(), W_OK) != 0;
  if (blocked) {
    ASSERT_TRUE(intake(item("RBC", "4.5")));
    EXPECT_EQ(row_names(), (std::vector<std::string>{"WBC", "RBC"}));  // known code first, the new one after
    // RBC was shown but not registered: the file still holds WBC alone.
    EXPECT_EQ(stored()["profiles"][key]["parameters"].size(), 1u);
    EXPECT_FALSE(logs.empty());
  }
  // Given back before the skip below leaves the test, so that the folder's contents can be
  // removed.
  fs::permissions(tmp.path, fs::perms::owner_all);
  if (!blocked) GTEST_SKIP() << "this user can write into a read-only folder";
}

TEST_F(ProfilesFixture, EditsSavedBetweenLinesTakeEffectAtOnce) {
  ASSERT_TRUE(intake(item("WBC", "5")));
  // Rewritten in place with the same size within the same clock tick: still seen.
  std::string text = read_text(file);
  std::string edited = text;
  // The searched text is 16 characters long and so is its replacement. It relies on the file
  // having one space after the colon; if it were not found, replace would throw.
  edited.replace(edited.find("\"name_uz\": \"WBC\""), 16, "\"name_uz\": \"WBX\"");
  ASSERT_EQ(edited.size(), text.size());
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << edited; }
  ASSERT_TRUE(intake(item("WBC", "6", "S2")));
  // The new name shows that the file is read by content: its size and possibly its time are the
  // same as before.
  EXPECT_EQ(session("S2")["rows"][0]["test_name"], "WBX");
}

TEST_F(ProfilesFixture, ReapplicationRenamesDropsAndRecomputes) {
  ASSERT_TRUE(intake(item("HGB", "150", "S1", "", "g/L", "120-160")));
  ASSERT_TRUE(intake(item("RBC", "5")));
  ASSERT_TRUE(intake(item("PLT", "200")));
  ojson p = load_profile(file, key);
  p["parameters"]["HGB"]["name_ru"] = "Гемоглобин";
  p["parameters"]["HGB"]["unit"] = "g/dL";
  p["parameters"]["HGB"]["lab_set"] = {"unit"};
  p["parameters"]["PLT"]["enabled"] = false;
  p["formulas"] = ojson::array({{{"code", "R"}, {"formula", "HGB / RBC"}, {"name_ru", "Индекс"}}});
  put_profile(p);
  // A copy of the grouped session, with a hand-made row and a value that is no row added to it.
  ojson s = session();
  s["rows"].push_back({{"test_code", "CUSTOM1"}, {"test_name", "Manual"}, {"_v65_custom", true}});
  s["rows"].push_back("not a row");
  // Works on the given session alone: PLT is dropped as switched off, HGB is renamed and gets the
  // lab's unit, and the plain text is removed. CUSTOM1 has no profile entry and stays.
  apply_profile_to_session(s, load_profile(file, key), "ru");
  std::vector<std::string> names;
  for (const auto& r : s["rows"]) names.push_back(r["test_name"]);
  // Registered codes come first by order. The manual row and the formula row have none and sort by
  // name, Latin letters before Cyrillic.
  EXPECT_EQ(names, (std::vector<std::string>{"Гемоглобин", "RBC", "Manual", "Индекс"}));
  EXPECT_EQ(s["rows"][0]["parameter"], "Гемоглобин");
  EXPECT_EQ(s["rows"][0]["unit"], "g/dL");
  EXPECT_EQ(s["rows"][0]["reference_range"], "120-160");
  EXPECT_EQ(s["rows"][0]["norma"], "120-160");
  // 150 / 5, with two decimals because the formula names none.
  EXPECT_EQ(s["rows"][3]["value"], "30.00");
  std::vector<std::string> cols;
  append_param_columns(s, cols);
  EXPECT_EQ(cols, (std::vector<std::string>{"Гемоглобин", "RBC", "Manual", "Индекс"}));
  // Switching PLT on again does not bring its row back.
  p["parameters"]["PLT"]["enabled"] = true;
  put_profile(p);
  apply_profile_to_session(s, load_profile(file, key), "ru");
  // Reapplying works from the rows that are left, so a dropped one cannot return. Four also shows
  // that the formula row was replaced and not added a second time.
  EXPECT_EQ(s["rows"].size(), 4u);
}

TEST_F(ProfilesFixture, ProfilesOfOtherModelsAndUnknownKeysSurviveASave) {
  std::ofstream(file, std::ios::binary)
      << R"({"version": 1, "extra": "kept", "profiles": {"OTHER": {"parameters": {}, "formulas": []}}})";
  // Registering WBC rewrites the whole file, so whatever the save does not carry over would be
  // lost here.
  ASSERT_TRUE(intake(item("WBC", "5")));
  ojson all = stored();
  EXPECT_EQ(all["extra"], "kept");
  EXPECT_TRUE(all["profiles"].contains("OTHER"));
  EXPECT_TRUE(all["profiles"][key]["parameters"].contains("WBC"));
  // Without creation a missing profile is not stored.
  EXPECT_EQ(load_profile(file, "NEW_MODEL", false),
            (ojson{{"parameters", ojson::object()}, {"formulas", ojson::array()}}));
  EXPECT_FALSE(stored()["profiles"].contains("NEW_MODEL"));
  // Called for its effect: without the third argument a missing profile is created and stored.
  load_profile(file, "NEW_MODEL");
  EXPECT_TRUE(stored()["profiles"].contains("NEW_MODEL"));
}

}  // namespace

// During intake the codes registered by a queue pass are written at its end, in one write; what is
// read meanwhile already holds them.
TEST_F(ProfilesFixture, RegistrationsOfAPassAreWrittenOnceAtItsEnd) {
  // Run before the pass begins, so the text kept below is that of a file already complete except
  // for the codes.
  load_profile(file, key);  // the file exists, without the codes
  const std::string before = read_text(file);
  {
    // While this object lives, new codes are held in memory; the end of the block destroys it and
    // writes them. Reading the file directly before that would miss them.
    ProfileRegistrations pass;
    for (const char* code : {"WBC", "RBC", "PLT"})
      ASSERT_TRUE(map_item_through_profile(file, key, "uz", item(code, "1")));
    EXPECT_EQ(read_text(file), before);
    // Read through the profile functions, the held codes are there, so a second item with PLT
    // would find it known.
    EXPECT_TRUE(read_profiles(file)["profiles"][key]["parameters"].contains("PLT"));
    // The order counts the held codes too: WBC took 1, so RBC gets 2. Counting from the file alone
    // would give both 1.
    EXPECT_EQ(load_profile(file, key, false)["parameters"]["RBC"]["order"], 2);
  }
  // Parsed straight from the file, so this proves the write and not what is held in memory.
  ojson stored = ojson::parse(read_text(file));
  for (const char* code : {"WBC", "RBC", "PLT"})
    EXPECT_TRUE(stored["profiles"][key]["parameters"].contains(code)) << code;
}
