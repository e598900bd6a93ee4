/*
 * Turns the preferences, a report template and a language into one JSON design record: page
 * elements with their boxes and colours, the result columns, the patient fields and the filters.
 * build_design lays the page out from top to bottom, apply_custom_colors then puts the user's
 * colours over it, and build_medical_design runs both, drops images without a file and adds
 * signature and stamp. Stored options are copied unchecked and brought into range when read. The
 * later passes find elements by their type and name texts, so these have to stay the same across
 * the functions.
 */
#include "reports/print_design.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/catalog.hpp"
#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "reports/templates.hpp"

namespace vx {
namespace {

constexpr std::string_view kMuted = "#64748B";
constexpr std::string_view kWhite = "#FFFFFF";
constexpr std::string_view kCaption = "#475569";
constexpr std::string_view kBrandLine = "RE ROZ Uzivaderaz";
constexpr std::string_view kDefaultExclude = "raw|hex|attachment|scattergram|histogram";

// Text preferences are read leniently: a stored number or switch counts by its JSON text.
std::string pref_string(const ojson& prefs, std::string_view key, std::string_view fallback) {
  const StoredValue v = ConstRecordView(prefs).field(key);
  return v.present_and_not_null() ? v.json_form() : std::string(fallback);
}

// x and y are the top left corner and y grows down the page, in the units of kPageWidth and
// kPageHeight.
struct Rect {
  long long x, y, w, h;
};

ojson element(std::string_view type, std::string_view name, Rect r) {
  ojson e = ojson::object();
  e["type"] = type;
  e["name"] = name;
  e["x"] = r.x;
  e["y"] = r.y;
  e["w"] = r.w;
  e["h"] = r.h;
  return e;
}

ojson text_element(std::string_view name, Rect r, std::string_view text, long long size, std::string_view color,
                   bool bold, std::string_view align) {
  ojson e = element("text", name, r);
  e["text"] = text;
  e["size"] = size;
  e["color"] = color;
  e["bold"] = bold;
  e["align"] = align;
  return e;
}

// A filled bar (header band, divider): no text, fill and colour the same.
ojson bar_element(std::string_view name, Rect r, std::string_view fill) {
  ojson e = text_element(name, r, "", 8, fill, false, "left");
  e["bg"] = fill;
  return e;
}

// The path is stored as given, even when it is empty or names no file; build_medical_design
// filters such images out later.
ojson image_element(std::string_view name, Rect r, std::string_view src) {
  ojson e = element("image", name, r);
  e["src"] = src;
  return e;
}

// The labels in one language, in the order of texts/print_labels.tsv.
ojson make_labels(Lang lang) {
  const TextCatalog& labels = text_catalog(CatalogId::print_labels);
  ojson o = ojson::object();
  for (const CatalogEntry& e : labels.entries()) o[e.key] = labels.t(lang, e.key);
  return o;
}

}  // namespace

// ---- Print options ---------------------------------------------------------------------------

const std::vector<IntOption>& print_int_options() {
  // Built once at the first call and unchanged after that, which keeps the pointers handed out by
  // find_int_option valid.
  static const std::vector<IntOption> opts = [] {
    std::vector<IntOption> out;
    for (const WholePref* k :
         {&pref::print_logo_width, &pref::print_logo_height, &pref::print_clinic_font, &pref::print_info_font,
          &pref::print_title_font, &pref::print_patient_font, &pref::print_table_font, &pref::print_footer_font,
          &pref::print_top_margin, &pref::print_side_margin, &pref::print_section_gap, &pref::print_row_padding})
      out.push_back({k->name, k->fallback, k->low, k->high});
    return out;
  }();
  return opts;
}

const IntOption* find_int_option(std::string_view key) {
  for (const auto& o : print_int_options())
    if (o.key == key) return &o;
  return nullptr;
}

// Besides giving the defaults, this fixes the set of print options: print_options copies only keys
// found here, so an option left out here is ignored even when it is stored.
const ojson& print_defaults() {
  static const ojson defaults = [] {
    ojson d = ojson::object();
    for (const auto& o : print_int_options()) d[std::string(o.key)] = o.fallback;
    for (const FlagPref* k : {&pref::print_clinic_bold, &pref::print_title_bold, &pref::print_patient_label_bold,
                              &pref::print_table_header_bold, &pref::print_result_bold, &pref::print_compact,
                              &pref::print_hide_empty_sections, &pref::print_show_divider, &pref::print_show_footer})
      d[std::string(k->name)] = k->fallback;
    return d;
  }();
  return defaults;
}

// Starts from the defaults and overwrites the known keys with the stored values as they are, wrong
// types and sizes included. option_int and option_flag deal with those on reading, so the result
// should be read through them.
ojson print_options(const ojson& prefs) {
  ojson out = print_defaults();
  if (!prefs.is_object()) return out;
  for (auto& [key, value] : out.items()) {
    auto it = prefs.find(key);
    if (it != prefs.end()) value = *it;
  }
  return out;
}

long long as_int(const ojson& value, long long fallback, long long low, long long high) {
  // json_whole_number rejects NaN, infinities and values beyond a long long: those take the fallback.
  long long n = json_whole_number(value).value_or(fallback);
  // With a range of 5 to 20, a stored 99 gives 20 and a stored 2 gives 5; a fallback outside the
  // range is clamped as well. std::clamp is undefined when high is below low, and the inner max
  // turns such a range into low alone.
  return std::clamp(n, low, std::max(low, high));
}

// An unknown key gives 0. A missing key gives the fallback as it stands, while a stored value
// passes through as_int and its limits.
long long option_int(const ojson& options, std::string_view key) {
  const IntOption* o = find_int_option(key);
  if (!o) return 0;
  if (!options.is_object()) return o->fallback;
  auto it = options.find(key);
  if (it == options.end()) return o->fallback;
  return as_int(*it, o->fallback, o->low, o->high);
}

bool option_flag(const ojson& options, std::string_view key) {
  const ojson& d = print_defaults();
  auto it = d.find(key);
  bool fallback = it != d.end() && it->is_boolean() && it->get<bool>();
  return prefs_flag(options, key, fallback);
}

// ---- Colours ---------------------------------------------------------------------------------

bool is_hex_color(std::string_view text) {
  // Only the forms #RGB and #RRGGBB pass: "#12a" is accepted, "#12345" and "red" are not. The size
  // test comes first, so text[0] exists.
  if (text.size() != 4 && text.size() != 7) return false;
  if (text[0] != '#') return false;
  for (char c : text.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// An empty result means there is no usable custom colour and the caller goes on to its next
// choice. Spaces around the stored colour are allowed.
std::string custom_color(const ojson& prefs, std::string_view key) {
  if (!prefs.is_object()) return {};
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_string()) return {};
  std::string c = trim(it->get_ref<const std::string&>());
  return is_hex_color(c) ? c : std::string();
}

// ---- Texts -----------------------------------------------------------------------------------

std::string design_language(std::string_view language) {
  std::string code = lower_ascii(trim(language));
  return code == "ru" || code == "en" ? code : "uz";
}

const ojson& print_labels(std::string_view language) {
  static const ojson uz = make_labels(Lang::uz);
  static const ojson ru = make_labels(Lang::ru);
  static const ojson en = make_labels(Lang::en);
  std::string code = design_language(language);
  return code == "ru" ? ru : code == "en" ? en : uz;
}

std::string print_label(std::string_view language, std::string_view key) {
  // The Uzbek table is the second try. A key found in neither comes back as its own text, so a
  // missing label shows up on the page instead of throwing.
  for (const ojson* table : {&print_labels(language), &print_labels("uz")}) {
    auto it = table->find(key);
    if (it != table->end()) return it->get<std::string>();
  }
  return std::string(key);
}

std::string t_for_language(std::string_view language, std::string_view key) {
  return tr(CatalogId::report_title, language_of(design_language(language)), key);
}

std::string design_title(const ojson& prefs, std::string_view language) {
  std::string title = pref_string(prefs, pref::document_title.name, "");
  if (title.empty()) title = t_for_language(language, "report");
  return trim(title);
}

const std::vector<std::string>& patient_field_keys() {
  // This is the print order of the fields. build_design reads a label for the chosen ones with
  // at(), so a key added here also needs an entry in the print_labels catalog, or building the
  // design throws.
  static const std::vector<std::string> keys = {"patient_name", "birth_date", "gender",         "phone",  "doctor",
                                                "patient_id",   "sample_id",  "last_timestamp", "address"};
  return keys;
}

// ---- Images ----------------------------------------------------------------------------------

bool image_ok(std::string_view path) {
  if (path.empty()) return false;
  // Building the path can throw and the lookup can fail; both count as no image, and so does a
  // folder.
  try {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec) && !ec;
  } catch (...) {
    return false;
  }
}

// ---- Designs ---------------------------------------------------------------------------------

PrintDesign build_design(std::string_view key, const ojson& prefs, std::string_view language) {
  // In the layout below, m is the left edge, cw the width between the side margins, hb the lower
  // edge of the header and cursor the next free height. The divider, the title and the patient box
  // each move cursor on, so the order of these steps is their order on the page.
  const std::string lang = design_language(language);
  const ojson& labels = print_labels(lang);

  // 1. Template colours and header layout.
  const ReportTemplate tpl = template_spec(key);
  auto or_else = [](const std::string& v, std::string_view d) { return v.empty() ? std::string(d) : v; };
  const std::string accent = or_else(tpl.accent, "#0F766E");
  const std::string soft = or_else(tpl.soft, "#E7F8F5");
  const std::string ink = or_else(tpl.text, "#172033");
  const std::string line = or_else(tpl.line, "#DCE4EE");
  const std::string layout = or_else(tpl.layout, kLayoutSplit);

  // 2. Options and sizes.
  const ojson opts = print_options(prefs);
  const long long m = option_int(opts, pref::print_side_margin.name);
  const long long t = option_int(opts, pref::print_top_margin.name);
  const long long g = option_int(opts, pref::print_section_gap.name);
  const long long cw = kPageWidth - 2 * m;
  long long lw = option_int(opts, pref::print_logo_width.name);
  long long lh = option_int(opts, pref::print_logo_height.name);
  const long long cs = option_int(opts, pref::print_clinic_font.name);
  const long long is = option_int(opts, pref::print_info_font.name);
  const long long ts = option_int(opts, pref::print_title_font.name);
  const long long ps = option_int(opts, pref::print_patient_font.name);
  const long long tb = option_int(opts, pref::print_table_font.name);
  const long long fs = option_int(opts, pref::print_footer_font.name);

  // 3. Texts and which header parts get an element.
  const std::string clinic = trim(pref_string(prefs, pref::clinic_name.name, pref::clinic_name.fallback));
  const std::string info = trim(pref_string(prefs, pref::clinic_info.name, pref::clinic_info.fallback));
  const std::string logo = trim(pref_string(prefs, pref::logo.name, pref::logo.fallback));
  const std::string title = design_title(prefs, lang);
  const bool hide = option_flag(opts, pref::print_hide_empty_sections.name);
  const bool logo_found = image_ok(logo);
  // With hiding off, a missing logo or an empty text still gets an element. Whether the texts
  // leave room beside the logo is a separate question, answered by logo_found in the band and
  // side-by-side layouts, so a missing file does not indent them.
  const bool lay_logo = logo_found || !hide;
  const bool lay_clinic = !clinic.empty() || !hide;
  const bool lay_info = !info.empty() || !hide;
  const bool clinic_bold = option_flag(opts, pref::print_clinic_bold.name);
  const long long ch = std::max<long long>(30, cs + 13);
  const long long ih = std::max<long long>(22, is + 10);

  ojson elements = ojson::array();
  long long hb = t;  // header bottom

  // 4. Header.
  if (layout == kLayoutBand) {
    // The band spans the full page width from the top edge, whatever the margins, and grows with
    // the logo: a logo height of 60 gives 92, one of 80 gives 102. It enters the list ahead of the
    // logo and texts that lie on it.
    const long long bh = std::max<long long>(92, lh + 22);
    elements.push_back(bar_element("HeaderBand", {0, 0, kPageWidth, bh}, accent));
    if (lay_logo) elements.push_back(image_element("Logo", {m, t, lw, lh}, logo));
    // With margin 20, logo width 100 and gap 10 the texts start at 130; without a logo file they
    // start at 20.
    const long long tx = m + (logo_found ? lw + g : 0);
    const long long tw = kPageWidth - m - tx;
    if (lay_clinic)
      elements.push_back(text_element("Klinika", {tx, t + 2, tw, ch}, clinic, cs, kWhite, clinic_bold, "right"));
    if (lay_info)
      elements.push_back(text_element("Ma\u2019lumot", {tx, t + cs + 18, tw, ih}, info, is, "#E6F4F5", false, "right"));
    hb = bh;
  } else if (layout == kLayoutCenter) {
    // Even an empty logo box pushes the clinic name down here.
    if (lay_logo) {
      elements.push_back(image_element("Logo", {(kPageWidth - lw) / 2, t, lw, lh}, logo));
      hb = t + lh;
    }
    if (lay_clinic) {
      // Half a gap parts the name from the logo, but only when a logo element was placed: top 20,
      // logo height 60 and gap 10 put the name at 85, and without the logo it stays at 20.
      const long long y = hb + (hb > t ? g / 2 : 0);
      elements.push_back(text_element("Klinika", {m, y, cw, ch}, clinic, cs, accent, clinic_bold, "center"));
      hb = y + ch;
    }
    if (lay_info) {
      elements.push_back(text_element("Ma\u2019lumot", {m, hb, cw, ih}, info, is, kMuted, false, "center"));
      hb += ih;
    }
  } else {
    // This branch serves the split, right and minimal layouts and also takes any layout name the
    // tests above do not know.
    const bool right = layout == kLayoutRight;
    const bool minimal = layout == kLayoutMinimal;
    if (minimal) {
      // Width and height are capped separately, so a logo box of 160 by 50 becomes 125 by 50.
      lw = std::min<long long>(lw, 125);
      lh = std::min<long long>(lh, 58);
    }
    if (lay_logo) elements.push_back(image_element("Logo", {right ? kPageWidth - m - lw : m, t, lw, lh}, logo));
    const long long tx = right ? m : (logo_found ? m + lw + g : m);
    // The right edge of the texts. Inside this block the name hides the text function tr(), so a
    // translated text has to be fetched outside it.
    const long long tr = kPageWidth - m - (right && logo_found ? lw + g : 0);
    const long long tw = std::max<long long>(200, tr - tx);
    const std::string_view align = right || minimal ? "left" : "right";
    long long text_h = 0;
    if (lay_clinic) {
      elements.push_back(text_element("Klinika", {tx, t + 1, tw, ch}, clinic, cs, accent, clinic_bold, align));
      text_h += ch;
    }
    if (lay_info) {
      elements.push_back(text_element("Ma\u2019lumot", {tx, t + cs + 17, tw, ih}, info, is, kMuted, false, align));
      text_h += ih;
    }
    // The header ends at the lower edge of logo or texts, whichever is further down: top 20, logo
    // height 60 and text heights 33 + 22 give max(80, 75) = 80. With nothing placed it stays at t,
    // and the divider is then left out.
    hb = std::max(t + (logo_found ? lh : 0), t + text_h);
  }

  long long cursor = hb;

  // 5. Divider.
  if (option_flag(opts, pref::print_show_divider.name) && hb > t) {
    cursor = hb + std::max<long long>(3, g / 2);
    elements.push_back(bar_element("Ajratgich", {m, cursor, cw, 3}, accent));
    cursor += 3;
  }

  // 6. Title.
  if (!title.empty() || !hide) {
    cursor += g;
    const long long th = std::max<long long>(34, ts + 18);
    elements.push_back(text_element("Sarlavha", {m, cursor, cw, th}, title, ts, ink,
                                    option_flag(opts, pref::print_title_bold.name),
                                    layout == kLayoutCenter ? "center" : "left"));
    cursor += th;
  }

  // 7. Patient box.
  cursor += g;
  {
    // The height follows the font size: 9 gives 73.8, cut to 73, while 7 gives 57 and is raised to
    // 58.
    const long long ph = std::max<long long>(58, static_cast<long long>(std::trunc(static_cast<double>(ps) * 8.2)));
    ojson e = element("patient", "Bemor", {m, cursor, cw, ph});
    e["size"] = ps;
    e["color"] = ink;
    e["bg"] = kWhite;
    e["label_bg"] = soft;
    e["label_color"] = accent;
    elements.push_back(std::move(e));
    cursor += ph + g;
  }

  // 8. What the bottom of the page keeps free.
  const bool show_footer = option_flag(opts, pref::print_show_footer.name);
  const bool show_graphics = pref_get(prefs, pref::show_graphics);
  const long long fh = show_footer ? std::max<long long>(18, fs + 10) : 0;
  const long long gh = show_graphics ? 120 : 0;
  // The lowest edge planned for the table. The top margin is kept free at the bottom too, and the
  // footer and the graphics box each take their height and one gap when shown. The 120 in gh has
  // to match the height given to the graphics box below.
  long long limit = kPageHeight - t - fh - (fh > 0 ? g : 0);
  if (gh > 0) limit -= gh + g;

  // 9. Result table.
  const long long table_h = std::max<long long>(280, limit - cursor);
  {
    // The table fills the space down to limit, with a floor of 280: cursor 300 and limit 1000 give
    // 700, while limit 500 gives 280 and not 200.
    ojson e = element("table", "Natijalar", {m, cursor, cw, table_h});
    e["size"] = tb;
    e["color"] = ink;
    e["bg"] = kWhite;
    e["header_bg"] = accent;
    e["header_color"] = kWhite;
    e["result_bg"] = soft;
    elements.push_back(std::move(e));
  }

  // 10. Graphics box.
  if (show_graphics) {
    // Placed from the table's real height. When the table ends exactly at limit, the box closes
    // one gap above the footer.
    ojson e = element("graphics", "Grafiklar", {m, cursor + table_h + g, cw, 120});
    e["size"] = std::max<long long>(7, tb - 1);
    e["color"] = accent;
    e["bg"] = kWhite;
    elements.push_back(std::move(e));
  }

  // 11. Footer.
  if (show_footer) {
    std::string text = labels.at("footer").get<std::string>() + "  \u00B7  " + std::string(kBrandLine);
    elements.push_back(text_element("Footer", {m, kPageHeight - t - fh, cw, fh}, text, fs, kMuted, false, "center"));
  }

  // 12. Patient fields: a stored list chooses, anything else selects all nine.
  ojson patient_fields = ojson::array();
  ojson patient_print_fields = ojson::array();
  // Stays null unless a list is stored. An empty list is a choice too and selects no field.
  const ojson* chosen = nullptr;
  if (prefs.is_object()) {
    auto it = prefs.find(pref::patient_print_fields.name);
    if (it != prefs.end() && it->is_array()) chosen = &*it;
  }
  // Walking the fixed key list instead of the stored one keeps the print order and passes over
  // unknown entries and repeats: a stored phone, patient_name gives patient_name, phone.
  for (const auto& k : patient_field_keys()) {
    if (chosen && std::find(chosen->begin(), chosen->end(), ojson(k)) == chosen->end()) continue;
    patient_fields.push_back({{"key", k}, {"title", labels.at(k)}});
    patient_print_fields.push_back(k);
  }

  // 13. The record.
  PrintDesign d = ojson::object();
  d["title"] = title.empty() ? std::string("Print") : title;
  d["show_graphics"] = show_graphics;
  d["hide_empty_patient_fields"] = pref_get(prefs, pref::hide_empty_patient_fields);
  d["hide_empty_results"] = pref_get(prefs, pref::hide_empty_results);
  // The four widths add up to 100 (39 + 21 + 15 + 25), so widening one column means narrowing
  // another to keep that sum.
  d["columns"] = ojson::array({
      {{"key", "test_name"}, {"title", labels.at("parameter")}, {"width", 39}},
      {{"key", "value"}, {"title", labels.at("result")}, {"width", 21}},
      {{"key", "unit"}, {"title", labels.at("unit")}, {"width", 15}},
      {{"key", "reference_range"}, {"title", labels.at("reference")}, {"width", 25}},
  });
  d["patient_fields"] = std::move(patient_fields);
  d["patient_print_fields"] = std::move(patient_print_fields);
  d["filters"] = {{"include", ""}, {"exclude", kDefaultExclude}};
  d["premium"] = {{"accent", accent}, {"soft", soft}, {"line", line}};
  d["elements"] = std::move(elements);
  return d;
}

PrintDesign apply_custom_colors(const PrintDesign& design, const ojson& prefs) {
  PrintDesign d = design;
  // Points into the copy d, so the template's colours have to be read through premium_text before
  // the premium object is replaced or changed below.
  const ojson* premium = nullptr;
  if (d.is_object()) {
    auto it = d.find("premium");
    if (it != d.end() && it->is_object()) premium = &*it;
  }
  auto premium_text = [&](std::string_view key) { return premium ? pref_string(*premium, key, "") : std::string(); };
  std::string accent = custom_color(prefs, pref::custom_accent.name);
  if (accent.empty()) accent = premium_text("accent");
  if (accent.empty()) accent = "#0F766E";
  std::string soft = custom_color(prefs, pref::custom_soft.name);
  if (soft.empty()) soft = premium_text("soft");
  if (soft.empty()) soft = "#E7F8F5";
  if (!d.is_object()) return d;

  if (!d.contains("premium") || !d["premium"].is_object()) d["premium"] = ojson::object();
  d["premium"]["accent"] = accent;
  d["premium"]["soft"] = soft;

  auto it = d.find("elements");
  if (it == d.end() || !it->is_array()) return d;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    const std::string type = pref_string(e, "type", "");
    const std::string name = pref_string(e, "name", "");
    if (type == "table") {
      e["header_bg"] = accent;
      e["result_bg"] = soft;
    } else if (type == "patient") {
      e["label_bg"] = soft;
      e["label_color"] = accent;
    }
    if (name == "Ajratgich") {
      e["color"] = accent;
      e["bg"] = accent;
    } else if (name == "Klinika" || name == "Grafiklar") {
      e["color"] = accent;
    }
  }
  return d;
}

PrintDesign build_medical_design(std::string_view key, const ojson& prefs, std::string_view language) {
  const std::string checked = checked_template_key(key);
  PrintDesign d = apply_custom_colors(build_design(checked, prefs, language), prefs);

  // Image elements without an existing file are dropped.
  ojson kept = ojson::array();
  // The elements are moved out of d, so its own list must not be read again until kept takes its
  // place at the end.
  for (auto& e : d["elements"]) {
    if (pref_string(e, "type", "") == "image" && !image_ok(pref_string(e, "src", ""))) continue;
    kept.push_back(std::move(e));
  }

  // Signature and stamp beside the patient box, which narrows to make room.
  const std::string signature = trim(pref_string(prefs, pref::signature.name, pref::signature.fallback));
  const std::string stamp = trim(pref_string(prefs, pref::stamp.name, pref::stamp.fallback));
  const bool has_signature = pref_get(prefs, pref::show_signature) && image_ok(signature);
  const bool has_stamp = pref_get(prefs, pref::show_stamp) && image_ok(stamp);
  if (has_signature || has_stamp) {
    auto box =
        std::find_if(kept.begin(), kept.end(), [](const ojson& e) { return pref_string(e, "type", "") == "patient"; });
    if (box != kept.end()) {
      // The box's values are copied and its new width is written before anything is appended:
      // push_back may reallocate kept and leave the iterator dangling.
      const long long px = (*box)["x"].get<long long>();
      const long long py = (*box)["y"].get<long long>();
      const long long pw = (*box)["w"].get<long long>();
      const long long ph = (*box)["h"].get<long long>();
      // Signature and stamp together take 230, one alone 135, and the box keeps at least 360. With
      // both, a width of 700 becomes 470: the signature starts at px + 480, the stamp at px + 605,
      // and the stamp's caption ends at px + 698, still inside the old width.
      const long long nw = std::max<long long>(360, pw - (has_signature && has_stamp ? 230 : 135));
      (*box)["w"] = nw;
      long long cursor = px + nw + 10;
      if (has_signature) {
        // A patient box 82 high gives an image 57 high, from py + 5 to py + 62, with its caption
        // starting at py + 64.
        kept.push_back(
            image_element("Doktor imzosi", {cursor, py + 5, 120, std::max<long long>(42, ph - 25)}, signature));
        kept.push_back(text_element("Imzo yorlig\u2018i", {cursor, py + ph - 18, 120, 16}, "Doktor imzosi", 7, kCaption,
                                    false, "center"));
        cursor += 125;
      }
      if (has_stamp) {
        kept.push_back(image_element("Pechat", {cursor, py + 4, 88, std::max<long long>(44, ph - 22)}, stamp));
        // The caption is 98 wide against 88 for the image, so it starts 5 further left to share
        // the image's centre.
        kept.push_back(text_element("Pechat yorlig\u2018i", {cursor - 5, py + ph - 18, 98, 16}, "Pechat", 7, kCaption,
                                    false, "center"));
      }
    }
  }
  d["elements"] = std::move(kept);
  // Overrides the preference that build_design has just recorded: this design asks for empty
  // patient fields to be hidden in any case.
  d["hide_empty_patient_fields"] = true;
  d["show_graphics"] = pref_get(prefs, pref::show_graphics);
  return d;
}

PrintDesign legacy_print_design(std::string_view key, const ojson& prefs, std::string_view language) {
  return build_medical_design(key, prefs, language);
}

// The pointer leads into the given design and is valid only while that design lives with its
// elements unchanged. Null means that the design has no element list or no element of this type.
const ojson* first_element(const PrintDesign& design, std::string_view type) {
  if (!design.is_object()) return nullptr;
  auto it = design.find("elements");
  if (it == design.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it)
    if (e.is_object() && pref_string(e, "type", "") == type) return &e;
  return nullptr;
}

}  // namespace vx
