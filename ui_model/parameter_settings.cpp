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
  struct Sorted {
    long long order;
    std::string code;
    const ojson* entry;
  };
  std::vector<Sorted> entries;
  if (profile.is_object())
    if (auto params = profile.find("parameters"); params != profile.end() && params->is_object())
      for (auto it = params->begin(); it != params->end(); ++it) entries.push_back({parameter_order(*it), it.key(), &*it});
  std::stable_sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) {
    return a.order != b.order ? a.order < b.order : a.code < b.code;
  });
  std::vector<ParameterRow> rows;
  for (const Sorted& s : entries) {
    const ojson& e = *s.entry;
    ParameterRow r{s.code,
                   profile_entry_enabled(e),
                   text_field(e, "name_uz"),
                   text_field(e, "name_ru"),
                   text_field(e, "name_en"),
                   text_field(e, "unit"),
                   text_field(e, "reference")};
    if (!wanted.empty()) {
      const std::string haystack = parameter_search_form(s.code + " " + r.name_uz + " " + r.name_ru + " " + r.name_en);
      if (haystack.find(wanted) == std::string::npos) continue;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string_view active_mark(bool active) { return active ? "\u2713" : "\u2014"; }

ParameterEdit parameter_form(const ojson& profile, const std::string& code) {
  ParameterEdit f;
  f.code = code;
  const ojson* entry = nullptr;
  if (profile.is_object())
    if (auto params = profile.find("parameters"); params != profile.end() && params->is_object())
      if (auto it = params->find(code); it != params->end()) entry = &*it;
  if (!entry) return f;
  f.name_uz = text_field(*entry, "name_uz");
  f.name_ru = text_field(*entry, "name_ru");
  f.name_en = text_field(*entry, "name_en");
  f.unit = text_field(*entry, "unit");
  f.reference = text_field(*entry, "reference");
  f.order = text_field(*entry, "order");
  f.enabled = profile_entry_enabled(*entry);
  return f;
}

GraphBox graph_box(const ojson& prefs) {
  GraphBox b;
  b.indicators = prefs_flag(prefs, "graph_extra_indicators", false);
  b.curves = prefs_flag(prefs, "graph_extra_curves", false);
  b.indicator_codes = prefs_text(prefs, "graph_indicator_codes", kDefaultIndicatorCodes);
  b.curve_codes = prefs_text(prefs, "graph_curve_codes", kDefaultCurveCodes);
  return b;
}

void put_graph_box(ojson& prefs, const GraphBox& box) {
  if (!prefs.is_object()) prefs = ojson::object();
  prefs["graph_extra_indicators"] = box.indicators;
  prefs["graph_extra_curves"] = box.curves;
  prefs["graph_indicator_codes"] = join(split_codes(box.indicator_codes, default_indicator_codes()), ",");
  prefs["graph_curve_codes"] = join(split_codes(box.curve_codes, default_curve_codes()), ",");
}

std::vector<DefinitionRow> definition_rows(const ojson& workspace, std::string_view lang) {
  struct Sorted {
    long long order;
    std::string code;
    const ojson* def;
  };
  std::vector<Sorted> defs;
  if (workspace.is_object())
    if (auto all = workspace.find("definitions"); all != workspace.end() && all->is_object())
      for (auto it = all->begin(); it != all->end(); ++it)
        if (it->is_object()) defs.push_back({definition_order(*it), it.key(), &*it});
  std::stable_sort(defs.begin(), defs.end(), [](const Sorted& a, const Sorted& b) {
    return a.order != b.order ? a.order < b.order : a.code < b.code;
  });
  std::vector<DefinitionRow> rows;
  for (const Sorted& s : defs) {
    std::string mode = text_field(*s.def, "mode");
    rows.push_back({s.code, definition_display_name(*s.def, s.code, lang), mode == "formula" ? mode : "manual",
                    text_field(*s.def, "formula")});
  }
  return rows;
}

DefinitionInput definition_form(const ojson& workspace, const std::string& code, const std::string& patient_key,
                                std::string* value) {
  DefinitionInput f;
  f.code = code;
  const ojson* def = nullptr;
  if (workspace.is_object())
    if (auto all = workspace.find("definitions"); all != workspace.end() && all->is_object())
      if (auto it = all->find(code); it != all->end() && it->is_object()) def = &*it;
  ojson none = ojson::object();
  const ojson& d = def ? *def : none;
  auto name = [&](const char* key) { return first_non_empty({text_field(d, key), text_field(d, "name"), code}); };
  f.name_uz = name("name_uz");
  f.name_ru = name("name_ru");
  f.name_en = name("name_en");
  f.mode = first_non_empty({text_field(d, "mode"), "manual"});
  f.formula = text_field(d, "formula");
  f.unit = text_field(d, "unit");
  f.reference = text_field(d, "reference");
  auto decimals = d.find("decimals");
  f.decimals = decimals == d.end() || decimals->is_null() ? "2" : text_value(*decimals);
  auto enabled = d.find("enabled");
  f.enabled = enabled == d.end() || truthy_value(*enabled);
  if (value) {
    std::optional<std::string> own = patient_key.empty() ? std::nullopt : stored_custom_value(workspace, patient_key, code);
    *value = own ? *own : text_field(d, "default_value");
  }
  return f;
}

}  // namespace vx::settings
