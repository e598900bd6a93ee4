#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "reports/row_rules.hpp"
#include "reports/session_preset.hpp"

using namespace vx;

namespace {

ojson row(std::initializer_list<std::pair<const char*, ojson>> fields) {
  ojson r = ojson::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// A row as the intake builds it (test_code as received, name in test_name and parameter).
ojson received(const char* code, const char* name, const char* value, const char* flag = "") {
  return row({{"test_code", code},
              {"test_name", name},
              {"parameter", name},
              {"value", value},
              {"result", value},
              {"unit", ""},
              {"reference_range", ""},
              {"norma", ""},
              {"abnormal_flag", flag},
              {"status", "F"}});
}

std::string names(const ojson& rows) {
  std::string s;
  for (const auto& r : rows) s += (s.empty() ? "" : ",") + clean_name(r) + "=" + row_text(r, "value");
  return s;
}

ojson default_design(ojson prefs = ojson::object()) { return design_preset("clinical_teal", prefs, "uz"); }

}  // namespace

TEST(SessionPreset, AccentPerKeyAndFallback) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"clinical_teal", "#0f766e"}, {"minimal_blue", "#2459a9"}, {"classic_burgundy", "#7f1d3a"},
      {"soft_green", "#287a51"},    {"modern_navy", "#17365d"},  {"clean_mono", "#334155"},
  };
  ASSERT_EQ(session_presets().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(session_presets()[i].key, table[i].first);
    EXPECT_EQ(preset_accent(table[i].first), table[i].second);
  }
  // Template keys outside the six, unknown keys and near misses all take clinical_teal's accent.
  for (const char* key : {"royal_blue", "", "CLINICAL_TEAL", " minimal_blue", "minimal_chart"})
    EXPECT_EQ(preset_accent(key), "#0f766e") << key;
}

TEST(SessionPreset, DesignRecord) {
  const ojson d = default_design();
  EXPECT_EQ(d.dump(), R"({"hide_empty_patient_fields":true,"hide_empty_results":true,"exclude_parameters":[],)"
                      R"("filters":{"include":"","exclude":"raw|hex|attachment|scattergram|histogram"}})");
  // Key and language change nothing.
  const ojson prefs = {{"hide_empty_results", false}, {"exclude_parameters", "plt;wbc"}};
  const ojson a = design_preset("clinical_teal", prefs, "uz");
  EXPECT_EQ(design_preset("royal_blue", prefs, "de"), a);
  EXPECT_EQ(design_preset("modern_navy", prefs, "ru"), a);
  // Truth values of the two switches; a stored null counts as unset.
  for (const ojson& off : {ojson(false), ojson(0), ojson(""), ojson::array()}) {
    const ojson p = {{"hide_empty_patient_fields", off}, {"hide_empty_results", off}};
    EXPECT_FALSE(default_design(p)["hide_empty_patient_fields"].get<bool>()) << off.dump();
    EXPECT_FALSE(default_design(p)["hide_empty_results"].get<bool>()) << off.dump();
  }
  EXPECT_TRUE(default_design({{"hide_empty_results", "no"}})["hide_empty_results"].get<bool>());
  EXPECT_TRUE(default_design({{"hide_empty_results", nullptr}})["hide_empty_results"].get<bool>());
  // A preferences value that is not an object reads as no preferences.
  EXPECT_EQ(design_preset("clinical_teal", ojson("x"), "uz"), d);
}

TEST(SessionPreset, ExcludedCodes) {
  using Set = std::set<std::string>;
  struct Case {
    ojson value;
    Set want;
  };
  const std::vector<Case> cases = {
      {"wbc; rbc ,plt", {"PLT", "RBC", "WBC"}},
      {"wbc\nrbc\r\nplt", {"PLT", "RBC", "WBC"}},
      {",,;\n;", {}},
      {"", {}},
      {nullptr, {}},
      {"  mid \t  cell  ", {"MID CELL"}},
      {"wbc;WBC; Wbc ", {"WBC"}},
      {"лейкоциты, o‘t", {"ЛЕЙКОЦИТЫ", "O‘T"}},
      {ojson::array({" hgb ", "mcv; mch", nullptr, 5, ""}), {"5", "HGB", "MCV; MCH"}},  // list items are not split
      {42, {"42"}},
  };
  for (const auto& c : cases) EXPECT_EQ(excluded_codes(c.value), c.want) << c.value.dump();
  // The design keeps them sorted.
  EXPECT_EQ(default_design({{"exclude_parameters", "plt;WBC;hgb;  mch  "}})["exclude_parameters"],
            ojson::array({"HGB", "MCH", "PLT", "WBC"}));
}

TEST(SessionPreset, Labels) {
  const ojson uz = preset_labels("uz");
  EXPECT_EQ(uz.dump(), R"({"parameter":"Parametr","result":"Natija","unit":"Birlik","reference":"Norma",)"
                       R"("patient":"Bemor","birth_date":"Tug‘ilgan sana","patient_id":"Bemor ID",)"
                       R"("sample_id":"Namuna ID","exam_time":"Tekshiruv vaqti","doctor_signature":"Doktor imzosi",)"
                       R"("clinic_stamp":"Pechat"})");
  const ojson ru = preset_labels("ru");
  EXPECT_EQ(ru["unit"], "Ед.");
  EXPECT_EQ(ru["exam_time"], "Время исследования");
  EXPECT_EQ(ru["clinic_stamp"], "Печать");
  const ojson en = preset_labels("en");
  EXPECT_EQ(en["reference"], "Reference");
  EXPECT_EQ(en["doctor_signature"], "Doctor signature");
  EXPECT_EQ(preset_labels("EN"), en);
  for (const char* unknown : {"de", "", "uzb"}) EXPECT_EQ(preset_labels(unknown), uz) << unknown;
  EXPECT_EQ(preset_label("uz", "results"), "Natijalar");
  EXPECT_EQ(preset_label("ru", "results"), "Результаты");
  EXPECT_EQ(preset_label("en", "results"), "Results");
  EXPECT_EQ(preset_label("fr", "results"), "Natijalar");
}

TEST(SessionPreset, SelectedPatientFields) {
  using V = std::vector<std::string>;
  const V all = {"patient_name", "birth_date", "patient_id", "sample_id", "last_timestamp"};
  EXPECT_EQ(selected_patient_fields(ojson::object()), all);
  EXPECT_EQ(selected_patient_fields({{"patient_print_fields", "patient_name"}}), all);  // not a list
  EXPECT_EQ(selected_patient_fields({{"patient_print_fields", nullptr}}), all);
  EXPECT_EQ(selected_patient_fields({{"patient_print_fields", ojson::array()}}), V{});
  EXPECT_EQ(selected_patient_fields({{"patient_print_fields", {"gender", "phone"}}}), V{});
  // The fixed order wins over the stored one; unknown and non-text items are ignored.
  EXPECT_EQ(selected_patient_fields({{"patient_print_fields", {"sample_id", 3, nullptr, "doctor", "patient_name"}}}),
            (V{"patient_name", "sample_id"}));
}

TEST(SessionPresetRows, LastDuplicateKeptAtFirstPlace) {
  const ojson rows = ojson::array({received("WBC", "WBC", "5.1"), received("HGB", "HGB", "140"),
                                   received("wbc ", "Leukocytes", "6.0"), received("PLT", "PLT", "250")});
  const ojson out = filtered_rows(rows, default_design(), true);
  EXPECT_EQ(names(out), "Leukocytes=6.0,HGB=140,PLT=250");
  EXPECT_EQ(out[0], rows[2]);  // the whole later row, unchanged
  // Without a code the upper-cased name is the identity.
  const ojson named =
      ojson::array({row({{"parameter", "Mid"}, {"value", "1"}}), row({{"test_name", "RDW"}, {"value", "13"}}),
                    row({{"parameter", " MID "}, {"value", "2"}})});
  EXPECT_EQ(names(filtered_rows(named, default_design(), true)), "MID=2,RDW=13");
}

TEST(SessionPresetRows, EmptyValuesAndNames) {
  const ojson rows = ojson::array({
      row({{"test_name", "A1"}, {"value", ""}, {"result", "7"}}),  // an empty value counts as a value
      row({{"test_name", "A2"}, {"result", "7"}}),                 // no value: the result counts
      row({{"test_name", "A3"}, {"value", nullptr}, {"result", "8"}}),
      row({{"test_name", "A4"}, {"value", "  "}}),
      row({{"test_name", "A5"}, {"value", 0}}),
      row({{"test_code", ""}, {"test_name", "  "}, {"parameter", "P"}, {"value", "3"}}),  // a blank name is no name
      row({{"unit", "g/L"}, {"value", "9"}}),                                             // no name at all
      ojson("not a row"),
      ojson::array({"x"}),
  });
  const ojson hide = filtered_rows(rows, default_design(), true);
  std::string kept;
  for (const auto& r : hide) kept += clean_name(r) + ";";
  EXPECT_EQ(kept, "A2;A3;A5;");
  const ojson show = filtered_rows(rows, default_design({{"hide_empty_results", false}}), true);
  kept.clear();
  for (const auto& r : show) kept += clean_name(r) + ";";
  EXPECT_EQ(kept, "A1;A2;A3;A4;A5;");
  // A design without the switch hides empty values.
  EXPECT_EQ(filtered_rows(rows, ojson{{"filters", ojson::object()}}, true).size(), 3u);
  EXPECT_EQ(filtered_rows(ojson("rows"), default_design(), true), ojson::array());
  EXPECT_EQ(filtered_rows(ojson::object(), default_design(), true), ojson::array());
}

TEST(SessionPresetRows, TechnicalExcludedAndIncluded) {
  const ojson comment = received("", "Morphology", "hexagonal crystals");
  ojson mpv = received("MPV", "MPV", "9.1");
  mpv["status"] = "attachment pending";  // an exclude word outside the fields the technical test reads
  const ojson take_mode = received("", "Take Mode", "O");
  // What the row rules say about the fixtures, so a change there shows up here first.
  ASSERT_TRUE(is_clinical_comment_row(comment));
  ASSERT_FALSE(is_technical_row(comment, true));
  ASSERT_FALSE(is_technical_row(mpv, true));
  ASSERT_TRUE(is_technical_row(take_mode, true));

  const ojson rows =
      ojson::array({received("WBC", "WBC", "6.2"), comment, mpv, take_mode, received("PLT", "PLT", "250")});
  // Technical rows and rows holding an exclude word go; the clinical comment stays despite "hex".
  EXPECT_EQ(names(filtered_rows(rows, default_design(), true)), "WBC=6.2,Morphology=hexagonal crystals,PLT=250");
  // An excluded parameter code goes, clinical comment rows included (their code is the name).
  EXPECT_EQ(names(filtered_rows(rows, default_design({{"exclude_parameters", "plt; morphology"}}), true)), "WBC=6.2");
  EXPECT_EQ(names(filtered_rows(rows, default_design({{"exclude_parameters", ojson::array({" wbc"})}}), true)),
            "Morphology=hexagonal crystals,PLT=250");
  // A design with include words keeps only rows holding one of them.
  ojson include = default_design();
  include["filters"]["include"] = "plt|mpv";
  EXPECT_EQ(names(filtered_rows(rows, include, true)), "PLT=250");
  include["filters"]["exclude"] = "";
  EXPECT_EQ(names(filtered_rows(rows, include, true)), "MPV=9.1,PLT=250");
}
