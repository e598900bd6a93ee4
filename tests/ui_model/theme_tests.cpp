/*
 * Pins the theme's numbers: the two palettes, the sizes derived from the interface scale, and the
 * style list that combines both for given preferences. The first two tests check the building
 * blocks, and the last checks that a dark theme at scale 1.45 carries the same values into the
 * styles.
 */
#include <gtest/gtest.h>

#include "ui_model/theme.hpp"

using namespace vx;

TEST(Theme, Palettes) {
  EXPECT_EQ(theme_palette("dark"), (ThemePalette{"#0f172a", "#e5e7eb", "#94a3b8", "#1f2937", "#334155"}));
  EXPECT_EQ(theme_palette("light"), (ThemePalette{"#f4f6f8", "#0f172a", "#64748b", "#ffffff", "#dbeafe"}));
  EXPECT_EQ(theme_palette("DARK"), theme_palette("light"));  // the loader normalises; only "dark" is dark
}

TEST(Theme, SizesAtTheEndsAndMiddleOfTheRange) {
  struct Case {
    double s;
    int base, muted, title, bx, by, ax, ay, row;
  };
  // Sizes are whole numbers and not strictly proportional: at 0.85 the row is 28, although 30 *
  // 0.85 is 25.5.
  const Case cases[] = {
      {0.85, 9, 8, 14, 8, 5, 10, 6, 28}, {1.0, 10, 9, 17, 10, 6, 12, 7, 30}, {1.45, 14, 13, 24, 14, 8, 17, 10, 43}};
  for (const auto& c : cases) {
    ThemeMetrics m = theme_metrics(c.s);
    EXPECT_EQ(m.base_font, c.base) << c.s;
    EXPECT_EQ(m.text_view_font, c.base) << c.s;
    EXPECT_EQ(m.muted_font, c.muted) << c.s;
    EXPECT_EQ(m.title_font, c.title) << c.s;
    EXPECT_EQ(m.button_pad_x, c.bx) << c.s;
    EXPECT_EQ(m.button_pad_y, c.by) << c.s;
    EXPECT_EQ(m.accent_pad_x, c.ax) << c.s;
    EXPECT_EQ(m.accent_pad_y, c.ay) << c.s;
    EXPECT_EQ(m.row_height, c.row) << c.s;
    EXPECT_DOUBLE_EQ(m.toolkit_scaling, c.s);
  }
  // The toolkit scaling is held between 0.8 and 1.6, so 2.0 and 0.5 end at the limits.
  EXPECT_DOUBLE_EQ(theme_metrics(2.0).toolkit_scaling, 1.6);
  EXPECT_DOUBLE_EQ(theme_metrics(0.5).toolkit_scaling, 0.8);
}

TEST(Theme, StylesFromPrefs) {
  UiPrefs prefs;
  prefs.theme = "dark";
  prefs.ui_scale = 1.45;
  auto styles = theme_styles(prefs);
  // Asserted first because the checks below index up to 10. They also fix the order of the list,
  // so an inserted style shifts them.
  ASSERT_EQ(styles.size(), 11u);
  const ThemeStyle& table = styles[8];
  EXPECT_EQ(table.id, ThemeStyleId::Table);
  EXPECT_EQ(table.background, "#1f2937");
  EXPECT_EQ(table.field_background, "#1f2937");
  EXPECT_EQ(table.foreground, "#e5e7eb");
  EXPECT_EQ(table.row_height, 43);
  const ThemeStyle& title = styles[5];
  EXPECT_EQ(title.id, ThemeStyleId::TitleLabel);
  EXPECT_EQ(title.font_family, "Segoe UI");
  EXPECT_EQ(title.font_size, 24);
  EXPECT_TRUE(title.bold);
  EXPECT_EQ(styles[1].font_family, "");  // the titled frame sets colours only
  EXPECT_EQ(styles[9].background, "#334155");
  EXPECT_EQ(styles[10].font_family, "Consolas");
  EXPECT_EQ(styles[4].foreground, "#94a3b8");
  EXPECT_EQ(styles[7].pad_x, 17);
}
