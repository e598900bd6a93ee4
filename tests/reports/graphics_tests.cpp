/*
 * Checks how a session's rows and attached images become the graphics part of a report.
 * Preferences give two switches and two code lists; the codes are matched with the rows, and each
 * match is drawn as an indicator card with a marker on its range or as a curve computed from the
 * value. The tests go from these pieces to the whole HTML, where the images come before the drawn
 * cards. Output is checked by searching for fragments of markup, so class names, quotes and
 * attribute order in those strings must change together with the generator. Image tests write real
 * files because repeats are recognised by content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "reports/graphics.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// The code also serves as the test name, and a range or unit left out is an empty string, not an
// absent field.
ojson row(const std::string& code, const std::string& value, const std::string& ref = "",
          const std::string& unit = "") {
  return ojson{{"test_code", code}, {"test_name", code}, {"value", value}, {"unit", unit}, {"reference_range", ref}};
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Matches do not overlap, as the search goes on behind the last one. The needle must not be
  // empty: the position would then never advance.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<std::string> points_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The end position is still allowed, so a path ending in a blank gives a last, empty entry and
  // the number of points would show the stray blank.
  while (start <= path.size()) {
    std::size_t sp = path.find(' ', start);
    out.push_back(path.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

class GraphicsTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    // The canonical directory makes the stored path equal to the one file_uri arrives at after
    // following links.
    fs::path p = fs::canonical(dir_.path) / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  TempDir dir_;
};

}  // namespace

TEST(GraphCodes, SplitAndFallback) {
  struct Case {
    ojson stored;
    std::vector<std::string> want;
  };
  const std::vector<std::string> fb = default_indicator_codes();
  // Commas, semicolons and white space all separate, in any number. Codes are put in capitals,
  // Cyrillic ones too, and a repeat is dropped while the first place is kept: "wbc;  plt,wbc"
  // gives WBC and PLT. The fallback applies when no code is left.
  const Case cases[] = {
      {"wbc;  plt,wbc", {"WBC", "PLT"}},
      {" hgb\tmcv\n,;rbc ", {"HGB", "MCV", "RBC"}},
      {",,, ;;", fb},
      {"", fb},
      {nullptr, fb},
      {ojson::array({"WBC"}), fb},  // not text: nothing to parse
      {"гемоглобин,wbc", {"ГЕМОГЛОБИН", "WBC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_codes(c.stored, fb), c.want) << c.stored.dump();
  EXPECT_EQ(default_curve_codes(), (std::vector<std::string>{"WBC", "RBC", "PLT"}));
}

TEST(GraphCodes, PrefsDefaultsAndSwitchValues) {
  GraphPrefs g = graph_prefs(ojson::object());
  EXPECT_FALSE(g.indicators);
  EXPECT_FALSE(g.curves);
  EXPECT_EQ(g.indicator_codes, default_indicator_codes());
  EXPECT_EQ(g.curve_codes, default_curve_codes());

  struct Case {
    ojson value;
    bool on;
  };
  // A switch goes by whether the value is empty or zero, not by its meaning, so the text "false"
  // switches on while 0, "" and null switch off.
  for (const Case& c : {Case{true, true}, Case{"yes", true}, Case{"false", true}, Case{2, true}, Case{false, false},
                        Case{0, false}, Case{"", false}, Case{nullptr, false}}) {
    g = graph_prefs(ojson{{"graph_extra_indicators", c.value}, {"graph_extra_curves", c.value}});
    EXPECT_EQ(g.indicators, c.on) << c.value.dump();
    EXPECT_EQ(g.curves, c.on) << c.value.dump();
  }
  // Each list falls back by itself: the indicator list is taken as given, while separators alone
  // leave the curve list at its default.
  g = graph_prefs(ojson{{"graph_indicator_codes", "plt"}, {"graph_curve_codes", ",,"}});
  EXPECT_EQ(g.indicator_codes, std::vector<std::string>{"PLT"});
  EXPECT_EQ(g.curve_codes, default_curve_codes());
}

TEST(GraphRows, RangeBoundsAndState) {
  struct Case {
    std::string text;
    std::optional<double> low, high;
  };
  // A hyphen between two numbers separates them and is no minus sign, so "4-10" ends at 10. A
  // comma may be the decimal mark, and bounds in the wrong order are swapped. A comparison sign
  // gives one bound, while a lone number gives none.
  const Case cases[] = {
      {"4-10", 4, 10},
      {"4,0 \u2013 10,5", 4, 10.5},
      {"3.5\u20145.5 g/L", 3.5, 5.5},
      {"<5", std::nullopt, 5},
      {" > 2", 2, std::nullopt},
      {"10 4", 4, 10},
      {"5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"norm", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(range_bounds(c.text), (RangeBounds{c.low, c.high})) << c.text;

  struct StateCase {
    ojson r;
    std::string want;
  };
  // A flag decides before the numbers do: 99 with the flag L is low. Without a flag the value is
  // compared with the range; an empty value gives way to result, where "3,5" is read as 3.5 and
  // lies below 4. A value that is no number has the state "text".
  const StateCase states[] = {
      {{{"abnormal_flag", " h "}, {"value", "1"}}, "high"},
      {{{"flag", "ABOVE"}, {"value", "1"}}, "high"},
      {{{"abnormal_flag", "+"}}, "high"},
      {{{"abnormal_flag", "L"}, {"value", "99"}}, "low"},
      {{{"abnormal_flag", "-"}}, "low"},
      {{{"value", "12"}, {"reference_range", "4-10"}}, "high"},
      {{{"value", ""}, {"result", "3,5"}, {"norma", "4-10"}}, "low"},
      {{{"value", "7"}, {"reference_range", "4-10"}}, "normal"},
      {{{"value", "positive"}, {"reference_range", "4-10"}}, "text"},
  };
  for (const auto& s : states) EXPECT_EQ(result_state(s.r), s.want) << s.r.dump();

  // test_code comes before test_name, and the other field names stand in when it is absent. The
  // result is trimmed and in capitals, the form the code lists have.
  EXPECT_EQ(graph_row_code(ojson{{"test_code", " wbc "}, {"test_name", "Leukocytes"}}), "WBC");
  EXPECT_EQ(graph_row_code(ojson{{"code", "hgb"}}), "HGB");
  EXPECT_EQ(graph_row_code(ojson{{"parameter", "эр"}}), "ЭР");
}

TEST(GraphCards, MarkerPositionAndEscaping) {
  struct Case {
    std::string value, ref, left;
  };
  // The marker is the value's share of the range: (5.5 - 4) / (10 - 4) is 25%. Values outside are
  // held at 2% and 98% so the marker stays visible on the bar: 12 would be at 133% and 1 at -50%.
  // Without both bounds there is no share to compute, and the marker stands in the middle.
  for (const Case& c :
       {Case{"7", "4-10", "left:50.0%"}, Case{"12", "4-10", "left:98.0%"}, Case{"1", "4-10", "left:2.0%"},
        Case{"5.5", "4-10", "left:25.0%"}, Case{"3", "<5", "left:50.0%"}, Case{"3", "", "left:50.0%"}}) {
    std::string h = indicator_html(row("WBC", c.value, c.ref));
    EXPECT_NE(h.find(c.left), std::string::npos) << c.value << " " << c.ref << "\n" << h;
  }
  std::string empty_ref = indicator_html(row("WBC", "3", ""));
  EXPECT_NE(empty_ref.find("<div class='vx70-ref'>\u2014</div>"), std::string::npos);
  // Without a range there is nothing to be above or below, so the card counts as normal.
  EXPECT_NE(empty_ref.find("<div class='vx70-indicator normal'>"), std::string::npos);
  EXPECT_NE(indicator_html(row("WBC", "12", "4-10")).find("<span>\u25B2</span>"), std::string::npos);
  EXPECT_NE(indicator_html(row("WBC", "1", "4-10")).find("<span>\u25BC</span>"), std::string::npos);

  std::string hostile = indicator_html(row("<b>x", "5'", "1-9\"><script>", "'><img src=x>"));
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.find("<img"), std::string::npos);
  // Capitals come before escaping; in the other order the entity names would have been turned into
  // capitals as well.
  EXPECT_NE(hostile.find("&lt;B&gt;X"), std::string::npos);
  // The single quote has to be escaped too, since the generated attributes are enclosed in single
  // quotes.
  EXPECT_NE(hostile.find("5&#x27; <small>&#x27;&gt;&lt;img src=x&gt;</small>"), std::string::npos);
}

TEST(GraphCurves, KnownPoints) {
  std::vector<std::string> p = points_of(curve_path(0));
  // x runs from 0 to 180 in steps of 4, which makes 180 / 4 + 1 = 46 points.
  ASSERT_EQ(p.size(), 46u);
  EXPECT_EQ(p[0], "0,48.8");
  EXPECT_EQ(p[1], "4,48.6");
  EXPECT_EQ(p[2], "8,48.4");
  EXPECT_EQ(p.back(), "180,48.9");
  std::string lowest_y_point;
  double best = 1e9;
  for (const auto& s : p) {
    double y = std::stod(s.substr(s.find(',') + 1));
    // The comma keeps both assignments under the condition. In SVG y grows downwards, so the
    // smallest y found here is the top of the curve.
    if (y < best) best = y, lowest_y_point = s;
  }
  EXPECT_EQ(lowest_y_point, "76,8.0");
  // Floored remainders: -2 behaves as 5 (mod 7) and 3 (mod 5), like 33.
  EXPECT_EQ(curve_path(-2), curve_path(33));
  EXPECT_NE(curve_path(-2), curve_path(2));
  // Fractions are kept: 7.5 mod 7 is 0.5.
  EXPECT_NE(curve_path(7.5), curve_path(0));
  // A value that is not a number is drawn like 0; its remainders would otherwise carry it into the
  // coordinates.
  EXPECT_EQ(curve_path(std::nan("")), curve_path(0));
  for (const auto& s : points_of(curve_path(3.3))) {
    double y = std::stod(s.substr(s.find(',') + 1));
    // The drawing area is 54 high, so these limits leave room above and below for the width of the
    // line.
    EXPECT_GE(y, 4.0);
    EXPECT_LE(y, 50.0);
  }
  std::string card = curve_card_html("<WBC>", 0);
  EXPECT_NE(card.find("<b>&lt;WBC&gt;</b><svg viewBox='0 0 180 54' preserveAspectRatio='none'>"), std::string::npos);
  EXPECT_NE(card.find("stroke='#167D7F' stroke-width='2.3'"), std::string::npos);
}

TEST_F(GraphicsTest, ImagesDeduplicatedAndOrdered) {
  const std::string a = put("a.png", "same-bytes");
  const std::string b = put("b.PNG", "same-bytes");
  const std::string c = put("c.jpg", "other");
  const std::string pdf = put("d.pdf", "pdf");
  const std::string tif = put("e.tiff", "tif");
  const std::string gif = put("f's graph.gif", "gif");
  const std::string missing = (fs::canonical(dir_.path) / "missing.png").string();
  ojson session{
      {"attachments", {a, b, c, pdf, tif, missing}},
      {"rows",
       {ojson{{"test_name", "img"}, {"attachment_path", a}}, ojson{{"test_name", "img2"}, {"attachment_path", gif}}}}};

  std::string h = compact_graphics_html(session, ojson::object(), true);
  ASSERT_EQ(h.rfind("<style id='vx73-graph-no-outer-space'>", 0), 0u);
  // The three are a, c and the GIF: b.PNG repeats the bytes of a, the PDF, the TIFF and the
  // missing file are left out, and the first row names a again.
  EXPECT_EQ(count(h, "<figure>"), 3u);
  // The address is searched for in its escaped form, as it stands inside an attribute.
  const std::size_t pa = h.find(html_escape(file_uri(a)));
  const std::size_t pc = h.find(html_escape(file_uri(c)));
  const std::size_t pg = h.find(html_escape(file_uri(gif)));
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pc, std::string::npos);
  ASSERT_NE(pg, std::string::npos);
  // Attachments come first in their own order, then images found only in the rows.
  EXPECT_LT(pa, pc);
  EXPECT_LT(pc, pg);
  // Numbers are given to the images shown, so entries that were dropped leave no gap.
  EXPECT_NE(h.find("alt='Analyzer graph 3'"), std::string::npos);
  EXPECT_EQ(h.find("b.PNG"), std::string::npos);
  EXPECT_EQ(h.find("d.pdf"), std::string::npos);
  EXPECT_EQ(h.find("missing.png"), std::string::npos);
  EXPECT_NE(h.find("f%27s%20graph.gif"), std::string::npos);
  EXPECT_EQ(h.find("<div class='vx70-derived'>"), std::string::npos);  // switches off by default
}

TEST_F(GraphicsTest, CardsAndCurvesFollowTheCodeLists) {
  const std::string img = put("g.png", "png");
  ojson rows = ojson::array();
  const std::vector<std::string> codes = {"WBC", "RBC", "HGB", "HCT", "MCV",  "MCH", "MCHC",
                                          "PLT", "RDW", "MPV", "PCT", "NEUT", "LYM"};
  for (const auto& c : codes) rows.push_back(row(c, "5", "1-9"));
  rows.push_back(row("HGB", "140", "120-160"));                  // the later HGB row wins
  rows.push_back(ojson{{"test_name", "Age"}, {"value", "25"}});  // technical: never a card
  rows.push_back(row("EOS", "n/a"));                             // no number: never a card
  ojson session{{"attachments", {img}}, {"rows", rows}};

  std::string list;
  // The comma left at the end of the list makes no empty code when the list is split.
  for (const auto& c : codes) list += c + ",";
  ojson prefs{{"graph_extra_indicators", true}, {"graph_indicator_codes", "EOS,AGE,XYZ," + list}};
  std::string h = controlled_graphics_html(session, prefs, true);
  // EOS, AGE and XYZ stand first in the list but give no card, and they do not use up places: the
  // limit of twelve counts finished cards, so WBC to NEUT all appear and LYM is one too many.
  EXPECT_EQ(count(h, "<div class='vx70-indicator "), 12u);
  EXPECT_EQ(h.find("<b>LYM</b>"), std::string::npos);  // the thirteenth
  EXPECT_EQ(h.find("<b>AGE</b>"), std::string::npos);
  EXPECT_EQ(h.find("<b>EOS</b>"), std::string::npos);
  // Cards follow the order of the code list.
  EXPECT_LT(h.find("<b>WBC</b>"), h.find("<b>PLT</b>"));
  EXPECT_NE(h.find("140 <small>"), std::string::npos);
  EXPECT_NE(h.find("<div class='vx70-indicators'>"), std::string::npos);
  EXPECT_EQ(h.find("<div class='vx70-curves'>"), std::string::npos);
  EXPECT_LT(h.find("<div class='vx70-analyzer-images'>"), h.find("<div class='vx70-derived'>"));

  // Only the first eight curve codes count: WBC in ninth place draws nothing.
  ojson curves{{"graph_extra_curves", true}, {"graph_curve_codes", "A1,A2,A3,A4,A5,A6,A7,A8,WBC"}};
  h = controlled_graphics_html(session, curves, true);
  // The curve limit is applied to the list before codes are matched with rows, unlike the limit on
  // cards, so the eight unknown codes use up all the places.
  EXPECT_EQ(h.find("<div class='vx70-derived'>"), std::string::npos);
  curves["graph_curve_codes"] = "A1,PLT,WBC";
  h = controlled_graphics_html(session, curves, true);
  // A1 has no row and is skipped, which leaves PLT and WBC in list order.
  EXPECT_EQ(count(h, "<div class='vx70-curve'>"), 2u);
  EXPECT_LT(h.find("<b>PLT</b>"), h.find("<b>WBC</b>"));
  // The curve is computed from the row's own value, here 5.
  EXPECT_NE(h.find(curve_path(5)), std::string::npos);
  EXPECT_EQ(h.find("<div class='vx70-indicators'>"), std::string::npos);
}

TEST_F(GraphicsTest, NoImagesNoFigures) {
  // The attachments hold a path without a file, a number and a null, and none of them may leave an
  // empty figure or an empty image block.
  ojson session{{"rows", {row("WBC", "5")}}, {"attachments", {"/no/such/file.png", 7, nullptr}}};
  std::string h = controlled_graphics_html(session, ojson{{"graph_extra_indicators", true}}, true);
  EXPECT_EQ(h.find("<figure>"), std::string::npos);
  EXPECT_EQ(h.find("<div class='vx70-analyzer-images'>"), std::string::npos);
  // Null or wrongly typed input counts as having no rows, no images and no preferences, so a
  // damaged session still yields a report.
  EXPECT_NO_THROW(controlled_graphics_html(ojson(), ojson(), true));
  EXPECT_NO_THROW(controlled_graphics_html(ojson{{"rows", 5}, {"attachments", "x"}}, ojson::array(), false));
}
