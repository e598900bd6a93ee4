// The design settings without a window: the control center's tab clamp, what the design tab, its
// page margins box and the print settings window start from and write, and where a drawn page's
// elements land on a thumbnail or the preview.
#include <gtest/gtest.h>

#include "common/prefs.hpp"
#include "reports/print_design.hpp"
#include "ui_model/design_settings.hpp"

using namespace vx;
using namespace vx::settings;

namespace {

// The keys of `after` that differ from (or are missing in) `before`.
std::vector<std::string> changed_keys(const ojson& before, const ojson& after) {
  // Walks only `after`, so a key that `before` has and `after` lacks is not reported. The
  // `contains` test comes first because `at` throws on a missing key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : after.items())
    if (!before.contains(k) || before.at(k) != v) keys.push_back(k);
  return keys;
}

}  // namespace

// Values outside 0 to 4 go to the nearer end: 7 gives 4 and -2 gives 0. `1LL << 40` has its low 32
// bits all zero, so narrowing to 32 bits before clamping would give tab 0 instead of the expected
// 4.
TEST(ControlCenterTab, StartTabIsHeldToTheFiveTabs) {
  const std::pair<long long, int> cases[] = {{0, 0}, {2, 2}, {4, 4}, {7, 4}, {-2, 0}, {1LL << 40, 4}};
  for (auto [given, shown] : cases) EXPECT_EQ(static_cast<int>(clamp_start_tab(given)), shown) << given;
}

TEST(FieldNumber, WholePartOfADecimalNumberElseNone) {
  // The fraction is cut towards zero, not rounded down, so "-3.9" gives -3. "1e400" is beyond the
  // range of a double and "nan" is no number, so both count as no value, just like empty or blank
  // text.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"12", 12},           {" 12.7 ", 12},       {"-3.9", -3},          {"500", 500},
      {"", std::nullopt},   {"  ", std::nullopt}, {"abc", std::nullopt}, {"1e400", std::nullopt},
      {"nan", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(field_number(text), want) << text;
}

TEST(DesignTab, StartsFromTheStoredValuesWithTheCardsColoursAndCompactAlwaysOn) {
  // The path is meant not to exist, so the starting object does not depend on preferences saved on
  // the machine that runs the test.
  ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  stored["preset"] = "minimal_chart";  // offered by the print window, not a card
  stored["print_logo_width"] = 320;    // above the tab's arrows: shown and kept as stored
  stored["print_title_font"] = "x";    // not a number: the default
  // Both switches are stored as off, but only `show_stamp` comes back off below; the form starts
  // with `print_compact` on whatever is stored.
  stored["print_compact"] = false;
  stored["show_stamp"] = false;
  const Form f = design_tab_initial(stored, Lang::ru);
  // A preset without a card falls back to clinical_teal here, while the print window keeps the
  // same stored minimal_chart.
  EXPECT_EQ(f.preset, "clinical_teal");
  EXPECT_EQ(*f.number("print_logo_width"), "320");
  EXPECT_EQ(*f.number("print_title_font"), "19");
  EXPECT_EQ(*f.number("print_section_gap"), "12");
  EXPECT_EQ(f.flag("print_compact"), true);
  EXPECT_EQ(f.flag("show_stamp"), false);
  EXPECT_EQ(f.flag("show_graphics"), true);
  EXPECT_EQ(*f.text("clinic_name"), "TAVELO LAB");
  EXPECT_EQ(*f.text("custom_accent"), "#0F766E");  // the card's own colours while none is stored
  EXPECT_EQ(*f.text("custom_soft"), "#E7F8F5");

  stored["preset"] = "royal_blue";
  // An empty stored title counts as none, so the default of the language passed in is shown. The
  // short colour on the next line must come back as typed, not widened to six digits.
  stored["document_title"] = "";
  stored["custom_accent"] = "#123";
  const Form g = design_tab_initial(stored, Lang::en);
  EXPECT_EQ(g.preset, "royal_blue");
  EXPECT_EQ(*g.text("document_title"), "Laboratory examination results");
  EXPECT_EQ(*g.text("custom_accent"), "#123");
}

TEST(DesignTab, SaveWritesExactlyItsKeysOverWhatIsStored) {
  ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  stored["print_info_font"] = 15;  // written by the print window: survives
  stored["print_hide_empty_sections"] = false;
  stored["print_compact"] = false;
  stored["auto_print_results"] = true;
  Form f = design_tab_initial(stored, Lang::uz);
  f.preset = "emerald";
  f.set_text("clinic_name", "  Shifo  ");
  f.set_text("custom_accent", " #0a0B0c ");
  f.set_text("custom_soft", "");
  f.set_number("print_logo_width", "500");   // typed beyond the arrows: saved as typed
  f.set_number("print_table_font", "12.7");  // cut to its whole part
  f.set_flag("show_graphics", false);

  // The form was started with uz, but the saved language is the one passed here. The form's texts
  // are trimmed on the way: "  Shifo  " is stored as "Shifo".
  Collected c = collect_design_tab(stored, f, "ru");
  // An ASSERT rather than an EXPECT, because the next line dereferences the optional result and
  // must not run when the save was refused.
  ASSERT_TRUE(c.prefs);
  const ojson& out = *c.prefs;
  EXPECT_EQ(out["clinic_name"], "Shifo");
  EXPECT_EQ(out["custom_accent"], "#0a0B0c");
  EXPECT_EQ(out["custom_soft"], "");
  EXPECT_EQ(out["print_logo_width"], 500);
  EXPECT_EQ(out["print_table_font"], 12);
  EXPECT_EQ(out["show_graphics"], false);
  EXPECT_EQ(out["preset"], "emerald");
  EXPECT_EQ(out["language"], "ru");
  EXPECT_EQ(out["print_info_font"], 15);
  EXPECT_EQ(out["auto_print_results"], true);
  // These are written as true even though `stored` has two of them off, so this save overrides
  // what another window left there.
  for (const char* k : {"hide_empty_patient_fields", "hide_empty_images", "print_hide_empty_sections", "print_compact"})
    EXPECT_EQ(out[k], true) << k;

  // Every key the save may touch, and no other.
  std::vector<std::string> allowed = {"preset", "language", "hide_empty_patient_fields", "hide_empty_images",
                                      "print_hide_empty_sections"};
  for (auto k : design_text_keys()) allowed.emplace_back(k);
  for (const auto& s : design_spins()) allowed.emplace_back(s.key);
  for (auto k : design_flag_keys()) allowed.emplace_back(k);
  // A one-way check: a changed key must be in `allowed`, but an allowed key need not have changed.
  // A key rewritten with its old value does not show up here.
  for (const std::string& k : changed_keys(stored, out))
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), k), allowed.end()) << k;
  // Five keys are listed by hand, so the text, spin and flag lists must add 21 between them.
  // Adding a field to one of those lists means updating this total.
  EXPECT_EQ(allowed.size(), 26u);
}

TEST(DesignTab, SaveIsRefusedForASpinWithoutANumberOrAColourTheReportCannotRead) {
  const ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  const Form start = design_tab_initial(stored, Lang::uz);
  // `refused_colour` has three meanings: nullptr expects a save, a key name expects a refusal that
  // names that colour, and "" expects a refusal caused by a spin, where no colour is named.
  struct Case {
    const char* field;
    const char* text;
    bool number;
    const char* refused_colour;  // nullptr: saved
  } cases[] = {
      {"print_row_padding", "", true, ""},
      {"print_row_padding", "abc", true, ""},
      {"custom_accent", "red", false, "custom_accent"},
      {"custom_soft", "#12345", false, "custom_soft"},
      {"custom_accent", "#0F766E; background:url(x)", false, "custom_accent"},
      {"custom_soft", "#fff", false, nullptr},
      {"custom_accent", "  ", false, nullptr},
      {"custom_accent", "#A1B2C3", false, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a bad value from one case cannot cause the refusal in
    // the next.
    Form f = start;
    if (c.number)
      f.set_number(c.field, c.text);
    else
      f.set_text(c.field, c.text);
    Collected got = collect_design_tab(stored, f, "uz");
    // Tests the pointer, not the text: "" is not null, so the spin cases go on to the refusal
    // checks. The blank colour "  " is among the saved cases, as blank counts as no colour,
    // whereas a valid colour with more text after it is refused.
    if (!c.refused_colour) {
      EXPECT_TRUE(got.prefs) << c.field << "=" << c.text;
      continue;
    }
    EXPECT_FALSE(got.prefs) << c.field << "=" << c.text;
    EXPECT_EQ(got.bad_color, c.refused_colour) << c.field << "=" << c.text;
  }
}

// The top margin is held to 10 to 100 with default 24, the side margin to 20 to 90 with default
// 38. The fraction is cut before use, so "40.9" gives 40.
TEST(DesignTab, MarginsAreClampedOrTakeTheirDefaults) {
  ojson stored = {{"print_top_margin", 50}, {"other", 1}};
  EXPECT_EQ(margins_initial(stored).top, 50);
  EXPECT_EQ(margins_initial(stored).side, 38);
  struct Case {
    const char* top;
    const char* side;
    long long want_top, want_side;
  } cases[] = {{"5", "95", 10, 90}, {"abc", "", 24, 38}, {"40.9", "21", 40, 21}, {"1000", "-4", 100, 20}};
  for (const Case& c : cases) {
    // Starts from the same `stored` in each round. Its top margin is 50, yet "abc" must give 24:
    // unreadable text takes the default and not the stored value.
    ojson out = save_margins(stored, c.top, c.side);
    EXPECT_EQ(out["print_top_margin"], c.want_top) << c.top;
    EXPECT_EQ(out["print_side_margin"], c.want_side) << c.side;
    EXPECT_EQ(out["other"], 1);
  }
}

TEST(PrintWindow, StartsFromStoredNumbersHeldTo1To999AndAnyRegistryTemplate) {
  ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  stored["preset"] = "minimal_chart";
  stored["print_title_font"] = 5000;
  stored["print_footer_font"] = "not a number";
  stored["print_row_padding"] = -4;
  stored["print_show_divider"] = false;
  // With no stored title the print window uses its own default, which differs from the design
  // tab's for the same language: "Laboratory results" against "Laboratory examination results".
  stored.erase("document_title");
  Form f = print_window_initial(stored, Lang::en);
  EXPECT_EQ(f.preset, "minimal_chart");
  EXPECT_EQ(*f.number("print_title_font"), "999");
  EXPECT_EQ(*f.number("print_footer_font"), "8");
  EXPECT_EQ(*f.number("print_row_padding"), "1");
  EXPECT_EQ(*f.number("print_logo_width"), "170");
  EXPECT_EQ(f.flag("print_show_divider"), false);
  EXPECT_EQ(f.flag("print_result_bold"), true);
  EXPECT_EQ(*f.text("document_title"), "Laboratory results");
  // A name that is in no list of templates falls back to clinical_teal, unlike minimal_chart
  // above, which is kept.
  stored["preset"] = "nope";
  EXPECT_EQ(print_window_initial(stored, Lang::uz).preset, "clinical_teal");
}

TEST(PrintWindow, SaveWritesThePresetTextsLanguageAndAllTwentyOneOptions) {
  // Deliberately sparse: nearly all the keys the save writes are missing here, which lets the
  // count of changed keys below stand for the number of keys written.
  ojson stored = {{"custom_accent", "#111111"}, {"show_stamp", false}, {"print_title_font", 5000}};
  Form f = print_window_initial(stored, Lang::uz);
  f.preset = "minimal_chart";
  f.set_text("logo", "  /tmp/logo.png ");
  f.set_number("print_logo_width", "500");
  Collected c = collect_print_window(stored, f, "en");
  ASSERT_TRUE(c.prefs);
  const ojson& out = *c.prefs;
  EXPECT_EQ(out["preset"], "minimal_chart");
  EXPECT_EQ(out["logo"], "/tmp/logo.png");
  EXPECT_EQ(out["language"], "en");
  EXPECT_EQ(out["print_logo_width"], 500);
  EXPECT_EQ(out["print_title_font"], 999);  // saved as the window shows it
  EXPECT_EQ(out["custom_accent"], "#111111");
  EXPECT_EQ(out["show_stamp"], false);
  for (const auto& [key, value] : print_defaults().items()) EXPECT_TRUE(out.contains(key)) << key;
  // preset, four texts, language and the 21 options; the accent and the stamp switch untouched.
  EXPECT_EQ(changed_keys(stored, out).size(), 27u);
  // The same form was saved successfully above, so the emptied spin is the only possible reason
  // for this refusal.
  f.set_number("print_footer_font", "");
  EXPECT_FALSE(collect_print_window(stored, f, "en").prefs);
}

TEST(PrintWindow, RestorePutsTheDefaultsBackAndKeepsTemplateAndTexts) {
  ojson stored = {{"preset", "graphite"}, {"clinic_name", "Shifo"}, {"print_top_margin", 80}, {"print_compact", false}};
  Form f = print_window_initial(stored, Lang::uz);
  // Changes only the form; the stored margin of 80 and the compact switch stay as they are until
  // the collect call below writes the defaults over them.
  restore_print_defaults(f);
  EXPECT_EQ(f.preset, "graphite");
  EXPECT_EQ(*f.text("clinic_name"), "Shifo");
  Collected c = collect_print_window(stored, f, "uz");
  ASSERT_TRUE(c.prefs);
  for (const auto& [key, value] : print_defaults().items()) EXPECT_EQ((*c.prefs)[key], value) << key;
}

TEST(DrawnPage, PreviewFitsThePageWithTheCanvasTakenAsAtLeast500By600) {
  struct Case {
    double w, h, scale, left;
  } cases[] = {
      {850, 1144, 1.0, 25},    // exactly the page plus its margins
      {1650, 1144, 1.0, 425},  // wide: height decides, centred
      {850, 2244, 1.0, 25},    // tall: width decides
      // Small: drawn as on 500 x 600 (cut at the edges), where the height decides.
      {100, 100, 556.0 / 1100, (500 - 800 * (556.0 / 1100)) / 2},
      {500, 600, 556.0 / 1100, (500 - 800 * (556.0 / 1100)) / 2},
  };
  for (const Case& c : cases) {
    // The scale is the smaller of (w - 50) / 800 and (h - 44) / 1100, and the page is centred
    // across. For 1650 x 1144 the ratios are 2 and 1, so the scale is 1 and left is (1650 - 800) /
    // 2 = 425. For 500 x 600 they are 0.5625 and about 0.505, so height decides.
    PageView v = preview_page(c.w, c.h);
    EXPECT_DOUBLE_EQ(v.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(v.left, c.left) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(v.top, 20);
  }
  // The whole page stays on a canvas that is large enough.
  PageView v = preview_page(900, 700);
  // Height decides at 900 x 700, so the page ends exactly at the 24 unit bottom margin: 20 + 656 =
  // 676. The small tolerance absorbs floating-point rounding.
  EXPECT_LE(v.top + 1100 * v.scale, 700 - 24 + 1e-9);
  EXPECT_LE(v.left + 800 * v.scale, 900);
}

TEST(DrawnPage, ElementBoxesUseWholeNumbersAndTheThumbnailScale) {
  const ojson e = {{"type", "table"}, {"x", 100.9}, {"y", "200"}, {"w", 400}, {"h", "oops"}};
  // Coordinates are cut to whole numbers before scaling, so 100.9 counts as 100. A number held as
  // text, such as "200", is read, and unreadable text gives 0.
  Box b = element_box(e, kThumbnailPage);
  EXPECT_DOUBLE_EQ(b.x, 12 + 100 * 0.19);
  EXPECT_DOUBLE_EQ(b.y, 7 + 200 * 0.19);
  EXPECT_DOUBLE_EQ(b.w, 400 * 0.19);
  EXPECT_DOUBLE_EQ(b.h, 0);
  // The thumbnail's page is the 152 x 209 rectangle from (12, 7).
  Box page = element_box(ojson{{"x", 0}, {"y", 0}, {"w", 800}, {"h", 1100}}, kThumbnailPage);
  // 800 * 0.19 = 152 and 12 + 152 = 164; for the height, 1100 * 0.19 = 209 and 7 + 209 = 216.
  EXPECT_DOUBLE_EQ(page.x + page.w, 164);
  EXPECT_DOUBLE_EQ(page.y + page.h, 216);
}

// ---- the full settings window's design tab ----

TEST(FullDesignTab, StartsFromTheRegistryColoursItsOwnTitleAndBothHideSwitchesOn) {
  ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  stored["preset"] = "cbc_signal";  // its registry colours differ from the control center's cards
  stored["print_hide_empty_sections"] = false;
  stored["print_compact"] = false;
  stored["hide_empty_results"] = false;
  const Form f = full_design_tab_initial(stored);
  EXPECT_EQ(f.preset, "cbc_signal");
  EXPECT_EQ(*f.text("custom_accent"), "#7C3AED");
  EXPECT_EQ(*f.text("custom_soft"), "#F5F3FF");
  // The same stored object gives another accent in the control center's tab, so the two starting
  // functions cannot stand in for each other.
  EXPECT_NE(*design_tab_initial(stored, Lang::uz).text("custom_accent"), "#7C3AED");
  // No language is passed to this tab's start, so its default title is one fixed text.
  EXPECT_EQ(*f.text("document_title"), "Laboratoriya natijalari");
  EXPECT_EQ(f.flag("print_hide_empty_sections"), true);
  EXPECT_EQ(f.flag("print_compact"), true);
  EXPECT_EQ(f.flag("hide_empty_results"), false);
  // Stored colours and title win.
  stored["custom_accent"] = "#123";
  stored["document_title"] = "Qon tahlili";
  const Form g = full_design_tab_initial(stored);
  EXPECT_EQ(*g.text("custom_accent"), "#123");
  // Each colour falls back by itself: a stored accent does not stop the soft colour from coming
  // from the registry.
  EXPECT_EQ(*g.text("custom_soft"), "#F5F3FF");
  EXPECT_EQ(*g.text("document_title"), "Qon tahlili");
}

TEST(FullDesignTab, TheLogoArrowsReachTheReportsBoundsAndTheOtherRangesAreTheControlCenters) {
  const auto& full = full_design_spins();
  const auto& cc = design_spins();
  // Must stop the test on a mismatch, since the loop indexes both lists by the same `i`. It also
  // means the two lists have to keep the same order.
  ASSERT_EQ(full.size(), cc.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(std::string(full[i].key));
    EXPECT_EQ(full[i].key, cc[i].key);
    EXPECT_EQ(full[i].low, cc[i].low);
    const long long high = full[i].key == "print_logo_width"    ? 320
                           : full[i].key == "print_logo_height" ? 160
                                                                : cc[i].high;
    EXPECT_EQ(full[i].high, high);
  }
  std::vector<std::string_view> keys;
  for (const FlagField& f : full_design_flags()) keys.push_back(f.key);
  // Compares whole vectors, so the order of the switches is fixed as well as their keys.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"show_graphics", "show_signature", "show_stamp", "hide_empty_results",
                                                 "print_hide_empty_sections", "print_compact"}));
}

TEST(FullDesignTab, SaveWritesTheEmptySectionsBoxAsItStandsAndTheOtherHideKeysOn) {
  ojson stored = read_prefs(std::filesystem::path("/nonexistent/prefs.json"));
  stored["margin_note"] = "kept";
  stored["hide_empty_images"] = false;
  for (bool sections : {false, true}) {
    SCOPED_TRACE(sections);
    Form f = full_design_tab_initial(stored);
    // Set explicitly in both rounds, because the form starts with this switch on whatever is
    // stored.
    f.set_flag("print_hide_empty_sections", sections);
    f.set_number("print_logo_width", "318.6");
    const Collected c = collect_full_design_tab(stored, f, "ru");
    ASSERT_TRUE(c.prefs);
    const ojson& p = *c.prefs;
    EXPECT_EQ(p["print_hide_empty_sections"], sections);
    EXPECT_EQ(p["hide_empty_patient_fields"], true);
    EXPECT_EQ(p["hide_empty_images"], true);
    EXPECT_EQ(p["print_compact"], true);
    EXPECT_EQ(p["print_logo_width"], 318);
    EXPECT_EQ(p["preset"], "clinical_teal");
    EXPECT_EQ(p["language"], "ru");
    EXPECT_EQ(p["margin_note"], "kept");
    // The control center's next save turns the sections back on.
    const Collected back = collect_design_tab(p, design_tab_initial(p, Lang::ru), "ru");
    ASSERT_TRUE(back.prefs);
    EXPECT_EQ((*back.prefs)["print_hide_empty_sections"], true);
  }
  // The colour check is the control center's: only #RGB or #RRGGBB, or empty.
  for (const auto& [colour, ok] :
       {std::pair{"#7C3AED", true}, {"#abc", true}, {"", true}, {"red", false}, {"#12345", false}, {"7C3AED", false}}) {
    SCOPED_TRACE(colour);
    Form f = full_design_tab_initial(stored);
    f.set_text("custom_soft", colour);
    const Collected c = collect_full_design_tab(stored, f, "uz");
    // The `#` is required: "7C3AED" is refused although its six digits are valid. An accepted
    // colour must also leave `bad_color` empty.
    EXPECT_EQ(c.prefs.has_value(), ok);
    EXPECT_EQ(c.bad_color, ok ? "" : "custom_soft");
  }
  // A spin box without a number writes nothing.
  Form f = full_design_tab_initial(stored);
  f.set_number("print_section_gap", "abc");
  EXPECT_FALSE(collect_full_design_tab(stored, f, "uz").prefs);
}
