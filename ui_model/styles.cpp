/*
 * Turns named style options into a Qt style sheet and supplies ready-made style sets. A set is
 * applied to a StyleTable, where options of the same name merge, so later sets win option by
 * option. render_style_sheet resolves a name through its chain of bases, maps its last word to a
 * widget kind and writes selectors with declarations. With an own design given, a second form of
 * the rules is written under a scope selector, and block order then decides between rules of equal
 * specificity. Two helpers look up image files.
 */
#include "ui_model/styles.hpp"

#include <algorithm>
#include <sstream>

#include "ui_model/theme.hpp"

namespace vx {

// ---------------------------------------------------------------- names

std::optional<StyleKind> style_kind(std::string_view name) {
  // Only the word after the last dot counts, so "Batch.Badge.Label" is a Label. The match is
  // case-sensitive, and an unlisted word gives nullopt, which makes render_style_sheet leave the
  // style out.
  auto dot = name.rfind('.');
  std::string_view word = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static const std::pair<std::string_view, StyleKind> kWords[] = {
      {"Window", StyleKind::Window},
      {"Frame", StyleKind::Frame},
      {"TitledFrame", StyleKind::TitledFrame},
      {"Caption", StyleKind::Caption},
      {"Label", StyleKind::Label},
      {"Button", StyleKind::Button},
      {"CheckBox", StyleKind::CheckBox},
      {"RadioButton", StyleKind::RadioButton},
      {"Entry", StyleKind::Entry},
      {"ComboBox", StyleKind::ComboBox},
      {"Tab", StyleKind::Tab},
      {"TabPane", StyleKind::TabPane},
      {"Table", StyleKind::Table},
      {"Heading", StyleKind::Heading},
      {"TextView", StyleKind::TextView},
  };
  for (const auto& [w, k] : kWords)
    if (w == word) return k;
  return std::nullopt;
}

// Drops the first word, not the last: "Batch.Badge.Label" gives "Badge.Label", then "Label", then
// nullopt, which ends the loop in resolve.
std::optional<std::string> style_base(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// ---------------------------------------------------------------- options

namespace {
template <class T>
void take(std::optional<T>& mine, const std::optional<T>& other, bool override_mine) {
  if (other && (override_mine || !mine)) mine = other;
}
// The one list of options that merge and fill_from walk. A field of StyleOptions absent here would
// be lost in resolve, and when a style is configured a second time.
template <class F>
void each_option(StyleOptions& a, const StyleOptions& b, F&& f) {
  f(a.background, b.background);
  f(a.foreground, b.foreground);
  f(a.field_background, b.field_background);
  f(a.font, b.font);
  f(a.padding, b.padding);
  f(a.row_height, b.row_height);
  f(a.border_width, b.border_width);
  f(a.border_color, b.border_color);
  f(a.relief, b.relief);
  f(a.active_background, b.active_background);
  f(a.pressed_background, b.pressed_background);
  f(a.active_foreground, b.active_foreground);
  f(a.selected_background, b.selected_background);
  f(a.selected_foreground, b.selected_foreground);
}
}  // namespace

void StyleOptions::merge(const StyleOptions& over) {
  each_option(*this, over, [](auto& mine, const auto& other) { take(mine, other, true); });
}

void StyleOptions::fill_from(const StyleOptions& base) {
  each_option(*this, base, [](auto& mine, const auto& other) { take(mine, other, false); });
}

bool StyleOptions::empty() const { return *this == StyleOptions{}; }

// ---------------------------------------------------------------- table

void StyleTable::configure(const std::string& style, const StyleOptions& options) {
  // The first configuration fixes the style's place in order_; later ones merge and leave the
  // place alone. An option can be replaced this way but not unset.
  auto it = styles_.find(style);
  if (it == styles_.end()) {
    styles_.emplace(style, options);
    order_.push_back(style);
  } else {
    it->second.merge(options);
  }
}

void StyleTable::apply(const StyleSet& set) {
  // Sets stack: with result_list applied and registry after it, Muted.Label turns from #eef3f8 to
  // #FFFFFF but keeps its 9 point font, as registry names none.
  for (const auto& [name, options] : set.entries) configure(name, options);
  applied_.push_back(set.name);
}

const StyleOptions* StyleTable::own(std::string_view style) const {
  auto it = styles_.find(style);
  return it == styles_.end() ? nullptr : &it->second;
}

// Walks from the full name to the plain kind and fills gaps only, so the most specific style wins
// each option. Unconfigured names are passed over: "Batch.Badge.Label" can take its colours from
// "Label" even if "Badge.Label" does not exist.
StyleOptions StyleTable::resolve(std::string_view style) const {
  StyleOptions out;
  std::optional<std::string> name{std::string(style)};
  while (name) {
    if (const StyleOptions* o = own(*name)) out.fill_from(*o);
    name = style_base(*name);
  }
  return out;
}

// ---------------------------------------------------------------- style sheet

namespace {

// The attribute test matches the whole name exactly, so a rule for "Card.Frame" does not reach a
// widget named "X.Card.Frame". A rule therefore has to carry the resolved options, bases included.
std::string attr(const StyleSheetOptions& o, std::string_view name) {
  return "[" + o.property + "=\"" + std::string(name) + "\"]";
}

// The name of the owning widget's style: "X.Heading" belongs to tables styled "X.Table".
std::string owner_name(std::string_view name, std::string_view owner_kind) {
  // Callers check for a dot first; without one the whole name would stay in front, as in
  // "Heading.Table".
  auto dot = name.rfind('.');
  return std::string(name.substr(0, dot)) + "." + std::string(owner_kind);
}

// One rule: a selector and its declarations, held without semicolons. A block may have no
// declarations; render_style_sheet drops it when it writes the text.
struct Block {
  std::string selector;
  std::vector<std::string> decls;
};

// The three declarations are written together each time, so a style of normal weight also
// overrides a bold one from a weaker rule. The optional family callback may replace the family
// name.
void font_decls(std::vector<std::string>& d, const FontSpec& f, const StyleSheetOptions& o) {
  std::string family = o.family ? o.family(f.family) : f.family;
  d.push_back("font-family: \"" + family + "\"");
  d.push_back("font-size: " + std::to_string(f.size) + "pt");
  d.push_back(std::string("font-weight: ") + (f.bold ? "bold" : "normal"));
}

// Width decides first: zero or less gives no border even with a colour set. A colour alone gives
// 1px, so Ghost.Button's #DCE4EE becomes "border: 1px solid #DCE4EE", and a width alone gets the
// default colour. Relief is read only when both are unset.
void border_decls(std::vector<std::string>& d, const StyleOptions& s) {
  if (s.border_width && *s.border_width <= 0) {
    d.push_back("border: none");
  } else if (s.border_width || s.border_color) {
    int w = s.border_width.value_or(1);
    d.push_back("border: " + std::to_string(w) + "px solid " + s.border_color.value_or("#c8d0da"));
  } else if (s.relief && *s.relief == "flat") {
    d.push_back("border: none");
  }
}

void padding_decl(std::vector<std::string>& d, const StyleOptions& s) {
  // Padding is stored as horizontal then vertical, while the sheet wants vertical first: {12, 8}
  // becomes "padding: 8px 12px".
  if (s.padding)
    d.push_back("padding: " + std::to_string(s.padding->second) + "px " + std::to_string(s.padding->first) + "px");
}

// Appends the blocks for one style, given options that are already resolved. A plain name yields a
// bare type selector, a dotted one adds the attribute test. The first block is pushed even when
// empty, so that two renderings of one style can be compared by position.
void render_style(std::vector<Block>& out, std::string_view name, StyleKind kind, const StyleOptions& s,
                  const StyleSheetOptions& o) {
  const bool named = name.find('.') != std::string_view::npos;
  const std::string a = named ? attr(o, name) : "";
  auto colours = [&](std::vector<std::string>& d, bool with_background = true) {
    if (with_background && s.background) d.push_back("background-color: " + *s.background);
    if (s.foreground) d.push_back("color: " + *s.foreground);
  };
  auto simple = [&](const std::string& type) {
    Block b{named ? type + a : type, {}};
    colours(b.decls);
    if (s.font) font_decls(b.decls, *s.font, o);
    padding_decl(b.decls, s);
    border_decls(b.decls, s);
    out.push_back(std::move(b));
  };

  switch (kind) {
    case StyleKind::Window: {
      Block b{named ? "QMainWindow" + a : "QMainWindow", {}};
      if (s.background) b.decls.push_back("background-color: " + *s.background);
      out.push_back(std::move(b));
      break;
    }
    case StyleKind::Frame: {
      // In Qt the leading dot matches QFrame itself but not its subclasses; without it the plain
      // frame rule would also colour QLabel, which derives from QFrame.
      Block b{named ? "QWidget" + a : ".QFrame", {}};
      colours(b.decls);
      border_decls(b.decls, s);
      out.push_back(std::move(b));
      break;
    }
    case StyleKind::TitledFrame: simple("QGroupBox"); break;
    case StyleKind::Caption: {
      // A caption has no widget of its own: "X.Caption" styles the title of group boxes named
      // "X.TitledFrame", so the name on the box selects it.
      Block b{named ? "QGroupBox" + attr(o, owner_name(name, "TitledFrame")) + "::title" : "QGroupBox::title", {}};
      colours(b.decls);
      out.push_back(std::move(b));
      if (s.font) {  // the caption font is the group box's own font
        Block f{named ? "QGroupBox" + attr(o, owner_name(name, "TitledFrame")) : "QGroupBox", {}};
        font_decls(f.decls, *s.font, o);
        out.push_back(std::move(f));
      }
      break;
    }
    case StyleKind::Label: simple("QLabel"); break;
    case StyleKind::CheckBox: simple("QCheckBox"); break;
    case StyleKind::RadioButton: simple("QRadioButton"); break;
    case StyleKind::ComboBox: simple("QComboBox"); break;
    case StyleKind::TextView: simple("QPlainTextEdit"); break;
    case StyleKind::Button: {
      simple("QPushButton");
      const std::string sel = named ? "QPushButton" + a : "QPushButton";
      if (s.active_background || s.active_foreground) {
        Block h{sel + ":hover", {}};
        if (s.active_background) h.decls.push_back("background-color: " + *s.active_background);
        if (s.active_foreground) h.decls.push_back("color: " + *s.active_foreground);
        out.push_back(std::move(h));
      }
      // Pressed must follow hover: a button held down by the mouse matches both rules with equal
      // specificity, and the later one wins.
      if (s.pressed_background) out.push_back({sel + ":pressed", {"background-color: " + *s.pressed_background}});
      break;
    }
    case StyleKind::Entry: {
      Block b{named ? "QLineEdit" + a : "QLineEdit", {}};
      // An entry paints its field_background; a plain background option is ignored here.
      if (s.field_background) b.decls.push_back("background-color: " + *s.field_background);
      if (s.foreground) b.decls.push_back("color: " + *s.foreground);
      if (s.font) font_decls(b.decls, *s.font, o);
      padding_decl(b.decls, s);
      border_decls(b.decls, s);
      out.push_back(std::move(b));
      break;
    }
    case StyleKind::Tab: {
      // The tab bar is reached through its tab widget, so "Registry.Tab" applies inside a
      // QTabWidget named "Registry.TabPane". Border options on a tab are not written.
      Block b{named ? "QTabWidget" + attr(o, owner_name(name, "TabPane")) + " QTabBar::tab" : "QTabBar::tab", {}};
      colours(b.decls);
      if (s.font) font_decls(b.decls, *s.font, o);
      padding_decl(b.decls, s);
      out.push_back(std::move(b));
      break;
    }
    case StyleKind::TabPane: {
      Block b{named ? "QTabWidget" + a + "::pane" : "QTabWidget::pane", {}};
      colours(b.decls);
      border_decls(b.decls, s);
      out.push_back(std::move(b));
      break;
    }
    case StyleKind::Table: {
      const std::string sel = named ? "QTreeView" + a : "QTreeView";
      Block b{sel, {}};
      if (auto bg = s.field_background ? s.field_background : s.background)
        b.decls.push_back("background-color: " + *bg);
      if (s.foreground) b.decls.push_back("color: " + *s.foreground);
      if (s.font) font_decls(b.decls, *s.font, o);
      border_decls(b.decls, s);
      out.push_back(std::move(b));
      Block item{sel + "::item", {}};
      if (s.row_height) item.decls.push_back("height: " + std::to_string(*s.row_height) + "px");
      // Rows get their own background only where it differs from the field's. With both #ffffff,
      // as in the classic set, the item block holds just "height: 34px".
      if (s.background && s.field_background && *s.background != *s.field_background)
        item.decls.push_back("background-color: " + *s.background);
      if (!item.decls.empty()) out.push_back(std::move(item));
      if (s.selected_background || s.selected_foreground) {
        Block sel_b{sel + "::item:selected", {}};
        if (s.selected_background) sel_b.decls.push_back("background-color: " + *s.selected_background);
        if (s.selected_foreground) sel_b.decls.push_back("color: " + *s.selected_foreground);
        out.push_back(std::move(sel_b));
      }
      break;
    }
    case StyleKind::Heading: {
      Block b{
          named ? "QTreeView" + attr(o, owner_name(name, "Table")) + " QHeaderView::section" : "QHeaderView::section",
          {}};
      colours(b.decls);
      if (s.font) font_decls(b.decls, *s.font, o);
      padding_decl(b.decls, s);
      // Tests for unset, not for zero: a border_width of 0 goes to border_decls and so removes the
      // separators as well.
      if (s.background && !s.border_width && !s.border_color) {
        // A coloured heading keeps thin separators between its sections.
        b.decls.push_back("border: none");
        // The two side borders must come after "border: none", which would otherwise reset them.
        b.decls.push_back("border-right: 1px solid rgba(15, 23, 42, 28)");
        b.decls.push_back("border-bottom: 1px solid rgba(15, 23, 42, 28)");
      } else {
        border_decls(b.decls, s);
      }
      out.push_back(std::move(b));
      break;
    }
  }
}

}  // namespace

std::string render_style_sheet(const StyleTable& table, const StyleSheetOptions& options) {
  // Plain styles first, then named ones by depth, so a reader sees the chain in order; the
  // selectors' specificity already lets a named style win over its plain kind.
  std::vector<std::string> names = table.names();
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '.') < std::count(b.begin(), b.end(), '.');
  });
  std::vector<Block> blocks;
  // Starts true without an own design, which keeps the lambda below from dereferencing null.
  bool own_written = options.own_design == nullptr;
  auto write_own_design = [&] {
    own_written = true;
    // The trailing space makes this a descendant selector: it reaches widgets inside the one with
    // the property, not that widget itself, so a Window style would gain nothing from it.
    const std::string scope = "[" + options.own_design_property + "=\"true\"] ";
    for (const auto& name : options.own_design->names()) {
      // Dotted names are left to the loop below, which goes by the names of the main table; one
      // known only to the own design gets no rule.
      if (name.find('.') != std::string::npos) continue;
      auto kind = style_kind(name);
      if (!kind || *kind == StyleKind::Window) continue;
      std::vector<Block> own;
      render_style(own, name, *kind, options.own_design->resolve(name), options);
      for (Block& b : own) {
        b.selector = scope + b.selector;
        blocks.push_back(std::move(b));
      }
    }
  };
  for (const auto& name : names) {
    auto kind = style_kind(name);
    if (!kind) continue;
    const bool named = name.find('.') != std::string::npos;
    // The scoped plain rules must precede the named ones. A scoped QLabel and a QLabel tested for
    // "Title.Label" each count one attribute and one type, so the later rule wins; written
    // afterwards, the plain label would override the title.
    if (!own_written && named) write_own_design();
    const std::size_t first = blocks.size();
    render_style(blocks, name, *kind, table.resolve(name), options);
    if (!named || !options.own_design || *kind == StyleKind::Window) continue;
    // A named style takes what it does not name from the plain ones: where those differ in a
    // window of its own design, the style's light form wins there (the scope adds specificity).
    // A frame's is written there even when it reads the same: the scoped plain ".QFrame" holds a
    // class as well and would outweigh the unscoped name.
    const bool always = *kind == StyleKind::Frame;
    std::vector<Block> own;
    render_style(own, name, *kind, options.own_design->resolve(name), options);
    const std::string scope = "[" + options.own_design_property + "=\"true\"] ";
    for (std::size_t k = 0; k < own.size(); ++k) {
      // Pairs block k of both renderings. They can differ in number, for instance when only one
      // has hover colours, hence the bounds check and the selector comparison. Blocks appended
      // meanwhile start with the scope and cannot pass for a match.
      const std::size_t at = first + k;
      if (!always && at < blocks.size() && blocks[at].selector == own[k].selector && blocks[at].decls == own[k].decls)
        continue;
      own[k].selector = scope + own[k].selector;
      blocks.push_back(std::move(own[k]));
    }
  }
  if (!own_written) write_own_design();
  std::ostringstream out;
  for (const auto& b : blocks) {
    // Empty blocks stay in the list until here because the pairing above counts on their places.
    if (b.decls.empty()) continue;
    out << b.selector << " {";
    for (const auto& d : b.decls) out << ' ' << d << ';';
    out << " }\n";
  }
  return out.str();
}

// ---------------------------------------------------------------- style sets

namespace {

FontSpec font(int size, bool bold = false) { return FontSpec{kStyleFont, size, bold}; }

struct SetBuilder {
  StyleSet set;
  explicit SetBuilder(std::string name) { set.name = std::move(name); }
  // Finds the style or appends an empty one, so repeated use adds to the same entry. Finish with a
  // returned reference before naming a new style: growing the list may move the entries.
  StyleOptions& operator[](const std::string& style) {
    for (auto& [n, o] : set.entries)
      if (n == style) return o;
    set.entries.emplace_back(style, StyleOptions{});
    return set.entries.back().second;
  }
};

}  // namespace

// White surfaces on a tinted window. Card.Label, Title.Label and Small.Label name #ffffff
// themselves, because their chain ends at the plain Label and would otherwise bring its #eef3f8.
StyleSet classic_style_set() {
  SetBuilder b("classic");
  b["Window"].background = "#eef3f8";
  b["Frame"].background = "#eef3f8";
  b["Card.Frame"].background = "#ffffff";
  b["Card.Frame"].relief = "flat";
  b["Label"].background = "#eef3f8";
  b["Label"].font = font(10);
  b["Card.Label"].background = "#ffffff";
  b["Card.Label"].font = font(10);
  auto& title = b["Title.Label"];
  title.background = "#ffffff";
  title.foreground = "#0f172a";
  title.font = font(20, true);
  auto& small = b["Small.Label"];
  small.background = "#ffffff";
  small.foreground = "#64748b";
  small.font = font(9);
  b["Accent.Button"].font = font(10, true);
  b["Accent.Button"].padding = {12, 8};
  auto& table = b["Table"];
  table.row_height = 34;
  table.font = font(10);
  table.background = table.field_background = "#ffffff";
  b["Heading"].font = font(10, true);
  b["Heading"].background = "#e2e8f0";
  return b.set;
}

StyleSet result_list_style_set() {
  SetBuilder b("result_list");
  b["Frame"].background = "#eef3f8";
  b["Card.Frame"].background = "#ffffff";
  b["Card.Frame"].relief = "flat";
  auto& label = b["Label"];
  label.background = "#eef3f8";
  label.foreground = "#0f172a";
  label.font = font(10);
  auto& title = b["Title.Label"];
  title.background = "#eef3f8";
  title.foreground = "#0f172a";
  title.font = font(17, true);
  auto& muted = b["Muted.Label"];
  muted.background = "#eef3f8";
  muted.foreground = "#64748b";
  muted.font = font(9);
  b["Button"].font = font(10);
  b["Button"].padding = {10, 6};
  auto& accent = b["Accent.Button"];
  accent.font = font(10, true);
  accent.padding = {12, 7};
  accent.background = "#0f766e";
  accent.foreground = "#ffffff";
  accent.active_background = "#115e59";
  accent.pressed_background = "#134e4a";
  accent.active_foreground = "#ffffff";
  auto& table = b["Table"];
  table.row_height = 30;
  table.font = font(10);
  table.background = table.field_background = "#ffffff";
  table.foreground = "#0f172a";
  // Zero, unlike leaving it unset, writes "border: none" and so removes the view's frame.
  table.border_width = 0;
  table.selected_background = "#0f766e";
  table.selected_foreground = "#ffffff";
  auto& heading = b["Heading"];
  heading.font = font(10, true);
  heading.background = "#dbeafe";
  heading.foreground = "#0f172a";
  heading.padding = {8, 7};
  b["Window"].background = "#eef3f8";
  return b.set;
}

// Keeps only the colours of the theme's plain kinds. Applied over another set, it recolours those
// while fonts, padding and row heights stay as they were; dotted styles keep the colours they name
// themselves.
StyleSet theme_colour_set(const std::string& theme) {
  UiPrefs prefs;
  prefs.theme = theme;
  StyleSet colours = theme_style_set(prefs);
  colours.name = "theme_colours";
  std::erase_if(colours.entries, [](const auto& e) { return e.first.find('.') != std::string::npos; });
  for (auto& [name, o] : colours.entries) {
    o.font.reset();
    o.padding.reset();
    o.row_height.reset();
  }
  return colours;
}

StyleSet theme_style_set(const UiPrefs& prefs) {
  SetBuilder b("theme");
  ThemePalette palette = theme_palette(prefs.theme);
  b["Window"].background = palette.background;
  for (const ThemeStyle& t : theme_styles(prefs)) {
    std::string name;
    // There is no default case: a new id needs a line here, or its options end up under an empty
    // name, for which style_kind finds no kind and no rule is written.
    switch (t.id) {
      case ThemeStyleId::Frame: name = "Frame"; break;
      case ThemeStyleId::TitledFrame: name = "TitledFrame"; break;
      case ThemeStyleId::TitledFrameCaption: name = "Caption"; break;
      case ThemeStyleId::Label: name = "Label"; break;
      case ThemeStyleId::MutedLabel: name = "Muted.Label"; break;
      case ThemeStyleId::TitleLabel: name = "Title.Label"; break;
      case ThemeStyleId::Button: name = "Button"; break;
      case ThemeStyleId::AccentButton: name = "Accent.Button"; break;
      case ThemeStyleId::Table: name = "Table"; break;
      case ThemeStyleId::TableHeading: name = "Heading"; break;
      case ThemeStyleId::TextView: name = "Log.TextView"; break;
    }
    StyleOptions& o = b[name];
    // Empty strings and zeros from the theme mean not set and are not copied, so the option can
    // still come from a base style or an earlier set.
    if (!t.background.empty()) o.background = t.background;
    if (!t.foreground.empty()) o.foreground = t.foreground;
    if (!t.field_background.empty()) o.field_background = t.field_background;
    if (!t.font_family.empty()) o.font = FontSpec{t.font_family, t.font_size, t.bold};
    // One side is enough: a padding of 0 and 6 is kept as {0, 6}.
    if (t.pad_x > 0 || t.pad_y > 0) o.padding = {t.pad_x, t.pad_y};
    if (t.row_height > 0) o.row_height = t.row_height;
  }
  return b.set;
}

StyleSet plain_table_style_set(int row_height) {
  // The height is part of the name, so 30 gives "plain_table_30" and the list of applied sets
  // tells the variants apart.
  SetBuilder b("plain_table_" + std::to_string(row_height));
  b["Table"].row_height = row_height;
  b["Table"].font = font(10);
  b["Heading"].font = font(10, true);
  b["Heading"].padding = {8, 8};
  return b.set;
}

// Styles with the Registry prefix leave the plain kinds alone, while Frame, Card.Frame,
// Muted.Label and Accent.Button replace, option by option, what an earlier set gave those names.
StyleSet registry_style_set() {
  SetBuilder b("registry");
  b["Frame"].background = "#F3F6FA";
  b["Card.Frame"].background = "#FFFFFF";
  b["Card.Frame"].relief = "flat";
  b["Header.Frame"].background = "#0B1220";
  b["Header.Label"].background = "#0B1220";
  b["Header.Label"].foreground = "#FFFFFF";
  b["HeaderMuted.Label"].background = "#0B1220";
  b["HeaderMuted.Label"].foreground = "#B9C7DB";
  auto& card_title = b["CardTitle.Label"];
  card_title.background = "#FFFFFF";
  card_title.foreground = "#172033";
  card_title.font = font(12, true);
  b["Muted.Label"].background = "#FFFFFF";
  b["Muted.Label"].foreground = "#64748B";
  auto& metric = b["Metric.Label"];
  metric.background = "#FFFFFF";
  metric.foreground = "#172033";
  metric.font = font(18, true);
  auto& caption = b["MetricCaption.Label"];
  caption.background = "#FFFFFF";
  caption.foreground = "#64748B";
  caption.font = font(9);
  auto& accent = b["Accent.Button"];
  accent.font = font(10, true);
  accent.padding = {14, 9};
  accent.background = "#0F766E";
  accent.foreground = "#FFFFFF";
  accent.border_width = 0;
  accent.active_background = accent.pressed_background = "#0B5F59";
  auto& secondary = b["Secondary.Button"];
  secondary.font = font(10, true);
  secondary.padding = {13, 8};
  secondary.background = "#E8EEF6";
  secondary.foreground = "#172033";
  secondary.border_width = 0;
  secondary.active_background = "#DCE6F2";
  auto& ghost = b["Ghost.Button"];
  ghost.font = font(10);
  ghost.padding = {12, 8};
  ghost.background = "#FFFFFF";
  ghost.foreground = "#172033";
  ghost.border_color = "#DCE4EE";
  ghost.active_background = "#F4F7FA";
  auto& danger = b["Danger.Button"];
  danger.font = font(10, true);
  danger.padding = {12, 8};
  // No hover or pressed colour is named, so those states use what the plain Button has, or get no
  // rule.
  danger.background = "#FFF1F2";
  danger.foreground = "#B91C1C";
  auto& table = b["Registry.Table"];
  table.row_height = 44;
  table.font = font(10);
  table.background = table.field_background = "#FFFFFF";
  table.border_width = 0;
  table.selected_background = "#D7F2ED";
  table.selected_foreground = "#0B3B36";
  auto& heading = b["Registry.Heading"];
  heading.font = font(10, true);
  heading.padding = {8, 11};
  heading.background = "#EAF0F7";
  heading.foreground = "#172033";
  heading.relief = "flat";
  b["Registry.TabPane"].background = "#F3F6FA";
  b["Registry.TabPane"].border_width = 0;
  b["Registry.Tab"].font = font(10, true);
  b["Registry.Tab"].padding = {16, 10};
  b["Registry.Entry"].padding = {9, 8};
  b["Registry.Entry"].field_background = "#FFFFFF";
  b["Registry.ComboBox"].padding = {8, 7};
  // These assignments replace a whole entry rather than merge. The loop binds to a member of the
  // returned set, which keeps that temporary alive until the loop ends.
  for (const auto& e : patient_table_style_set().entries) b[e.first] = e.second;
  for (const auto& e : batch_table_style_set().entries) b[e.first] = e.second;
  return b.set;
}

// Names no text or selection colours, so those come from the plain styles. The soft set, applied
// later, lowers the rows from 42 to 36 and leaves the white background.
StyleSet patient_table_style_set() {
  SetBuilder b("patient_table");
  auto& table = b["Patient.Table"];
  table.row_height = 42;
  table.font = font(10);
  table.background = table.field_background = "#FFFFFF";
  auto& heading = b["Patient.Heading"];
  heading.font = font(10, true);
  heading.padding = {8, 10};
  heading.background = "#EAF0F7";
  return b.set;
}

StyleSet batch_table_style_set() {
  SetBuilder b("batch_table");
  auto& table = b["Batch.Table"];
  table.row_height = 44;
  table.font = font(10);
  table.background = table.field_background = "#FFFFFF";
  auto& heading = b["Batch.Heading"];
  heading.font = font(10, true);
  heading.padding = {8, 10};
  heading.background = "#EAF0F7";
  // The batch window's title and count badge: the sheet's plain label font would win over a
  // font set on the widget. Their base chains name no colours, so they keep the plain label's.
  b["Batch.WindowTitle.Label"].font = font(20, true);
  b["Batch.Badge.Label"].font = font(12, true);
  return b.set;
}

// Cuts the CardWindow styles out of the soft set, so the two stay equal without a second list.
// Applying this set leaves plain kinds such as Label as they are.
StyleSet patient_card_style_set() {
  SetBuilder b("patient_card");
  for (const auto& e : soft_style_set().entries)
    if (e.first.rfind("CardWindow.", 0) == 0) b[e.first] = e.second;
  return b.set;
}

// The plain kinds here name no backgrounds, so one from an earlier set shows through. Dotted names
// lose one prefix at a time: Dashboard.Muted.Label looks at Muted.Label before Label, so another
// set can fill its gaps.
StyleSet soft_style_set() {
  SetBuilder b("soft");
  auto text_style = [&b](const std::string& name) {
    b[name].font = font(10, true);
    b[name].foreground = "#253746";
  };
  text_style("Label");
  text_style("CheckBox");
  text_style("RadioButton");
  b["Button"].font = font(10, true);
  b["Button"].padding = {10, 7};
  b["Entry"].font = font(10);
  b["Entry"].padding = {8, 7};
  b["ComboBox"].font = font(10);
  b["ComboBox"].padding = {7, 6};
  b["Tab"].font = font(10, true);
  b["Tab"].padding = {12, 8};

  b["Dashboard.Root.Frame"].background = "#F1F5F7";
  b["Dashboard.Header.Frame"].background = "#24485A";
  // Header labels repeat the header frame's #24485A; without it the chain could bring another
  // label background and leave patches on the bar.
  auto header_label = [&b](const std::string& name, const char* fg, FontSpec f) {
    auto& o = b[name];
    o.background = "#24485A";
    o.foreground = fg;
    o.font = f;
  };
  header_label("Dashboard.HeaderTitle.Label", "#FFFFFF", font(18, true));
  header_label("Dashboard.HeaderSubtitle.Label", "#D8E5EA", font(9, true));
  header_label("Dashboard.Live.Label", "#9DE2D6", font(9, true));
  b["Dashboard.Card.Frame"].background = "#FCFDFE";
  auto& card_title = b["Dashboard.CardTitle.Label"];
  card_title.background = "#FCFDFE";
  card_title.foreground = "#20313D";
  card_title.font = font(12, true);
  auto& muted = b["Dashboard.Muted.Label"];
  muted.background = "#FCFDFE";
  muted.foreground = "#60717E";
  muted.font = font(9, true);
  auto& status = b["Dashboard.Status.Label"];
  status.background = "#E4F4F1";
  status.foreground = "#176B68";
  status.font = font(9, true);
  status.padding = {9, 5};
  auto& table = b["Dashboard.Table"];
  table.row_height = 40;
  table.font = font(10, true);
  table.background = table.field_background = "#FCFDFE";
  table.foreground = "#253746";
  table.border_width = 0;
  table.selected_background = "#D9EFEB";
  table.selected_foreground = "#163D3B";
  auto& heading = b["Dashboard.Heading"];
  heading.font = font(10, true);
  heading.padding = {8, 10};
  heading.background = "#E7EEF2";
  heading.foreground = "#314855";
  auto& accent = b["Dashboard.Accent.Button"];
  accent.font = font(10, true);
  accent.padding = {11, 8};
  accent.background = "#167D7F";
  accent.foreground = "#FFFFFF";
  accent.border_width = 0;
  // Only hover is named, so the pressed colour comes from Accent.Button where a set gave it one,
  // such as registry's #0B5F59.
  accent.active_background = "#116B6D";
  auto& secondary = b["Dashboard.Secondary.Button"];
  secondary.font = font(10, true);
  secondary.padding = {10, 8};
  secondary.background = "#E7EEF2";
  secondary.foreground = "#29414F";
  secondary.border_width = 0;
  secondary.active_background = "#D9E5EA";
  auto& danger = b["Dashboard.Danger.Button"];
  danger.font = font(10, true);
  danger.padding = {10, 8};
  danger.background = "#FCEDEF";
  danger.foreground = "#A94051";
  danger.border_width = 0;
  auto& entry = b["Dashboard.Entry"];
  entry.font = font(10, true);
  entry.padding = {9, 8};
  entry.field_background = "#FFFFFF";
  entry.foreground = "#253746";

  b["CardWindow.Header.Frame"].background = "#24485A";
  header_label("CardWindow.HeaderTitle.Label", "#FFFFFF", font(18, true));
  header_label("CardWindow.HeaderMeta.Label", "#D8E5EA", font(9, true));
  // The icon is drawn as text, so it names the emoji font directly instead of going through
  // font(), which fixes the family.
  header_label("CardWindow.HeaderIcon.Label", "#9DE2D6", FontSpec{kEmojiFont, 24, false});
  b["CardWindow.Panel.Frame"].background = "#FCFDFE";
  auto& field = b["CardWindow.Field.Label"];
  field.background = "#FCFDFE";
  field.foreground = "#314855";
  field.font = font(10, true);
  b["CardWindow.Section.Label"].foreground = "#176B68";
  b["CardWindow.Section.Label"].font = font(13, true);
  b["Patient.Table"].row_height = 36;
  b["Patient.Table"].font = font(10, true);
  b["Patient.Heading"].font = font(10, true);
  b["Patient.Heading"].padding = {8, 9};
  return b.set;
}

// ---------------------------------------------------------------- assets

std::optional<std::filesystem::path> find_asset(const std::vector<std::filesystem::path>& dirs, std::string_view file) {
  // Takes a file name, not a path: a slash or a double dot anywhere, even in "a..png", gives
  // nullopt before the disk is touched.
  if (file.empty() || file.find('/') != std::string_view::npos || file.find("..") != std::string_view::npos)
    return std::nullopt;
  for (const auto& dir : dirs) {
    // An empty entry would turn into a path relative to the working directory.
    if (dir.empty()) continue;
    std::filesystem::path p = dir / "assets" / "icons" / std::string(file);
    std::error_code ec;
    // The error_code form turns a failed lookup into a miss instead of an exception, and the
    // search goes on with the next directory. Earlier directories win.
    if (std::filesystem::is_regular_file(p, ec) && !ec) return p;
  }
  return std::nullopt;
}

// Tests existence only and does not open the file, so a path that passes may still fail to load as
// an image.
bool image_ok(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace vx
