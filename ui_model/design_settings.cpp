/*
 * Turns stored report preferences into editable forms and turns edited forms back into
 * preferences, for two design tabs and a print settings window. Tables of text keys, number fields
 * and switches drive both directions, so a key added to a table is both shown and saved. An
 * initial function fills a Form from the stored value or a fallback; the matching collect function
 * copies the stored object, lays the form's values over it and returns the copy, or returns no
 * object when a field can't be read. Nothing here writes to storage: the caller gets the result
 * and decides. The margins have their own pair of functions, which replace or clamp bad input
 * instead of refusing it, and the last two functions only compute the geometry of a drawn page.
 */
#include "ui_model/design_settings.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "common/prefs.hpp"
#include "common/text.hpp"
#include "reports/print_design.hpp"
#include "reports/templates.hpp"

namespace vx::settings {
namespace {

// Linear search that returns a pointer into the list, or null when the key is absent. The pointer
// lasts only until the list is changed: put_in may append, which can move the entries.
template <class T>
const T* find_in(const std::vector<std::pair<std::string, T>>& list, std::string_view key) {
  for (const auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the value in place when the key is already listed, so a key set through here appears
// once and keeps its position; a new key goes to the end.
template <class T>
void put_in(std::vector<std::pair<std::string, T>>& list, std::string_view key, T value) {
  for (auto& [k, v] : list)
    if (k == key) {
      v = std::move(value);
      return;
    }
  list.emplace_back(std::string(key), std::move(value));
}

long long number_or(const ojson& prefs, std::string_view key, long long fallback) {
  return prefs_int(prefs, key, fallback);
}

// The numbers of a form cut to whole numbers, laid into `out`; false when one holds no number.
template <class Fields>
bool put_numbers(ojson& out, const Form& form, const Fields& fields) {
  for (const SpinField& f : fields) {
    const std::string* text = form.number(f.key);
    std::optional<long long> n = text ? field_number(*text) : std::nullopt;
    // A missing field and an unreadable one fail alike. Fields before the bad one are already
    // written into `out` by then, so a caller must discard its object on false, as both collect
    // functions do with their local copy.
    if (!n) return false;
    out[std::string(f.key)] = *n;
  }
  return true;
}

// Takes the arrows' range and the default from the preference itself.
SpinField tab_spin(const WholePref& key, std::string_view label) {
  return {key.name, label, key.low, key.high, key.fallback};
}
// For a tab whose arrows cover another range than the preference; only the range is replaced, the
// default still comes from the preference.
SpinField tab_spin(const WholePref& key, std::string_view label, long long low, long long high) {
  return {key.name, label, low, high, key.fallback};
}

}  // namespace

// Pulls any number into the existing tabs before the cast: -3 gives the first tab, and a number
// past the end gives the last.
SettingsTab clamp_start_tab(long long tab) {
  return static_cast<SettingsTab>(std::clamp<long long>(tab, 0, kControlCenterTabs - 1));
}

const std::string* Form::text(std::string_view key) const { return find_in(texts, key); }
const std::string* Form::number(std::string_view key) const { return find_in(numbers, key); }
// Tells a switch the form doesn't hold (nullopt) from one that is off (false); the collect
// functions turn the first into off.
std::optional<bool> Form::flag(std::string_view key) const {
  const bool* v = find_in(flags, key);
  return v ? std::optional<bool>(*v) : std::nullopt;
}
void Form::set_text(std::string_view key, std::string value) { put_in(texts, key, std::move(value)); }
void Form::set_number(std::string_view key, std::string value) { put_in(numbers, key, std::move(value)); }
void Form::set_flag(std::string_view key, bool value) { put_in(flags, key, value); }

// Blank text gives no number rather than 0, which is what lets a save be refused when a field was
// emptied.
std::optional<long long> field_number(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // The text is wrapped as a JSON string so that typed numbers go through the same conversion as
  // stored values.
  return json_whole_number(ojson(t));
}

// ---- design tab ------------------------------------------------------------------------------

const std::vector<std::string_view>& design_text_keys() {
  static const std::vector<std::string_view> keys = {
      pref::clinic_name.name, pref::clinic_info.name, pref::document_title.name, pref::logo.name,
      pref::signature.name,   pref::stamp.name,       pref::custom_accent.name,  pref::custom_soft.name};
  return keys;
}

const std::vector<SpinField>& design_spins() {
  static const std::vector<SpinField> spins = {
      // The arrows' ranges are the tab's own; the logo's are narrower than the report's.
      tab_spin(pref::print_logo_width, "logo_width", 60, 300),
      tab_spin(pref::print_logo_height, "logo_height", 30, 140),
      tab_spin(pref::print_clinic_font, "clinic_font"),
      tab_spin(pref::print_title_font, "title_font"),
      tab_spin(pref::print_patient_font, "patient_font"),
      tab_spin(pref::print_table_font, "table_font"),
      tab_spin(pref::print_row_padding, "row_padding"),
      tab_spin(pref::print_section_gap, "section_gap"),
  };
  return spins;
}

const std::vector<std::string_view>& design_flag_keys() {
  static const std::vector<std::string_view> keys = {pref::show_graphics.name, pref::show_signature.name,
                                                     pref::show_stamp.name, pref::hide_empty_results.name,
                                                     pref::print_compact.name};
  return keys;
}

// The design tabs offer the curated templates only, so a stored preset outside that list is shown
// as the first curated one. Saving the tab then stores that replacement.
std::string design_card_key(const ojson& prefs) {
  const std::string stored = preset_key(prefs);
  return curated_template_index(stored) >= 0 ? stored : std::string(curated_template_keys().front());
}

namespace {

// What the two design tabs share: the texts stored else their fallbacks, the stored numbers, the
// switches stored (on when absent) except those on whatever is stored.
Form design_initial(const ojson& prefs, const std::vector<SpinField>& spins, const std::vector<std::string_view>& flags,
                    std::initializer_list<std::string_view> always_on,
                    const std::function<std::string(std::string_view key, const std::string& card)>& fallback) {
  Form form;
  // Set before the texts, because the fallback colours are looked up by the chosen card.
  form.preset = design_card_key(prefs);
  for (std::string_view key : design_text_keys())
    form.set_text(key, prefs_text(prefs, key, fallback(key, form.preset)));
  for (const SpinField& f : spins) form.set_number(f.key, std::to_string(number_or(prefs, f.key, f.fallback)));
  // A switch in `always_on` ignores the stored value: a stored false for print_compact still shows
  // as on, and saving the form untouched writes true.
  for (std::string_view key : flags)
    form.set_flag(
        key, std::find(always_on.begin(), always_on.end(), key) != always_on.end() || prefs_flag(prefs, key, true));
  return form;
}

// The save of either design tab; of the three hide-empty switches, those the form has no box for
// are written on.
Collected collect_design(const ojson& stored, const Form& form, std::string_view language,
                         const std::vector<SpinField>& spins, const std::vector<std::string_view>& flags) {
  // Starting from a copy keeps the stored keys this tab has no field for; stored data that isn't
  // an object is replaced by an empty one.
  ojson out = stored.is_object() ? stored : ojson::object();
  for (std::string_view key : design_text_keys()) {
    const std::string* text = form.text(key);
    // A text missing from the form is saved as empty, which overwrites what was stored.
    std::string value = text ? trim(*text) : std::string();
    out[std::string(key)] = value;
  }
  // An unreadable number returns neither an object nor a key, whereas a bad colour below also
  // returns the key of its field.
  if (!put_numbers(out, form, spins)) return {};
  // The report reads only these two forms; anything else would be stored and silently ignored.
  for (std::string_view key : {pref::custom_accent.name, pref::custom_soft.name}) {
    // The reference needs a string to be there already; the text loop above guarantees it, since
    // design_text_keys lists both colour keys. An empty colour is accepted.
    const std::string& value = out[std::string(key)].get_ref<const std::string&>();
    if (!value.empty() && !is_hex_color(value)) return {std::nullopt, std::string(key)};
  }
  for (std::string_view key : flags) out[std::string(key)] = form.flag(key).value_or(false);
  pref_set(out, pref::preset, form.preset);
  pref_set(out, pref::language, std::string(language));
  // With design_flag_keys none of the three has a box, so all three are written on. With
  // full_design_flags, print_hide_empty_sections has one and keeps the form's value, and only the
  // other two are forced.
  for (std::string_view key :
       {pref::hide_empty_patient_fields.name, pref::hide_empty_images.name, pref::print_hide_empty_sections.name})
    if (std::find(flags.begin(), flags.end(), key) == flags.end()) out[std::string(key)] = true;
  return {std::move(out), {}};
}

std::vector<std::string_view> flag_keys(const std::vector<FlagField>& fields) {
  std::vector<std::string_view> keys;
  for (const FlagField& f : fields) keys.push_back(f.key);
  return keys;
}

}  // namespace

// Fallbacks apply only to the title, in the window's language, and to the two colours, from the
// card's catalog entry. Other texts, and colours of a card without an entry, start empty.
Form design_tab_initial(const ojson& prefs, Lang lang) {
  return design_initial(prefs, design_spins(), design_flag_keys(), {pref::print_compact.name},
                        [lang](std::string_view key, const std::string& card_key) -> std::string {
                          const TemplateCatalogSpec* card = template_catalog_spec(card_key);
                          if (key == pref::document_title.name) return tr(CatalogId::control_center, lang, "report");
                          if (key == pref::custom_accent.name && card) return card->accent;
                          if (key == pref::custom_soft.name && card) return card->soft;
                          return {};
                        });
}

Collected collect_design_tab(const ojson& stored, const Form& form, std::string_view language) {
  return collect_design(stored, form, language, design_spins(), design_flag_keys());
}

// Copies the other tab's fields once and raises only the upper limits of the logo sizes to the
// preference's own; the lower limits stay at 60 and 30.
const std::vector<SpinField>& full_design_spins() {
  static const std::vector<SpinField> spins = [] {
    std::vector<SpinField> out = design_spins();
    for (SpinField& f : out) {
      if (f.key == pref::print_logo_width.name) f.high = pref::print_logo_width.high;
      if (f.key == pref::print_logo_height.name) f.high = pref::print_logo_height.high;
    }
    return out;
  }();
  return spins;
}

const std::vector<FlagField>& full_design_flags() {
  static const std::vector<FlagField> flags = {
      {pref::show_graphics.name, "show_graphics"},
      {pref::show_signature.name, "signature"},
      {pref::show_stamp.name, "stamp"},
      {pref::hide_empty_results.name, "hide_empty_rows"},
      {pref::print_hide_empty_sections.name, "hide_empty"},
      {pref::print_compact.name, "compact"},
  };
  return flags;
}

// Differs from design_tab_initial in three ways: the fallback title is always the Uzbek one, the
// colours come from the report template instead of the catalog entry, and
// print_hide_empty_sections also starts on whatever is stored.
Form full_design_tab_initial(const ojson& prefs) {
  return design_initial(prefs, full_design_spins(), flag_keys(full_design_flags()),
                        {pref::print_hide_empty_sections.name, pref::print_compact.name},
                        [](std::string_view key, const std::string& card_key) -> std::string {
                          if (key == pref::document_title.name)
                            return tr(CatalogId::older_control_center, Lang::uz, "default_title");
                          const ReportTemplate* entry = find_template(card_key);
                          if (key == pref::custom_accent.name && entry) return entry->accent;
                          if (key == pref::custom_soft.name && entry) return entry->soft;
                          return {};
                        });
}

Collected collect_full_design_tab(const ojson& stored, const Form& form, std::string_view language) {
  return collect_design(stored, form, language, full_design_spins(), flag_keys(full_design_flags()));
}

Margins margins_initial(const ojson& prefs) {
  return {number_or(prefs, pref::print_top_margin.name, pref::print_top_margin.fallback),
          number_or(prefs, pref::print_side_margin.name, pref::print_side_margin.fallback)};
}

// Never fails, unlike the collect functions: blank or unreadable text becomes the margin's
// default, and a number outside the range moves to the nearest limit. Other stored keys are kept.
ojson save_margins(ojson stored, std::string_view top_text, std::string_view side_text) {
  if (!stored.is_object()) stored = ojson::object();
  auto held = [](std::string_view text, const WholePref& key) {
    std::optional<long long> n = field_number(text);
    return n ? std::clamp(*n, key.low, key.high) : key.fallback;
  };
  pref_set(stored, pref::print_top_margin, held(top_text, pref::print_top_margin));
  pref_set(stored, pref::print_side_margin, held(side_text, pref::print_side_margin));
  return stored;
}

// ---- print settings window -------------------------------------------------------------------

const std::vector<std::string_view>& print_window_text_keys() {
  static const std::vector<std::string_view> keys = {pref::clinic_name.name, pref::clinic_info.name,
                                                     pref::document_title.name, pref::logo.name};
  return keys;
}

const std::vector<SpinField>& print_window_spins() {
  static const std::vector<SpinField> spins = [] {
    // The labels in form order; the ranges and defaults are the report's own.
    const std::pair<std::string_view, std::string_view> order[] = {
        {pref::print_logo_width.name, "logo_width"},   {pref::print_logo_height.name, "logo_height"},
        {pref::print_clinic_font.name, "clinic_font"}, {pref::print_info_font.name, "info_font"},
        {pref::print_title_font.name, "title_font"},   {pref::print_patient_font.name, "patient_font"},
        {pref::print_table_font.name, "table_font"},   {pref::print_footer_font.name, "footer_font"},
        {pref::print_top_margin.name, "top_margin"},   {pref::print_side_margin.name, "side_margin"},
        {pref::print_section_gap.name, "section_gap"}, {pref::print_row_padding.name, "row_padding"},
    };
    std::vector<SpinField> out;
    for (const auto& [key, label] : order) {
      // The result is used without a check, so each key in the list above must be one that
      // find_int_option knows.
      const IntOption* o = find_int_option(key);
      out.push_back({key, label, o->low, o->high, o->fallback});
    }
    return out;
  }();
  return spins;
}

const std::vector<FlagField>& print_window_flags() {
  static const std::vector<FlagField> flags = {
      {pref::print_clinic_bold.name, "clinic_bold"},
      {pref::print_title_bold.name, "title_bold"},
      {pref::print_patient_label_bold.name, "patient_bold"},
      {pref::print_table_header_bold.name, "header_bold"},
      {pref::print_result_bold.name, "result_bold"},
      {pref::print_compact.name, "compact"},
      {pref::print_hide_empty_sections.name, "hide_empty"},
      {pref::print_show_divider.name, "divider"},
      {pref::print_show_footer.name, "footer"},
  };
  return flags;
}

Form print_window_initial(const ojson& prefs, Lang lang) {
  Form form;
  const std::string stored = preset_key(prefs);
  // Accepts any template key, not just the curated ones, so this window can keep a preset that the
  // design tabs would replace with their first card.
  form.preset = is_template_key(stored) ? stored : std::string(kFallbackTemplateKey);
  for (std::string_view key : print_window_text_keys())
    form.set_text(
        key, prefs_text(prefs, key,
                        key == pref::document_title.name ? tr(CatalogId::print_settings, lang, "default_title") : ""));
  for (const SpinField& f : print_window_spins())
    form.set_number(f.key, std::to_string(prefs_int(prefs, f.key, f.fallback, 1, 999)));
  for (const FlagField& f : print_window_flags()) form.set_flag(f.key, option_flag(prefs, f.key));
  return form;
}

// Works like the design save but has no colour fields, so stored custom colours pass through
// unchanged, and it forces no hide-empty switch on. An empty preset is stored as the fallback
// template.
Collected collect_print_window(const ojson& stored, const Form& form, std::string_view language) {
  ojson out = stored.is_object() ? stored : ojson::object();
  pref_set(out, pref::preset, form.preset.empty() ? std::string(kFallbackTemplateKey) : form.preset);
  for (std::string_view key : print_window_text_keys()) {
    const std::string* text = form.text(key);
    out[std::string(key)] = text ? trim(*text) : std::string();
  }
  pref_set(out, pref::language, std::string(language));
  // Returning here drops the texts and preset already written to the copy, so a bad number leaves
  // nothing half saved.
  if (!put_numbers(out, form, print_window_spins())) return {};
  for (const FlagField& f : print_window_flags()) out[std::string(f.key)] = form.flag(f.key).value_or(false);
  return {std::move(out), {}};
}

// Resets numbers and switches in the form only; the preset and texts stay, and stored preferences
// change only if the form is then collected and saved. Every field of this window needs an entry
// in print_defaults, because at() throws on a missing key.
void restore_print_defaults(Form& form) {
  const ojson& d = print_defaults();
  for (const SpinField& f : print_window_spins())
    form.set_number(f.key, std::to_string(d.at(std::string(f.key)).get<long long>()));
  for (const FlagField& f : print_window_flags()) form.set_flag(f.key, d.at(std::string(f.key)).get<bool>());
}

// ---- drawn pages -----------------------------------------------------------------------------

PageView preview_page(double canvas_width, double canvas_height) {
  // A canvas smaller than 500 by 600 is treated as that size, which keeps the scale positive: a
  // 300 by 400 canvas is laid out as 500 by 600, and the page may then reach past its edges.
  const double w = std::max(500.0, canvas_width), h = std::max(600.0, canvas_height);
  // The smaller ratio makes the whole page fit without distortion, leaving at least 50 units
  // across and 44 down.
  const double s = std::min((w - 50) / kPageWidth, (h - 44) / kPageHeight);
  // The page is centred across but starts at a fixed 20 from the top; when height sets the scale,
  // 24 remain below it.
  return {s, (w - kPageWidth * s) / 2, 20};
}

Box element_box(const ojson& element, const PageView& view) {
  // Missing or unreadable members count as 0, as do all members of an element that isn't an
  // object, so a damaged element gives an empty box at the page's corner.
  auto whole = [&](const char* key) -> double {
    auto it = element.is_object() ? element.find(key) : element.end();
    if (!element.is_object() || it == element.end()) return 0;
    return static_cast<double>(json_whole_number(*it).value_or(0));
  };
  // Position is scaled and shifted, size only scaled. With scale 0.5, left 25 and top 20, an
  // element at x 100, y 40 with w 200 and h 60 becomes a box at 75, 40 measuring 100 by 30.
  return {view.left + whole("x") * view.scale, view.top + whole("y") * view.scale, whole("w") * view.scale,
          whole("h") * view.scale};
}

}  // namespace vx::settings
