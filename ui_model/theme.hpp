#pragma once
// Theme and scale of the main window, computed from the display preferences. The file and its
// values are read by reports/ui_prefs.hpp (the row rules need its switches); the window applies
// what is computed here.
#include <string>
#include <vector>

#include "reports/ui_prefs.hpp"

namespace vx {

struct ThemePalette {
  std::string background;
  std::string text;
  std::string muted_text;
  std::string table_background;
  std::string heading_background;
  bool operator==(const ThemePalette&) const = default;
};

// "dark" gives the dark palette, anything else the light one.
ThemePalette theme_palette(const std::string& theme);

// Sizes in points (fonts) and pixels (padding, row height); every product of the scale is truncated.
struct ThemeMetrics {
  double toolkit_scaling = 1.0;             // pixels per typographic point: the scale clamped to 0.8 .. 1.6
  int base_font = 10;                       // max(9, 10 s): labels, buttons, tables, headings, frame captions
  int muted_font = 9;                       // max(8, 9 s)
  int title_font = 17;                      // max(13, 17 s)
  int button_pad_x = 10, button_pad_y = 6;  // max(8, 10 s) by max(5, 6 s)
  int accent_pad_x = 12, accent_pad_y = 7;  // max(10, 12 s) by max(6, 7 s)
  int row_height = 30;                      // max(28, 30 s)
  int text_view_font = 10;                  // max(9, 10 s), Consolas
  bool operator==(const ThemeMetrics&) const = default;
};

ThemeMetrics theme_metrics(double ui_scale);

enum class ThemeStyleId {
  Frame,
  TitledFrame,
  TitledFrameCaption,
  Label,
  MutedLabel,
  TitleLabel,
  Button,
  AccentButton,
  Table,
  TableHeading,
  TextView,  // the hidden log, packet and network text views
};

struct ThemeStyle {
  ThemeStyleId id;
  std::string background;  // empty: not set by the theme
  std::string foreground;
  std::string field_background;  // tables only
  std::string font_family;       // empty: font not set
  int font_size = 0;
  bool bold = false;
  int pad_x = 0, pad_y = 0;  // buttons only
  int row_height = 0;        // tables only
};

inline constexpr const char* kThemeFont = "Segoe UI";
inline constexpr const char* kTextViewFont = "Consolas";

// The named styles of the theme step, in the order they are configured.
std::vector<ThemeStyle> theme_styles(const ThemePalette& palette, const ThemeMetrics& metrics);
inline std::vector<ThemeStyle> theme_styles(const UiPrefs& prefs) {
  return theme_styles(theme_palette(prefs.theme), theme_metrics(prefs.ui_scale));
}

}  // namespace vx
