#pragma once
// Edits of the workspace's parameter definitions, as the settings windows and the advanced editor
// make them: the save of a typed definition, the six ready formulas, removal. Everything changes
// the in-memory workspace only; the caller saves it and lays it over the sessions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

// One ready formula. `reference` is empty in all of them.
struct FormulaPreset {
  std::string_view code, name_uz, name_ru, name_en, formula, unit, reference;
  int decimals;
};
inline constexpr std::array<FormulaPreset, 6> FORMULA_PRESETS = {{
    {"HCT_CALC", "HCT (hisoblangan)", "HCT (расчётный)", "HCT (calculated)", "({RBC} * {MCV}) / 10", "%", "", 1},
    {"MCH_CALC", "MCH (hisoblangan)", "MCH (расчётный)", "MCH (calculated)", "{HGB} / {RBC}", "pg", "", 1},
    {"MCHC_CALC", "MCHC (hisoblangan)", "MCHC (расчётный)", "MCHC (calculated)", "({HGB} * 100) / {HCT}", "g/L", "", 1},
    {"NLR", "Neytrofil/Limfotsit nisbati", "Отношение нейтрофилов к лимфоцитам", "Neutrophil-to-lymphocyte ratio",
     "{NEU} / {LYM}", "", "", 2},
    {"PLR", "Trombotsit/Limfotsit nisbati", "Отношение тромбоцитов к лимфоцитам", "Platelet-to-lymphocyte ratio",
     "{PLT} / {LYM}", "", "", 2},
    {"MONO_LYM", "Monotsit/Limfotsit nisbati", "Отношение моноцитов к лимфоцитам", "Monocyte-to-lymphocyte ratio",
     "{MON} / {LYM}", "", "", 2},
}};

// A ready formula with its name in the language ("uz", "ru", "en"; any other is "uz"): that
// name, else the Uzbek one, else the code.
struct LocalizedPreset {
  const FormulaPreset* preset;
  std::string name;
};
std::vector<LocalizedPreset> localized_formula_presets(std::string_view lang);
const FormulaPreset* find_formula_preset(std::string_view code);

// Decimals as typed: a whole number (blanks around it allowed) clamped to 0..8; anything else 2.
int typed_decimals(std::string_view typed);

// How a save names a definition: the three names and `name` the one of the language, or one
// `name` alone, shown in every language (a stored record's names per language are dropped with
// the rest of it).
enum class NameForm { per_language, single };

// A definition as a form gives it; every text as typed.
struct DefinitionInput {
  std::string code;
  std::string name_uz, name_ru, name_en;
  std::string mode;  // "manual" or "formula"; empty is manual
  std::string formula, unit, reference, decimals;
  bool enabled = true;
  std::string name{};  // the single name (NameForm::single)
};

enum class DefinitionRefusal { none, code_required, formula_required };
struct DefinitionPut {
  DefinitionRefusal refusal = DefinitionRefusal::none;
  std::string code;  // the stored code when accepted
  std::string mode;  // the stored mode when accepted
};

// Replaces the definition under the normalised code (trimmed, upper case, white-space runs "_")
// by a new record of the form's fields: names left empty become the code, `name` the one of
// `lang` (or the single name), `order` and `default_value` carried over from the stored
// definition (a new one goes after the stored ones), nothing else kept. Refused, with nothing
// changed, for an empty code or formula mode without a formula.
DefinitionPut put_definition(ojson& workspace, const DefinitionInput& input, std::string_view lang,
                             NameForm names = NameForm::per_language);

// Puts a ready formula in the same way: mode "formula", enabled, no default value; a stored
// definition of its code keeps only its place in the order. A single name is the Uzbek one.
void put_formula_preset(ojson& workspace, const FormulaPreset& preset, std::string_view lang,
                        NameForm names = NameForm::per_language);

// The code a removal looks for: trimmed and upper-cased, inner blanks kept.
std::string removal_code(std::string_view typed);
// Removes the definition under removal_code(typed), else under the code a save makes of `typed`,
// and that code's value from every patient record; the code it took. None, with nothing changed,
// when the code is empty.
std::optional<std::string> remove_definition(ojson& workspace, std::string_view typed);

// A patient's own value of a plain row, stored under the code in the record's `custom_values`
// (the record is created when missing).
void set_custom_value(ojson& workspace, const std::string& key, const std::string& code, std::string_view value);
// The patient's own value when the record of the key holds one for the code; never creates one.
std::optional<std::string> stored_custom_value(const ojson& workspace, const std::string& key, const std::string& code);

}  // namespace vx
