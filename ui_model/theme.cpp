/*
 * Turns the display preferences' theme name and scale into colours, sizes and an ordered list of
 * named styles. The palette and the metrics are computed independently, and theme_styles joins
 * them into plain records. Nothing is applied to a window here.
 */
#include "ui_model/theme.hpp"

#include <algorithm>
#include <cmath>

namespace vx {

ThemePalette theme_palette(const std::string& theme) {
  if (theme == "dark") return {"#0f172a", "#e5e7eb", "#94a3b8", "#1f2937", "#334155"};
  return {"#f4f6f8", "#0f172a", "#64748b", "#ffffff", "#dbeafe"};
}

ThemeMetrics theme_metrics(double s) {
  // NaN or infinity must go before the arithmetic: clamp would pass NaN through, and converting
  // either to int is undefined.
  if (!std::isfinite(s)) s = 1.0;
  // A tiny nudge keeps products such as 10 x 1.45 from landing just under the whole number.
  auto scaled = [s](int floor_value, int base) {
    // The floor applies after truncation: at 0.85 the base font is 8.5, cut to 8, then raised to
    // 9.
    return std::max(floor_value, static_cast<int>(std::trunc(base * s + 1e-9)));
  };
  ThemeMetrics m;
  // Only this value is clamped; at scale 2.0 it stays 1.6 while the base font still becomes 20.
  m.toolkit_scaling = std::clamp(s, 0.8, 1.6);
  m.base_font = scaled(9, 10);
  m.muted_font = scaled(8, 9);
  m.title_font = scaled(13, 17);
  m.button_pad_x = scaled(8, 10);
  m.button_pad_y = scaled(5, 6);
  m.accent_pad_x = scaled(10, 12);
  m.accent_pad_y = scaled(6, 7);
  m.row_height = scaled(28, 30);
  m.text_view_font = scaled(9, 10);
  return m;
}

std::vector<ThemeStyle> theme_styles(const ThemePalette& c, const ThemeMetrics& m) {
  std::vector<ThemeStyle> out;
  auto add = [&out](ThemeStyle s) { out.push_back(std::move(s)); };
  add({ThemeStyleId::Frame, c.background, "", "", "", 0, false});
  add({ThemeStyleId::TitledFrame, c.background, c.text, "", "", 0, false});
  add({ThemeStyleId::TitledFrameCaption, c.background, c.text, "", kThemeFont, m.base_font, true});
  add({ThemeStyleId::Label, c.background, c.text, "", kThemeFont, m.base_font, false});
  add({ThemeStyleId::MutedLabel, c.background, c.muted_text, "", kThemeFont, m.muted_font, false});
  add({ThemeStyleId::TitleLabel, c.background, c.text, "", kThemeFont, m.title_font, true});
  add({ThemeStyleId::Button, "", "", "", kThemeFont, m.base_font, false, m.button_pad_x, m.button_pad_y});
  add({ThemeStyleId::AccentButton, "", "", "", kThemeFont, m.base_font, true, m.accent_pad_x, m.accent_pad_y});
  // Fields are filled by position, so the two zeros hold the padding slots that precede
  // row_height.
  add({ThemeStyleId::Table, c.table_background, c.text, c.table_background, kThemeFont, m.base_font, false, 0, 0,
       m.row_height});
  add({ThemeStyleId::TableHeading, c.heading_background, c.text, "", kThemeFont, m.base_font, true});
  add({ThemeStyleId::TextView, c.table_background, c.text, "", kTextViewFont, m.text_view_font, false});
  return out;
}

}  // namespace vx
