// The advanced editor's rules without a window: definition save and delete, the definition list
// and form, and the inline cell edit with the row ids it keys corrections by.
#include "patients/patient_editor.hpp"

#include <gtest/gtest.h>

#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"

namespace vx {
namespace {

using editor::DefinitionForm;

// Exercises the editor's rules on plain JSON: a workspace with definitions and patient records,
// and a session with result rows. Saving and deleting definitions work on the workspace alone.
// apply_workspace_to_session then lays corrections and custom rows into a session and gives rows
// the _v65_uid by which commit_cell finds them, so the cell edit tests apply first. A later apply,
// on the same or a rebuilt session, shows which edits last.
ojson analyzer_row(const char* code, const char* value) {
  return ojson{{"test_code", code}, {"test_name", code}, {"value", value}, {"unit", "g/L"}, {"reference_range", "1-9"}};
}

ojson session_of(const std::string& key, std::vector<ojson> rows) {
  ojson s = {{"key", key}, {"sample_id", key}, {"rows", ojson::array()}};
  for (auto& r : rows) s["rows"].push_back(std::move(r));
  return s;
}

DefinitionForm form(const char* code, const char* mode = "manual", const char* formula = "") {
  DefinitionForm f;
  f.code = code;
  f.mode = mode;
  f.formula = formula;
  return f;
}

TEST(DefinitionSave, TheCodeIsNormalisedAndAMissingCodeOrFormulaChangesNothing) {
  struct Case {
    const char* typed;
    const char* mode;
    const char* formula;
    const char* stored;   // "" when refused
    const char* missing;  // "" when saved
  };
  // Outer blanks go, an inner run of blanks or tabs becomes one underscore, and Cyrillic letters
  // are raised to capitals too. A formula made of blanks alone counts as missing.
  const Case cases[] = {
      {"mch calc", "manual", "", "MCH_CALC", ""},
      {"  hb \t idx  ", "manual", "", "HB_IDX", ""},
      {"ферритин", "manual", "", "ФЕРРИТИН", ""},
      {"   ", "manual", "", "", "code"},
      {"ratio", "formula", "   ", "", "formula"},
      {"ratio", "formula", " {HGB} / {RBC} ", "RATIO", ""},
      {"note", "", "", "NOTE", ""},  // no mode: manual
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ojson ws = default_workspace();
    const editor::DefinitionSave out = editor::save_definition(ws, "S1", form(c.typed, c.mode, c.formula));
    EXPECT_EQ(out.missing, c.missing);
    if (*c.missing) {
      EXPECT_TRUE(ws["definitions"].empty());
      continue;
    }
    ASSERT_TRUE(ws["definitions"].contains(c.stored));
    EXPECT_EQ(ws["definitions"][c.stored]["code"], c.stored);
    EXPECT_EQ(ws["definitions"][c.stored]["name"], c.stored);  // no name typed: the code
    EXPECT_EQ(ws["definitions"][c.stored]["mode"], *c.mode ? c.mode : "manual");
  }
  ojson ws = default_workspace();
  editor::save_definition(ws, "S1", form("ratio", "formula", " {HGB} / {RBC} "));
  EXPECT_EQ(ws["definitions"]["RATIO"]["formula"], "{HGB} / {RBC}");
}

TEST(DefinitionSave, DecimalsAreAWholeNumberClampedToEightElseTwo) {
  // -1 is raised to 0 and 12 lowered to 8, while 2.5 is not cut but falls back to 2. The
  // twenty-digit number exceeds 64 bits and must still clamp to 8, not count as unreadable.
  const std::pair<const char*, int> cases[] = {{"", 2},   {"3", 3},   {" 5 ", 5}, {"-1", 0},
                                               {"12", 8}, {"2.5", 2}, {"abc", 2}, {"99999999999999999999", 8}};
  for (const auto& [typed, stored] : cases) {
    SCOPED_TRACE(typed);
    ojson ws = default_workspace();
    DefinitionForm f = form("x");
    f.decimals = typed;
    editor::save_definition(ws, "S1", f);
    EXPECT_EQ(ws["definitions"]["X"]["decimals"], stored);
  }
}

TEST(DefinitionSave, ANewOneGoesLastAndAnEarlierOneKeepsOnlyItsOrderAndDefault) {
  ojson ws = default_workspace();
  ws["definitions"]["A"] = {{"code", "A"}, {"order", 1}};
  ws["definitions"]["B"] = {{"code", "B"}, {"order", 2}};
  // The control center's definition with three names and a flag.
  ws["definitions"]["C"] = {{"code", "C"},      {"name", "Old"},   {"name_uz", "Eski"}, {"name_ru", "Старый"},
                            {"name_en", "Old"}, {"flag", "H"},     {"order", 7},        {"default_value", "4"},
                            {"mode", "manual"}, {"extra", "kept?"}};
  DefinitionForm f = form("d");
  f.value = " 12 ";
  editor::save_definition(ws, "S1", f);
  // Three definitions exist, so the new one gets 4; the highest order present, 7, does not push it
  // to 8.
  EXPECT_EQ(ws["definitions"]["D"]["order"], 4);
  // The typed value goes, trimmed, to the patient named in the call.
  EXPECT_EQ(ws["patients"]["S1"]["custom_values"]["D"], "12");
  EXPECT_FALSE(ws["patients"].contains("S2"));

  DefinitionForm c = form("c");
  c.name = " New name ";
  c.unit = " g ";
  c.enabled = false;
  editor::save_definition(ws, "S2", c);
  // The record is rebuilt from the form: the three language names, the flag and the extra key
  // vanish, and only order 7 and default "4" come over from the old one.
  const ojson expected = {{"code", "C"}, {"name", "New name"},  {"mode", "manual"}, {"formula", ""},
                          {"unit", "g"}, {"reference", ""},     {"decimals", 2},    {"enabled", false},
                          {"order", 7},  {"default_value", "4"}};
  EXPECT_EQ(ws["definitions"]["C"], expected);
  // The definition keeps its place among the others.
  EXPECT_EQ(std::next(ws["definitions"].begin(), 2).key(), "C");
  // A formula's typed value is nobody's own value.
  editor::save_definition(ws, "S3", [] {
    DefinitionForm r = form("r", "formula", "{A}");
    r.value = "9";
    return r;
  }());
  EXPECT_FALSE(ws["patients"].contains("S3"));
}

TEST(DefinitionDelete, TheCodeIsNormalisedAsTheSaveDoesAndEveryPatientLosesItsValue) {
  ojson ws = default_workspace();
  editor::save_definition(ws, "S1", [] {
    DefinitionForm f = form("mch calc");
    f.value = "3";
    return f;
  }());
  // A second patient with a value under the same code shows that the delete reaches beyond S1;
  // OTHER must survive it.
  patient_record(ws, "S2")["custom_values"]["MCH_CALC"] = "5";
  patient_record(ws, "S2")["custom_values"]["OTHER"] = "6";
  // A blank code normalises to nothing, so the delete returns no code and leaves the definitions
  // alone.
  EXPECT_EQ(editor::delete_definition(ws, "  "), std::nullopt);
  EXPECT_TRUE(ws["definitions"].contains("MCH_CALC"));
  EXPECT_EQ(editor::delete_definition(ws, " mch calc "), "MCH_CALC");
  EXPECT_FALSE(ws["definitions"].contains("MCH_CALC"));
  EXPECT_FALSE(ws["patients"]["S1"]["custom_values"].contains("MCH_CALC"));
  EXPECT_EQ(ws["patients"]["S2"]["custom_values"], (ojson{{"OTHER", "6"}}));
}

TEST(DefinitionList, SortedByOrderThenCodeWithTheSessionsValuesAndTheFormFromTheRecord) {
  ojson ws = default_workspace();
  ws["definitions"]["ZED"] = {{"name", "Zed"}, {"order", 1}, {"mode", "manual"}, {"default_value", "7"}};
  ws["definitions"]["BETA"] = {{"mode", "formula"}, {"formula", "{HGB} * 2"}, {"decimals", 1}};  // no order: 9999
  ws["definitions"]["ALPHA"] = {{"order", "first"}, {"enabled", false}};  // not a whole number: 9999
  // Skipped altogether, which is why three lines come out of four definitions.
  ws["definitions"]["BROKEN"] = "not a record";
  ojson s = session_of("S1", {analyzer_row("HGB", "140")});
  // Needed before the lines are read, since they show the session's row values: BETA is 140 * 2
  // with one decimal, "280.0".
  apply_workspace_to_session(s, ws, "uz");
  const auto lines = editor::definition_lines(ws, s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (editor::DefinitionLine{"ZED", "Zed", "manual", "7"}));
  // ALPHA and BETA tie at 9999 and go by code; a missing name shows the code.
  EXPECT_EQ(lines[1], (editor::DefinitionLine{"ALPHA", "ALPHA", "manual", ""}));  // disabled: no row
  EXPECT_EQ(lines[2], (editor::DefinitionLine{"BETA", "BETA", "formula", "280.0"}));

  patient_record(ws, "S1")["custom_values"]["ZED"] = "";  // an own empty value wins over the default
  DefinitionForm zed = editor::definition_form(ws, "S1", "ZED");
  EXPECT_EQ(zed.value, "");
  // S2 has no value of its own, so the form shows the definition's default.
  EXPECT_EQ(editor::definition_form(ws, "S2", "ZED").value, "7");
  EXPECT_EQ(zed.name, "Zed");
  EXPECT_EQ(zed.decimals, "2");
  EXPECT_TRUE(zed.enabled);
  DefinitionForm beta = editor::definition_form(ws, "S1", "BETA");
  EXPECT_EQ(beta.mode, "formula");
  EXPECT_EQ(beta.formula, "{HGB} * 2");
  EXPECT_EQ(beta.decimals, "1");
  EXPECT_FALSE(editor::definition_form(ws, "S1", "ALPHA").enabled);
  // An unknown code gives the untouched blank form rather than an error.
  EXPECT_EQ(editor::definition_form(ws, "S1", "NONE"), DefinitionForm{});
}

// ---- the inline cell edit ----

TEST(CellEdit, ColumnsMapToTheirRowFields) {
  // Column names and row keys differ in places, as flag and abnormal_flag do. A null field marks a
  // column that cannot be edited.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "test_name"},     {"value", "value"}, {"unit", "unit"},    {"reference", "reference_range"},
      {"flag", "abnormal_flag"}, {"code", nullptr},  {"source", nullptr}, {"state", nullptr}};
  for (const auto& [column, field] : cases) {
    SCOPED_TRACE(column);
    const auto f = editor::cell_field(column);
    if (field) {
      EXPECT_EQ(f, std::optional<std::string_view>(field));
    } else {
      EXPECT_FALSE(f);
    }
  }
}

TEST(CellEdit, AnAnalyzerValueHoldsForThisPatientAndRowAndComesBackAfterARestart) {
  ojson ws = default_workspace();
  // HGB is the second row, yet its id is HGB#0, so the number in an id is not the row's position.
  ojson s1 = session_of("S1", {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")});
  ojson s2 = session_of("S2", {analyzer_row("HGB", "150")});
  apply_workspace_to_session(s1, ws, "uz");
  apply_workspace_to_session(s2, ws, "uz");
  ASSERT_TRUE(editor::commit_cell(s1, ws, "S1", "HGB#0", "value", " 13.5 "));
  EXPECT_EQ(s1["rows"][1]["value"], "13.5");
  EXPECT_EQ(s1["rows"][1]["result"], "13.5");
  // One edit of the value fills both value and result, and one of the reference range also fills
  // norma, so a reader of either key sees the correction.
  EXPECT_EQ(ws["patients"]["S1"]["result_overrides"]["HGB#0"], (ojson{{"value", "13.5"}, {"result", "13.5"}}));
  editor::commit_cell(s1, ws, "S1", "HGB#0", "reference_range", "120-160");
  EXPECT_EQ(ws["patients"]["S1"]["result_overrides"]["HGB#0"]["norma"], "120-160");
  // S2 also has a row HGB#0. Overrides are kept under the patient, so applying again must leave
  // its 150 alone.
  apply_workspace_to_session(s2, ws, "uz");
  EXPECT_EQ(s2["rows"][0]["value"], "150");
  // A restart: the session comes back from the history without ids, the workspace from its file.
  ojson again = session_of("S1", {analyzer_row("WBC", "5"), analyzer_row("HGB", "140")});
  apply_workspace_to_session(again, ws, "uz");
  EXPECT_EQ(again["rows"][1]["value"], "13.5");
  EXPECT_EQ(again["rows"][1]["reference_range"], "120-160");
  // Nothing changes for an id the session lacks or a column that is not editable.
  const ojson before = ws;
  EXPECT_FALSE(editor::commit_cell(s1, ws, "S1", "PLT#0", "value", "1"));
  EXPECT_FALSE(editor::commit_cell(s1, ws, "S1", "HGB#0", "test_code", "X"));
  // The whole workspace is compared, so a refused edit may not leave even an empty record behind.
  EXPECT_EQ(ws, before);
}

TEST(CellEdit, ARowRenamedInTheCellKeepsItsIdAndLaterRowsOfItsOldNameGetNewOnes) {
  // Rows without a code take their code from the name, so renaming one changes its code.
  auto named = [](const char* name, const char* value) { return ojson{{"test_name", name}, {"value", value}}; };
  ojson ws = default_workspace();
  ojson s = session_of("S1", {named("Glucose", "5")});
  apply_workspace_to_session(s, ws, "uz");
  ASSERT_EQ(s["rows"][0]["_v65_uid"], "GLUCOSE#0");
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "GLUCOSE#0", "test_name", "Sugar"));
  // The edit still goes by the old id: a rename changes the row's text, not the key of its
  // correction.
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "GLUCOSE#0", "value", "1"));
  // The rows arrive one at a time with an apply after each. If a new Glucose row were given
  // GLUCOSE#0, the override kept there would turn it into Sugar with value 1.
  for (const char* v : {"12", "13"}) {
    s["rows"].push_back(named("Glucose", v));
    apply_workspace_to_session(s, ws, "uz");
  }
  ASSERT_EQ(s["rows"].size(), 3u);
  EXPECT_EQ(s["rows"][0]["_v65_uid"], "GLUCOSE#0");
  EXPECT_EQ(s["rows"][0]["test_name"], "Sugar");
  EXPECT_EQ(s["rows"][0]["value"], "1");
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_NE(s["rows"][i]["_v65_uid"], "GLUCOSE#0");
    EXPECT_EQ(s["rows"][i]["test_name"], "Glucose");
  }
  EXPECT_EQ(s["rows"][1]["value"], "12");
  EXPECT_EQ(s["rows"][2]["value"], "13");
}

TEST(CellEdit, AManualRowKeepsItsValuePerPatientAndItsNameInTheDefinition) {
  ojson ws = default_workspace();
  ws["definitions"]["NOTE"] = {{"code", "NOTE"}, {"name", "Note"}, {"name_ru", "Заметка"}, {"mode", "manual"}};
  ws["definitions"]["RATIO"] = {{"code", "RATIO"}, {"mode", "formula"}, {"formula", "{HGB} / 10"}, {"decimals", 1}};
  ojson s = session_of("S1", {analyzer_row("HGB", "140")});
  // With "ru" the row takes name_ru, which is why the later change of the plain name does not
  // show.
  apply_workspace_to_session(s, ws, "ru");
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "CUSTOM:NOTE", "value", "seen"));
  EXPECT_EQ(ws["patients"]["S1"]["custom_values"]["NOTE"], "seen");
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "CUSTOM:NOTE", "test_name", "Izoh"));
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "CUSTOM:NOTE", "unit", "-"));
  // Name and unit go into the definition, which belongs to the workspace, while the value above
  // stays with the patient; this edit is therefore not confined to S1.
  EXPECT_EQ(ws["definitions"]["NOTE"]["name"], "Izoh");
  EXPECT_EQ(ws["definitions"]["NOTE"]["unit"], "-");
  EXPECT_FALSE(ws["patients"]["S1"]["result_overrides"].contains("CUSTOM:NOTE"));
  // A value typed into a formula row is ignored by the formula: the computed value shows again.
  ASSERT_TRUE(editor::commit_cell(s, ws, "S1", "CUSTOM:RATIO", "value", "99"));
  apply_workspace_to_session(s, ws, "ru");
  for (const auto& row : s["rows"]) {
    if (row["_v65_uid"] == "CUSTOM:RATIO") {
      // 140 / 10 with one decimal gives 14.0, whatever was typed.
      EXPECT_EQ(row["value"], "14.0");
    }
    // The Russian name still shows; the plain name changed.
    if (row["_v65_uid"] == "CUSTOM:NOTE") {
      EXPECT_EQ(row["test_name"], "Заметка");
      EXPECT_EQ(row["value"], "seen");
    }
  }
}

TEST(InfoTab, TheNineFieldsAreTrimmedFreeText) {
  // The nine texts are matched to their keys by position, so their order matters. Only the ends
  // are trimmed: the comment keeps its inner line break and loses the last one. The form of a text
  // is not checked, so a bare year passes as birth_date.
  const ojson f = editor::info_fields({" A ", "1990", " x ", "ig", "", " Dr ", "Ayol", "ok", " long \n comment \n"});
  EXPECT_EQ(f, (ojson{{"patient_name", "A"},
                      {"birth_date", "1990"},
                      {"phone", "x"},
                      {"instagram", "ig"},
                      {"address", ""},
                      {"doctor", "Dr"},
                      {"gender", "Ayol"},
                      {"status", "ok"},
                      {"comment", "long \n comment"}}));
}

}  // namespace
}  // namespace vx
