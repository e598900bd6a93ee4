// Saving, adding and removing workspace definitions: the code, decimals and names rules, what a
// save carries over, the ready formulas and the removal of every trace of a code.
#include <gtest/gtest.h>

#include "patients/definition_edit.hpp"
#include "patients/workspace_store.hpp"

using namespace vx;

namespace {
// Fills only the code, the mode and the formula. The other fields keep the defaults of
// DefinitionInput, so a test sets just the field it is about.
DefinitionInput input(std::string code, std::string mode = "manual", std::string formula = "") {
  DefinitionInput in;
  in.code = std::move(code);
  in.mode = std::move(mode);
  in.formula = std::move(formula);
  return in;
}
}  // namespace

// The checks share one workspace and run in order, so the refused saves are tried on a workspace
// that already holds a good record.
TEST(DefinitionEdit, TheCodeIsUpperCasedWithUnderscoresAndAnEmptyOneOrFormulaIsRefused) {
  ojson ws = default_workspace();
  // Blanks at the ends are dropped and a run of blanks inside becomes a single underscore: two
  // spaces and a tab give MY_LAB_NOTE, not MY__LAB_NOTE.
  EXPECT_EQ(put_definition(ws, input("  my  lab\tnote "), "uz").code, "MY_LAB_NOTE");
  EXPECT_TRUE(ws["definitions"].contains("MY_LAB_NOTE"));
  EXPECT_EQ(put_definition(ws, input("  "), "uz").refusal, DefinitionRefusal::code_required);
  EXPECT_EQ(put_definition(ws, input("F", "formula", "   "), "uz").refusal, DefinitionRefusal::formula_required);
  // A refused save must leave no half-made record behind.
  EXPECT_FALSE(ws["definitions"].contains("F"));
  // A manual row without a formula is fine; with one, the formula is stored too.
  EXPECT_EQ(put_definition(ws, input("M", "", ""), "uz").refusal, DefinitionRefusal::none);
  // An empty mode is stored as "manual", so a reader of the record finds a mode there.
  EXPECT_EQ(ws["definitions"]["M"]["mode"], "manual");
  put_definition(ws, input("M2", "manual", " {HGB} "), "uz");
  EXPECT_EQ(ws["definitions"]["M2"]["formula"], "{HGB}");
}

// Text that is not a whole number falls back to 2 and is not cut short: "1.5" gives 2, not 1. A
// whole number out of range goes to the nearer end instead, so "9" gives 8 and "-1" gives 0.
TEST(DefinitionEdit, DecimalsAreAWholeNumberClampedToEightElseTwo) {
  const std::pair<const char*, int> cases[] = {{"", 2},  {" 3 ", 3}, {"9", 8},   {"-1", 0},
                                               {"0", 0}, {"1.5", 2}, {"abc", 2}, {"+4", 4}};
  for (const auto& [typed, want] : cases) {
    SCOPED_TRACE(typed);
    // A fresh workspace for each case, so no earlier record of D can affect the result.
    ojson ws = default_workspace();
    DefinitionInput in = input("D", "formula", "{A}");
    in.decimals = typed;
    put_definition(ws, in, "uz");
    EXPECT_EQ(ws["definitions"]["D"]["decimals"], want);
  }
}

TEST(DefinitionEdit, EmptyNamesBecomeTheCodeAndOnlyOrderAndDefaultValueCarryOver) {
  ojson ws = default_workspace();
  ws["definitions"]["A"] = {{"code", "A"}, {"order", 1}};
  // The order 7 differs from the record's position, 2, so a kept order can be told from a newly
  // counted one. The keys "flag" and "extra" are there to be lost.
  ws["definitions"]["B"] = {{"code", "B"}, {"order", 7}, {"default_value", "-"}, {"flag", "H"}, {"extra", 1}};
  DefinitionInput in = input("b");
  in.name_ru = " Примечание ";
  in.unit = " g/L ";
  in.enabled = false;
  put_definition(ws, in, "ru");
  const ojson& b = ws["definitions"]["B"];
  EXPECT_EQ(b["name_uz"], "B");
  EXPECT_EQ(b["name_ru"], "Примечание");
  EXPECT_EQ(b["name_en"], "B");
  // The plain name follows the language given to the save, here "ru", after the names have been
  // trimmed and the empty ones filled with the code.
  EXPECT_EQ(b["name"], "Примечание");
  EXPECT_EQ(b["unit"], "g/L");
  EXPECT_EQ(b["enabled"], false);
  EXPECT_EQ(b["order"], 7);
  EXPECT_EQ(b["default_value"], "-");
  // The record is built anew rather than merged, so a key that is not carried over on purpose is
  // gone after a save.
  EXPECT_FALSE(b.contains("flag"));
  EXPECT_FALSE(b.contains("extra"));
  // A new code goes after the stored definitions, itself not counted.
  put_definition(ws, input("C"), "uz");
  // With A and B stored, C gets 2 + 1 = 3. The order comes from the number of definitions, not
  // from the highest order, which would give 8.
  EXPECT_EQ(ws["definitions"]["C"]["order"], 3);
  EXPECT_EQ(ws["definitions"]["C"]["default_value"], "");
}

TEST(DefinitionEdit, ReadyFormulasTakeOrdersInTableOrderAndAStoredCodeKeepsOnlyItsPlace) {
  ojson ws = default_workspace();
  // The workspace starts without definitions, so saving the presets in table order must number
  // them from 1 upwards.
  for (const FormulaPreset& p : FORMULA_PRESETS) put_formula_preset(ws, p, "en");
  long long order = 1;
  for (const FormulaPreset& p : FORMULA_PRESETS) {
    const ojson& d = ws["definitions"][std::string(p.code)];
    EXPECT_EQ(d["order"], order++);
    EXPECT_EQ(d["mode"], "formula");
    EXPECT_EQ(d["name"], std::string(p.name_en));
  }
  ojson other = default_workspace();
  // Each field differs from what the preset writes, so the checks below show which ones survive.
  // Unlike an ordinary save, a preset resets default_value as well; only the order stays.
  other["definitions"]["NLR"] = {
      {"code", "NLR"}, {"order", 3}, {"default_value", "x"}, {"enabled", false}, {"formula", "old"}};
  put_formula_preset(other, *find_formula_preset("NLR"), "uz");
  const ojson& nlr = other["definitions"]["NLR"];
  EXPECT_EQ(nlr["order"], 3);
  EXPECT_EQ(nlr["enabled"], true);
  EXPECT_EQ(nlr["default_value"], "");
  EXPECT_EQ(nlr["formula"], "{NEU} / {LYM}");
  EXPECT_EQ(nlr["decimals"], 2);
}

// An unknown language such as "de" gets the Uzbek names. The search by code is case-sensitive, so
// "nlr" finds nothing and a caller has to pass the code in capitals.
TEST(DefinitionEdit, LocalizedPresetsAreNamedInTheLanguageElseUzbek) {
  const auto ru = localized_formula_presets("ru");
  ASSERT_EQ(ru.size(), 6u);
  EXPECT_EQ(ru[0].name, "HCT (расчётный)");
  EXPECT_EQ(localized_formula_presets("de")[5].name, "Monotsit/Limfotsit nisbati");
  EXPECT_EQ(find_formula_preset("nlr"), nullptr);
}

// Both spellings are stored at first. The code as typed, trimmed and upper-cased, is tried before
// the underscore form, so the first call may take only "MY NOTE". The second call reaches MY_NOTE
// just because the first spelling is gone by then; the order of the calls matters.
TEST(DefinitionEdit, RemovalTakesTheTypedCodeWithItsBlanksAndEveryPatientsValue) {
  ojson ws = default_workspace();
  ws["definitions"]["MY_NOTE"] = {{"code", "MY_NOTE"}};
  ws["definitions"]["MY NOTE"] = {{"code", "MY NOTE"}};
  set_custom_value(ws, "S1", "MY NOTE", "a");
  set_custom_value(ws, "S2", "MY NOTE", "b");
  set_custom_value(ws, "S2", "MY_NOTE", "c");
  EXPECT_TRUE(remove_definition(ws, " my note "));
  EXPECT_FALSE(ws["definitions"].contains("MY NOTE"));
  EXPECT_TRUE(ws["definitions"].contains("MY_NOTE"));
  EXPECT_FALSE(ws["patients"]["S1"]["custom_values"].contains("MY NOTE"));
  EXPECT_EQ(ws["patients"]["S2"]["custom_values"], (ojson{{"MY_NOTE", "c"}}));
  // With no code stored as typed, the one a save makes of it: blanks to "_".
  EXPECT_TRUE(remove_definition(ws, "my note"));
  EXPECT_FALSE(ws["definitions"].contains("MY_NOTE"));
  EXPECT_FALSE(ws["patients"]["S2"]["custom_values"].contains("MY_NOTE"));
  // A blank code matches nothing and is answered with false.
  EXPECT_FALSE(remove_definition(ws, "   "));
}

// An empty text that was saved is a value, unlike one that was never saved, which is nullopt.
// Reading must not go through a plain operator[] on a mutable object, since that would insert the
// missing patient.
TEST(DefinitionEdit, AStoredValueIsReadWithoutMakingARecord) {
  ojson ws = default_workspace();
  set_custom_value(ws, "S1", "NOTE", "");
  EXPECT_EQ(stored_custom_value(ws, "S1", "NOTE"), std::optional<std::string>(""));
  EXPECT_EQ(stored_custom_value(ws, "S2", "NOTE"), std::nullopt);
  EXPECT_FALSE(ws["patients"].contains("S2"));
}

TEST(DefinitionEdit, ASingleNameReplacesTheRecordWholeDroppingTheNamesPerLanguage) {
  ojson ws = default_workspace();
  DefinitionInput three = input("glu");
  three.name_uz = "Glyukoza";
  three.name_ru = "Глюкоза";
  three.name_en = "Glucose";
  put_definition(ws, three, "ru");
  // Planted by hand after the save: default_value has to survive the next one, "note" has to go.
  ws["definitions"]["GLU"]["default_value"] = "5.0";
  ws["definitions"]["GLU"]["note"] = "from another editor";
  const ojson order = ws["definitions"]["GLU"]["order"];

  DefinitionInput one = input("glu");
  one.name = "  Qand  ";
  one.name_uz = "ignored";
  put_definition(ws, one, "ru", NameForm::single);
  const ojson& d = ws["definitions"]["GLU"];
  // The keys are gathered in the order they are stored, so this checks their sequence as well as
  // the absence of name_uz, name_ru and name_en.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "mode", "formula", "unit", "reference", "decimals",
                                            "enabled", "order", "default_value"}));
  EXPECT_EQ(d["name"], "Qand");
  EXPECT_EQ(d["order"], order);
  EXPECT_EQ(d["default_value"], "5.0");
  // A blank single name is the code.
  one.name = " ";
  put_definition(ws, one, "en", NameForm::single);
  EXPECT_EQ(ws["definitions"]["GLU"]["name"], "GLU");
}

TEST(DefinitionEdit, AReadyFormulaWithASingleNameTakesTheUzbekOneAndSixFields) {
  ojson ws = default_workspace();
  put_formula_preset(ws, FORMULA_PRESETS[4], "en");  // PLR, with three names
  // Saved on its own the preset would get order 1; the 3 shows that the stored place is kept when
  // the record changes its form.
  ws["definitions"]["PLR"]["order"] = 3;
  put_formula_preset(ws, FORMULA_PRESETS[4], "en", NameForm::single);
  const ojson& d = ws["definitions"]["PLR"];
  // Comparing the whole record makes a leftover name per language fail the test. The name is the
  // Uzbek one although "en" is passed.
  EXPECT_EQ(d, (ojson{{"code", "PLR"},
                      {"name", "Trombotsit/Limfotsit nisbati"},
                      {"formula", "{PLT} / {LYM}"},
                      {"unit", ""},
                      {"reference", ""},
                      {"decimals", 2},
                      {"mode", "formula"},
                      {"enabled", true},
                      {"order", 3},
                      {"default_value", ""}}));
}
