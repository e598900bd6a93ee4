// Profile edits of the parameter settings: the order rule, the form's save, the toggle of an
// entry without a switch, enable all.
#include <gtest/gtest.h>

#include "patients/profile_edit.hpp"
#include "patients/profiles.hpp"

using namespace vx;

// Zero and negative numbers parse and are raised to 1, while text that is blank or not wholly an
// integer gives 9999; "2.5" is therefore not cut down to 2.
TEST(ProfileEdit, TheOrderFieldIsAWholeNumberAtLeastOneElse9999) {
  const std::pair<const char*, long long> cases[] = {{"0", 1},      {"-5", 1},     {"", 9999}, {"  ", 9999},
                                                     {"2.5", 9999}, {"abc", 9999}, {" 7 ", 7}, {"12", 12}};
  for (const auto& [typed, want] : cases) EXPECT_EQ(typed_order(typed), want) << typed;
}

// The code typed as " hgb " is trimmed and upper-cased before the lookup, so it meets the stored
// HGB entry instead of adding a second one. Keys the form does not carry, such as note, survive
// the save.
TEST(ProfileEdit, TheFormIsLaidOverTheEntryOrMakesOne) {
  ojson profile = {{"parameters", {{"HGB", {{"code", "HGB"}, {"name_uz", "old"}, {"note", "kept"}}}}},
                   {"formulas", ojson::array()}};
  ParameterEdit e{" hgb ", " Gemoglobin ", "Гемоглобин", "", " g/L ", " 120-160 ", "0", false};
  EXPECT_EQ(put_parameter_edit(profile, e), "HGB");
  // This reference points into the profile and is not read after the next save: that one adds NEW,
  // and an ordered object keeps its entries in a vector that may move them when it grows.
  const ojson& hgb = profile["parameters"]["HGB"];
  EXPECT_EQ(hgb["name_uz"], "Gemoglobin");
  EXPECT_EQ(hgb["name_en"], "");
  EXPECT_EQ(hgb["unit"], "g/L");
  EXPECT_EQ(hgb["reference"], "120-160");
  EXPECT_EQ(hgb["order"], 1);
  EXPECT_EQ(hgb["enabled"], false);
  EXPECT_EQ(hgb["note"], "kept");
  e.code = "new";
  put_parameter_edit(profile, e);
  EXPECT_EQ(profile["parameters"]["NEW"]["code"], "NEW");
  e.code = "  ";
  // A blank code returns an empty string and adds nothing, so the count stays at HGB and NEW.
  EXPECT_EQ(put_parameter_edit(profile, e), "");
  EXPECT_EQ(profile["parameters"].size(), 2u);
}

// A missing switch counts as on, hence false after the first toggle and true after the second. An
// entry that is absent or is not an object gives false.
TEST(ProfileEdit, TheFirstToggleOfAnEntryWithoutItsSwitchTurnsItOff) {
  ojson profile = {{"parameters", {{"WBC", {{"code", "WBC"}}}, {"ODD", "not a record"}}}};
  ASSERT_TRUE(toggle_parameter(profile, "WBC"));
  EXPECT_EQ(profile["parameters"]["WBC"]["enabled"], false);
  ASSERT_TRUE(toggle_parameter(profile, "WBC"));
  EXPECT_EQ(profile["parameters"]["WBC"]["enabled"], true);
  EXPECT_FALSE(toggle_parameter(profile, "ODD"));
  EXPECT_FALSE(toggle_parameter(profile, "NONE"));
  EXPECT_EQ(profile["parameters"]["ODD"], "not a record");
  profile["parameters"]["WBC"]["enabled"] = 0;
  enable_all_parameters(profile);
  EXPECT_EQ(profile["parameters"]["WBC"]["enabled"], true);
  EXPECT_EQ(profile["parameters"]["ODD"], "not a record");
}

// The form marks a unit or range as the laboratory's only when it changes what the profile
// registered; a save for a new name keeps the registered unit the analyzer's.
TEST(ProfileEdit, TheFormMarksOnlyTheValuesTheLaboratoryChanged) {
  struct Case {
    const char* what;
    ojson lab_set;  // before; null: no key (a file of an earlier version)
    const char* unit;
    const char* reference;
    ojson want;
  };
  const Case cases[] = {
      {"nothing changed", nullptr, "g/dL", "120-160", ojson::array()},
      {"unit changed", nullptr, "g/L", "120-160", {"unit"}},
      {"range changed", nullptr, "g/dL", "115-150", {"reference"}},
      {"set before, unchanged", {"unit", "reference"}, "g/dL", "120-160", {"unit", "reference"}},
      {"set before, emptied", {"unit", "reference"}, "", " ", ojson::array()},
      {"registered, emptied", nullptr, "", "", ojson::array()},
  };
  // Every case starts from g/dL and 120-160, so a change means a difference from those two. A
  // blank value is not marked even if it was before: the " " range drops out of lab_set.
  for (const Case& c : cases) {
    ojson entry = {{"code", "HGB"}, {"unit", "g/dL"}, {"reference", "120-160"}};
    if (!c.lab_set.is_null()) entry["lab_set"] = c.lab_set;
    ojson profile = {{"parameters", {{"HGB", entry}}}, {"formulas", ojson::array()}};
    put_parameter_edit(profile, ParameterEdit{"HGB", "Hb", "Hb", "Hb", c.unit, c.reference, "1", true});
    EXPECT_EQ(profile["parameters"]["HGB"]["lab_set"], c.want) << c.what;
  }
}
