#pragma once
// The session design preset: the small design record behind the inline-styled HTML fragment of
// one session (web sync body, plain clipboard fallback). It is separate from the A4 print design:
// six preset accents of its own, its own labels, the patient field choice and a row filter that
// drops technical, excluded, unnamed and (on request) empty rows and keeps one row per parameter.
//
// A preset design (an ordered JSON record) holds exactly, in this order:
//   "hide_empty_patient_fields"  bool, the preference of that name (default true)
//   "hide_empty_results"         bool, the preference of that name (default true)
//   "exclude_parameters"         sorted list of normalised codes of the preference of that name
//   "filters"                    {"include": "", "exclude": "raw|hex|attachment|scattergram|histogram"}
// Nothing here reads a file; every call builds new values.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kFallbackPresetKey = "clinical_teal";
inline constexpr std::string_view kPresetExcludeWords = "raw|hex|attachment|scattergram|histogram";

// PRESETS: key and accent colour, in their fixed order.
struct SessionPreset {
  std::string_view key;
  std::string_view accent;
};
const std::vector<SessionPreset>& session_presets();
// The accent of a preset key; clinical_teal's ("#0f766e") for any other key.
std::string_view preset_accent(std::string_view key);

// PATIENT_FIELD_KEYS: patient_name, birth_date, patient_id, sample_id, last_timestamp.
const std::vector<std::string>& preset_patient_field_keys();

// _excluded_codes: a list gives its items; any other value is read as text and split at commas,
// semicolons and line breaks. Each piece trimmed, inner blank runs made one blank, upper-cased;
// empty pieces dropped. Null gives the empty set.
std::set<std::string> excluded_codes(const ojson& value);

// design_preset: the preset design of the preferences. The key and the language do not change
// its fields (they are accepted so callers state what they build).
ojson design_preset(std::string_view preset_key, const ojson& prefs, std::string_view language);

// _filtered_rows: the rows to show, as copies in order. The final row filter first (technical
// rows, the design's include/exclude words; left out when it fails), then rows without a name,
// rows whose parameter code is excluded and, with hide_empty_results on (true when missing),
// rows without a value. Rows of one identity (parameter code, else the upper-cased name) collapse
// to the last one, at the place of the first. Non-record rows are skipped. Never throws.
ojson filtered_rows(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages);

// _labels: parameter, result, unit, reference, patient, birth_date, patient_id, sample_id,
// exam_time, doctor_signature, clinic_stamp from the result-list catalog, in that order; each
// in the language ("uz", "ru", "en"; any other code reads as Uzbek), else Uzbek, else the key.
ojson preset_labels(std::string_view language);
// One text of the same catalog with the same fallbacks; "results" is the fragment's heading.
std::string preset_label(std::string_view language, std::string_view key);

// _selected_patient_fields: when patient_print_fields is a list, the keys of
// preset_patient_field_keys() it names, in that fixed order; otherwise all five.
std::vector<std::string> selected_patient_fields(const ojson& prefs);

}  // namespace vx
