/*
 * Checks how stored preferences become a print design: option values are read and clamped, labels
 * and colours chosen, and elements placed on a page 800 wide and 1100 high. The layout tests build
 * a design, look elements up by name and compare their boxes with figures that follow from
 * margins, gaps and heights. build_design gives the adaptive layout; legacy_print_design gives the
 * final one, with signature and stamp, custom colours and no logo whose file is missing. Many
 * expected numbers rest on a side margin of 38, a top margin of 24 and a gap of 12, so changing
 * one default moves a lot of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/prefs.hpp"
#include "reports/print_design.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// The position and size of an element as one value, so that a test compares all four numbers at
// once.
struct Box {
  long long x, y, w, h;
  bool operator==(const Box&) const = default;
};
// Lets a failed comparison print the four numbers. It sits in the same namespace as Box, which is
// how the test library finds it.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")";
}

// Returns the first element with that name, or null. The pointer goes into the design passed in,
// so it must not be used after that design is reassigned or destroyed.
const ojson* find(const ojson& design, std::string_view name) {
  for (const auto& e : design["elements"])
    if (e["name"] == name) return &e;
  return nullptr;
}
// A missing element is recorded as a failure and gives -1 in all four fields, so the test goes on
// and names what was missing instead of following a null pointer.
Box box(const ojson& design, std::string_view name) {
  const ojson* e = find(design, name);
  if (!e) {
    ADD_FAILURE() << "no element " << name;
    return {-1, -1, -1, -1};
  }
  return {(*e)["x"].get<long long>(), (*e)["y"].get<long long>(), (*e)["w"].get<long long>(),
          (*e)["h"].get<long long>()};
}
// Keeps the order of the elements array, so comparing the result also checks the order in which
// they were laid out.
std::vector<std::string> names(const ojson& design) {
  std::vector<std::string> out;
  for (const auto& e : design["elements"]) out.push_back(e["name"]);
  return out;
}

class PrintDesignTest : public ::testing::Test {
 protected:
  // Creates a small file and returns its path. Its content need not be a real picture, since
  // image_ok accepts a file holding just "x"; what counts is that the file exists.
  std::string image(const std::string& name) {
    fs::path p = dir_.path / name;
    std::ofstream(p, std::ios::binary) << "\x89PNG";
    return p.string();
  }
  // The preferences as the reader hands them over, with a logo file that exists.
  ojson prefs_with_logo() {
    // The defaults alone give no logo element, as EmptyHeaderAndBlankTitle shows, so tests that
    // need the room beside a logo must set a path to an existing file.
    ojson p = prefs_base_defaults();
    p["logo"] = image("logo.png");
    return p;
  }
  TempDir dir_;
};

// Numbers and numeric text are cut towards zero and then clamped; what cannot be read as a finite
// number in range for an integer gives the fallback. So 12.7 gives 12, and true counts as 1 and is
// raised to 10. 1e12 still fits and is clamped to 100, while 1e300 does not fit and gives 24.
TEST(PrintOptions, NumberRule) {
  struct Case {
    ojson value;
    long long expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {12.7, 12},         {"12.7", 12},  {" 40 ", 40},  {-3.9, 10},  // -3 clamps to 10
      {"", 24},           {nullptr, 24}, {"abc", 24},   {ojson::array(), 24}, {inf, 24},   {-inf, 24},
      {std::nan(""), 24}, {"inf", 24},   {"nan", 24},   {"1e400", 24},        {1e300, 24}, {"1e300", 24},
      {1e12, 100},        {500, 100},    {"99.99", 99}, {true, 10},
  };
  for (const auto& c : cases) {
    // Names the failing value in the output, since all cases share the same two checks below.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(as_int(c.value, 24, 10, 100), c.expected);
    // Both functions must agree on each case, so a change to the number rule has to reach both.
    EXPECT_EQ(safe_int(c.value, 24, 10, 100), c.expected);
  }
  // The fallback is clamped as well.
  EXPECT_EQ(as_int("x", 5, 10, 100), 10);
}

TEST(PrintOptions, OptionsOverlayStoredValues) {
  ojson prefs = {
      {"print_logo_width", 500}, {"print_compact", false}, {"clinic_name", "X"}, {"print_top_margin", nullptr}};
  ojson opts = print_options(prefs);
  // The result holds the 21 print options and nothing else: values from the preferences replace
  // defaults, and a foreign key such as clinic_name is left out.
  ASSERT_EQ(opts.size(), 21u);
  // The object keeps insertion order, so the first key is a fixed one and not the alphabetically
  // smallest.
  EXPECT_EQ(opts.begin().key(), "print_logo_width");
  EXPECT_EQ(opts["print_logo_width"], 500);  // stored values stay as stored; readers clamp
  EXPECT_EQ(opts["print_compact"], false);
  EXPECT_TRUE(opts["print_top_margin"].is_null());
  EXPECT_EQ(opts["print_side_margin"], 38);
  EXPECT_FALSE(opts.contains("clinic_name"));
  EXPECT_EQ(print_defaults().size(), 21u);

  // The stored 500 is cut to 320, this option's upper limit, only when it is read.
  EXPECT_EQ(option_int(opts, "print_logo_width"), 320);
  // A stored null is kept in the options, but reading it gives the default 24, just as unreadable
  // text gives the default 170 below.
  EXPECT_EQ(option_int(opts, "print_top_margin"), 24);
  EXPECT_EQ(option_int(ojson{{"print_section_gap", 12.9}}, "print_section_gap"), 12);
  EXPECT_EQ(option_int(ojson{{"print_logo_width", "wide"}}, "print_logo_width"), 170);
  EXPECT_FALSE(option_flag(opts, "print_compact"));
  EXPECT_TRUE(option_flag(opts, "print_show_footer"));
  // Text is judged by being non-empty, not by its meaning, so "no" switches the footer on. A
  // number is off when it is 0.
  EXPECT_TRUE(option_flag(ojson{{"print_show_footer", "no"}}, "print_show_footer"));  // non-empty text is on
  EXPECT_FALSE(option_flag(ojson{{"print_show_footer", 0}}, "print_show_footer"));
}

TEST(PrintColors, OnlyHexColoursCount) {
  // Three or six hex digits after the # count, in either case. Other lengths fail, also four
  // digits, which CSS itself would accept.
  for (const char* ok : {"#abc", "#ABC", "#0f766e", "#0F766E"}) EXPECT_TRUE(is_hex_color(ok)) << ok;
  for (const char* bad : {"", "#", "#ab", "#abcd", "#12345", "#1234567", "#GGGGGG", "0F766E", "red",
                          "#fff;}body{display:none", "url(http://evil.example/x.png)", "#fff' onload='x", "#fff\n"})
    EXPECT_FALSE(is_hex_color(bad)) << bad;

  // custom_color trims the value before checking it and keeps the letter case. is_hex_color does
  // not trim, which is why "#fff\n" fails above.
  EXPECT_EQ(custom_color(ojson{{"custom_accent", " #123ABC "}}, "custom_accent"), "#123ABC");
  EXPECT_EQ(custom_color(ojson{{"custom_accent", "red;background:url(http://x)"}}, "custom_accent"), "");
  // A number is not turned into text, so 123456 counts as unset even though its digits would form
  // a colour.
  EXPECT_EQ(custom_color(ojson{{"custom_accent", 123456}}, "custom_accent"), "");
  EXPECT_EQ(custom_color(ojson::object(), "custom_soft"), "");
}

TEST(PrintTexts, LabelsPerLanguage) {
  EXPECT_EQ(print_labels("uz").size(), 14u);
  EXPECT_EQ(print_labels("uz")["reference"], "Me\u2019yor");
  EXPECT_EQ(print_labels("uz")["birth_date"], "Tug\u2018ilgan sana");
  EXPECT_EQ(print_labels("ru")["unit"], "Ед.");
  EXPECT_EQ(print_labels("ru")["footer"], "Электронный лабораторный отчёт");
  EXPECT_EQ(print_labels("en")["last_timestamp"], "Examination time");
  // An unknown language gives the Uzbek labels, and the name is trimmed and compared without
  // regard to case.
  EXPECT_EQ(print_labels("de"), print_labels("uz"));
  EXPECT_EQ(print_labels(" EN "), print_labels("en"));
  EXPECT_EQ(print_label("ru", "patient_id"), "ID пациента");
  // An unknown key comes back as it is, so a missing label shows up as its key and not as an empty
  // space.
  EXPECT_EQ(print_label("ru", "unknown_key"), "unknown_key");

  EXPECT_EQ(t_for_language("uz", "report"), "Laboratoriya natijalari");
  EXPECT_EQ(t_for_language("ru", "report"), "Лабораторные результаты");
  EXPECT_EQ(t_for_language("en", "report"), "Laboratory results");
  EXPECT_EQ(t_for_language("fr", "report"), "Laboratoriya natijalari");
  EXPECT_EQ(t_for_language("en", "nothing"), "nothing");
}

// The reference layout for the tests that follow. Across, the content is 800 - 2 * 38 = 724 wide.
// Down, each block starts one gap of 12 below the one before, apart from the divider, which has
// half a gap above it.
TEST_F(PrintDesignTest, DefaultGeometrySplit) {
  ojson d = legacy_print_design("clinical_teal", prefs_with_logo(), "uz");
  EXPECT_EQ(names(d), (std::vector<std::string>{"Logo", "Klinika", "Ma\u2019lumot", "Ajratgich", "Sarlavha", "Bemor",
                                                "Natijalar", "Grafiklar", "Footer"}));
  EXPECT_EQ(box(d, "Logo"), (Box{38, 24, 170, 68}));
  // The name starts after logo and gap, 38 + 170 + 12 = 220, and runs to the right margin at 762,
  // which leaves 542.
  EXPECT_EQ(box(d, "Klinika"), (Box{220, 25, 542, 35}));
  EXPECT_EQ(box(d, "Ma\u2019lumot"), (Box{220, 63, 542, 22}));
  // The logo ends at 24 + 68 = 92 and half a gap gives 98. The title then follows at 98 + 3 + 12 =
  // 113.
  EXPECT_EQ(box(d, "Ajratgich"), (Box{38, 98, 724, 3}));
  EXPECT_EQ(box(d, "Sarlavha"), (Box{38, 113, 724, 37}));
  EXPECT_EQ(box(d, "Bemor"), (Box{38, 162, 724, 82}));
  // The table takes what is left. Counting up from the bottom, the footer starts at 1100 - 24 - 18
  // = 1058 and the charts at 1058 - 12 - 120 = 926, so the table ends at 914 and is 914 - 256 =
  // 658 high.
  EXPECT_EQ(box(d, "Natijalar"), (Box{38, 256, 724, 658}));
  EXPECT_EQ(box(d, "Grafiklar"), (Box{38, 926, 724, 120}));
  EXPECT_EQ(box(d, "Footer"), (Box{38, 1058, 724, 18}));

  const ojson& clinic = *find(d, "Klinika");
  EXPECT_EQ(clinic["text"], "TAVELO LAB");
  EXPECT_EQ(clinic["align"], "right");
  EXPECT_EQ(clinic["bold"], true);
  EXPECT_EQ(clinic["size"], 22);
  EXPECT_EQ((*find(d, "Footer"))["text"], "Elektron laboratoriya hisoboti  \u00B7  RE ROZ Uzivaderaz");
  EXPECT_EQ((*find(d, "Sarlavha"))["text"], "Laboratoriya natijalari");

  const ojson& table = *find(d, "Natijalar");
  EXPECT_EQ(table["type"], "table");
  EXPECT_EQ(table["header_bg"], "#0F766E");
  EXPECT_EQ(table["header_color"], "#FFFFFF");
  EXPECT_EQ(table["result_bg"], "#E7F8F5");
  EXPECT_EQ(table["color"], "#172033");
  // Compares addresses: first_element returns a pointer to the element inside the design, not to a
  // copy.
  EXPECT_EQ(first_element(d, "table"), &table);
  EXPECT_EQ(first_element(d, "nothing"), nullptr);

  EXPECT_EQ(d["title"], "Laboratoriya natijalari");
  EXPECT_EQ(d["show_graphics"], true);
  EXPECT_EQ(d["hide_empty_patient_fields"], true);
  // The four widths add up to 100, so widening one column means narrowing another.
  EXPECT_EQ(d["columns"], ojson::parse(R"([
    {"key":"test_name","title":"Parametr","width":39},{"key":"value","title":"Natija","width":21},
    {"key":"unit","title":"Birlik","width":15},{"key":"reference_range","title":"Me’yor","width":25}])"));
  EXPECT_EQ(d["filters"]["exclude"], "raw|hex|attachment|scattergram|histogram");
  EXPECT_EQ(d["filters"]["include"], "");
  EXPECT_EQ(d["premium"], (ojson{{"accent", "#0F766E"}, {"soft", "#E7F8F5"}, {"line", "#BFE8E2"}}));
  // The reader's default choice of patient fields, in the fixed order.
  EXPECT_EQ(d["patient_print_fields"],
            (ojson{"patient_name", "birth_date", "patient_id", "sample_id", "last_timestamp"}));
  // patient_fields follows the order of patient_print_fields and adds the label, so index 1 is the
  // birth date in both.
  EXPECT_EQ(d["patient_fields"][1], (ojson{{"key", "birth_date"}, {"title", "Tug\u2018ilgan sana"}}));
}

TEST_F(PrintDesignTest, OtherLayouts) {
  const ojson prefs = prefs_with_logo();
  {
    SCOPED_TRACE("right (royal_blue's base layout)");
    ojson d = legacy_print_design("royal_blue", prefs, "uz");
    // The mirrored header: the logo ends at the right margin, 762 - 170 = 592, and the name fills
    // the space from 38 to one gap before it.
    EXPECT_EQ(box(d, "Logo"), (Box{592, 24, 170, 68}));
    EXPECT_EQ(box(d, "Klinika"), (Box{38, 25, 542, 35}));
    EXPECT_EQ((*find(d, "Klinika"))["align"], "left");
    EXPECT_EQ(box(d, "Natijalar"), (Box{38, 256, 724, 658}));
  }
  {
    SCOPED_TRACE("minimal");
    ojson d = legacy_print_design("graphite", prefs, "uz");
    // This layout makes the logo smaller than the stored 170 by 68. It ends at 82 instead of 92,
    // so the blocks below move up by 10 and the table gains those 10, going from 658 to 668.
    EXPECT_EQ(box(d, "Logo"), (Box{38, 24, 125, 58}));
    EXPECT_EQ(box(d, "Klinika"), (Box{175, 25, 587, 35}));
    EXPECT_EQ((*find(d, "Ma\u2019lumot"))["align"], "left");
    EXPECT_EQ(box(d, "Ajratgich").y, 88);
    EXPECT_EQ(box(d, "Natijalar"), (Box{38, 246, 724, 668}));
  }
  {
    SCOPED_TRACE("center");
    ojson d = legacy_print_design("classic_burgundy", prefs, "uz");
    // Centred on the page: (800 - 170) / 2 = 315. The name stands below the logo instead of beside
    // it, at 92 + 6 = 98.
    EXPECT_EQ(box(d, "Logo"), (Box{315, 24, 170, 68}));
    EXPECT_EQ(box(d, "Klinika").y, 98);
    EXPECT_EQ(box(d, "Ma\u2019lumot").y, 133);
    EXPECT_EQ(box(d, "Ajratgich").y, 161);
    EXPECT_EQ(box(d, "Sarlavha").y, 176);
    EXPECT_EQ((*find(d, "Sarlavha"))["align"], "center");
    EXPECT_EQ(box(d, "Bemor").y, 225);
    // The stacked header costs 63 units: the table starts at 319 instead of 256 and still ends at
    // 914, so it is 595 high.
    EXPECT_EQ(box(d, "Natijalar"), (Box{38, 319, 724, 595}));
  }
  {
    SCOPED_TRACE("band");
    // Taken from build_design, because the white name on the band is visible only at this stage;
    // the final design changes its colour.
    ojson a = build_design("ocean_cyan", prefs, "uz");
    EXPECT_EQ(names(a).front(), "HeaderBand");
    // The band ignores the margins and covers the full page width from the top edge down to the
    // end of the logo.
    EXPECT_EQ(box(a, "HeaderBand"), (Box{0, 0, 800, 92}));
    EXPECT_EQ(box(a, "Klinika").y, 26);
    EXPECT_EQ(box(a, "Ma\u2019lumot").y, 64);
    EXPECT_EQ((*find(a, "Klinika"))["color"], "#FFFFFF");
    EXPECT_EQ(box(a, "Natijalar"), (Box{38, 256, 724, 658}));
    // The final design recolours the white clinic name too.
    ojson d = legacy_print_design("ocean_cyan", prefs, "uz");
    EXPECT_EQ((*find(d, "Klinika"))["color"], "#087E8B");
  }
}

TEST_F(PrintDesignTest, EmptyHeaderAndBlankTitle) {
  ojson prefs = prefs_base_defaults();
  prefs["clinic_name"] = "";
  prefs["clinic_info"] = "  ";
  // Blanks are not the same as an empty title. Spaces alone drop the heading and give the page
  // title "Print", while an empty or absent title falls back to the language's own, as the next
  // test shows.
  prefs["document_title"] = "   ";
  ojson d = legacy_print_design("clinical_teal", prefs, "en");
  EXPECT_EQ(names(d), (std::vector<std::string>{"Bemor", "Natijalar", "Grafiklar", "Footer"}));
  // With no header left the patient block starts one gap below the top margin, 24 + 12 = 36, and
  // the table grows to 914 - 130 = 784.
  EXPECT_EQ(box(d, "Bemor").y, 36);
  EXPECT_EQ(box(d, "Natijalar"), (Box{38, 130, 724, 784}));
  EXPECT_EQ(d["title"], "Print");
}

TEST_F(PrintDesignTest, TitleFallsBackPerLanguage) {
  ojson prefs = prefs_with_logo();
  prefs["document_title"] = "";
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "uz")["title"], "Laboratoriya natijalari");
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "ru")["title"], "Лабораторные результаты");
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "en")["title"], "Laboratory results");
  prefs.erase("document_title");
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "en")["title"], "Laboratory results");
  // A title of the user's own is trimmed and used in each language without translation.
  prefs["document_title"] = "  Qon tahlili ";
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "ru")["title"], "Qon tahlili");
  // Russian labels reach columns and patient fields.
  ojson ru = legacy_print_design("clinical_teal", prefs, "ru");
  EXPECT_EQ(ru["columns"][0]["title"], "Параметр");
  EXPECT_EQ(ru["patient_fields"][0]["title"], "Пациент");
}

TEST_F(PrintDesignTest, OptionsAreClamped) {
  ojson prefs = prefs_with_logo();
  prefs["print_section_gap"] = 100;
  prefs["print_logo_width"] = 500;
  ojson d = build_design("clinical_teal", prefs, "uz");
  // The width of 500 is cut to 320 and the gap of 100 to 40, and the positions below are computed
  // from the clamped values, not from the stored ones.
  EXPECT_EQ(box(d, "Logo").w, 320);
  EXPECT_EQ(box(d, "Klinika").x, 38 + 320 + 40);
  EXPECT_EQ(box(d, "Sarlavha").y, 92 + 20 + 3 + 40);  // divider at hb + g/2, title one gap below it

  prefs["print_logo_width"] = "not a number";
  prefs["print_section_gap"] = std::numeric_limits<double>::infinity();
  // Values that give no usable number bring back the defaults, so the title returns to 113 as in
  // the reference layout.
  d = build_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(box(d, "Logo").w, 170);
  EXPECT_EQ(box(d, "Sarlavha").y, 113);
}

TEST_F(PrintDesignTest, EmptyPartsLaidOutWhenHidingIsOff) {
  ojson prefs = prefs_base_defaults();
  // With hiding off, build_design keeps elements that have nothing to show. The final design still
  // removes a logo without a file, but keeps the clinic name.
  prefs["print_hide_empty_sections"] = false;
  prefs["logo"] = (dir_.path / "missing.png").string();
  ojson a = build_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(box(a, "Logo"), (Box{38, 24, 170, 68}));
  EXPECT_EQ(box(a, "Klinika").x, 38);  // no room kept for a logo that does not exist
  ojson d = legacy_print_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(find(d, "Logo"), nullptr);
  EXPECT_NE(find(d, "Klinika"), nullptr);

  prefs["clinic_name"] = "";
  prefs["document_title"] = " ";
  // Blank texts stay in the layout as empty elements here, where EmptyHeaderAndBlankTitle expects
  // them to be gone.
  a = build_design("clinical_teal", prefs, "uz");
  EXPECT_EQ((*find(a, "Klinika"))["text"], "");
  EXPECT_EQ((*find(a, "Sarlavha"))["text"], "");

  // Centre layout: an empty logo box still pushes the clinic name down by lh + g/2.
  ojson c = build_design("classic_burgundy", prefs, "uz");
  EXPECT_EQ(box(c, "Klinika").y, 24 + 68 + 6);
}

TEST_F(PrintDesignTest, PatientFieldChoice) {
  ojson prefs = prefs_with_logo();
  prefs["patient_print_fields"] = "patient_name";  // not a list: all nine
  ojson d = legacy_print_design("clinical_teal", prefs, "ru");
  ASSERT_EQ(d["patient_fields"].size(), 9u);
  EXPECT_EQ(d["patient_print_fields"], (ojson{"patient_name", "birth_date", "gender", "phone", "doctor", "patient_id",
                                              "sample_id", "last_timestamp", "address"}));
  EXPECT_EQ(d["patient_fields"][2], (ojson{{"key", "gender"}, {"title", "Пол"}}));

  // An empty list is a valid choice of no fields. A value that is not a list, or a missing key,
  // selects all nine instead.
  prefs["patient_print_fields"] = ojson::array();
  EXPECT_TRUE(legacy_print_design("clinical_teal", prefs, "uz")["patient_fields"].empty());

  prefs["patient_print_fields"] = {"address", 7, "phone", "unknown"};  // fixed order, odd entries ignored
  d = legacy_print_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(d["patient_print_fields"], (ojson{"phone", "address"}));

  prefs.erase("patient_print_fields");
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "uz")["patient_fields"].size(), 9u);
}

TEST_F(PrintDesignTest, SignatureAndStamp) {
  ojson prefs = prefs_with_logo();
  prefs["signature"] = image("sign.png");
  prefs["stamp"] = image("stamp.png");
  ojson d = legacy_print_design("clinical_teal", prefs, "uz");
  // Signature and stamp together take 230 from the patient block: 724 - 230 = 494. The signature
  // starts 10 to its right, at 38 + 494 + 10 = 542.
  EXPECT_EQ(box(d, "Bemor"), (Box{38, 162, 494, 82}));
  EXPECT_EQ(box(d, "Doktor imzosi"), (Box{542, 167, 120, 57}));
  EXPECT_EQ(box(d, "Imzo yorlig\u2018i"), (Box{542, 226, 120, 16}));
  // The stamp's column starts where the signature's ends, 542 + 120 = 662. The picture is set in
  // by 5, while its label starts at 662 itself.
  EXPECT_EQ(box(d, "Pechat"), (Box{667, 166, 88, 60}));
  EXPECT_EQ(box(d, "Pechat yorlig\u2018i"), (Box{662, 226, 98, 16}));
  EXPECT_EQ((*find(d, "Imzo yorlig\u2018i"))["text"], "Doktor imzosi");
  EXPECT_EQ((*find(d, "Pechat"))["src"], prefs["stamp"]);
  EXPECT_EQ(box(d, "Natijalar"), (Box{38, 256, 724, 658}));  // the table keeps its place

  ojson only_stamp = prefs;
  // The setting is still on but the file does not exist, so the signature counts as absent. The
  // stamp alone takes 135 from the block: 724 - 135 = 589.
  only_stamp["signature"] = (dir_.path / "gone.png").string();
  d = legacy_print_design("clinical_teal", only_stamp, "uz");
  EXPECT_EQ(box(d, "Bemor").w, 589);
  EXPECT_EQ(find(d, "Doktor imzosi"), nullptr);
  EXPECT_EQ(box(d, "Pechat").x, 38 + 589 + 10);

  ojson off = prefs;
  off["show_signature"] = false;
  // A stored 0 switches the stamp off just as false does, and the block gets its full width back.
  off["show_stamp"] = 0;
  d = legacy_print_design("clinical_teal", off, "uz");
  EXPECT_EQ(box(d, "Bemor").w, 724);
  EXPECT_EQ(find(d, "Pechat"), nullptr);

  // Wide margins: the narrowing follows the content width.
  ojson narrow = prefs;
  narrow["print_side_margin"] = 90;
  d = legacy_print_design("clinical_teal", narrow, "uz");
  EXPECT_EQ(box(d, "Bemor").w, 390);  // 620 - 230
  EXPECT_EQ(box(d, "Doktor imzosi").x, 90 + 390 + 10);
  EXPECT_EQ(box(build_design("clinical_teal", narrow, "uz"), "Bemor").w, 620);  // the adaptive layout has no images
}

TEST_F(PrintDesignTest, CustomColours) {
  ojson prefs = prefs_with_logo();
  prefs["custom_accent"] = "#123456";
  prefs["custom_soft"] = "#abc";
  ojson d = legacy_print_design("ocean_cyan", prefs, "uz");
  EXPECT_EQ((*find(d, "Natijalar"))["header_bg"], "#123456");
  EXPECT_EQ((*find(d, "Natijalar"))["result_bg"], "#abc");
  EXPECT_EQ((*find(d, "Bemor"))["label_color"], "#123456");
  EXPECT_EQ((*find(d, "Bemor"))["label_bg"], "#abc");
  EXPECT_EQ((*find(d, "Ajratgich"))["color"], "#123456");
  EXPECT_EQ((*find(d, "Ajratgich"))["bg"], "#123456");
  // The name was white on the band before. It takes the custom accent here, not the template's
  // colour.
  EXPECT_EQ((*find(d, "Klinika"))["color"], "#123456");
  EXPECT_EQ((*find(d, "Grafiklar"))["color"], "#123456");
  EXPECT_EQ((*find(d, "HeaderBand"))["bg"], "#087E8B");  // the band keeps the template's accent
  // The line colour has no custom setting and stays the template's, so a custom accent is shown
  // together with it.
  EXPECT_EQ(d["premium"], (ojson{{"accent", "#123456"}, {"soft", "#abc"}, {"line", "#B9E9ED"}}));

  // Anything but a hex colour counts as unset: the template's colours stay.
  for (const char* hostile : {"red;background:url(http://evil.example/a)", "#fff}body{display:none",
                              "#0F766E' onerror='x", "expression(alert(1))"}) {
    SCOPED_TRACE(hostile);
    prefs["custom_accent"] = hostile;
    prefs["custom_soft"] = hostile;
    d = legacy_print_design("ocean_cyan", prefs, "uz");
    EXPECT_EQ((*find(d, "Natijalar"))["header_bg"], "#087E8B");
    EXPECT_EQ((*find(d, "Natijalar"))["result_bg"], "#E8FBFD");
    EXPECT_EQ(d["premium"]["accent"], "#087E8B");
    // Searches the whole design as text, so a rejected value would also be noticed in a field that
    // is not compared above.
    EXPECT_EQ(d.dump().find("evil"), std::string::npos);
  }

  // apply_custom_colors works on a copy.
  ojson base = build_design("clinical_teal", prefs_with_logo(), "uz");
  ojson copy = apply_custom_colors(base, ojson{{"custom_accent", "#000000"}});
  EXPECT_EQ((*find(base, "Natijalar"))["header_bg"], "#0F766E");
  EXPECT_EQ((*find(copy, "Natijalar"))["header_bg"], "#000000");
}

TEST_F(PrintDesignTest, BottomOfThePage) {
  ojson prefs = prefs_with_logo();
  prefs["show_graphics"] = false;
  ojson d = legacy_print_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(find(d, "Grafiklar"), nullptr);
  EXPECT_EQ(d["show_graphics"], false);
  // Without charts the table reaches down to one gap above the footer: 1100 - 24 - 18 - 12 = 1046,
  // less its start at 256, gives 790.
  EXPECT_EQ(box(d, "Natijalar"), (Box{38, 256, 724, 1100 - 24 - 18 - 12 - 256}));

  prefs["print_show_footer"] = false;
  d = legacy_print_design("clinical_teal", prefs, "uz");
  EXPECT_EQ(find(d, "Footer"), nullptr);
  // Without the footer its gap goes too, and the table runs to the bottom margin at 1076, which
  // makes it 820 high.
  EXPECT_EQ(box(d, "Natijalar").h, 1100 - 24 - 256);

  // A crowded page still gets a table of at least 280.
  prefs["print_top_margin"] = 100;
  prefs["print_section_gap"] = 40;
  prefs["print_logo_height"] = 160;
  prefs["print_patient_font"] = 24;
  prefs["show_graphics"] = true;
  d = legacy_print_design("clinical_teal", prefs, "uz");
  // The minimum takes the place of the computed remainder, so on such a page the height no longer
  // tells how much room was left.
  EXPECT_EQ(box(d, "Natijalar").h, 280);
}

TEST_F(PrintDesignTest, UnknownKeyGivesClinicalTeal) {
  const ojson prefs = prefs_with_logo();
  // Compares the complete designs, so the fallback covers colours, texts and positions alike. The
  // next line does the same for an unknown language and Uzbek.
  EXPECT_EQ(legacy_print_design("no_such", prefs, "uz"), legacy_print_design("clinical_teal", prefs, "uz"));
  EXPECT_EQ(legacy_print_design("clinical_teal", prefs, "xx"), legacy_print_design("clinical_teal", prefs, "uz"));
  // minimal_chart is a registry key of its own.
  ojson d = legacy_print_design("minimal_chart", prefs, "uz");
  EXPECT_EQ(d["premium"]["accent"], "#334155");
  // The same logo width as graphite in OtherLayouts, so this key uses the small logo as well.
  EXPECT_EQ(box(d, "Logo").w, 125);
}

TEST(PrintImages, ImageCheck) {
  TempDir dir;
  fs::path file = dir.path / "a.png";
  std::ofstream(file) << "x";
  // One character of text passes: the check asks for an existing regular file and does not look at
  // its content or ending.
  EXPECT_TRUE(image_ok(file.string()));
  EXPECT_FALSE(image_ok(""));
  EXPECT_FALSE(image_ok(dir.path.string()));  // a folder is no image
  EXPECT_FALSE(image_ok((dir.path / "missing.png").string()));
  // A name of 5000 characters exceeds what common file systems allow, so asking for its status
  // fails. That failure has to end as false and not as an exception.
  EXPECT_FALSE(image_ok(std::string(5000, 'a')));  // too long a name is an error, not a crash
}

}  // namespace
