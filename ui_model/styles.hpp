#pragma once
// The one style table every window takes its look from. Named styles are set by a few style sets
// at fixed moments; a later set overrides only the options it names. A style name is dotted, its
// last word the widget kind ("Dashboard.Accent.Button"); its base is the name without the first
// word ("Accent.Button", then "Button"), and a style takes from its base every option it lacks.
// The window renders the resolved table into the application's style sheet.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/ui_prefs.hpp"

namespace vx {

inline constexpr const char* kStyleFont = "Segoe UI";
inline constexpr const char* kEmojiFont = "Segoe UI Emoji";

enum class StyleKind {
  Window,  // the main window's background
  Frame,
  TitledFrame,  // group boxes
  Caption,      // the caption of a titled frame
  Label,
  Button,
  CheckBox,
  RadioButton,
  Entry,
  ComboBox,
  Tab,
  TabPane,
  Table,
  Heading,  // the heading row of a table
  TextView,
};

// The kind named by the last word of a style name; nullopt for an unknown word.
std::optional<StyleKind> style_kind(std::string_view name);
// "A.B.C" -> "B.C"; a single word has no base.
std::optional<std::string> style_base(std::string_view name);

struct FontSpec {
  std::string family = kStyleFont;
  int size = 10;  // points
  bool bold = false;
  bool operator==(const FontSpec&) const = default;
};

// Every option is optional: a set names only what it changes. The font is one option (family,
// size and weight together), as is the padding.
struct StyleOptions {
  std::optional<std::string> background;
  std::optional<std::string> foreground;
  std::optional<std::string> field_background;  // trees and entries
  std::optional<FontSpec> font;
  std::optional<std::pair<int, int>> padding;  // across, down
  std::optional<int> row_height;               // trees, pixels
  std::optional<int> border_width;
  std::optional<std::string> border_color;
  std::optional<std::string> relief;  // "flat"
  // State maps.
  std::optional<std::string> active_background;
  std::optional<std::string> pressed_background;
  std::optional<std::string> active_foreground;
  std::optional<std::string> selected_background;
  std::optional<std::string> selected_foreground;

  // Options of `over` replace these where `over` names them.
  void merge(const StyleOptions& over);
  // Options these lack are taken from `base`.
  void fill_from(const StyleOptions& base);
  bool empty() const;
  bool operator==(const StyleOptions&) const = default;
};

struct StyleSet {
  std::string name;
  std::vector<std::pair<std::string, StyleOptions>> entries;
};

class StyleTable {
 public:
  void apply(const StyleSet& set);
  void configure(const std::string& style, const StyleOptions& options);
  // The options given to this name itself (nullptr when none).
  const StyleOptions* own(std::string_view style) const;
  // The options after the base chain down to the plain style of the kind.
  StyleOptions resolve(std::string_view style) const;
  // Style names in the order they were first configured.
  const std::vector<std::string>& names() const { return order_; }
  // Names of the sets applied, in order (a window shows its history when asked).
  const std::vector<std::string>& applied_sets() const { return applied_; }

 private:
  std::map<std::string, StyleOptions, std::less<>> styles_;
  std::vector<std::string> order_;
  std::vector<std::string> applied_;
};

// Style sheet text of the whole table. `family` maps a font family to the one to write (the
// window passes the system font for a family that is not installed); `property` is the dynamic
// property a widget names its style in.
struct StyleSheetOptions {
  std::function<std::string(const std::string&)> family;
  std::string property = "vxStyle";
  // The plain styles once more, from this table, for the widgets inside a window whose
  // `own_design_property` is "true": windows drawn on their own light colours keep them whatever
  // the theme makes of the plain styles. Written before the named styles, so those still win.
  const StyleTable* own_design = nullptr;
  std::string own_design_property = "vxOwnDesign";
};
std::string render_style_sheet(const StyleTable& table, const StyleSheetOptions& options = {});

// ---- the style sets, in the order of their moments ----

// The classic layout the dashboard later covers.
StyleSet classic_style_set();
// The classic result list's tools step.
StyleSet result_list_style_set();
// Only the colours the theme step gives the plain (unnamed) styles, in the palette of `theme`. The
// dark theme lays them again over every later set, so a later set's text colour made for light
// backgrounds never lands on the dark ones.
StyleSet theme_colour_set(const std::string& theme);
// The display preferences' palette and scale.
StyleSet theme_style_set(const UiPrefs& prefs);
// The plain table style of the result-list layer (row height 34) and of the connection shell (32).
StyleSet plain_table_style_set(int row_height);
// At the window build and each time the patient registry opens.
StyleSet registry_style_set();
// The patient and batch table styles of their build steps.
StyleSet patient_table_style_set();
StyleSet batch_table_style_set();
// The patient card window styles of its build step (the soft set replaces each of them later).
StyleSet patient_card_style_set();
// At the end of the window build and after every rebuild of the dashboard.
StyleSet soft_style_set();

// ---- assets ----

// `dirs` in the order they are tried: the first holding `assets/icons/<file>` as a regular file
// wins; a candidate that cannot be examined counts as absent.
std::optional<std::filesystem::path> find_asset(const std::vector<std::filesystem::path>& dirs, std::string_view file);
// True when the path is not empty and names an existing file.
bool image_ok(const std::string& path);

}  // namespace vx
