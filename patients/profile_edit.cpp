/*
 * Edits laboratory parameter settings along two separate paths. Form saves and on/off switches
 * change a profile the caller holds in memory, reaching its entries through one helper that first
 * makes the containers usable. Registering codes from sessions works on the profile file instead:
 * it counts the stored entries, registers each distinct code, then counts again.
 */
#include "patients/profile_edit.hpp"

#include <unordered_set>

#include "common/json_text.hpp"
#include "common/profile_entry.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "patients/profiles.hpp"

namespace vx {

namespace {
ojson& parameters_of(ojson& profile) {
  if (!profile.is_object()) profile = ojson::object();
  // A missing key is inserted as null here, so missing and wrongly typed parameters are both
  // replaced by the next check.
  ojson& params = profile["parameters"];
  if (!params.is_object()) params = ojson::object();
  return params;
}
}  // namespace

long long typed_order(std::string_view typed) {
  std::optional<long long> n = parse_int(typed);
  if (!n) return 9999;
  return *n < 1 ? 1 : *n;
}

std::string put_parameter_edit(ojson& profile, const ParameterEdit& edit) {
  std::string code = unicode_upper(trim(edit.code));
  if (code.empty()) return code;
  ojson& params = parameters_of(profile);
  ojson& entry = params[code];
  if (!entry.is_object()) entry = ojson{{"code", code}};
  entry["name_uz"] = trim(edit.name_uz);
  entry["name_ru"] = trim(edit.name_ru);
  entry["name_en"] = trim(edit.name_en);
  // A unit or range counts as the laboratory's once the form changes it from what the profile
  // registered, and stays so until it is emptied: a form saved for a new name keeps the
  // registered unit the analyzer's.
  ojson set = ojson::array();
  for (auto [field, typed] : {std::pair<std::string_view, std::string>{"unit", trim(edit.unit)},
                              std::pair<std::string_view, std::string>{"reference", trim(edit.reference)}}) {
    // Both tests need the old entry, so they run before the typed text overwrites it. With "g/L"
    // registered, typing "mmol/L" marks the unit; typing "g/L" again later keeps the mark through
    // was_set.
    const bool was_set = profile_field_lab_set(entry, field);
    if (!typed.empty() && (was_set || typed != trim(text_field(entry, field)))) set.push_back(std::string(field));
    entry[std::string(field)] = typed;
  }
  entry["order"] = typed_order(edit.order);
  entry["enabled"] = edit.enabled;
  entry[std::string(kLabSetKey)] = std::move(set);
  return code;
}

bool toggle_parameter(ojson& profile, const std::string& code) {
  ojson& params = parameters_of(profile);
  auto it = params.find(code);
  if (it == params.end() || !it->is_object()) return false;
  (*it)["enabled"] = !profile_entry_enabled(*it);
  return true;
}

void enable_all_parameters(ojson& profile) {
  for (auto& entry : parameters_of(profile))
    if (entry.is_object()) entry["enabled"] = true;
}

int sync_parameters_from_sessions(const std::vector<const ojson*>& sessions, const std::filesystem::path& file,
                                  const std::string& model_key) {
  auto count = [&] {
    // Passing true stores an empty profile when the key has none, so the first count is then 0.
    ojson profile = load_profile(file, model_key, true);
    return static_cast<long long>(profile["parameters"].size());
  };
  const long long before = count();
  // Only the first row of a code can add its entry: the later ones find it.
  std::unordered_set<std::string> seen;
  for (const ojson* session : sessions) {
    if (!session || !session->is_object()) continue;
    auto rows = session->find("rows");
    if (rows == session->end() || !rows->is_array()) continue;
    for (const ojson& row : *rows) {
      if (!row.is_object()) continue;
      if (auto mark = row.find("_dudovaziva_formula"); mark != row.end() && truthy_value(*mark)) continue;
      std::string code = parameter_code(row);
      // A repeated code stops here, sparing another locked look-up in the file.
      if (code.empty() || !seen.insert(code).second) continue;
      ensure_parameter(file, model_key, row);
    }
  }
  // Known codes add nothing: with 12 entries before and five distinct codes, three of them new,
  // this gives 15 - 12 = 3.
  const long long added = count() - before;
  return added > 0 ? static_cast<int>(added) : 0;
}

}  // namespace vx
