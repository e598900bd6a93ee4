// The style table: sets override only what they name, styles resolve along their base chains,
// the style sheet carries the resolved options, and assets are found beside the program.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "ui_model/styles.hpp"

namespace vx {
namespace {

TEST(StyleNames, BaseChainDropsTheFirstWordDownToTheKind) {
  EXPECT_EQ(style_base("Dashboard.Accent.Button").value_or(""), "Accent.Button");
  EXPECT_EQ(style_base("Accent.Button").value_or(""), "Button");
  EXPECT_FALSE(style_base("Button"));
  EXPECT_EQ(style_kind("Dashboard.Accent.Button"), StyleKind::Button);
  EXPECT_EQ(style_kind("Registry.Heading"), StyleKind::Heading);
  EXPECT_EQ(style_kind("CardWindow.Panel.Frame"), StyleKind::Frame);
  EXPECT_FALSE(style_kind("Dashboard.Gizmo"));
}

TEST(StyleTable, ResolveTakesEachMissingOptionFromTheNearestBase) {
  StyleTable t;
  StyleOptions plain;
  plain.font = FontSpec{kStyleFont, 10, true};
  plain.padding = std::pair{10, 7};
  plain.foreground = "#111111";
  t.configure("Button", plain);
  StyleOptions accent;
  accent.background = "#0F766E";
  accent.foreground = "#FFFFFF";
  t.configure("Accent.Button", accent);
  StyleOptions dash;
  dash.padding = std::pair{11, 8};
  t.configure("Dashboard.Accent.Button", dash);

  StyleOptions r = t.resolve("Dashboard.Accent.Button");
  EXPECT_EQ(r.padding, (std::pair{11, 8}));         // its own
  EXPECT_EQ(r.background.value_or(""), "#0F766E");  // from the accent style
  EXPECT_EQ(r.foreground.value_or(""), "#FFFFFF");  // the nearer base wins over the plain one
  ASSERT_TRUE(r.font);
  EXPECT_TRUE(r.font->bold);  // from the plain button style
  // A style nobody configured still resolves through its chain.
  EXPECT_EQ(t.resolve("Batch.Accent.Button").background.value_or(""), "#0F766E");
  EXPECT_TRUE(t.resolve("Label").empty());
}

TEST(StyleTable, ALaterSetOverridesOnlyTheOptionsItNames) {
  StyleTable t;
  t.apply(soft_style_set());
  t.apply(theme_style_set(UiPrefs{}));
  // The theme set names the plain label's font and background; the soft set's foreground goes.
  StyleOptions label = t.resolve("Label");
  EXPECT_EQ(label.background.value_or(""), "#f4f6f8");
  EXPECT_EQ(label.font->size, 10);
  EXPECT_FALSE(label.font->bold);
  EXPECT_EQ(label.foreground.value_or(""), "#0f172a");

  StyleTable u;
  u.apply(theme_style_set(UiPrefs{}));
  u.apply(soft_style_set());
  StyleOptions l2 = u.resolve("Label");
  EXPECT_EQ(l2.background.value_or(""), "#f4f6f8");  // soft names no background
  EXPECT_TRUE(l2.font->bold);
  EXPECT_EQ(l2.foreground.value_or(""), "#253746");
  // A dashboard style without a font shows the soft set's bold plain label font.
  EXPECT_TRUE(u.resolve("Dashboard.Nothing.Label").font->bold);
}

TEST(StyleTable, PatientTableFollowsTheRegistryUntilTheNextSoftSet) {
  StyleTable t;
  for (const auto& set : {classic_style_set(), result_list_style_set(), theme_style_set(UiPrefs{}),
                          plain_table_style_set(34), plain_table_style_set(32), patient_table_style_set(),
                          batch_table_style_set(), registry_style_set(), patient_card_style_set(), soft_style_set()})
    t.apply(set);
  auto patient = [&] { return t.resolve("Patient.Table"); };
  EXPECT_EQ(patient().row_height, 36);
  EXPECT_TRUE(patient().font->bold);
  t.apply(registry_style_set());  // the registry opens
  EXPECT_EQ(patient().row_height, 42);
  EXPECT_FALSE(patient().font->bold);
  EXPECT_EQ(patient().background.value_or(""), "#FFFFFF");
  t.apply(soft_style_set());  // a language switch rebuilds the dashboard
  EXPECT_EQ(patient().row_height, 36);
  EXPECT_TRUE(patient().font->bold);
  // The generic table keeps the connection shell's row height; the later sets leave it alone.
  EXPECT_EQ(t.resolve("Table").row_height, 32);
  EXPECT_EQ(t.resolve("Dashboard.Table").row_height, 40);
}

// In the dark theme the main window's plain widgets turn dark, while the widgets of a window with
// its own design keep the light colours; its named styles still win over both.
TEST(StyleSheet, WindowsWithTheirOwnDesignKeepTheLightPlainColoursInTheDarkTheme) {
  UiPrefs dark;
  dark.theme = "dark";
  dark.ui_scale = 1.25;
  UiPrefs light = dark;
  light.theme = "light";
  StyleTable t, own;  // as the window's style manager keeps them
  t.apply(theme_style_set(dark));
  own.apply(theme_style_set(light));
  t.apply(soft_style_set());
  own.apply(soft_style_set());
  StyleSet window_own;  // a window's table that names only its row height
  window_own.name = "window";
  window_own.entries.emplace_back("Nothing.Table", StyleOptions{});
  window_own.entries.back().second.row_height = 42;
  t.apply(window_own);
  own.apply(window_own);
  t.apply(theme_colour_set("dark"));
  StyleSheetOptions o;
  o.own_design = &own;
  const std::string sheet = render_style_sheet(t, o);
  auto block = [&](const std::string& selector) {
    const auto at = sheet.find("\n" + selector + " {");
    if (at == std::string::npos) return std::string();
    return sheet.substr(at + 1, sheet.find('\n', at + 1) - at - 1);
  };
  struct Case {
    const char* selector;
    const char* has;
  };
  const Case cases[] = {
      // The soft set's text colour is for light backgrounds: on the dark ones the theme's text stays.
      {"QLabel", "background-color: #0f172a; color: #e5e7eb"},
      {"[vxOwnDesign=\"true\"] QLabel", "background-color: #f4f6f8; color: #253746"},
      {"[vxOwnDesign=\"true\"] .QFrame", "background-color: #f4f6f8"},
      {"[vxOwnDesign=\"true\"] QTreeView", "background-color: #ffffff; color: #0f172a"},
      {"[vxOwnDesign=\"true\"] QHeaderView::section", "background-color: #dbeafe; color: #0f172a"},
      {"QTreeView", "background-color: #1f2937; color: #e5e7eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_NE(block(c.selector).find(c.has), std::string::npos) << block(c.selector);
  }
  // Sizes stay as the sets made them: the light copy differs in colours only.
  auto font_of = [&](const std::string& selector) {
    const std::string b = block(selector);
    const auto at = b.find("font-size");
    return at == std::string::npos ? std::string() : b.substr(at, b.find(';', at) - at);
  };
  EXPECT_FALSE(font_of("QLabel").empty());
  EXPECT_EQ(font_of("[vxOwnDesign=\"true\"] QLabel"), font_of("QLabel"));
  EXPECT_EQ(font_of("[vxOwnDesign=\"true\"] QTreeView"), font_of("QTreeView"));
  // Named styles come after the light copy, so a window's own named label keeps its colours.
  const auto own_at = sheet.find("[vxOwnDesign=");
  const auto named_at = sheet.find("[vxStyle=");
  ASSERT_NE(own_at, std::string::npos);
  ASSERT_NE(named_at, std::string::npos);
  EXPECT_LT(own_at, named_at);
  // A named style that takes its colours from the plain ones has its light form in such windows.
  EXPECT_NE(block("[vxOwnDesign=\"true\"] QTreeView[vxStyle=\"Nothing.Table\"]").find("color: #0f172a"),
            std::string::npos)
      << sheet;
  // One that names its own colours needs none.
  EXPECT_EQ(block("[vxOwnDesign=\"true\"] QTreeView[vxStyle=\"Dashboard.Table\"]"), "");
  // A named frame is written there even as it reads the same, or the scoped plain ".QFrame",
  // a class as well, would paint over it: the settings windows' header keeps the dashboard's.
  EXPECT_NE(
      block("[vxOwnDesign=\"true\"] QWidget[vxStyle=\"Dashboard.Header.Frame\"]").find("background-color: #24485A"),
      std::string::npos)
      << sheet;
}

TEST(StyleTable, ThemeScaleReachesTheSizesAndLaterStepsReplaceTheRowHeight) {
  UiPrefs big;
  big.ui_scale = 1.45;
  big.theme = "dark";
  StyleTable t;
  t.apply(theme_style_set(big));
  EXPECT_EQ(t.resolve("Label").font->size, 14);
  EXPECT_EQ(t.resolve("Muted.Label").font->size, 13);
  EXPECT_EQ(t.resolve("Title.Label").font->size, 24);
  EXPECT_EQ(t.resolve("Accent.Button").padding, (std::pair{17, 10}));
  EXPECT_EQ(t.resolve("Table").row_height, 43);
  EXPECT_EQ(t.resolve("Window").background.value_or(""), "#0f172a");
  EXPECT_EQ(t.resolve("Log.TextView").font->family, "Consolas");
  t.apply(plain_table_style_set(34));
  t.apply(plain_table_style_set(32));
  StyleOptions table = t.resolve("Table");
  EXPECT_EQ(table.row_height, 32);
  EXPECT_EQ(table.font->size, 10);
  EXPECT_EQ(table.field_background.value_or(""), "#1f2937");  // untouched by the later steps
}

TEST(StyleSheet, NamedStylesCarryTheirResolvedOptions) {
  StyleTable t;
  t.apply(result_list_style_set());
  t.apply(soft_style_set());
  StyleSheetOptions o;
  o.family = [](const std::string& f) { return f == kStyleFont ? std::string("Fallback Sans") : f; };
  std::string css = render_style_sheet(t, o);
  auto block = [&](const std::string& selector) {
    auto at = css.find(selector + " {");
    if (at == std::string::npos) return std::string();
    return css.substr(at, css.find('}', at) - at);
  };
  std::string accent = block("QPushButton[vxStyle=\"Dashboard.Accent.Button\"]");
  ASSERT_FALSE(accent.empty()) << css;
  EXPECT_NE(accent.find("background-color: #167D7F"), std::string::npos);
  EXPECT_NE(accent.find("font-family: \"Fallback Sans\""), std::string::npos);
  EXPECT_NE(accent.find("font-weight: bold"), std::string::npos);
  EXPECT_NE(accent.find("border: none"), std::string::npos);
  // Its own active colour, and the active text colour of the accent style below it.
  std::string hover = block("QPushButton[vxStyle=\"Dashboard.Accent.Button\"]:hover");
  EXPECT_NE(hover.find("background-color: #116B6D"), std::string::npos) << css;
  EXPECT_NE(hover.find("color: #ffffff"), std::string::npos);
  // Headings belong to the table of the same prefix; selected rows to the table.
  EXPECT_FALSE(block("QTreeView[vxStyle=\"Dashboard.Table\"] QHeaderView::section").empty());
  EXPECT_NE(block("QTreeView[vxStyle=\"Dashboard.Table\"]::item").find("height: 40px"), std::string::npos);
  EXPECT_NE(block("QTreeView::item:selected").find("#0f766e"), std::string::npos);
  // The plain kinds are plain selectors; a plain frame is only an exact QFrame.
  EXPECT_FALSE(block("QLabel").empty());
  EXPECT_FALSE(block(".QFrame").empty());
  EXPECT_LT(css.find("QLabel {"), css.find("QLabel[vxStyle="));
}

TEST(Assets, FirstFolderHoldingARegularFileWins) {
  TempDir a, b;
  std::filesystem::create_directories(a.path / "assets/icons/print.png");  // a folder, not a file
  std::filesystem::create_directories(b.path / "assets/icons");
  std::ofstream(b.path / "assets/icons/print.png") << "png";
  auto found = find_asset({a.path, "", b.path}, "print.png");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b.path / "assets/icons/print.png");
  EXPECT_FALSE(find_asset({a.path, b.path}, "missing.png"));
  EXPECT_FALSE(find_asset({b.path}, "../icons/print.png"));
  EXPECT_FALSE(find_asset({b.path}, ""));
  EXPECT_TRUE(image_ok((b.path / "assets/icons/print.png").string()));
  EXPECT_FALSE(image_ok(""));
  EXPECT_FALSE(image_ok((b.path / "nope.png").string()));
}

}  // namespace
}  // namespace vx
