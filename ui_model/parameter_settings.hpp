#pragma once
// The parameter and formula settings without a window: the profile's list with its search, the
// entry form, the graph box, and the definition list and form.
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "patients/definition_edit.hpp"
#include "patients/profile_edit.hpp"

namespace vx::settings {

// ---- parameter profile ----

// The search form of a text: lower-cased, every character but a letter, a digit or "_" dropped.
std::string parameter_search_form(std::string_view text);

struct ParameterRow {
  std::string code;
  bool active = true;
  std::string name_uz, name_ru, name_en, unit, reference;
};
// The profile's entries sorted by (order, code), an order of 0 or none counting 9999; with a
// search form that is not empty, only the entries whose code and three names, run together in
// search form, contain it.
std::vector<ParameterRow> parameter_rows(const ojson& profile, std::string_view search);
// The active mark of a row: "✓" or "—".
std::string_view active_mark(bool active);

// The form of the code's entry: its stored texts, empty when missing; active when not stored.
ParameterEdit parameter_form(const ojson& profile, const std::string& code);

// ---- graph box ----

struct GraphBox {
  bool indicators = false, curves = false;
  std::string indicator_codes, curve_codes;
};
// The switches as stored (missing: off), each list's stored text, the default list when missing
// or empty.
GraphBox graph_box(const ojson& prefs);
// Lays the box over the preferences: the two switches, each list split into codes (the default
// list when none are left) and joined by commas.
void put_graph_box(ojson& prefs, const GraphBox& box);

// ---- definitions ----

struct DefinitionRow {
  std::string code, name, mode, formula;  // mode: "manual" or "formula" as stored, manual when missing
};
// The definitions sorted by (order, code), an order missing counting 9999; each named in `lang`,
// else by `name`, else `name_uz`, else the code; with single names, by `name`, else the code.
std::vector<DefinitionRow> definition_rows(const ojson& workspace, std::string_view lang,
                                           NameForm names = NameForm::per_language);

// The form of the code's definition (its single name: `name`, else the code), with the value of the patient under
// `patient_key` when that patient has one, else the default value (no patient: empty key). Reads only.
DefinitionInput definition_form(const ojson& workspace, const std::string& code, const std::string& patient_key,
                                std::string* value);

}  // namespace vx::settings
