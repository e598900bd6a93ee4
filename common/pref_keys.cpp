/*
 * Lists the preference keys in one constant table and gives typed access to their values in a JSON
 * object. Each table entry carries a type tag beside a pointer to its key, and pref_default relies
 * on that tag to cast the pointer back. pref_get and pref_set take the typed key itself, so they
 * need no table lookup. Reading passes the key's fallback along, while writing goes through slot,
 * which makes sure there is an object to write to.
 */
#include "common/pref_keys.hpp"

#include "common/prefs.hpp"

namespace vx {
namespace {

// The entry keeps the key's address, so a key must have static storage to stand in the constexpr
// table.
template <class Key>
constexpr PrefEntry row(PrefType type, const Key& key) {
  return {key.name, type, &key};
}
// These overloads tie each key type to its tag; a wrong pairing would make pref_default cast to
// the wrong type.
constexpr PrefEntry row(const TextPref& k) { return row(PrefType::text, k); }
constexpr PrefEntry row(const FlagPref& k) { return row(PrefType::flag, k); }
constexpr PrefEntry row(const WholePref& k) { return row(PrefType::whole, k); }
constexpr PrefEntry row(const ListPref& k) { return row(PrefType::list, k); }

using namespace pref;
// A key left out here is unknown to find_pref and pref_table, though pref_get and pref_set still
// work with it.
constexpr PrefEntry kTable[] = {
    row(language),
    row(preset),
    row(clinic_name),
    row(clinic_info),
    row(document_title),
    row(logo),
    row(patient_print_fields),

    row(signature),
    row(stamp),
    row(custom_accent),
    row(custom_soft),

    row(show_graphics),
    row(show_signature),
    row(show_stamp),
    row(hide_empty_results),
    row(hide_empty_patient_fields),
    row(hide_empty_images),

    row(print_logo_width),
    row(print_logo_height),
    row(print_clinic_font),
    row(print_info_font),
    row(print_title_font),
    row(print_patient_font),
    row(print_table_font),
    row(print_footer_font),
    row(print_top_margin),
    row(print_side_margin),
    row(print_section_gap),
    row(print_row_padding),

    row(print_clinic_bold),
    row(print_title_bold),
    row(print_patient_label_bold),
    row(print_table_header_bold),
    row(print_result_bold),
    row(print_compact),
    row(print_hide_empty_sections),
    row(print_show_divider),
    row(print_show_footer),

    row(graph_extra_indicators),
    row(graph_extra_curves),
    row(graph_indicator_codes),
    row(graph_curve_codes),

    row(auto_reconnect),
    row(auto_retry_worklist),
    row(worklist_retry_seconds),
    row(worklist_protocol),
    row(worklist_default_test),
    row(auto_print_results),
    row(auto_print_delay_ms),

    row(notification_service_url),
};

}  // namespace

std::span<const PrefEntry> pref_table() { return kTable; }

// The match is exact, and the pointer stays good for the whole run because the table is static.
const PrefEntry* find_pref(std::string_view name) {
  for (const PrefEntry& e : kTable)
    if (e.name == name) return &e;
  return nullptr;
}

ojson pref_default(const PrefEntry& entry) {
  switch (entry.type) {
    case PrefType::text: return std::string(static_cast<const TextPref*>(entry.key)->fallback);
    case PrefType::flag: return static_cast<const FlagPref*>(entry.key)->fallback;
    case PrefType::whole: return static_cast<const WholePref*>(entry.key)->fallback;
    case PrefType::list: {
      // Starting from an explicit array makes an empty fallback give [] rather than null.
      ojson list = ojson::array();
      for (std::string_view s : static_cast<const ListPref*>(entry.key)->fallback) list.push_back(std::string(s));
      return list;
    }
  }
  // Reached only by a tag outside the cases above; nullptr becomes JSON null.
  return nullptr;
}

std::string pref_get(const ojson& prefs, const TextPref& key) { return prefs_text(prefs, key.name, key.fallback); }
bool pref_get(const ojson& prefs, const FlagPref& key) { return prefs_flag(prefs, key.name, key.fallback); }
long long pref_get(const ojson& prefs, const WholePref& key) {
  // The bounds are handed over only for a ranged key; others are read without them.
  return key.ranged() ? prefs_int(prefs, key.name, key.fallback, key.low, key.high)
                      : prefs_int(prefs, key.name, key.fallback);
}

namespace {
// Anything but an object is replaced by an empty one, losing what it held, since indexing a list
// or text by name would throw. A new key goes last and an existing one keeps its place: setting
// "b" to true in {"a":1} gives {"a":1,"b":true}.
ojson& slot(ojson& prefs, std::string_view name) {
  if (!prefs.is_object()) prefs = ojson::object();
  return prefs[std::string(name)];
}
}  // namespace

void pref_set(ojson& prefs, const TextPref& key, std::string value) { slot(prefs, key.name) = std::move(value); }
void pref_set(ojson& prefs, const FlagPref& key, bool value) { slot(prefs, key.name) = value; }
// Stored as given; low and high play a part only in pref_get.
void pref_set(ojson& prefs, const WholePref& key, long long value) { slot(prefs, key.name) = value; }

}  // namespace vx
