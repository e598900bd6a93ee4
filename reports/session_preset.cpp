/*
 * Builds the small design record of a session preset and uses it to choose the rows a session
 * shows. Preferences go in through design_preset, which stores the excluded codes and filter
 * words; filtered_rows then takes that record with the raw rows and reads the codes back through
 * excluded_codes, so both sides share one normal form. Labels come from the result list catalog
 * and patient fields from a fixed key list. The static tables are built on first use and stay
 * unchanged, and no other state is kept.
 */
#include "reports/session_preset.hpp"

#include <unordered_map>

#include "common/catalog.hpp"
#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/row_marks.hpp"
#include "common/text.hpp"
#include "reports/a4_report.hpp"
#include "common/unicode_text.hpp"
#include "reports/report_texts.hpp"
#include "reports/row_rules.hpp"
#include "reports/ui_prefs.hpp"

namespace vx {

namespace {

// The set sorts the codes and drops repeats, so "wbc" and " WBC " end as one entry "WBC". A blank
// piece is left out.
void add_code(std::set<std::string>& out, std::string_view piece) {
  std::string code = unicode_upper(squeeze_white(piece));
  if (!code.empty()) out.insert(std::move(code));
}

constexpr std::string_view kLabelKeys[] = {"parameter", "result",           "unit",        "reference",
                                           "patient",   "birth_date",       "patient_id",  "sample_id",
                                           "exam_time", "doctor_signature", "clinic_stamp"};

}  // namespace

const std::vector<SessionPreset>& session_presets() {
  // The first entry doubles as the fallback of preset_accent, so moving it changes the accent that
  // unknown keys get.
  static const std::vector<SessionPreset> presets = {
      {"clinical_teal", "#0f766e"}, {"minimal_blue", "#2459a9"}, {"classic_burgundy", "#7f1d3a"},
      {"soft_green", "#287a51"},    {"modern_navy", "#17365d"},  {"clean_mono", "#334155"},
  };
  return presets;
}

std::string_view preset_accent(std::string_view key) {
  for (const auto& p : session_presets())
    if (p.key == key) return p.accent;
  return session_presets().front().accent;
}

const std::vector<std::string>& preset_patient_field_keys() {
  static const std::vector<std::string> keys = {"patient_name", "birth_date", "patient_id", "sample_id",
                                                "last_timestamp"};
  return keys;
}

std::set<std::string> excluded_codes(const ojson& value) {
  std::set<std::string> out;
  if (value.is_array()) {
    // List items are taken whole: an item "WBC,RBC" is one code here, while the same words as
    // plain text give two.
    for (const auto& item : value) add_code(out, json_form_text(item));
    return out;
  }
  const std::string text = json_form_text(value);
  std::size_t start = 0;
  // The loop runs one step past the end so the last piece is stored without a closing separator;
  // the size test comes first to keep text[i] in range. For "wbc; rbc" the cut at 3 gives WBC and
  // the end at 8 gives RBC.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '\n' || text[i] == '\r') {
      if (i > start) add_code(out, std::string_view(text).substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

ojson design_preset(std::string_view /*preset_key*/, const ojson& prefs, std::string_view /*language*/) {
  ojson d = ojson::object();
  d["hide_empty_patient_fields"] = pref_get(prefs, pref::hide_empty_patient_fields);
  d["hide_empty_results"] = pref_get(prefs, pref::hide_empty_results);
  ojson codes = ojson::array();
  auto it = prefs.is_object() ? prefs.find("exclude_parameters") : prefs.end();
  if (prefs.is_object() && it != prefs.end())
    for (const auto& c : excluded_codes(*it)) codes.push_back(c);
  d["exclude_parameters"] = std::move(codes);
  d["filters"] = ojson{{"include", ""}, {"exclude", std::string(kPresetExcludeWords)}};
  return d;
}

ojson filtered_rows(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages) {
  ojson out = ojson::array();
  if (!rows.is_array()) return out;
  ojson current = ojson::array();
  // Superseded rows go first, because the last row of an identity wins below and an outdated one
  // could replace the current result.
  for (const auto& row : rows)
    if (!row_superseded(row)) current.push_back(row);
  ojson kept;
  try {
    kept = filter_report_rows(current, design, print_wbc_rbc_plt_messages);
  } catch (...) {
    kept = current;  // a failing row rule must not cost the session its results
  }

  std::set<std::string> excluded;
  bool hide_empty = true;
  if (design.is_object()) {
    if (auto it = design.find("exclude_parameters"); it != design.end()) excluded = excluded_codes(*it);
    if (auto it = design.find("hide_empty_results"); it != design.end()) hide_empty = json_truth(*it);
  }

  std::unordered_map<std::string, std::size_t> place;  // identity -> index in out
  for (const auto& row : kept) {
    if (!row.is_object()) continue;
    const std::string code = print_parameter_code(row);
    const std::string name = clean_name(row);
    if (name.empty()) continue;
    if (!code.empty() && excluded.count(code)) continue;
    // The shown value the filter tests: a present, non-null `value` (even "") wins over `result`.
    const ConstRowView r(row);
    const StoredValue shown = r.value().present_and_not_null() ? r.value() : r.result();
    // Runs before the collapse, so a later empty row cannot overwrite an earlier filled one while
    // hide_empty is on.
    if (hide_empty && trim_view(shown.unless_false()).empty()) continue;
    std::string identity = code.empty() ? unicode_upper(name) : code;
    // The index stored is the slot the row is about to take in out. Rows WBC 5, RBC 4, WBC 6
    // therefore give WBC 6, RBC 4: the repeat finds slot 0 and replaces the row there.
    auto [it, fresh] = place.try_emplace(std::move(identity), out.size());
    if (fresh)
      out.push_back(row);
    else
      out[it->second] = row;
  }
  return out;
}

ojson preset_labels(std::string_view language) {
  const Lang lang = language_of(language);
  ojson labels = ojson::object();
  for (auto key : kLabelKeys) labels[std::string(key)] = tr(CatalogId::result_list, lang, key);
  return labels;
}

std::string preset_label(std::string_view language, std::string_view key) {
  return tr(CatalogId::result_list, language_of(language), key);
}

std::vector<std::string> selected_patient_fields(const ojson& prefs) {
  const auto& all = preset_patient_field_keys();
  const ojson* chosen = nullptr;
  if (prefs.is_object())
    if (auto it = prefs.find(pref::patient_print_fields.name); it != prefs.end() && it->is_array()) chosen = &*it;
  // A missing or non-list choice means all fields, but an empty list is a real choice and gives
  // none.
  if (!chosen) return all;
  std::vector<std::string> out;
  // The outer loop over the fixed keys sets the order, and the break keeps a key named twice from
  // appearing twice.
  for (const auto& key : all) {
    for (const auto& item : *chosen) {
      if (json_form_text(item) == key) {
        out.push_back(key);
        break;
      }
    }
  }
  return out;
}

}  // namespace vx
