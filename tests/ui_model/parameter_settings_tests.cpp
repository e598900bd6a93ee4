// The parameter and formula settings' lists and forms without a window: the order rule, the
// search, the graph box codes and the definitions' list and form.
#include <gtest/gtest.h>

#include "patients/workspace_store.hpp"
#include "ui_model/parameter_settings.hpp"

using namespace vx;
using namespace vx::settings;

namespace {
// Reduces rows to their codes, so one comparison checks both which rows are listed and their
// order.
std::vector<std::string> codes(const std::vector<ParameterRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.code);
  return out;
}
}  // namespace

// A missing order, an empty one and 0 all count as 9999, so EMPTY, NONE, ZED and ZERO tie and are
// sorted by code. LATE, at 10000, comes after them, and the text "3" counts as the number 3.
// Neither the order of entry nor the alphabet alone gives this list.
TEST(ParameterSettings, EntriesWithoutAnOrderSortAs9999AmongThoseStoredSoByCode) {
  ojson profile = {{"parameters",
                    {{"ZED", {{"order", 9999}}},
                     {"LATE", {{"order", 10000}}},
                     {"NONE", ojson::object()},
                     {"ZERO", {{"order", 0}}},
                     {"EMPTY", {{"order", ""}}},
                     {"FIRST", {{"order", 2}}},
                     {"TEXT", {{"order", "3"}}}}}};
  EXPECT_EQ(codes(parameter_rows(profile, "")),
            (std::vector<std::string>{"FIRST", "TEXT", "EMPTY", "NONE", "ZED", "ZERO", "LATE"}));
}

TEST(ParameterSettings, TheSearchRunsCodeAndNamesTogetherAndIgnoresPunctuation) {
  ojson profile = {
      {"parameters",
       {{"WBC", {{"name_uz", "Leykotsit"}, {"name_ru", "Лейкоциты"}, {"unit", "10^9/L"}, {"order", 1}}},
        {"RBC", {{"name_uz", "Eritrotsit"}, {"name_ru", "Эритроциты"}, {"reference", "leyko"}, {"order", 2}}},
        {"HGB", {{"name_en", "Hemoglobin"}, {"enabled", false}, {"order", 3}}}}}};
  // The typed text and the searched text are both lower-cased and stripped of spaces and
  // punctuation. "BC-Ley" becomes "bcley", which is found in "wbcleykotsit", the code followed
  // directly by the Uzbek name. A search of punctuation alone becomes empty and so lists every
  // row.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {"WBC", "RBC", "HGB"}},
      {" - ., ", {"WBC", "RBC", "HGB"}},
      {"BC-Ley", {"WBC"}},  // the code's end runs into the Uzbek name
      {"ЛЕЙКО", {"WBC"}},   // any script, any case
      {"leyko", {"WBC"}},   // the reference is not searched
      {"10^9", {}},         // nor the unit: "109" is nowhere
      {"hemo glo", {"HGB"}},
  };
  for (const auto& [search, want] : cases) EXPECT_EQ(codes(parameter_rows(profile, search)), want) << search;
  // A disabled parameter stays in the list and is only marked as such. WBC has no switch stored
  // and counts as active.
  const auto rows = parameter_rows(profile, "");
  EXPECT_TRUE(rows[0].active);
  EXPECT_FALSE(rows[2].active);
  EXPECT_EQ(active_mark(false), "\u2014");
}

TEST(ParameterSettings, TheFormShowsStoredTextsAndAnEntryWithoutItsSwitchAsActive) {
  ojson profile = {{"parameters", {{"WBC", {{"name_uz", "Leykotsit"}, {"order", 4}}}}}};
  // The form shows stored values as editable text, so the number 4 becomes "4". A missing Russian
  // name stays empty and is not filled from the Uzbek one, which keeps a gap visible to the person
  // editing.
  ParameterEdit f = parameter_form(profile, "WBC");
  EXPECT_EQ(f.name_uz, "Leykotsit");
  EXPECT_EQ(f.name_ru, "");
  EXPECT_EQ(f.order, "4");
  EXPECT_TRUE(f.enabled);
}

TEST(ParameterSettings, GraphCodesAreStoredOnceEachUpperCasedElseTheDefaultList) {
  // Commas, semicolons and spaces all separate codes, and empty pieces are dropped. In the first
  // row the second "wbc" is a repeat, so the first one keeps its place and the result is
  // WBC,PLT,CRP. Text with no code in it stores the default list.
  const std::pair<const char*, const char*> cases[] = {{"wbc;plt,, crp  wbc", "WBC,PLT,CRP"},
                                                       {",,;  ", "WBC,RBC,HGB,HCT,MCV,MCH,MCHC,PLT"},
                                                       {"", "WBC,RBC,HGB,HCT,MCV,MCH,MCHC,PLT"}};
  for (const auto& [typed, want] : cases) {
    ojson prefs = {{"language", "uz"}};
    // The two switches come first, then the indicator codes and the curve codes. Only the graph
    // keys are written, so the language already in the object must remain.
    put_graph_box(prefs, {true, true, typed, "plt"});
    EXPECT_EQ(prefs["graph_indicator_codes"], want) << typed;
    EXPECT_EQ(prefs["graph_curve_codes"], "PLT");
    EXPECT_EQ(prefs["language"], "uz");
  }
  // The box shows the stored text as it is, the default list when none is stored.
  GraphBox shown =
      graph_box(ojson{{"graph_indicator_codes", "wbc; plt"}, {"graph_curve_codes", ""}, {"graph_extra_curves", 1}});
  // Codes are tidied when saved, not when shown, so the lower case and the space remain here.
  EXPECT_EQ(shown.indicator_codes, "wbc; plt");
  EXPECT_EQ(shown.curve_codes, "WBC,RBC,PLT");
  // A switch that is not stored is off, and a stored number 1 counts as on.
  EXPECT_FALSE(shown.indicators);
  EXPECT_TRUE(shown.curves);
}

TEST(ParameterSettings, DefinitionsAreListedByOrderAndCodeWithTheirShownNames) {
  ojson ws = default_workspace();
  // B is added before A with the same order, so their places in the list must come from comparing
  // the codes.
  ws["definitions"]["B"] = {{"name", "Single"}, {"mode", "formula"}, {"formula", "{A}"}, {"order", 2}};
  ws["definitions"]["A"] = {{"name_ru", "Русское"}, {"name_uz", "Ozbek"}, {"order", 2}};
  ws["definitions"]["C"] = ojson::object();
  // Here 0 is a real order and puts D first, unlike in the parameter list, where it sorts as 9999.
  // C has no order and comes last.
  ws["definitions"]["D"] = {{"order", 0}};
  const auto rows = definition_rows(ws, "ru");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].code, "D");
  // The name in the asked language comes first, then the single name, and the code when neither is
  // stored.
  EXPECT_EQ(rows[1].name, "Русское");
  EXPECT_EQ(rows[2].name, "Single");
  EXPECT_EQ(rows[2].mode, "formula");
  EXPECT_EQ(rows[3].code, "C");
  EXPECT_EQ(rows[3].name, "C");
  EXPECT_EQ(rows[3].mode, "manual");
}

TEST(ParameterSettings, ADefinitionsFormTakesThePatientsValueElseTheDefault) {
  ojson ws = default_workspace();
  ws["definitions"]["NOTE"] = {{"name", "Izoh"}, {"default_value", "-"}, {"enabled", false}};
  // An empty value stored for the patient is still the patient's value, so the form must show it
  // and not the default "-".
  patient_record(ws, "S1")["custom_values"]["NOTE"] = "";
  std::string value;
  DefinitionInput f = definition_form(ws, "NOTE", "S1", &value);
  EXPECT_EQ(value, "");
  // The definition has only a single name, which the form offers as the Uzbek one. Mode and
  // decimals are not stored either, so they take their start values.
  EXPECT_EQ(f.name_uz, "Izoh");
  EXPECT_EQ(f.mode, "manual");
  EXPECT_EQ(f.decimals, "2");
  EXPECT_FALSE(f.enabled);
  // S2 has no record, so the default is shown, and looking it up must not create a record in the
  // workspace. An empty patient id gets the default as well.
  definition_form(ws, "NOTE", "S2", &value);
  EXPECT_EQ(value, "-");
  EXPECT_FALSE(ws["patients"].contains("S2"));
  definition_form(ws, "NOTE", "", &value);
  EXPECT_EQ(value, "-");
}

// In this form only the single name counts. A shows "Bitta" although a Russian name is stored and
// Russian is asked for, and B, which has just an Uzbek name, shows its code. The row and the form
// must agree on this.
TEST(ParameterSettings, WithSingleNamesARowAndAFormShowTheOneNameElseTheCode) {
  ojson ws = default_workspace();
  ws["definitions"]["A"] = {{"name_ru", "Русское"}, {"name", "Bitta"}, {"order", 1}};
  ws["definitions"]["B"] = {{"name_uz", "Faqat o‘zbekcha"}, {"order", 2}};
  const auto rows = definition_rows(ws, "ru", NameForm::single);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Bitta");
  EXPECT_EQ(rows[1].name, "B");
  std::string value;
  EXPECT_EQ(definition_form(ws, "A", "", &value).name, "Bitta");
  EXPECT_EQ(definition_form(ws, "B", "", &value).name, "B");
}
