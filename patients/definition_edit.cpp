/*
 * Builds and removes records in the workspace's "definitions" object, and reads and writes the
 * patients' "custom_values", which are keyed by the same codes. Both put functions assemble a
 * fresh object field by field and move it over whatever the code held, so anything carried over
 * has to be read before that last assignment. Edits of definitions reach them through one helper
 * that repairs a missing or malformed container first. The lookup of a patient's value takes a
 * const workspace and walks it level by level, since it must create nothing.
 */
#include "patients/definition_edit.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "patients/workspace_store.hpp"

namespace vx {

namespace {

// The result is appended to "name_" in put_names, so it has to be one of the three suffixes
// written there: " RU " gives "ru", while "de" and "" give "uz".
std::string lang_code(std::string_view lang) {
  std::string code = lower_ascii(trim(lang));
  return code == "ru" || code == "en" ? code : "uz";
}

// The reference points into the workspace, so it must not be kept across a replacement of it. A
// workspace that is no object is replaced whole by the default one.
ojson& definitions_of(ojson& workspace) {
  if (!workspace.is_object()) workspace = default_workspace();
  // Indexing a missing key inserts null, which the next test turns into an empty object, so an
  // absent container and a malformed one end alike.
  ojson& defs = workspace["definitions"];
  if (!defs.is_object()) defs = ojson::object();
  return defs;
}

// The stored definition's order, else the place after the stored ones.
ojson carried_order(const ojson& defs, const std::string& code) {
  // The order is handed back as its JSON value, whatever its type; a null order counts as having
  // none.
  if (auto it = defs.find(code); it != defs.end() && it->is_object())
    if (auto o = it->find("order"); o != it->end() && !o->is_null()) return *o;
  // Counted before the new record goes in: with 8 stored definitions a new code gets 9. A stored
  // definition without an order is part of the count and gets the same size plus one.
  return static_cast<long long>(defs.size()) + 1;
}

std::string carried_default(const ojson& defs, const std::string& code) {
  auto it = defs.find(code);
  return it == defs.end() ? std::string() : text_field(*it, "default_value");
}

// The three names (an empty one becomes the code) and the one of the language.
std::string named(const std::string& code, std::string_view typed) {
  std::string n = trim(typed);
  return n.empty() ? code : n;
}

void put_names(ojson& def, const std::string& code, std::string_view uz, std::string_view ru, std::string_view en,
               std::string_view lang) {
  // The lambda hides the function of the same name, so the qualifier is needed to reach that
  // function.
  auto named = [&](std::string_view typed) { return vx::named(code, typed); };
  def["name_uz"] = named(uz);
  def["name_ru"] = named(ru);
  def["name_en"] = named(en);
  // Copied from a field written just above, so it must come last. With "ru" and an empty Russian
  // name it becomes the code, not the Uzbek name.
  def["name"] = def["name_" + lang_code(lang)];
}

}  // namespace

std::vector<LocalizedPreset> localized_formula_presets(std::string_view lang) {
  const std::string code = lang_code(lang);
  std::vector<LocalizedPreset> out;
  for (const FormulaPreset& p : FORMULA_PRESETS) {
    std::string_view own = code == "ru" ? p.name_ru : code == "en" ? p.name_en : p.name_uz;
    // The preset pointer refers to the constant table, so it stays valid for the whole run and
    // nobody owns it.
    out.push_back({&p, first_non_empty({own, p.name_uz, p.code})});
  }
  return out;
}

const FormulaPreset* find_formula_preset(std::string_view code) {
  for (const FormulaPreset& p : FORMULA_PRESETS)
    if (p.code == code) return &p;
  return nullptr;
}

int typed_decimals(std::string_view typed) {
  std::optional<long long> n = parse_int(typed);
  if (!n) return 2;
  // Clamped while still a long long, so the narrowing to int sees 0 to 8 only: "12" gives 8 and
  // "-3" gives 0.
  return static_cast<int>(std::clamp<long long>(*n, 0, 8));
}

DefinitionPut put_definition(ojson& workspace, const DefinitionInput& input, std::string_view lang, NameForm names) {
  DefinitionPut out;
  const std::string code = definition_code(input.code);
  if (code.empty()) {
    out.refusal = DefinitionRefusal::code_required;
    return out;
  }
  std::string mode = trim(input.mode);
  if (mode.empty()) mode = "manual";
  const std::string formula = trim(input.formula);
  // Only the exact text "formula" demands one. A manual definition may carry a formula too, and it
  // is stored as typed apart from the trim.
  if (mode == "formula" && formula.empty()) {
    out.refusal = DefinitionRefusal::formula_required;
    return out;
  }
  // Kept below both refusals, because this call may already repair the workspace and a refused
  // form has to leave it untouched.
  ojson& defs = definitions_of(workspace);
  ojson def = ojson::object();
  def["code"] = code;
  if (names == NameForm::single)
    def["name"] = named(code, input.name);
  else
    put_names(def, code, input.name_uz, input.name_ru, input.name_en, lang);
  def["mode"] = mode;
  def["formula"] = formula;
  def["unit"] = trim(input.unit);
  def["reference"] = trim(input.reference);
  def["decimals"] = typed_decimals(input.decimals);
  def["enabled"] = input.enabled;
  // Both carried values are looked up while the old record is still in place; after the assignment
  // below they would be gone.
  def["order"] = carried_order(defs, code);
  def["default_value"] = carried_default(defs, code);
  defs[code] = std::move(def);
  out.code = code;
  out.mode = mode;
  return out;
}

void put_formula_preset(ojson& workspace, const FormulaPreset& p, std::string_view lang, NameForm names) {
  ojson& defs = definitions_of(workspace);
  const std::string code(p.code);
  ojson def = ojson::object();
  def["code"] = code;
  if (names == NameForm::single)
    def["name"] = named(code, p.name_uz);
  else
    put_names(def, code, p.name_uz, p.name_ru, p.name_en, lang);
  def["formula"] = p.formula;
  def["unit"] = p.unit;
  def["reference"] = p.reference;
  def["decimals"] = p.decimals;
  def["mode"] = "formula";
  def["enabled"] = true;
  // Putting the same preset twice leaves its place alone, since the second call finds the order
  // stored by the first.
  def["order"] = carried_order(defs, code);
  def["default_value"] = "";
  defs[code] = std::move(def);
}

std::string removal_code(std::string_view typed) { return unicode_upper(trim(typed)); }

std::optional<std::string> remove_definition(ojson& workspace, std::string_view typed) {
  std::string code = removal_code(typed);
  // Tested before definitions_of, which would otherwise replace a workspace that is no object with
  // the default one during a mere removal.
  if (code.empty() || !workspace.is_object()) return std::nullopt;
  // A code stored with blanks (a file edited by hand) goes as typed; otherwise the code a save makes
  // of the typed text, so "mch calc" removes MCH_CALC.
  if (!definitions_of(workspace).contains(code)) code = definition_code(typed);
  // Erasing an absent code is no error, and the walk over the patients runs either way, so values
  // left behind by a definition already gone are removed too.
  definitions_of(workspace).erase(code);
  if (auto patients = workspace.find("patients"); patients != workspace.end() && patients->is_object())
    for (auto& record : *patients) {
      if (!record.is_object()) continue;
      if (auto values = record.find("custom_values"); values != record.end() && values->is_object())
        values->erase(code);
    }
  return code;
}

void set_custom_value(ojson& workspace, const std::string& key, const std::string& code, std::string_view value) {
  // Stored as text even when it looks like a number, so "5.20" keeps its last zero. Indexing
  // creates "custom_values" when the record has none.
  patient_record(workspace, key)["custom_values"][code] = std::string(value);
}

// A level that is missing or of another type ends the walk with nullopt. Each step uses find,
// because indexing with a missing key is not allowed on a const value.
std::optional<std::string> stored_custom_value(const ojson& workspace, const std::string& key,
                                               const std::string& code) {
  if (!workspace.is_object()) return std::nullopt;
  auto patients = workspace.find("patients");
  if (patients == workspace.end() || !patients->is_object()) return std::nullopt;
  auto record = patients->find(key);
  if (record == patients->end() || !record->is_object()) return std::nullopt;
  auto values = record->find("custom_values");
  if (values == record->end() || !values->is_object()) return std::nullopt;
  auto v = values->find(code);
  if (v == values->end()) return std::nullopt;
  return text_value(*v);
}

}  // namespace vx
