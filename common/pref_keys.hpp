#pragma once
// Every key of the preferences file in one table: its name, type, default and, for a whole number,
// the range its readers hold it to. Code names a key through these constants; keys the table does
// not know (a report's excluded parameters among them) are still read and written back as stored.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

enum class PrefType : std::uint8_t { text, flag, whole, list };

// Seeded keys are laid into every read of the file, so every save writes them too.
enum class PrefSeed : bool { no, yes };

struct TextPref {
  std::string_view name;
  std::string_view fallback;
  PrefSeed seed = PrefSeed::no;
};

struct FlagPref {
  std::string_view name;
  bool fallback;
};

struct WholePref {
  std::string_view name;
  long long fallback;
  long long low = std::numeric_limits<long long>::min();
  long long high = std::numeric_limits<long long>::max();
  bool ranged() const {
    return low != std::numeric_limits<long long>::min() || high != std::numeric_limits<long long>::max();
  }
};

// A list of texts (only patient_print_fields).
struct ListPref {
  std::string_view name;
  std::span<const std::string_view> fallback;
  PrefSeed seed = PrefSeed::no;
};

namespace pref {

inline constexpr std::string_view kPatientPrintFields[] = {"patient_name", "birth_date", "patient_id", "sample_id",
                                                           "last_timestamp"};

// The seven seeded keys, in the order a fresh file holds them.
inline constexpr TextPref language{"language", "uz", PrefSeed::yes};
inline constexpr TextPref preset{"preset", "clinical_teal", PrefSeed::yes};
inline constexpr TextPref clinic_name{"clinic_name", "TAVELO LAB", PrefSeed::yes};
inline constexpr TextPref clinic_info{"clinic_info", "Manzil \u00B7 Telefon \u00B7 www.tavelo.uz", PrefSeed::yes};
inline constexpr TextPref document_title{"document_title", "Laboratoriya natijalari", PrefSeed::yes};
inline constexpr TextPref logo{"logo", "", PrefSeed::yes};
inline constexpr ListPref patient_print_fields{"patient_print_fields", kPatientPrintFields, PrefSeed::yes};

// The report's images and colours ("" is none; a colour is "#RGB" or "#RRGGBB").
inline constexpr TextPref signature{"signature", ""};
inline constexpr TextPref stamp{"stamp", ""};
inline constexpr TextPref custom_accent{"custom_accent", ""};
inline constexpr TextPref custom_soft{"custom_soft", ""};

// What the report shows.
inline constexpr FlagPref show_graphics{"show_graphics", true};
inline constexpr FlagPref show_signature{"show_signature", true};
inline constexpr FlagPref show_stamp{"show_stamp", true};
inline constexpr FlagPref hide_empty_results{"hide_empty_results", true};
inline constexpr FlagPref hide_empty_patient_fields{"hide_empty_patient_fields", true};
inline constexpr FlagPref hide_empty_images{"hide_empty_images", true};

// The drawn page's sizes (points), in the order of the print settings window.
inline constexpr WholePref print_logo_width{"print_logo_width", 170, 60, 320};
inline constexpr WholePref print_logo_height{"print_logo_height", 68, 30, 160};
inline constexpr WholePref print_clinic_font{"print_clinic_font", 22, 8, 42};
inline constexpr WholePref print_info_font{"print_info_font", 9, 7, 24};
inline constexpr WholePref print_title_font{"print_title_font", 19, 9, 38};
inline constexpr WholePref print_patient_font{"print_patient_font", 10, 7, 24};
inline constexpr WholePref print_table_font{"print_table_font", 10, 7, 22};
inline constexpr WholePref print_footer_font{"print_footer_font", 8, 6, 18};
inline constexpr WholePref print_top_margin{"print_top_margin", 24, 10, 100};
inline constexpr WholePref print_side_margin{"print_side_margin", 38, 20, 90};
inline constexpr WholePref print_section_gap{"print_section_gap", 12, 4, 40};
inline constexpr WholePref print_row_padding{"print_row_padding", 7, 2, 18};

// The drawn page's switches.
inline constexpr FlagPref print_clinic_bold{"print_clinic_bold", true};
inline constexpr FlagPref print_title_bold{"print_title_bold", true};
inline constexpr FlagPref print_patient_label_bold{"print_patient_label_bold", true};
inline constexpr FlagPref print_table_header_bold{"print_table_header_bold", true};
inline constexpr FlagPref print_result_bold{"print_result_bold", true};
inline constexpr FlagPref print_compact{"print_compact", true};
inline constexpr FlagPref print_hide_empty_sections{"print_hide_empty_sections", true};
inline constexpr FlagPref print_show_divider{"print_show_divider", true};
inline constexpr FlagPref print_show_footer{"print_show_footer", true};

// The report's graph box.
inline constexpr FlagPref graph_extra_indicators{"graph_extra_indicators", false};
inline constexpr FlagPref graph_extra_curves{"graph_extra_curves", false};
inline constexpr TextPref graph_indicator_codes{"graph_indicator_codes", "WBC,RBC,HGB,HCT,MCV,MCH,MCHC,PLT"};
inline constexpr TextPref graph_curve_codes{"graph_curve_codes", "WBC,RBC,PLT"};

// The analyzer link: reconnecting, outbound orders and automatic printing.
inline constexpr FlagPref auto_reconnect{"auto_reconnect", true};
inline constexpr FlagPref auto_retry_worklist{"auto_retry_worklist", true};
inline constexpr WholePref worklist_retry_seconds{"worklist_retry_seconds", 10, 5, 300};
// Its fallback stands only when the listener settings name no protocol either.
inline constexpr TextPref worklist_protocol{"worklist_protocol", "HL7_MLLP"};
inline constexpr TextPref worklist_default_test{"worklist_default_test", "CBC"};
inline constexpr FlagPref auto_print_results{"auto_print_results", false};
inline constexpr WholePref auto_print_delay_ms{"auto_print_delay_ms", 2600, 800, 15000};

// The notification service ("" is the built-in address).
inline constexpr TextPref notification_service_url{"notification_service_url", ""};

}  // namespace pref

// One row of the table, whatever its type.
struct PrefEntry {
  std::string_view name;
  PrefType type;
  const void* key;  // the TextPref, FlagPref, WholePref or ListPref of that type
};
// Every key above, seeded keys first in their file order.
std::span<const PrefEntry> pref_table();
const PrefEntry* find_pref(std::string_view name);

// The default of a key as the file stores it.
ojson pref_default(const PrefEntry& entry);

// Typed readers through the table. Absent includes a stored null; a text also counts "" as absent;
// a whole number outside its range is clamped, one that is no number gives the default.
std::string pref_get(const ojson& prefs, const TextPref& key);
bool pref_get(const ojson& prefs, const FlagPref& key);
long long pref_get(const ojson& prefs, const WholePref& key);

// Typed writers into a read object (the file is written by PrefsStore); values as given.
void pref_set(ojson& prefs, const TextPref& key, std::string value);
void pref_set(ojson& prefs, const FlagPref& key, bool value);
void pref_set(ojson& prefs, const WholePref& key, long long value);

}  // namespace vx
