#pragma once
// The report template registry: sixteen fixed report looks (colours and header layout) keyed by
// template key, in the order the print settings window lists them, plus the design-tab catalogue
// of the fifteen curated keys (names in three languages and the cards' own colours).
// The chosen key is stored in the "preset" preference; "clinical_teal" stands in for a missing
// or unknown key. Everything here is read-only after start-up and safe to read from any thread.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kFallbackTemplateKey = "clinical_teal";

// Header layout ids.
inline constexpr std::string_view kLayoutBand = "band";
inline constexpr std::string_view kLayoutCenter = "center";
inline constexpr std::string_view kLayoutSplit = "split";
inline constexpr std::string_view kLayoutRight = "right";
inline constexpr std::string_view kLayoutMinimal = "minimal";

// One registry entry. Colours are "#" and six upper-case hex digits.
struct ReportTemplate {
  std::string name;         // display name, the same in every language
  std::string description;  // one line, Uzbek
  std::string accent;       // table headings, patient labels, clinic name, dividers, header band
  std::string soft;         // light fill of patient labels and result cells
  std::string text;         // ink of body text and titles
  std::string line;         // table rules, footer rule, minimal header underline
  std::string layout;       // "band", "center", "split", "right", "minimal"; "" for the six base
                            // entries, whose layout stands in base_layout()
  bool operator==(const ReportTemplate&) const = default;
};

// {"name", "description", "accent", "soft", "text", "line"} and "layout" only when not empty.
void to_json(ojson& j, const ReportTemplate& t);

struct TemplateEntry {
  std::string key;
  ReportTemplate tmpl;
};

// TEMPLATES: the six base entries, then the six extra ones, then the four analyzer ones.
const std::vector<TemplateEntry>& templates();
// The registry's own entry (layout as stored, "" for base entries); nullptr for an unknown key.
const ReportTemplate* find_template(std::string_view key);
bool is_template_key(std::string_view key);

// BASE_LAYOUTS: the header layout of the six base keys; "" for any other key.
std::string_view base_layout(std::string_view key);

// Copy of the key's entry, or of clinical_teal's for an unknown key; a copy without its own
// layout takes the requested key's base layout, else "split". The caller may change the copy.
ReportTemplate template_spec(std::string_view key);

// A key that is not in the registry becomes clinical_teal.
std::string checked_template_key(std::string_view key);

// The stored template key of the preferences: the "preset" text, clinical_teal when missing or
// empty. Not checked against the registry (the design builder does that, the report reads the
// registry entry by itself).
std::string preset_key(const ojson& prefs);

// CURATED_TEMPLATE_KEYS (TEMPLATE_KEYS is the same list): every registry key but minimal_chart,
// in registry order. The design tab and the full settings window offer these.
const std::vector<std::string>& curated_template_keys();
inline const std::vector<std::string>& template_keys() { return curated_template_keys(); }
// Position in the curated list, or -1.
int curated_template_index(std::string_view key);

// TEMPLATE_SPECS: catalogue entry of a curated key.
struct TemplateCatalogSpec {
  std::array<std::string, 3> names;  // Uzbek, Russian, English: the template_names catalog
  std::string accent;
  std::string soft;
};
// nullptr for minimal_chart and unknown keys.
const TemplateCatalogSpec* template_catalog_spec(std::string_view key);

// The catalogue name of a curated key in "uz", "ru" or "en" (any other code reads as Uzbek);
// the registry name for a key without a catalogue entry; "" for an unknown key.
std::string template_display_name(std::string_view key, std::string_view language);

}  // namespace vx
