#pragma once
// The A4 report builder: result sessions turned into one self-contained HTML document holding one
// A4 page per session (a flow layout: brand, heading, patient table, result table, graphics,
// signatures, footer; empty sections are left out), with an on-screen toolbar (print, close) that
// is hidden when printed. A script in the page lays each report out as A4 sheets, each ending in a
// line that names the patient and says "n / N". Every report output of the workstation takes its document from here;
// the builder writes no file and opens nothing.
//
// The document has exactly one closing head tag, one closing body tag and one toolbar division
// holding only its two buttons. Every inserted text and attribute value is HTML-escaped (quotes
// included), attribute values stand in single quotes, and image sources are file URIs of existing
// files or left out. The report's own texts are written in the report language as the page is
// composed; nothing rewrites the finished document, so patient data, clinic texts and file paths
// print exactly as stored.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kPrintStyleId = "vx74-unified-flow-print";

// The session with the older patient card laid over it (card values win), as the patient table
// reads it. The patients layer supplies it (session_patient_data with the card file).
using PatientDataFn = std::function<ojson(const ojson& session)>;

// Everything a build reads besides the sessions, read afresh by the caller for every build.
struct ReportInputs {
  ojson prefs = ojson::object();           // DudovazivaPrefs as read_prefs gives them
  std::string language = "uz";             // report language ("uz", "ru", "en"; else Uzbek)
  bool print_wbc_rbc_plt_messages = true;  // display preference of the technical-row test
  ojson profile = ojson::object();         // ParameterProfile of the current analyzer model
                                           // ({"parameters": {code: entry}, ...}); the caller
                                           // creates and stores an empty one for a new model
  PatientDataFn patient_data;              // empty: the session itself
};

// The report language: the UI language variable lower-cased ("" reads as "uz"); without the
// variable the `language` preference; any other code gives "uz".
std::string report_language(const std::string* ui_language, const ojson& prefs);

// The sessions whose `key` (as text) is one of `keys`, in the given order; an empty key list keeps
// them all. Null entries are dropped.
std::vector<ojson*> select_print_sessions(const std::vector<ojson*>& sessions, const std::vector<std::string>& keys);
// Stable sort by `last_timestamp` text, largest first; a session without one counts as "".
void sort_print_sessions(std::vector<ojson*>& sessions);
// Writes test_id (the sample_id, when that is set and test_id empty or missing), and
// examination_time and tekshiruv_vaqti (the last_timestamp, when set) into the session.
void stamp_print_fields(ojson& session);

// Page colours and header layout.
struct PageStyle {
  std::string accent, soft, ink, line, layout;
  ojson table_element = ojson::object();  // a copy of the design's first table element, or {}
};
// accent: custom_accent ("#RGB"/"#RRGGBB" only), template accent, table header_bg, "#0F766E";
// soft: custom_soft (same check), template soft, table result_bg, "#E7F8F5";
// ink: template text, table color, "#172033"; line: template line, "#DCE4EE";
// layout: the registry entry's own layout, else "split" (base layouts are not consulted).
PageStyle style_parts(const ojson& design, const ojson& prefs);

// The clamped sizes (px) and switches of the print options.
struct PrintSizes {
  long long side_margin = 38, top_margin = 24, section_gap = 12, row_padding = 7;
  long long logo_width = 170, logo_height = 68;
  long long clinic_font = 22, info_font = 9, title_font = 19, patient_font = 10, table_font = 10, footer_font = 8;
  bool clinic_bold = true, title_bold = true, patient_label_bold = true, table_header_bold = true, result_bold = true,
       show_footer = true;
};
PrintSizes print_sizes(const ojson& prefs);

// The document's style element (id vx74-unified-flow-print).
std::string print_style_sheet(const PageStyle& style, const PrintSizes& sizes);

// The file URI of an existing regular file named by the trimmed path; "" otherwise. Never throws.
std::string image_uri(std::string_view path);

// True when the session has printable analyzer images (the de-duplicated image list; only when
// that lookup fails, any attachment or row attachment_path naming an existing file).
bool has_graphics(const ojson& session);

// The canonical parameter code of a row: the first non-blank of _source_code, test_code,
// test_name, white-space runs made one blank, upper-cased.
std::string print_parameter_code(const ojson& row);

// The print rows: cleaned rows of the session, mapped through the profile (switched-off codes
// dropped; name in the report language, unit and reference when set), then the design's filter.
ojson profile_filtered_rows(const ojson& session, const ojson& design, const ReportInputs& in);

// Page parts; each "" when it has nothing to show.
std::string header_html(const ojson& prefs, const PageStyle& style, std::string_view language);  // brand, heading
std::string patient_table_html(const ojson& session, const ojson& design, const PatientDataFn& patient_data);
std::string patient_html(const ojson& session, const ojson& design, const PatientDataFn& patient_data);
std::string table_html(const ojson& rows, const ojson& design, const PageStyle& style, std::string_view language,
                       bool print_wbc_rbc_plt_messages);
std::string graphics_html(const ojson& session, const ojson& design, const ojson& prefs,
                          bool print_wbc_rbc_plt_messages);
std::string signatures_html(const ojson& prefs, std::string_view language);
std::string footer_html(const PrintSizes& sizes, std::string_view language);

// One `article` page of a session.
std::string report_html(const ojson& session, const ojson& design, const PageStyle& style, const PrintSizes& sizes,
                        const ReportInputs& in);

// The whole document for the given sessions (already chosen; the builder sorts them, stamps the
// print fields into them and composes one page each).
std::string build_print_html(const std::vector<ojson*>& sessions, const ReportInputs& in);

}  // namespace vx
