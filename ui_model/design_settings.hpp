#pragma once
// The rules of the report-design settings windows without a window: what the design tab, its page
// margins box and the print settings window start from and what their saves write into the
// preferences, and where a drawn page and its elements go on a thumbnail or a preview canvas.
//
// A form is what the widgets hold: texts as typed, spin boxes as their texts (a spin box may hold
// anything typed; its arrows alone keep to a range), switches as booleans. A save lays the form
// over preferences read afresh, so keys other windows wrote meanwhile survive; it writes nothing
// itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/catalog.hpp"
#include "common/records.hpp"
#include "ui_model/settings_tabs.hpp"

namespace vx::settings {

// ---- forms -----------------------------------------------------------------------------------

// A spin box of a form: its key, the range its arrows keep to and the value it shows when the
// preferences hold none.
struct SpinField {
  std::string_view key;
  std::string_view label;  // catalog key of its label
  long long low, high, fallback;
};

// A check box of a form: its key and the catalog key of its label.
struct FlagField {
  std::string_view key;
  std::string_view label;
};

struct Form {
  std::string preset;
  std::vector<std::pair<std::string, std::string>> texts;    // key, field text
  std::vector<std::pair<std::string, std::string>> numbers;  // key, spin box text
  std::vector<std::pair<std::string, bool>> flags;           // key, check box

  const std::string* text(std::string_view key) const;
  const std::string* number(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  void set_text(std::string_view key, std::string value);
  void set_number(std::string_view key, std::string value);
  void set_flag(std::string_view key, bool value);
};

// A spin box's text as a whole number: a decimal number (blanks around it allowed) cut toward zero;
// none for an empty text or one that holds no number.
std::optional<long long> field_number(std::string_view text);

// What a save makes of a form: the preferences to write, or why nothing is written.
struct Collected {
  std::optional<ojson> prefs;
  // A colour field whose text is neither empty nor "#RGB"/"#RRGGBB": the save is refused with a
  // message naming it. Empty when the refusal (a spin box without a number) has no message.
  std::string bad_color;
};

// ---- design tab (the control center's first) ----------------------------------------------------

// The eight text fields, in form order: clinic_name, clinic_info, document_title, logo,
// signature, stamp, custom_accent, custom_soft.
const std::vector<std::string_view>& design_text_keys();
// The eight spin boxes in form order (logo width and height, clinic, title, patient and table
// fonts, row padding, section gap), with the arrow ranges of the tab.
const std::vector<SpinField>& design_spins();
// The five check boxes in form order: show_graphics, show_signature, show_stamp,
// hide_empty_results, print_compact (labelled "compact").
const std::vector<std::string_view>& design_flag_keys();

// The card a stored preset selects: the stored key when it is one of the fifteen cards, else the
// first card.
std::string design_card_key(const ojson& prefs);
// The tab as it starts from the preferences (read with their defaults) in a language: stored
// texts (the document title else the language's report title; the colours else the selected
// card's own), stored numbers unclamped, stored switches (on when absent), print_compact on.
Form design_tab_initial(const ojson& prefs, Lang lang);
// Save and Preview: the eight texts trimmed, the eight numbers, the five switches, the card as
// `preset`, `language`, and hide_empty_patient_fields, hide_empty_images and
// print_hide_empty_sections on. Refused when a spin box holds no number or a colour is invalid.
Collected collect_design_tab(const ojson& stored, const Form& form, std::string_view language);

// ---- the full settings window's design tab ---------------------------------------------------

// The same eight spin boxes, the logo's arrows reaching the report's own bounds (320 wide, 160 high).
const std::vector<SpinField>& full_design_spins();
// The six check boxes in form order, labelled from the full settings window's catalog:
// show_graphics, show_signature, show_stamp, hide_empty_results, print_hide_empty_sections,
// print_compact.
const std::vector<FlagField>& full_design_flags();
// As design_tab_initial, but the document title else "Laboratoriya natijalari" and the colours
// else the selected template's registry colours; print_hide_empty_sections and print_compact are
// on whatever is stored.
Form full_design_tab_initial(const ojson& prefs);
// As collect_design_tab with the six switches, print_hide_empty_sections as its box says.
Collected collect_full_design_tab(const ojson& stored, const Form& form, std::string_view language);

// The page margins box: top 10..100 (24 without a number), sides 20..90 (38 without a number).
struct Margins {
  long long top, side;
};
Margins margins_initial(const ojson& prefs);
// The stored preferences with both margins laid over them, clamped.
ojson save_margins(ojson stored, std::string_view top_text, std::string_view side_text);

// ---- print settings window -------------------------------------------------------------------

// The four text fields: clinic_name, clinic_info, document_title, logo.
const std::vector<std::string_view>& print_window_text_keys();
// The twelve spin boxes in form order: typography (logo width and height, clinic, information,
// title, patient, table and footer fonts) then layout (top and side margins, section gap, row
// padding), each with the report's own range.
const std::vector<SpinField>& print_window_spins();
// The nine check boxes in form order: the five bold switches, then compact, hide empty sections,
// divider and footer; with their catalog labels.
const std::vector<FlagField>& print_window_flags();

// The window as it starts: the stored template when the registry knows it, else clinical_teal;
// the stored texts (the document title else the language's default title); each number the
// stored value held to 1..999 (a value that is not a number gives its default); the switches as
// the report reads them.
Form print_window_initial(const ojson& prefs, Lang lang);
// Save and Preview: `preset`, the four texts trimmed, `language`, and all twelve numbers (as
// typed, cut to whole numbers) and nine switches. Refused when a spin box holds no number.
Collected collect_print_window(const ojson& stored, const Form& form, std::string_view language);
// Restore: the twelve numbers and nine switches at their defaults; template and texts stay.
void restore_print_defaults(Form& form);

// ---- drawn pages -----------------------------------------------------------------------------

// Where the 800 x 1100 page is drawn: page point (x, y) lands at (left + x scale, top + y scale).
struct PageView {
  double scale, left, top;
};
// The print settings preview: the canvas taken as at least 500 x 600, the page scaled to fit with
// 50 px across and 44 px down to spare, centred across, 20 px from the top.
PageView preview_page(double canvas_width, double canvas_height);
// A gallery card's thumbnail: 0.19 of the page, 12 px from the left, 7 px from the top.
inline constexpr PageView kThumbnailPage{0.19, 12.0, 7.0};

struct Box {
  double x, y, w, h;
};
// An element's box on a drawn page; its x, y, w and h taken as whole numbers (0 when unreadable).
Box element_box(const ojson& element, const PageView& view);

}  // namespace vx::settings
