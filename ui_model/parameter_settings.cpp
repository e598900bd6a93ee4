/*
 * Turns the stored profile, preferences and workspace JSON into sorted rows and form values for
 * the settings screens. Missing objects and entries become empty lists or default form values, so
 * callers need no checks of their own. The two lists share one sorting helper, which hands out
 * pointers into the caller's JSON, and the row builders copy text out of them before returning.
 * Only the graph box is written back here; the parameter and definition parts read without
 * changing their source.
 */
#include "ui_model/parameter_settings.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_apply.hpp"
#include "reports/graphics.hpp"

namespace vx::settings {

namespace {
// Null stands for three cases alike: the record is no object, the key is missing, or its value is
// no object. The pointer leads into `record`, so it must not outlive it or be kept across a change
// to it.
const ojson* object_at(const ojson& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() && it->is_object() ? &*it : nullptr;
}

// The entries of an object by (order, code); `records_only` leaves out entries that are no record.
template <class OrderOf>
std::vector<std::pair<std::string, const ojson*>> by_order_and_code(const ojson* object, OrderOf&& order_of,
                                                                    bool records_only) {
  // The order is computed once per entry and kept beside its code, so the comparison never reads
  // JSON. Orders 2, 1, 2 for codes B, C, A give C, A, B.
  std::vector<std::pair<long long, std::pair<std::string, const ojson*>>> sorted;
  if (object)
    for (auto it = object->begin(); it != object->end(); ++it)
      if (!records_only || it->is_object()) sorted.push_back({order_of(*it), {it.key(), &*it}});
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.first < b.second.first;
  });
  std::vector<std::pair<std::string, const ojson*>> out;
  for (auto& s : sorted) out.push_back(std::move(s.second));
  return out;
}
}  // namespace

// The loop has no step of its own: `next_utf8` moves `i` past the character, and `start` keeps
// where it began so its bytes are copied whole. "Hb-A1c (%)" becomes "hba1c".
std::string parameter_search_form(std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const std::int32_t cp = next_utf8(lower, i);
    if (cp == '_' || is_unicode_letter(cp) || is_unicode_number(cp)) out.append(lower, start, i - start);
  }
  return out;
}

std::vector<ParameterRow> parameter_rows(const ojson& profile, std::string_view search) {
  const std::string wanted = parameter_search_form(search);
  std::vector<ParameterRow> rows;
  // Passing false keeps entries that are no objects, so they still get a row, unlike in the
  // definition list.
  for (const auto& [code, entry] : by_order_and_code(object_at(profile, "parameters"), parameter_order, false)) {
    const ojson& e = *entry;
    ParameterRow r{code,
                   profile_entry_enabled(e),
                   text_field(e, "name_uz"),
                   text_field(e, "name_ru"),
                   text_field(e, "name_en"),
                   text_field(e, "unit"),
                   text_field(e, "reference")};
    // A search made only of dropped characters, such as "%", has an empty form and so filters
    // nothing.
    if (!wanted.empty()) {
      const std::string haystack = parameter_search_form(code + " " + r.name_uz + " " + r.name_ru + " " + r.name_en);
      if (haystack.find(wanted) == std::string::npos) continue;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Both results are string literals, so the view stays valid for the whole run.
std::string_view active_mark(bool active) { return active ? "\u2713" : "\u2014"; }

ParameterEdit parameter_form(const ojson& profile, const std::string& code) {
  ParameterEdit f;
  f.code = code;
  const ojson* entry = nullptr;
  if (const ojson* params = object_at(profile, "parameters"))
    if (auto it = params->find(code); it != params->end()) entry = &*it;
  // For an unknown code the form still carries that code, with the other fields at the defaults of
  // `ParameterEdit`.
  if (!entry) return f;
  f.name_uz = text_field(*entry, "name_uz");
  f.name_ru = text_field(*entry, "name_ru");
  f.name_en = text_field(*entry, "name_en");
  f.unit = text_field(*entry, "unit");
  f.reference = text_field(*entry, "reference");
  // The form shows the order's own text, not the number the list sorts by.
  f.order = text_field(*entry, "order");
  f.enabled = profile_entry_enabled(*entry);
  return f;
}

GraphBox graph_box(const ojson& prefs) {
  GraphBox b;
  b.indicators = pref_get(prefs, pref::graph_extra_indicators);
  b.curves = pref_get(prefs, pref::graph_extra_curves);
  b.indicator_codes = pref_get(prefs, pref::graph_indicator_codes);
  b.curve_codes = pref_get(prefs, pref::graph_curve_codes);
  return b;
}

// Reading gives the lists' text as it is, while writing puts them in comma-joined form, so a saved
// box can read back with different text than was typed. Codes A and B are stored as "A,B".
void put_graph_box(ojson& prefs, const GraphBox& box) {
  pref_set(prefs, pref::graph_extra_indicators, box.indicators);
  pref_set(prefs, pref::graph_extra_curves, box.curves);
  pref_set(prefs, pref::graph_indicator_codes, join(split_codes(box.indicator_codes, default_indicator_codes()), ","));
  pref_set(prefs, pref::graph_curve_codes, join(split_codes(box.curve_codes, default_curve_codes()), ","));
}

std::vector<DefinitionRow> definition_rows(const ojson& workspace, std::string_view lang, NameForm names) {
  std::vector<DefinitionRow> rows;
  for (const auto& [code, def] : by_order_and_code(object_at(workspace, "definitions"), definition_order, true)) {
    std::string mode = text_field(*def, "mode");
    std::string name = names == NameForm::single ? first_non_empty({text_field(*def, "name"), code})
                                                 : definition_display_name(*def, code, lang);
    // The match is exact: "Formula" with a capital is listed as "manual", whereas the form below
    // keeps any mode text that is not empty.
    rows.push_back({code, std::move(name), mode == "formula" ? mode : "manual", text_field(*def, "formula")});
  }
  return rows;
}

DefinitionInput definition_form(const ojson& workspace, const std::string& code, const std::string& patient_key,
                                std::string* value) {
  DefinitionInput f;
  f.code = code;
  const ojson* def = nullptr;
  if (const ojson* all = object_at(workspace, "definitions"))
    if (auto it = all->find(code); it != all->end() && it->is_object()) def = &*it;
  // An empty object stands in for a missing definition, so the reads below need no null checks. It
  // must stay a local of this function, since `d` and the lambda refer to it.
  ojson none = ojson::object();
  const ojson& d = def ? *def : none;
  // With only `name` stored as "Index", all three language fields show "Index"; with no names at
  // all they show the code.
  auto name = [&](const char* key) { return first_non_empty({text_field(d, key), text_field(d, "name"), code}); };
  f.name_uz = name("name_uz");
  f.name_ru = name("name_ru");
  f.name_en = name("name_en");
  f.name = first_non_empty({text_field(d, "name"), code});
  f.mode = first_non_empty({text_field(d, "mode"), "manual"});
  f.formula = text_field(d, "formula");
  f.unit = text_field(d, "unit");
  f.reference = text_field(d, "reference");
  auto decimals = d.find("decimals");
  // Only a missing or null value gives "2"; a stored 0 goes through `text_value` instead of being
  // taken for absent.
  f.decimals = decimals == d.end() || decimals->is_null() ? "2" : text_value(*decimals);
  auto enabled = d.find("enabled");
  f.enabled = enabled == d.end() || truthy_value(*enabled);
  // A null `value` skips the lookup. The test is whether the patient has a value, not whether it
  // is empty, so a stored empty text wins over the default.
  if (value) {
    std::optional<std::string> own =
        patient_key.empty() ? std::nullopt : stored_custom_value(workspace, patient_key, code);
    *value = own ? *own : text_field(d, "default_value");
  }
  return f;
}

}  // namespace vx::settings
