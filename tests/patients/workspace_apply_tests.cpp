/*
 * Checks how stored workspace data is laid over a session: rows get stable ids, stored patient
 * fields and corrections are applied, rows from the definitions are added, and the session's
 * params are rebuilt from the visible rows. The ids tie these together, because corrections and
 * hidden rows are stored by id and must meet the same rows after a restart. The builders give rows
 * as intake leaves them, without ids. The last part compares a shorter step for newly added rows
 * with the full application, which serves as the reference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patients/formulas.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"
#include "common/sessions.hpp"

using namespace vx;

namespace {

// A row as the intake makes it from one received line.
ojson analyzer_row(const std::string& code, const std::string& value, const std::string& unit = "",
                   const std::string& ref = "", const std::string& flag = "") {
  // There is no id in the row, since giving one is the job of the code under test. The attachment
  // path and arrow are present but empty so that a correction aimed at them would be noticed.
  return ojson{{"test_code", code},
               {"test_name", code},
               {"parameter", code},
               {"value", value},
               {"result", value},
               {"unit", unit},
               {"reference_range", ref},
               {"norma", ref},
               {"abnormal_flag", flag},
               {"status", "F"},
               {"attachment_path", ""},
               {"raw_line", "OBX|" + code},
               {"arrow", ""}};
}

ojson session_with(const std::string& key, std::vector<ojson> rows) {
  ojson s = ojson::object();
  s["key"] = key;
  s["patient_name"] = "ALIYEV VALI";
  s["sample_id"] = key;
  // The params start empty, so whatever a test finds there was put in by the application step.
  s["params"] = ojson::object();
  s["rows"] = ojson::array();
  for (auto& r : rows) s["rows"].push_back(std::move(r));
  return s;
}

std::vector<std::string> ids_of(const ojson& session) {
  std::vector<std::string> out;
  for (const auto& r : session["rows"])
    out.push_back(r.is_object() ? r.value("_v65_uid", std::string("<none>")) : std::string("<none>"));
  return out;
}

// The pointer leads into the session's row array and is stale once the rows are rebuilt, so tests
// fetch it again after each application.
const ojson* row_by_id(const ojson& session, const std::string& id) {
  for (const auto& r : session["rows"])
    if (r.is_object() && r.value("_v65_uid", std::string()) == id) return &r;
  return nullptr;
}

// The extra keys are written last and so replace the defaults. There is no order key unless a test
// gives one, which places the definition after the ordered ones.
ojson formula_def(const std::string& code, const std::string& formula, ojson extra = ojson::object()) {
  ojson d{{"code", code}, {"name", code},    {"mode", "formula"}, {"formula", formula},
          {"unit", ""},   {"reference", ""}, {"decimals", 2},     {"enabled", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}

// Unlike a formula this has no enabled key, and its rows still appear: a missing key counts as
// enabled.
ojson manual_def(const std::string& code, ojson extra = ojson::object()) {
  ojson d{{"code", code}, {"name", code}, {"mode", "manual"}, {"unit", ""}, {"reference", ""}, {"default_value", ""}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}

}  // namespace

// The code is the first of test_code, test_name and parameter that is not blank, trimmed, with
// inner whitespace collapsed and upper-cased, Cyrillic included. A number is taken as its text,
// and a row with none of the three becomes PARAM.
TEST(WorkspaceRowIds, RowCodes) {
  const std::vector<std::pair<ojson, std::string>> cases = {
      {ojson{{"test_code", " wbc "}}, "WBC"},
      {ojson{{"test_code", ""}, {"test_name", "Hb  a1c\t calc"}}, "HB A1C CALC"},
      {ojson{{"test_code", "  "}, {"test_name", ""}, {"parameter", "mch"}}, "MCH"},
      {ojson{{"test_code", 12}}, "12"},
      {ojson{{"test_code", "гемоглобин"}}, "ГЕМОГЛОБИН"},
      {ojson::object(), "PARAM"},
  };
  for (const auto& [row, code] : cases) EXPECT_EQ(row_code(row), code) << row.dump();
}

TEST(WorkspaceRowIds, NumberedPerCodeAndStable) {
  ojson s = session_with("S1", {analyzer_row("WBC", "5"), analyzer_row("HGB", "140"), analyzer_row("WBC", "6"),
                                ojson{{"value", "1"}}, ojson("not a row")});
  // Numbers start at 0 and run separately for each code, so the second WBC is WBC#1 although HGB
  // stands between them. The entry that is no object is left as it is.
  ensure_row_uids(s);
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"WBC#0", "HGB#0", "WBC#1", "PARAM#0", "<none>"}));

  // The same rows rebuilt at the next start get the same ids.
  ojson again = session_with("S1", {analyzer_row("WBC", "5"), analyzer_row("HGB", "140"), analyzer_row("WBC", "6"),
                                    ojson{{"value", "1"}}, ojson("not a row")});
  ensure_row_uids(again);
  EXPECT_EQ(ids_of(again), ids_of(s));

  // New rows continue after the highest id of their code; foreign and custom ids do not count.
  s["rows"][1]["_v65_uid"] = "HGB#1";
  s["rows"].push_back(analyzer_row("HGB", "141"));
  ojson view_row = analyzer_row("HGB", "1");
  // This id does not have the code#number form, so it is kept but has no effect on the numbering.
  view_row["_v65_uid"] = "ROW:7";
  s["rows"].push_back(view_row);
  ojson odd = analyzer_row("HGB", "1");
  // What follows the # is not a number, so this id does not raise the count either.
  odd["_v65_uid"] = "HGB#x9";
  s["rows"].push_back(odd);
  ojson custom = analyzer_row("HGB", "1");
  // The custom flag excludes this row; without that rule the next HGB would become 51.
  custom["_v65_uid"] = "HGB#50";
  custom["_v65_custom"] = true;
  s["rows"].push_back(custom);
  ojson other_code = analyzer_row("RBC", "4");
  // The id counts for HGB because of its own text, whatever code the row has now. It is the
  // highest that counts, 20.
  other_code["_v65_uid"] = "HGB#20";  // given as HGB; a correction renamed the row since
  s["rows"].push_back(other_code);
  s["rows"].push_back(analyzer_row("HGB", "142"));
  // All ids are taken into account before any is given: the row with 141 stands ahead of HGB#20
  // and still gets 21, and the last row gets 22. Numbering in a single pass from the front would
  // have given the first one HGB#2.
  ensure_row_uids(s);
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"WBC#0", "HGB#1", "WBC#1", "PARAM#0", "<none>", "HGB#21", "ROW:7",
                                                 "HGB#x9", "HGB#50", "HGB#20", "HGB#22"}));

  // An empty id is numbered where its key stands; a missing one comes at the row's end.
  ojson blank = session_with("S2", {ojson{{"_v65_uid", ""}, {"test_code", "WBC"}},
                                    ojson{{"_v65_uid", nullptr}, {"test_code", "WBC"}}, ojson{{"test_code", "WBC"}}});
  ensure_row_uids(blank);
  // The serialized text is compared because the place of the key within the row is part of what is
  // checked.
  EXPECT_EQ(blank["rows"].dump(), R"([{"_v65_uid":"WBC#0","test_code":"WBC"},{"_v65_uid":"WBC#1","test_code":"WBC"},)"
                                  R"({"test_code":"WBC","_v65_uid":"WBC#2"}])");
}

// A correction that renames a row's code leaves the row its id; the analyzer's later rows of the
// old code get ids of their own and none of the correction. A stored file's ids land as before.
TEST(WorkspaceApply, ARenamedRowKeepsItsIdAndLaterRowsOfItsOldCodeGetNewOnes) {
  ojson ws = default_workspace();
  // The correction is stored under the id that the first WBC row will get, and it changes the very
  // code from which that id was made.
  patient_record(ws, "S1")["result_overrides"]["WBC#0"] = ojson{{"test_code", "LEU"}, {"value", "1"}};
  ojson s = session_with("S1", {analyzer_row("WBC", "4")});
  apply_workspace_to_session(s, ws, "uz");
  // Each round adds a row as intake would and applies the workspace again. If numbering went by
  // the present code, LEU, the new WBC row would get WBC#0 and with it the correction's value 1.
  for (const char* v : {"5", "12", "13"}) {
    s["rows"].push_back(analyzer_row("WBC", v));
    apply_workspace_to_session(s, ws, "uz");
  }
  ASSERT_EQ(s["rows"].size(), 4u);
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"WBC#0", "WBC#1", "WBC#2", "WBC#3"}));
  EXPECT_EQ(s["rows"][0]["test_code"], "LEU");
  EXPECT_EQ(s["rows"][0]["value"], "1");
  // The later rows keep code WBC, which shows that the correction reached only the row it was
  // stored for.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(s["rows"][i]["test_code"], "WBC") << i;
  EXPECT_EQ(s["rows"][3]["value"], "13");

  // The same rows built again at once (a restart's replay) get the same ids.
  ojson again = session_with(
      "S1", {analyzer_row("WBC", "4"), analyzer_row("WBC", "5"), analyzer_row("WBC", "12"), analyzer_row("WBC", "13")});
  // Here the four rows are numbered in one go, before the rename takes effect, and must still
  // match the ids given one at a time.
  apply_workspace_to_session(again, ws, "uz");
  EXPECT_EQ(ids_of(again), ids_of(s));
  EXPECT_EQ(again["rows"][0]["value"], "1");
  EXPECT_EQ(again["rows"][1]["value"], "5");
}

TEST(WorkspaceApply, FieldsAndCorrectionsByRowId) {
  ojson ws = default_workspace();
  ojson& rec = patient_record(ws, "S1");
  // The stored key HIJACK must not get through: the session is found by its key, so patient fields
  // may not change it.
  rec["fields"] = ojson{{"patient_name", ""}, {"phone", "+998901234567"}, {"key", "HIJACK"}, {"gender", "female"}};
  // Value and result differ on purpose, to show that each is corrected by itself. The path and the
  // arrow are not correctable and must keep the row's own content.
  rec["result_overrides"]["WBC#1"] = ojson{
      {"value", "9.9"}, {"result", "9.8"}, {"attachment_path", "/etc/passwd"}, {"unit", "10^9/L"}, {"arrow", "↑"}};
  // A correction that is not an object is passed over, and HGB keeps 140.
  rec["result_overrides"]["HGB#0"] = "not an object";

  ojson s = session_with("S1", {analyzer_row("WBC", "5.1"), analyzer_row("WBC", "6.2"), analyzer_row("HGB", "140")});
  apply_workspace_to_session(s, ws, "uz");

  EXPECT_EQ(s["patient_name"], "");  // an empty stored name erases the analyzer's
  EXPECT_EQ(s["phone"], "+998901234567");
  EXPECT_EQ(s["gender"], "female");
  EXPECT_EQ(s["key"], "S1");
  EXPECT_FALSE(s.contains("doctor"));
  // The first WBC has no correction, so the expected row is the original plus its id and nothing
  // else.
  EXPECT_EQ(s["rows"][0], [] {
    ojson r = analyzer_row("WBC", "5.1");
    r["_v65_uid"] = "WBC#0";
    return r;
  }());
  const ojson& second = s["rows"][1];
  EXPECT_EQ(second["value"], "9.9");
  EXPECT_EQ(second["result"], "9.8");
  EXPECT_EQ(second["unit"], "10^9/L");
  EXPECT_EQ(second["attachment_path"], "");
  EXPECT_EQ(second["arrow"], "");
  EXPECT_EQ(s["rows"][2]["value"], "140");
  // Both WBC rows share one name. The later one sets the text, built from its corrected value 9.9
  // and unit, while the key keeps its place before HGB.
  EXPECT_EQ(s["params"].dump(), R"({"WBC":"9.9 10^9/L","HGB":"140"})");
}

TEST(WorkspaceApply, SessionWithoutKeyIsLeftAlone) {
  ojson ws = default_workspace();
  ws["definitions"]["LAB_NOTE"] = manual_def("LAB_NOTE", {{"default_value", "x"}});
  ojson s = session_with("", {analyzer_row("WBC", "5")});
  // Without a key there is no patient record to look up. The definition above would add a row to
  // any other session, so equality with the copy shows that the whole application was skipped.
  s.erase("key");
  ojson before = s;
  apply_workspace_to_session(s, ws, "uz");
  EXPECT_EQ(s, before);
  // No record may be created under an empty key.
  EXPECT_TRUE(ws["patients"].empty());
}

TEST(WorkspaceApply, HiddenRowFailsFormulaThatUsesIt) {
  ojson ws = default_workspace();
  ws["definitions"]["HGB_RBC"] = formula_def("HGB_RBC", "{HGB} / {RBC}", {{"name", "Hb/Er"}, {"unit", "pg"}});
  ojson s = session_with("S1", {analyzer_row("HGB", "150", "g/L"), analyzer_row("RBC", "5,0", "10^12/L")});

  apply_workspace_to_session(s, ws, "uz");
  const ojson* ratio = row_by_id(s, "CUSTOM:HGB_RBC");
  ASSERT_NE(ratio, nullptr);
  // 150 divided by 5.0, with the comma in "5,0" read as a decimal point, shown with the default
  // two decimals.
  EXPECT_EQ((*ratio)["value"], "30.00");
  EXPECT_EQ((*ratio)["status"], "CUSTOM");
  EXPECT_EQ((*ratio)["_v65_formula_error"], "");

  // Only the first entry is a usable id; the empty string and the number are ignored.
  patient_record(ws, "S1")["hidden_rows"] = ojson::array({"RBC#0", "", 3});
  apply_workspace_to_session(s, ws, "uz");
  // The custom row was rebuilt by the second application, so the earlier pointer may not be used.
  ratio = row_by_id(s, "CUSTOM:HGB_RBC");
  ASSERT_NE(ratio, nullptr);
  // A hidden row gives no value to formulas. The result is cleared as well as marked, so that the
  // 30.00 from the earlier run cannot be taken for a current value.
  EXPECT_EQ((*ratio)["status"], "FORMULA_ERROR");
  EXPECT_EQ((*ratio)["value"], "");
  EXPECT_EQ((*ratio)["result"], "");
  EXPECT_NE((*ratio)["_v65_formula_error"].get<std::string>().find("RBC"), std::string::npos);
  EXPECT_EQ(s["rows"].size(), 3u);  // the hidden row stays in the session
  // RBC is gone from the params because it is hidden. The failed formula keeps its name with only
  // the unit, as its value is empty.
  EXPECT_EQ(s["params"].dump(), R"({"HGB":"150 g/L","Hb/Er":"pg"})");
}

TEST(WorkspaceApply, ManualRowsAndTheirValues) {
  ojson ws = default_workspace();
  ws["definitions"]["LAB_NOTE"] = manual_def("LAB_NOTE", {{"order", 1}, {"default_value", "yo'q"}});
  ws["definitions"]["K_FACTOR"] = manual_def("K_FACTOR", {{"order", 2}, {"default_value", "2,5"}, {"unit", "x"}});
  ws["definitions"]["EMPTY_OWN"] = manual_def("EMPTY_OWN", {{"order", 3}, {"default_value", "7"}});
  // Refers to a manual row whose stored value is plain text, to show that a formula fails on it
  // rather than counting it as zero.
  ws["definitions"]["NOTE_USE"] = formula_def("NOTE_USE", "{LAB_NOTE} + 1", {{"order", 4}});
  ws["definitions"]["K_USE"] = formula_def("K_USE", "{K_FACTOR} * 2", {{"order", 5}, {"decimals", 1}});
  // A value stored for the patient comes before the definition's default, even an empty one:
  // EMPTY_OWN must not fall back to 7.
  patient_record(ws, "S1")["custom_values"] = ojson{{"LAB_NOTE", "Demo: tekshirildi"}, {"EMPTY_OWN", ""}};

  ojson s = session_with("S1", {analyzer_row("WBC", "5.1")});
  apply_workspace_to_session(s, ws, "uz");
  // Custom rows follow the analyzer's rows in the order of their definitions, here 1 to 5.
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"WBC#0", "CUSTOM:LAB_NOTE", "CUSTOM:K_FACTOR", "CUSTOM:EMPTY_OWN",
                                                 "CUSTOM:NOTE_USE", "CUSTOM:K_USE"}));
  EXPECT_EQ(s["rows"][1].dump(),
            R"({"_v65_uid":"CUSTOM:LAB_NOTE","_v65_custom":true,"test_code":"LAB_NOTE","test_name":"LAB_NOTE",)"
            R"("parameter":"LAB_NOTE","value":"Demo: tekshirildi","result":"Demo: tekshirildi","unit":"",)"
            R"("reference_range":"","norma":"","abnormal_flag":"","status":"CUSTOM","_v65_formula_error":""})");
  EXPECT_EQ((*row_by_id(s, "CUSTOM:K_FACTOR"))["value"], "2,5");  // the default, as typed
  EXPECT_EQ((*row_by_id(s, "CUSTOM:EMPTY_OWN"))["value"], "");    // an empty own value stays empty
  // A text without a number gives formulas nothing; "2,5" reads as 2.5.
  EXPECT_EQ((*row_by_id(s, "CUSTOM:NOTE_USE"))["status"], "FORMULA_ERROR");
  // 2.5 times 2, shown with the one decimal the definition asks for.
  EXPECT_EQ((*row_by_id(s, "CUSTOM:K_USE"))["value"], "5.0");
  EXPECT_EQ(s["params"]["LAB_NOTE"], "Demo: tekshirildi");
  EXPECT_EQ(s["params"]["K_FACTOR"], "2,5 x");
}

TEST(WorkspaceApply, DefinitionOrderEnabledAndDecimals) {
  ojson ws = default_workspace();
  ojson& defs = ws["definitions"];
  defs["C_LAST"] = formula_def("C_LAST", "{A_FIRST} + {B_SECOND}");  // no order: after the others
  defs["C_LAST"].erase("order");
  defs["B_SECOND"] = formula_def("B_SECOND", "{HGB} / 3", {{"order", 2}, {"decimals", 0}});
  // Shown as 3.3, but other formulas read the full 3.333... and not the displayed text.
  defs["A_FIRST"] = formula_def("A_FIRST", "10 / 3", {{"order", 1}, {"decimals", 1}});
  // Twelve decimals are limited to eight, giving 1.00000000. The order equals that of B_SECOND, so
  // the code decides and A_TIE comes first although it was stored later.
  defs["A_TIE"] = formula_def("A_TIE", "1", {{"order", 2}, {"decimals", 12}});
  // Its order 0 would put it in front of all others. Disabled, it yields neither a row nor a
  // value, which makes USES_OFF fail.
  defs["OFF"] = formula_def("OFF", "1", {{"order", 0}, {"enabled", false}});
  defs["USES_OFF"] = formula_def("USES_OFF", "{OFF} + 1", {{"order", 3}});
  // Formulas are calculated in display order. C_LAST has no value yet when this one runs, so the
  // reference fails instead of being resolved ahead of its turn.
  defs["USES_LATER"] = formula_def("USES_LATER", "{C_LAST}", {{"order", 3}});
  defs["BAD_DECIMALS"] = formula_def("BAD_DECIMALS", "1", {{"order", 4}, {"decimals", "two"}});
  // An order that is not a number is treated like a missing one, so this stands at the end with
  // C_LAST, sorted by code.
  defs["ODD_ORDER"] = formula_def("ODD_ORDER", "2", {{"order", "soon"}});
  defs["NOT_A_RECORD"] = "x";

  ojson s = session_with("S1", {analyzer_row("HGB", "90")});
  apply_workspace_to_session(s, ws, "uz");
  EXPECT_EQ(ids_of(s),
            (std::vector<std::string>{"HGB#0", "CUSTOM:A_FIRST", "CUSTOM:A_TIE", "CUSTOM:B_SECOND", "CUSTOM:USES_LATER",
                                      "CUSTOM:USES_OFF", "CUSTOM:BAD_DECIMALS", "CUSTOM:C_LAST", "CUSTOM:ODD_ORDER"}));
  auto value = [&](const std::string& code) { return (*row_by_id(s, "CUSTOM:" + code))["value"].get<std::string>(); };
  auto status = [&](const std::string& code) { return (*row_by_id(s, "CUSTOM:" + code))["status"].get<std::string>(); };
  EXPECT_EQ(value("A_FIRST"), "3.3");
  EXPECT_EQ(value("A_TIE"), "1.00000000");
  // 90 divided by 3 with no decimals, hence no decimal point either.
  EXPECT_EQ(value("B_SECOND"), "30");
  EXPECT_EQ(value("C_LAST"), "33.33");  // full precision of A_FIRST, not the shown 3.3
  EXPECT_EQ(status("USES_OFF"), "FORMULA_ERROR");
  EXPECT_EQ(status("USES_LATER"), "FORMULA_ERROR");
  // Decimals that are no number make the row fail with a message of its own instead of falling
  // back to a default.
  EXPECT_EQ(status("BAD_DECIMALS"), "FORMULA_ERROR");
  EXPECT_EQ((*row_by_id(s, "CUSTOM:BAD_DECIMALS"))["_v65_formula_error"], std::string(kFormulaDecimalsInvalid));
  EXPECT_EQ(value("ODD_ORDER"), "2.00");
}

// The name in the session's language is tried first, in either letter case, and blank names do not
// count. A Russian name is not borrowed for other languages: "de" takes the Uzbek one. The code is
// the last resort.
TEST(WorkspaceApply, DefinitionNamesFollowTheLanguage) {
  ojson def{{"name", "Index"}, {"name_ru", "Индекс"}};
  EXPECT_EQ(definition_display_name(def, "IDX", "ru"), "Индекс");
  EXPECT_EQ(definition_display_name(def, "IDX", "RU"), "Индекс");
  EXPECT_EQ(definition_display_name(def, "IDX", "uz"), "Index");
  EXPECT_EQ(definition_display_name(def, "IDX", "en"), "Index");
  EXPECT_EQ(definition_display_name(ojson{{"name_uz", "Indeks"}, {"name_ru", "Индекс"}}, "IDX", "de"), "Indeks");
  EXPECT_EQ(definition_display_name(ojson{{"name_uz", "Indeks"}}, "IDX", "en"), "Indeks");
  EXPECT_EQ(definition_display_name(ojson{{"name", "  "}}, "IDX", "en"), "IDX");

  ojson ws = default_workspace();
  ws["definitions"]["IDX"] = manual_def("IDX", {{"name", "Index"}, {"name_ru", "Индекс"}, {"default_value", "1"}});
  ojson s = session_with("S1", {});
  apply_workspace_to_session(s, ws, "ru");
  EXPECT_EQ(s["rows"][0]["test_name"], "Индекс");
  EXPECT_EQ(s["rows"][0]["parameter"], "Индекс");
  EXPECT_EQ(s["params"].dump(), R"({"Индекс":"1"})");
  // Applying again in another language replaces the custom row and its params key. A leftover
  // "Индекс" would show the same value under two names.
  apply_workspace_to_session(s, ws, "uz");
  EXPECT_EQ(s["rows"].size(), 1u);
  EXPECT_EQ(s["params"].dump(), R"({"Index":"1"})");
}

TEST(WorkspaceApply, RunningTwiceGivesTheSameSession) {
  ojson ws = default_workspace();
  ws["definitions"]["MCH_CALC"] = formula_def("MCH_CALC", "{HGB} * 10 / {RBC}", {{"order", 1}});
  ws["definitions"]["LAB_NOTE"] = manual_def("LAB_NOTE", {{"order", 2}});
  ojson& rec = patient_record(ws, "S1");
  rec["result_overrides"]["HGB#0"] = ojson{{"value", "120"}};
  rec["hidden_rows"] = ojson::array({"WBC#0"});
  ojson s = session_with("S1", {analyzer_row("WBC", "5"), analyzer_row("HGB", "150"), analyzer_row("RBC", "4")});
  // The correction goes in before formulas are calculated: 120 times 10 divided by 4 gives the
  // 300.00 checked at the end, where the analyzer's own 150 would give 375.00.
  apply_workspace_to_session(s, ws, "uz");
  ojson once = s;
  ojson ws_once = ws;
  apply_workspace_to_session(s, ws, "uz");
  // The serialized forms are compared, so moved keys or rows also count as a difference. The step
  // runs repeatedly on the same session and may not pile up custom rows or move ids.
  EXPECT_EQ(s.dump(), once.dump());
  // The workspace is passed as changeable, so it is checked too.
  EXPECT_EQ(ws.dump(), ws_once.dump());
  EXPECT_EQ((*row_by_id(s, "CUSTOM:MCH_CALC"))["value"], "300.00");
}

TEST(WorkspaceApply, AppliesOverEverySession) {
  ojson ws = default_workspace();
  ws["definitions"]["LAB_NOTE"] = manual_def("LAB_NOTE", {{"default_value", "ok"}});
  SessionMap sessions;
  sessions.emplace("S1", session_with("S1", {analyzer_row("WBC", "5")}));
  sessions.emplace("S2", session_with("S2", {}));
  // S2 has no rows from an analyzer and still receives the manual row.
  apply_workspace_to_sessions(sessions, ws, "uz");
  EXPECT_EQ(sessions.peek("S1")->at("params").dump(), R"({"WBC":"5","LAB_NOTE":"ok"})");
  EXPECT_EQ(sessions.peek("S2")->at("params").dump(), R"({"LAB_NOTE":"ok"})");
  EXPECT_TRUE(ws["patients"].empty());  // nothing stored for them: no record is left behind

  std::map<std::string, ojson> plain{{"S3", session_with("S3", {})}};
  // The same call also takes an ordinary map, so callers are not tied to SessionMap.
  apply_workspace_to_sessions(plain, ws, "uz");
  EXPECT_EQ(plain["S3"]["params"].dump(), R"({"LAB_NOTE":"ok"})");
}

TEST(WorkspaceParams, WorkspaceFormOverVisibleRows) {
  ojson blank_value = analyzer_row("PLT", "", "10^9/L", "150-400");
  // With an empty value the result is used, trimmed to 210, both for the text and for formulas.
  blank_value["result"] = " 210 ";
  ojson norma_only = analyzer_row("MCV", "88", "fL");
  norma_only["reference_range"] = "";
  norma_only["norma"] = "80-100";
  // A row with no name in any field has nothing to be listed under and leaves no entry.
  ojson unnamed = analyzer_row("", "1");
  ojson named_by_parameter = analyzer_row("", " 3 ");
  named_by_parameter["parameter"] = "Eozinofil";
  ojson s = session_with("S1", {analyzer_row("HGB", " 12.5 ", " g/L ", "11.5-16.5", "H"), blank_value, norma_only,
                                unnamed, named_by_parameter, analyzer_row("RBC", "4.1"), analyzer_row("HGB", "13"),
                                analyzer_row("WBC", "", "", "", "")});
  // The ids have to exist first, because the hidden rows below are named by id.
  ensure_row_uids(s);
  sync_session_params(s, HiddenRows{"RBC#0"});
  // The text is value, unit and range, each only if present. HGB keeps its first place but shows
  // the later row's bare 13, and WBC stays with an empty text. The J delimiter is needed because a
  // range ends in a bracket and a quote, which would close a plain raw string.
  EXPECT_EQ(s["params"].dump(),
            R"J({"HGB":"13","PLT":"210 10^9/L (150-400)","MCV":"88 fL (80-100)","Eozinofil":"3","WBC":""})J");

  ojson flagged = session_with("S2", {analyzer_row("HGB", "12.5", "g/L", "11.5-16.5", "H")});
  sync_session_params(flagged, {});
  // The flag stands in brackets between the unit and the range.
  EXPECT_EQ(flagged["params"]["HGB"], "12.5 g/L [H] (11.5-16.5)");

  FormulaValues values = value_map(s, HiddenRows{"RBC#0"});
  ASSERT_NE(values.find("HGB"), nullptr);
  EXPECT_EQ(*values.find("HGB"), 13.0);  // a later row of a code replaces the value
  EXPECT_EQ(*values.find("PLT"), 210.0);
  EXPECT_EQ(values.find("RBC"), nullptr);
  // An empty result yields no number, so a formula that asks for WBC finds nothing rather than
  // zero.
  EXPECT_EQ(values.find("WBC"), nullptr);
}

TEST(WorkspaceViews, VisibleRowsLeaveOutHiddenOnes) {
  ojson ws = default_workspace();
  ojson s = session_with("S1", {analyzer_row("WBC", "5"), ojson("junk"), analyzer_row("HGB", "150")});
  ensure_row_uids(s);
  // The cast selects the form for a constant session. Two of the three entries are returned, as
  // the text "junk" is not a row.
  EXPECT_EQ(visible_rows(static_cast<const ojson&>(s), ws).size(), 2u);
  EXPECT_FALSE(ws["patients"].contains("S1"));  // looking makes no record

  patient_record(ws, "S1")["hidden_rows"] = ojson::array({"WBC#0"});
  // For a changeable session the pointers allow writing. They stay usable only while the row array
  // is not changed.
  auto rows = visible_rows(s, ws);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ((*rows[0])["_v65_uid"], "HGB#0");
  (*rows[0])["value"] = "151";  // the pointers are into the session
  EXPECT_EQ(s["rows"][2]["value"], "151");
}

TEST(WorkspaceViews, SearchText) {
  ojson s = session_with("S7", {});
  s["patient_name"] = "Ғаниева Oʻgʻiloy";
  // A number is stored on purpose: it has to be searchable by its digits.
  s["patient_id"] = 1234;
  s["phone"] = "+998901112233";
  s["params"] = ojson{{"WBC", "5"}, {"HGB", "140"}};
  std::string text = session_search_text(s);
  // Everything is in lower case, and of the params only the names are included. Fields the session
  // lacks leave their separating spaces behind, which explains the gap before wbc.
  EXPECT_EQ(text, "ғаниева oʻgʻiloy 1234 s7 +998901112233     wbc hgb");
  // The query is trimmed and lower-cased before the search, as the text already is.
  EXPECT_TRUE(search_text_matches(text, "  WBC "));
  EXPECT_TRUE(search_text_matches(text, "ҒАНИЕВА"));
  // An empty query matches everything, so an empty search box filters nothing out.
  EXPECT_TRUE(search_text_matches(text, ""));
  EXPECT_FALSE(search_text_matches(text, "plt"));
}

namespace {
// A row grouping appended after the session's steps last ran: no id yet, and `params` changed as
// grouping changes it (its name assigned, or added after the other keys).
struct AddedRow {
  // Index in the final row array, once all added rows are in.
  std::size_t place;
  ojson row;
};

struct AddedRowsCase {
  const char* what;
  std::vector<ojson> known;
  std::vector<AddedRow> added;  // ascending places in the rows as they end up
  bool incremental;             // false: the added-rows step declines and changes nothing
  // Runs after the first application, so it stands for an edit made between two steps.
  std::function<void(ojson&)> workspace_change = {};
};

// Inserting in ascending order keeps every earlier place correct. The text written to params is
// deliberately wrong, so a step that forgets to rebuild that entry is noticed. A row with a blank
// name leaves an empty key, which has to go again.
void add_as_grouping_does(ojson& session, const AddedRow& a) {
  auto& rows = session["rows"].get_ref<ojson::array_t&>();
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(a.place), a.row);
  session["params"][a.row.value("test_name", std::string())] = "grouping's own text";
}
}  // namespace

// Laid over the rows added since the last application, the workspace gives what laying it over the
// whole session gives, or declines where it cannot.
TEST(WorkspaceAddedRows, GiveWhatApplyingOverTheWholeSessionGives) {
  ojson hb_named_twice = analyzer_row("HGB", "141", "g/L");
  // The id follows the code HGB while the params entry follows the name WBC, so the two must not
  // be confused.
  hb_named_twice["test_name"] = "WBC";  // another code under a name a known row has
  ojson blank_name = analyzer_row("", "7");
  ojson technical = analyzer_row("MODE", "CBC+DIFF");
  technical["test_name"] = "Mode";
  // The declining cases are those where known rows would need new work or where the place of a
  // name among the params would be in doubt. A stored patient field does not touch the rows and is
  // therefore still handled.
  const AddedRowsCase cases[] = {
      {"a new name at the end",
       {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")},
       {{2, analyzer_row("PLT", "210", "10^9/L", "150-400", "H")}},
       true},
      {"a new name among the known rows",
       {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")},
       {{0, analyzer_row("LYM", "2.1")}, {2, analyzer_row("MCV", "88")}},
       true},
      {"a known name re-sent at the end",
       {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")},
       {{2, analyzer_row("WBC", "6.5")}},
       true},
      {"a name twice in one pass, after a repeated known name",
       {analyzer_row("WBC", "5"), analyzer_row("WBC", "5.2"), analyzer_row("HGB", "140")},
       {{3, analyzer_row("RBC", "4.1")}, {4, analyzer_row("RBC", "4.3")}, {5, hb_named_twice}},
       true},
      {"a row without a name and a technical one at the end",
       {analyzer_row("WBC", "5")},
       {{1, blank_name}, {2, technical}},
       true},
      {"the first rows of a session", {}, {{0, analyzer_row("WBC", "5")}, {1, analyzer_row("HGB", "140")}}, true},
      {"a known name before its known row",
       {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")},
       {{0, analyzer_row("HGB", "150")}},
       false},
      {"among known rows that repeat a name",
       {analyzer_row("WBC", "5"), analyzer_row("WBC", "6"), analyzer_row("HGB", "1")},
       {{1, analyzer_row("LYM", "2")}},
       false},
      {"hidden rows since",
       {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")},
       {{2, analyzer_row("PLT", "210")}},
       false,
       [](ojson& ws) { patient_record(ws, "S1")["hidden_rows"] = ojson::array({"WBC#0"}); }},
      {"a correction since",
       {analyzer_row("WBC", "5")},
       {{1, analyzer_row("PLT", "210")}},
       false,
       [](ojson& ws) {
         patient_record(ws, "S1")["result_overrides"]["WBC#0"] = ojson{{"value", "9"}};
       }},
      {"a definition since",
       {analyzer_row("WBC", "5")},
       {{1, analyzer_row("PLT", "210")}},
       false,
       [](ojson& ws) { ws["definitions"]["NOTE"] = manual_def("NOTE"); }},
      {"stored patient fields since",
       {analyzer_row("WBC", "5")},
       {{1, analyzer_row("PLT", "210")}},
       true,
       [](ojson& ws) { patient_record(ws, "S1")["fields"]["patient_name"] = "Karimova Dilnoza"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ojson ws = default_workspace();
    ojson s = session_with("S1", c.known);
    apply_workspace_to_session(s, ws, "uz");
    // The added-rows step takes the known rows as already finished, so the first application must
    // have had no stored data for this session.
    ASSERT_TRUE(workspace_has_nothing_for(ws, "S1"));
    // Taken before the new rows go in, since grouping adds keys of its own; everything after this
    // count in params is new.
    const std::size_t known_params = s["params"].size();
    // True if each known row has its own params entry. With WBC twice there are fewer entries than
    // rows, and a row's position no longer tells the position of its key.
    const bool one_to_one = known_params == s["rows"].size();
    std::vector<std::size_t> places;
    for (const auto& a : c.added) {
      add_as_grouping_does(s, a);
      places.push_back(a.place);
    }
    if (c.workspace_change) c.workspace_change(ws);
    // The full application runs on copies with the same starting state, and its outcome is the
    // measure for the shorter step.
    ojson whole = s, ws_whole = ws;
    apply_workspace_to_session(whole, ws_whole, "uz");

    ojson before = s;
    patient_record(ws, "S0");  // the record is not the first, and the place given is stale
    patient_record(ws_whole, "S0");
    // Five is past the end of the patients, which are S0 and S1 at most, so the given place can
    // only be treated as a hint and must be checked.
    std::size_t place = 5;
    const bool applied = apply_workspace_to_added_rows(s, ws, places, known_params, one_to_one, &place);
    EXPECT_EQ(applied, c.incremental);
    if (applied) {
      // Comparing the text also requires the same order of rows and params keys.
      EXPECT_EQ(s.dump(), whole.dump());
      EXPECT_EQ(ws.dump(), ws_whole.dump());
      const auto& patients = ws["patients"].get_ref<const ojson::object_t&>();
      if (ws["patients"].contains("S1")) {
        // The bound is checked first because the next line moves an iterator by this number.
        ASSERT_LT(place, patients.size());
        EXPECT_EQ((patients.begin() + static_cast<std::ptrdiff_t>(place))->first, "S1");
      } else {
        EXPECT_EQ(place, 5u);  // no record to point at
      }
    } else {
      // After declining, the session must be untouched, so that the caller can still run the full
      // application on it.
      EXPECT_EQ(s.dump(), before.dump());
    }
  }
}
