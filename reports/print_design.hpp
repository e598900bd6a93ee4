#pragma once
// The print design: a template key, the print preferences and a language turned into a
// PrintDesign record, and the print keys of the preferences with their defaults and ranges.
//
// A PrintDesign (an ordered JSON record) holds, in this order:
//   "title"                      document title; "Print" when the title rule gives ""
//   "show_graphics"              bool, the show_graphics preference (default true)
//   "hide_empty_patient_fields"  bool; always true in the final design
//   "hide_empty_results"         bool, the hide_empty_results preference (default true)
//   "columns"                    four {"key","title","width"}: test_name 39, value 21, unit 15,
//                                reference_range 25, titled by the design language's labels
//   "patient_fields"             chosen {"key","title"} in the fixed order of patient_field_keys()
//   "patient_print_fields"       the keys of "patient_fields"
//   "filters"                    {"include": "", "exclude": "raw|hex|attachment|scattergram|histogram"}
//   "premium"                    {"accent","soft","line"}: the resolved colours
//   "elements"                   positioned page elements on an 800 x 1100 page
// An element: "type" ("text","image","patient","table","graphics"), "name", "x","y","w","h",
// then by type: text "text","size","color","bold","align" and "bg" for filled bars; image "src";
// patient "size","color","bg","label_bg","label_color"; table "size","color","bg","header_bg",
// "header_color","result_bg"; graphics "size","color","bg".
// The A4 report reads the title, columns, patient fields, filters, graphics switch and the table
// element's colours; the design thumbnails and the print settings preview draw the elements.
//
// Nothing here writes a file or changes the preferences; every call builds a new record.
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

using PrintDesign = ojson;

inline constexpr int kPageWidth = 800;
inline constexpr int kPageHeight = 1100;

// ---- Print options ---------------------------------------------------------------------------

// PRINT_DEFAULTS: the 21 print keys with their defaults, in their fixed order.
const ojson& print_defaults();

// A whole-number print option: default and the range readers clamp into.
struct IntOption {
  std::string_view key;
  long long fallback;
  long long low;
  long long high;
};
// The twelve whole-number options (print_logo_width ... print_row_padding).
const std::vector<IntOption>& print_int_options();
// nullptr for a key that is not a whole-number option.
const IntOption* find_int_option(std::string_view key);

// _options: the 21 keys, each the stored value when present in prefs (even null), else its default.
ojson print_options(const ojson& prefs);

// Number rule: a number or a text holding a decimal number, cut toward zero to its whole part
// (12.7 and "12.7" give 12); anything unreadable, not finite or beyond the range of a long long
// gives the fallback; the result is then clamped into [low, high].
long long as_int(const ojson& value, long long fallback, long long low, long long high);
// The report builder's option clamp; the same rule.
inline long long safe_int(const ojson& value, long long fallback, long long low, long long high) {
  return as_int(value, fallback, low, high);
}

// A whole-number option of an options (or preferences) record, by its own default and range.
// Keys that are not whole-number options give 0.
long long option_int(const ojson& options, std::string_view key);
// A switch of an options (or preferences) record: false, 0, "", [] and {} are off, other stored
// values on; its PRINT_DEFAULTS value when absent or null (false for a key not in the table).
bool option_flag(const ojson& options, std::string_view key);

// ---- Colours ---------------------------------------------------------------------------------

// True for "#RGB" and "#RRGGBB" (hex digits of either case), nothing else.
bool is_hex_color(std::string_view text);
// The custom_accent / custom_soft preference when it is such a colour (surrounding blanks
// removed), else "". Anything else counts as unset, so a stored value can never carry further
// CSS (rules, url(...)) into a report, a thumbnail or the preview.
std::string custom_color(const ojson& prefs, std::string_view key);

// ---- Texts -----------------------------------------------------------------------------------

// "uz", "ru" or "en"; any other code (after trimming and lower-casing) gives "uz".
std::string design_language(std::string_view language);

// _labels: the 14 design labels of a language as an ordered record (parameter, result, unit,
// reference, patient_name, birth_date, patient_id, sample_id, last_timestamp, phone, gender,
// doctor, address, footer): the print_labels catalog. Unknown languages give the Uzbek labels.
const ojson& print_labels(std::string_view language);
// One label; the Uzbek one when the language lacks it, else the key itself.
std::string print_label(std::string_view language, std::string_view key);

// _t_for_language: the report_title catalog ("report"); the Uzbek text when the language lacks
// the key, else the key itself.
std::string t_for_language(std::string_view language, std::string_view key);

// Title rule: document_title, else (empty or missing) the language's "report" text, then trimmed;
// a title of blanks therefore becomes "".
std::string design_title(const ojson& prefs, std::string_view language);

// The nine patient field keys in their fixed order.
const std::vector<std::string>& patient_field_keys();

// ---- Images ----------------------------------------------------------------------------------

// _image_ok: a non-empty path naming an existing regular file; any error counts as false.
bool image_ok(std::string_view path);

// ---- Designs ---------------------------------------------------------------------------------

// _build_design: the adaptive layout alone (template colours, no image checks, no signature or
// stamp). The print settings preview draws this. An unknown key gives clinical_teal's colours.
PrintDesign build_design(std::string_view key, const ojson& prefs, std::string_view language);

// _apply_custom_colors: a copy with the custom colours (when valid) laid over table, patient,
// divider, clinic name and graphics elements and over "premium". The header band is not touched.
PrintDesign apply_custom_colors(const PrintDesign& design, const ojson& prefs);

// build_medical_design: key check (unknown -> clinical_teal), adaptive layout, custom colours,
// image elements without an existing file dropped, signature and stamp beside the patient box,
// hide_empty_patient_fields on and show_graphics from the preferences.
PrintDesign build_medical_design(std::string_view key, const ojson& prefs, std::string_view language);

// The final design every report build and every design thumbnail uses.
PrintDesign legacy_print_design(std::string_view key, const ojson& prefs, std::string_view language);

// The first element of the given type, or nullptr (the report reads the first "table").
const ojson* first_element(const PrintDesign& design, std::string_view type);

}  // namespace vx
