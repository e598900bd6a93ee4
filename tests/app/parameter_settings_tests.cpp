// The parameter and formula settings through the application object: profile edits and workspace
// definitions reach the loaded sessions at once and the results received after them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "link/hl7.hpp"
#include "patients/profiles.hpp"
#include "ui_model/parameter_settings.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

struct Settings : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  void SetUp() override {
    set_log_echo(false);
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
  }
  void receive(const std::string& sample, const std::string& code, const std::string& value) {
    app->add_result(ojson(hl7_result_item(sample, code, value)));
  }
  // The two patients every test starts from: S1 with WBC, NEU, LYM; S2 with WBC, LYM.
  void receive_two_patients() {
    receive("S1", "WBC", "6.0");
    receive("S1", "NEU", "3.0");
    receive("S1", "LYM", "2.0");
    receive("S2", "WBC", "8.0");
    receive("S2", "LYM", "0");
  }
  const ojson& session(const std::string& key) { return *app->current_sessions().peek(key); }
  const ojson* row_of(const std::string& key, const std::string& code) {
    for (const ojson& r : session(key)["rows"])
      if (r.value("test_code", "") == code) return &r;
    return nullptr;
  }
  std::string name_of(const std::string& key, const std::string& code) {
    const ojson* r = row_of(key, code);
    return r ? r->value("test_name", "") : "<none>";
  }
  ojson stored_profile() { return read_profiles(dir.profiles_file())["profiles"][app->current_profile_key()]; }
  ojson& mutable_row(const std::string& key, const std::string& code) {
    for (ojson& r : (*AppTestAccess::sessions(*app).find(key))["rows"])
      if (r.value("test_code", "") == code) return r;
    throw std::runtime_error("no row " + code);
  }
};

ParameterEdit edit_of(const ojson& profile, const std::string& code) {
  const ojson& e = profile["parameters"][code];
  return ParameterEdit{code,
                       e.value("name_uz", ""),
                       e.value("name_ru", ""),
                       e.value("name_en", ""),
                       e.value("unit", ""),
                       e.value("reference", ""),
                       std::to_string(e.value("order", 0)),
                       true};
}

}  // namespace

TEST_F(Settings, ARenamedParameterRenamesTheLoadedRowsAndTheNextResult) {
  receive_two_patients();
  ParameterEdit edit = edit_of(app->current_profile(), "WBC");
  edit.name_uz = "  Leykotsitlar ";
  edit.unit = "x10^9/L";
  const long long rebuilds = app->list_rebuilds();
  ASSERT_TRUE(app->save_parameter_entry(edit));
  EXPECT_EQ(stored_profile()["parameters"]["WBC"]["name_uz"], "Leykotsitlar");
  for (const char* key : {"S1", "S2"}) {
    EXPECT_EQ(name_of(key, "WBC"), "Leykotsitlar");
    EXPECT_EQ(row_of(key, "WBC")->value("unit", ""), "x10^9/L");
    EXPECT_TRUE(session(key)["params"].contains("Leykotsitlar"));
    EXPECT_FALSE(session(key)["params"].contains("WBC"));
  }
  EXPECT_GT(app->list_rebuilds(), rebuilds);
  const auto& columns = app->param_columns();
  EXPECT_NE(std::find(columns.begin(), columns.end(), "Leykotsitlar"), columns.end());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "WBC"), columns.end());
  // A new patient's result of the code comes in under the new name.
  receive("S3", "WBC", "5.5");
  EXPECT_EQ(name_of("S3", "WBC"), "Leykotsitlar");
  EXPECT_EQ(row_of("S3", "WBC")->value("unit", ""), "x10^9/L");
}

TEST_F(Settings, ADisabledParameterLeavesTheSessionsAndTheNextResultsAndEnableAllDoesNotBringItBack) {
  receive_two_patients();
  ASSERT_TRUE(app->toggle_parameter_entry("LYM"));
  EXPECT_EQ(stored_profile()["parameters"]["LYM"]["enabled"], false);
  EXPECT_EQ(row_of("S1", "LYM"), nullptr);
  EXPECT_EQ(row_of("S2", "LYM"), nullptr);
  EXPECT_FALSE(session("S1")["params"].contains("LYM"));
  receive("S1", "LYM", "2.2");
  receive("S3", "LYM", "1.0");
  EXPECT_EQ(row_of("S1", "LYM"), nullptr);
  EXPECT_EQ(app->current_sessions().peek("S3"), nullptr);  // its only result was switched off
  app->enable_all_parameter_entries();
  EXPECT_EQ(stored_profile()["parameters"]["LYM"]["enabled"], true);
  EXPECT_EQ(row_of("S2", "LYM"), nullptr);
  // A code the profile does not hold is not toggled.
  EXPECT_FALSE(app->toggle_parameter_entry("NOPE"));
  EXPECT_FALSE(stored_profile()["parameters"].contains("NOPE"));
}

TEST_F(Settings, AWorkspaceFormulaReadingADisabledCodeIsMadeAgain) {
  receive_two_patients();
  DefinitionInput nlr{"nlr", "", "", "", "formula", "{NEU} / {LYM}", "", "", "2", true};
  ASSERT_EQ(app->save_definition(nlr, "").refusal, DefinitionRefusal::none);
  ASSERT_NE(row_of("S1", "NLR"), nullptr);
  EXPECT_EQ((*row_of("S1", "NLR"))["value"], "1.50");
  app->toggle_parameter_entry("NEU");
  // The formula no longer finds the value it read: its row says so instead of keeping 1.50.
  EXPECT_EQ((*row_of("S1", "NLR"))["value"], "");
  EXPECT_EQ((*row_of("S1", "NLR"))["status"], "FORMULA_ERROR");
}

TEST_F(Settings, TheImportAddsTheCodesOfTheLoadedSessionsInSessionAndRowOrder) {
  AppTestAccess::sessions(*app).emplace("A", test_session("A", "Ali", "2026-01-01 10:00:00", {"HGB", "rbc", "HGB"}));
  AppTestAccess::sessions(*app).emplace("B", test_session("B", "Vali", "2026-01-01 10:00:00", {"PLT"}));
  // A profile formula's row is not a parameter of the analyzer.
  AppTestAccess::sessions(*app).find("B")->at("rows").push_back(
      {{"test_code", "CALC"}, {"value", "1"}, {"_dudovaziva_formula", true}});
  ojson profile = app->current_profile();
  profile["parameters"]["PLT"] = {{"code", "PLT"}, {"name_uz", "Trombotsit"}, {"order", 1}};
  save_profile(dir.profiles_file(), app->current_profile_key(), profile);
  EXPECT_EQ(app->sync_parameters_from_sessions(), 2);
  const ojson stored = stored_profile()["parameters"];
  EXPECT_EQ(stored["HGB"]["order"], 2);
  EXPECT_EQ(stored["RBC"]["order"], 3);
  EXPECT_EQ(stored["RBC"]["name_uz"], "rbc");
  EXPECT_EQ(stored["RBC"]["unit"], "u");
  EXPECT_EQ(stored["PLT"]["name_uz"], "Trombotsit");
  EXPECT_FALSE(stored.contains("CALC"));
  EXPECT_EQ(app->sync_parameters_from_sessions(), 0);
}

TEST_F(Settings, TheProfileFollowsTheAnalyzerModelFieldUnsaved) {
  receive_two_patients();
  AppTestAccess::vars(*app).analyzer_model = " bc-6000 ";
  EXPECT_EQ(app->current_profile_key(), "MINDRAY_BC6000");  // the key the configuration will store
  ParameterEdit edit{"wbc", "Oq qon", "", "", "", "", "1", true};
  ASSERT_TRUE(app->save_parameter_entry(edit));
  const ojson all = read_profiles(dir.profiles_file())["profiles"];
  EXPECT_EQ(all["MINDRAY_BC6000"]["parameters"]["WBC"]["name_uz"], "Oq qon");
  EXPECT_EQ(all[std::string(kDefaultProfileKey)]["parameters"]["WBC"]["name_uz"], "WBC");
  EXPECT_FALSE(app->save_parameter_entry(ParameterEdit{}));  // nothing loaded
}

TEST_F(Settings, AFormulaDefinedInTheSettingsComputesInEverySessionWithEachEnginesErrors) {
  receive_two_patients();
  // A profile formula that cannot be evaluated makes no row; the workspace's shows its error.
  ojson profile = app->current_profile();
  profile["formulas"] = ojson::array({{{"code", "BAD"}, {"formula", "WBC ** 99"}, {"enabled", true}},
                                      {{"code", "DOUBLE"}, {"formula", "WBC * 2"}, {"enabled", true}}});
  save_profile(dir.profiles_file(), app->current_profile_key(), profile);
  app->reapply_profiles();
  SaveOutcome saved;
  DefinitionPut put =
      app->save_definition({"n l r", "NLR uz", "", "", "formula", " {NEU} / {LYM} ", "", "", "3", true}, "", &saved);
  ASSERT_TRUE(saved);
  EXPECT_EQ(put.code, "N_L_R");
  ASSERT_NE(row_of("S1", "N_L_R"), nullptr);
  EXPECT_EQ((*row_of("S1", "N_L_R"))["value"], "1.500");
  EXPECT_EQ((*row_of("S1", "DOUBLE"))["value"], "12.00");
  EXPECT_EQ(row_of("S1", "BAD"), nullptr);
  // S2 has no NEU, and a LYM of 0: the rows carry engine B's error texts.
  const ojson* s2 = row_of("S2", "N_L_R");
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ((*s2)["status"], "FORMULA_ERROR");
  EXPECT_NE((*s2)["_v65_formula_error"].get<std::string>(), "");
  const auto& columns = app->param_columns();
  EXPECT_NE(std::find(columns.begin(), columns.end(), "NLR uz"), columns.end());
  // Recalculate takes the values of the sessions as they are now.
  (*AppTestAccess::sessions(*app).find("S2"))["rows"].push_back({{"test_code", "NEU"}, {"value", "4"}});
  mutable_row("S2", "LYM")["value"] = "2";
  const auto file_before = fs::last_write_time(dir.workspace_file());
  app->refresh_all_sessions();
  EXPECT_EQ((*row_of("S2", "N_L_R"))["value"], "2.000");
  EXPECT_EQ((*row_of("S2", "N_L_R"))["status"], "CUSTOM");
  EXPECT_EQ(fs::last_write_time(dir.workspace_file()), file_before);
  // The next result of a session recomputes the formula too.
  receive("S1", "LYM", "1.0");
  EXPECT_EQ((*row_of("S1", "N_L_R"))["value"], "3.000");
}

TEST_F(Settings, PlainRowsTakeTheShownPatientsValueAndDeleteRemovesEveryTrace) {
  receive_two_patients();
  ojson& ws = AppTestAccess::workspace(*app).data();
  ws["definitions"]["NOTE"] = {{"code", "NOTE"}, {"mode", "manual"}, {"default_value", "-"}, {"order", 4}};
  app->note_shown_patient("S1", "");
  DefinitionInput note{"note", "Izoh", "", "", "manual", "", "", "", "", true};
  ASSERT_EQ(app->save_definition(note, "  ").refusal, DefinitionRefusal::none);
  const ojson stored = read_json_file(dir.workspace_file()).value.value();
  EXPECT_EQ(stored["patients"]["S1"]["custom_values"]["NOTE"], "");
  EXPECT_EQ(stored["definitions"]["NOTE"]["order"], 4);
  EXPECT_EQ(stored["definitions"]["NOTE"]["default_value"], "-");
  // The patient's own empty value wins over the default; the other patient shows the default.
  EXPECT_EQ((*row_of("S1", "NOTE"))["value"], "");
  EXPECT_EQ((*row_of("S2", "NOTE"))["value"], "-");
  patient_record(ws, "S2")["custom_values"]["NOTE"] = "kept?";
  ASSERT_TRUE(app->delete_definition(" note "));
  EXPECT_EQ(row_of("S1", "NOTE"), nullptr);
  EXPECT_EQ(row_of("S2", "NOTE"), nullptr);
  const ojson after = read_json_file(dir.workspace_file()).value.value();
  EXPECT_FALSE(after["definitions"].contains("NOTE"));
  // A record the value was all it held is not written at all.
  for (const auto& [key, record] : after["patients"].items())
    EXPECT_FALSE(record.contains("custom_values") && record["custom_values"].contains("NOTE")) << key;
  EXPECT_FALSE(ws["patients"]["S1"]["custom_values"].contains("NOTE"));
  EXPECT_FALSE(ws["patients"]["S2"]["custom_values"].contains("NOTE"));
}

TEST_F(Settings, AddingAllReadyFormulasToAnEmptyWorkspaceComputesThemEverywhere) {
  receive_two_patients();
  std::vector<const FormulaPreset*> all;
  for (const FormulaPreset& p : FORMULA_PRESETS) all.push_back(&p);
  ASSERT_TRUE(app->add_formula_presets(all));
  const ojson& defs = app->patient_workspace().data()["definitions"];
  ASSERT_EQ(defs.size(), 6u);
  long long order = 1;
  for (const FormulaPreset& p : FORMULA_PRESETS) EXPECT_EQ(defs[std::string(p.code)]["order"], order++) << p.code;
  EXPECT_EQ((*row_of("S1", "NLR"))["value"], "1.50");
  EXPECT_EQ((*row_of("S1", "NLR"))["test_name"], "Neytrofil/Limfotsit nisbati");
  EXPECT_EQ((*row_of("S2", "PLR"))["status"], "FORMULA_ERROR");
}

TEST_F(Settings, AFailedWorkspaceWriteKeepsTheChangeInMemoryAndRedrawsNothing) {
  receive_two_patients();
  fs::remove(dir.workspace_file());
  fs::create_directories(dir.workspace_file());  // a folder where the file goes: every write fails
  const long long rebuilds = app->list_rebuilds();
  SaveOutcome saved;
  app->save_definition({"X", "", "", "", "formula", "{WBC} * 2", "", "", "", true}, "", &saved);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(app->patient_workspace().data()["definitions"].contains("X"));
  EXPECT_EQ(row_of("S1", "X"), nullptr);
  EXPECT_EQ(app->list_rebuilds(), rebuilds);
  EXPECT_FALSE(app->delete_definition("X"));
  EXPECT_FALSE(app->patient_workspace().data()["definitions"].contains("X"));
}

TEST_F(Settings, TheGraphBoxWritesItsKeysOverAFreshReadOfThePreferences) {
  write_json_atomic(dir.prefs_file(), ojson{{"language", "ru"}, {"preset", "warm"}});
  app->save_graph_box({true, false, "wbc; plt,,  wbc", " , ;"});
  const ojson prefs = read_json_file(dir.prefs_file()).value.value();
  EXPECT_EQ(prefs["preset"], "warm");
  EXPECT_EQ(prefs["graph_extra_indicators"], true);
  EXPECT_EQ(prefs["graph_extra_curves"], false);
  EXPECT_EQ(prefs["graph_indicator_codes"], "WBC,PLT");
  EXPECT_EQ(prefs["graph_curve_codes"], "WBC,RBC,PLT");
}

// The model typed as an alias in the analyzer settings: the parameter settings edit the profile of
// the model the configuration stores, and after a restart the laboratory's name, unit and switch
// still hold for the next results.
TEST_F(Settings, AModelTypedAsAnAliasKeepsTheParameterSettingsAcrossARestart) {
  AppTestAccess::vars(*app).analyzer_model = "bc-5000";
  ASSERT_TRUE(app->save_settings());
  EXPECT_EQ(app->current_profile_key(), "MINDRAY_BC5000");
  receive("S1", "WBC", "6.0");
  receive("S1", "HGB", "130");
  ParameterEdit edit = edit_of(app->current_profile(), "WBC");
  edit.name_uz = "Leykotsitlar";
  edit.unit = "x10^9/L";
  ASSERT_TRUE(app->save_parameter_entry(edit));
  ASSERT_TRUE(app->toggle_parameter_entry("HGB"));

  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_EQ(app->current_profile_key(), "MINDRAY_BC5000");
  receive("S2", "WBC", "7.0");
  receive("S2", "HGB", "120");
  EXPECT_EQ(name_of("S2", "WBC"), "Leykotsitlar");
  EXPECT_EQ((*row_of("S2", "WBC"))["unit"], "x10^9/L");
  EXPECT_EQ(row_of("S2", "HGB"), nullptr);  // switched off
  const ojson file = read_profiles(dir.profiles_file());
  std::vector<std::string> keys;
  for (const auto& [k, v] : file["profiles"].items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"MINDRAY_BC5000"});
}

// A profile kept under the model as it was typed before ("BC-5000") is the profile of its
// normalised key, and is stored under that key from then on. Of two spellings of one model the
// first is taken; a profile the normalised key has already, or a text that names no model, is not.
TEST_F(Settings, AProfileStoredUnderAnOlderSpellingIsFoundUnderTheNormalisedKey) {
  auto profile_named = [](const char* name) {
    return ojson{{"parameters", {{"WBC", {{"code", "WBC"}, {"name_uz", name}, {"order", 1}}}}},
                 {"formulas", ojson::array()}};
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, const char*>> stored;  // key -> WBC's name
    const char* found;
  };
  const Case cases[] = {
      {"older spelling alone", {{"GENERIC", "Generic"}, {"BC-5000", "Lab"}}, "Lab"},
      {"two spellings", {{"BC5000", "First"}, {"BC-5000", "Second"}}, "First"},
      {"normalised key there", {{"BC-5000", "Old"}, {"MINDRAY_BC5000", "Now"}}, "Now"},
      {"not a model", {{"BC-50000", "Other"}}, "WBC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ojson file = {{"version", 1}, {"profiles", ojson::object()}};
    for (const auto& [key, name] : c.stored) file["profiles"][key] = profile_named(name);
    write_json_atomic(dir.profiles_file(), file);
    AppTestAccess::vars(*app).analyzer_model = "bc-5000";
    receive("S1", "WBC", "6.0");
    EXPECT_EQ(app->current_profile()["parameters"]["WBC"]["name_uz"], c.found);
    EXPECT_EQ(name_of("S1", "WBC"), c.found);
    ParameterEdit edit = edit_of(app->current_profile(), "WBC");
    ASSERT_TRUE(app->save_parameter_entry(edit));
    const ojson stored = read_profiles(dir.profiles_file())["profiles"];
    EXPECT_EQ(stored["MINDRAY_BC5000"]["parameters"]["WBC"]["name_uz"], c.found);
    if (std::string(c.what) == "older spelling alone") {
      EXPECT_FALSE(stored.contains("BC-5000"));
      EXPECT_EQ(stored.begin().key(), "GENERIC_HL7_ASTM");  // renamed in its place
    }
    AppTestAccess::sessions(*app).erase("S1");
  }
}

// "Add all" over a Mindray count: the analyzer names the counts NEU#, LYM# and MON# (the link
// makes them NEUT#, LYM#, MON#), and the ready formulas over NEU, LYM and MON compute from them.
TEST_F(Settings, TheReadyFormulasComputeFromAMindrayCount) {
  const std::string message =
      "MSH|^~\\&|BC-5000|Mindray|||20260101100000||ORU^R01|1|P|2.3.1||||||UNICODE\r"
      "PID|1||P1^^^^MR||DOE^JOHN\r"
      "OBR|1||S7|00001^Automated Count^99MRC\r"
      "OBX|1|NM|6690-2^WBC^LN||7.20|10*9/L|4.00-10.00|N|||F\r"
      "OBX|2|NM|751-8^NEU#^LN||4.50|10*9/L|2.00-7.00|N|||F\r"
      "OBX|3|NM|731-0^LYM#^LN||1.80|10*9/L|0.80-4.00|N|||F\r"
      "OBX|4|NM|742-7^MON#^LN||0.45|10*9/L|0.12-1.20|N|||F\r"
      "OBX|5|NM|777-3^PLT^LN||243|10*9/L|100-300|N|||F\r";
  AppConfig cfg;
  cfg.analyzer_model = "MINDRAY_BC5000";
  const auto items = parse_hl7_message(message, "10.0.0.5:7000", &cfg, {});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].test_code, "NEUT#");
  for (const ResultItem& it : items) app->add_result(ojson(it));
  std::vector<const FormulaPreset*> all;
  for (const FormulaPreset& p : FORMULA_PRESETS) all.push_back(&p);
  ASSERT_TRUE(app->add_formula_presets(all));
  struct Case {
    const char* code;
    const char* value;
  };
  for (const Case& c : {Case{"NLR", "2.50"}, Case{"PLR", "135.00"}, Case{"MONO_LYM", "0.25"}}) {
    const ojson* row = row_of("S7", c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ((*row)["status"], "CUSTOM") << c.code << " " << (*row)["_v65_formula_error"];
    EXPECT_EQ((*row)["value"], c.value) << c.code;
  }
  // Hidden, the count is missing for the formula, under either spelling.
  ojson& lym = mutable_row("S7", "LYM#");
  AppTestAccess::workspace(*app).patient_record("S7")["hidden_rows"].push_back(lym["_v65_uid"]);
  app->refresh_all_sessions();
  EXPECT_EQ((*row_of("S7", "NLR"))["status"], "FORMULA_ERROR");
}
