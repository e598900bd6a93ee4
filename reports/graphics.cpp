/*
 * Builds the graphics strip of a report as HTML: the session's image files, indicator cards with a
 * range bar, and small curves. Preferences decide whether cards and curves appear and for which
 * codes, while images are shown regardless. Rows are first indexed by upper-cased code, and the
 * preference codes are upper-cased the same way so that lookups meet. The curves are shapes
 * computed from a single result number, not measured distributions. The compact form is the same
 * strip with a style block in front that removes its spacing.
 */
#include "reports/graphics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "common/unicode_text.hpp"
#include "reports/report_texts.hpp"
#include "reports/result_state.hpp"
#include "reports/row_rules.hpp"
#include "reports/ui_prefs.hpp"

namespace vx {
namespace {

const Regex& code_separators() {
  static const Regex re("[,;\\s]+");
  return re;
}

// One decimal, independent of the locale.
std::string one_decimal(double v) {
  // A number whose fixed form needs more than 64 characters does not fit and gives "0.0". A small
  // negative such as -0.04 rounds to "-0.0", which loses its sign below.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "0.0";
  std::string s(buf, p);
  if (s == "-0.0") s = "0.0";
  return s;
}

// The non-negative remainder of floored division, fraction kept.
double floored_mod(double a, double m) {
  // fmod keeps the sign of a: for -3 and 7 it gives -3, and adding 7 makes 4.
  double r = std::fmod(a, m);
  if (r < 0) r += m;
  return r;
}

// The class names here must match those written by the HTML builders below. The normal, high and
// low rules are picked by the state name that indicator_html puts into the class; a state with
// another name keeps the plain card look.
const std::string kImagesStyle =
    "<style>"
    ".vx70-visual{height:100%;display:flex;gap:8px;overflow:hidden;padding:3px;"
    "font-family:'Segoe UI',Arial,sans-serif}"
    ".vx70-analyzer-images{display:grid;grid-template-columns:repeat(auto-fit,minmax(145px,1fr));gap:6px;flex:1;"
    "min-width:0}"
    ".vx70-analyzer-images figure{margin:0;border:1px solid #dbe5ee;border-radius:8px;background:#fff;display:flex;"
    "align-items:center;justify-content:center;overflow:hidden}"
    ".vx70-analyzer-images img{width:100%;height:100%;max-height:185px;object-fit:contain;display:block}"
    ".vx70-derived{flex:1.45;min-width:0;display:flex;flex-direction:column;gap:6px}"
    ".vx70-indicators{display:grid;grid-template-columns:repeat(4,minmax(72px,1fr));gap:5px}"
    ".vx70-indicator{border:1px solid #dbe5ee;border-radius:8px;padding:5px 7px;background:#f8fafc;min-width:0}"
    ".vx70-indicator.normal{background:#ecfdf5;border-color:#bbf7d0}"
    ".vx70-indicator.high{background:#fff1f2;border-color:#fecdd3}"
    ".vx70-indicator.low{background:#eff6ff;border-color:#bfdbfe}"
    ".vx70-ihead{display:flex;justify-content:space-between;font-size:8px}"
    ".vx70-ivalue{font-size:13px;font-weight:800;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}"
    ".vx70-ivalue small{font-size:7px;font-weight:500}"
    ".vx70-range{position:relative;height:5px;"
    "background:linear-gradient(90deg,#bfdbfe 0,#bfdbfe 25%,#bbf7d0 25%,#bbf7d0 75%,#fecdd3 75%);"
    "border-radius:4px;margin:3px 0}"
    ".vx70-range i{position:absolute;top:-2px;width:3px;height:9px;background:#0f172a}"
    ".vx70-ref{font-size:6.5px;color:#64748b;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}"
    ".vx70-curves{display:grid;grid-template-columns:repeat(3,1fr);gap:5px;min-height:52px}"
    ".vx70-curve{border:1px solid #dbe5ee;border-radius:8px;padding:3px;background:#fff;font-size:7px}"
    ".vx70-curve svg{width:100%;height:39px;display:block}"
    "</style>";

// Takes the strip's own spacing away; the images' height stays the report page's, whose cap keeps
// a lone graph from growing with the page's width.
const std::string kSpacingStyle =
    "<style id='vx73-graph-no-outer-space'>"
    ".vx70-visual{padding:0!important;gap:0!important;width:100%!important;height:100%!important}"
    ".vx70-analyzer-images{gap:0!important;padding:0!important;margin:0!important}"
    ".vx70-analyzer-images figure{margin:0!important;padding:0!important;border:0!important;"
    "border-radius:0!important;box-shadow:none!important}"
    ".vx70-analyzer-images img{display:block!important;width:100%!important;max-width:none!important;"
    "margin:0!important;padding:0!important;object-fit:contain!important}"
    "</style>";

}  // namespace

const std::vector<std::string>& default_indicator_codes() {
  static const std::vector<std::string> codes = {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT"};
  return codes;
}

const std::vector<std::string>& default_curve_codes() {
  static const std::vector<std::string> codes = {"WBC", "RBC", "PLT"};
  return codes;
}

// Order is kept and the first of equal codes wins: " wbc; RBC,,wbc " gives WBC, RBC. When no code
// is left, as with text made of separators alone, the fallback list is returned.
std::vector<std::string> split_codes(const ojson& stored, const std::vector<std::string>& fallback) {
  const std::string text = text_or_number(stored);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view piece) {
    std::string code = unicode_upper(trim(piece));
    if (code.empty() || !seen.insert(code).second) return;
    out.push_back(std::move(code));
  };
  std::size_t start = 0;
  for (const RegexMatch& m : code_separators().find_all(text)) {
    add(std::string_view(text).substr(start, m.begin - start));
    start = m.end;
  }
  // The piece after the last separator, or the whole text when there was none.
  add(std::string_view(text).substr(std::min(start, text.size())));
  return out.empty() ? fallback : out;
}

GraphPrefs graph_prefs(const ojson& prefs) {
  // Gives null for a missing key and also when prefs is no object, so both cases mean cards and
  // curves off and the default codes.
  auto get = [&](std::string_view key) -> const ojson* {
    if (!prefs.is_object()) return nullptr;
    auto it = prefs.find(key);
    return it == prefs.end() ? nullptr : &*it;
  };
  GraphPrefs g;
  const ojson* ind = get(pref::graph_extra_indicators.name);
  const ojson* cur = get(pref::graph_extra_curves.name);
  g.indicators = ind && json_truth(*ind);
  g.curves = cur && json_truth(*cur);
  const ojson* ic = get(pref::graph_indicator_codes.name);
  const ojson* cc = get(pref::graph_curve_codes.name);
  g.indicator_codes = split_codes(ic ? *ic : ojson(kDefaultIndicatorCodes), default_indicator_codes());
  g.curve_codes = split_codes(cc ? *cc : ojson(kDefaultCurveCodes), default_curve_codes());
  return g;
}

// The index, the card's text and the state all take the value from here, so they cannot disagree
// about which field counts.
std::string graph_row_value(const ojson& row) {
  const ConstRowView r(row);
  std::string v = r.value().unless_false();
  return v.empty() ? r.result().unless_false() : v;
}

// Codes are tried before names, and a code of blanks counts as missing. The result is upper case
// to match what split_codes returns.
std::string graph_row_code(const ojson& row) {
  const ConstRowView r(row);
  for (auto key : {"test_code", "code"}) {
    std::string v = trim(r.field(key).unless_false());
    if (!v.empty()) return unicode_upper(v);
  }
  return unicode_upper(trim(
      first_non_empty({r.test_name().unless_false(), r.parameter().unless_false(), r.test_code().unless_false()})));
}

// The second field of each pair is read only when the first is empty. The flag, value and range
// then go together to result_state_of, which decides the state.
std::string result_state(const ojson& row) {
  const ConstRowView r(row);
  std::string flag = trim(r.abnormal_flag().unless_false());
  if (flag.empty()) flag = r.field("flag").unless_false();
  std::string ref = r.reference_range().unless_false();
  if (ref.empty()) ref = r.norma().unless_false();
  return std::string(result_state_name(result_state_of(flag, graph_row_value(row), ref)));
}

// Maps low to 0 and high to 100 percent: for a range of 4 to 10, a 7 sits at 50, and an 11 comes
// to about 116.7 and is held at 98. A missing value, a missing bound or a range that is not
// ascending puts the mark in the middle.
double indicator_position(std::optional<double> value, const RangeBounds& bounds) {
  if (value && bounds.low && bounds.high && *bounds.high > *bounds.low) {
    const double pos = (*value - *bounds.low) / (*bounds.high - *bounds.low) * 100.0;
    if (std::isfinite(pos)) return std::clamp(pos, 2.0, 98.0);
    // An overflowing quotient still has a direction, so it goes to the matching edge; a NaN passes
    // both tests and ends in the middle.
    if (std::isinf(pos)) return pos > 0 ? 98.0 : 2.0;
  }
  return 50.0;
}

// Text taken from the row passes through html_escape before it joins the markup; a new field added
// here needs the same.
std::string indicator_html(const ojson& row) {
  const std::string state = result_state(row);
  const std::string_view marker = state == "high" ? "\u25B2" : state == "low" ? "\u25BC" : "\u25CF";
  const std::string value = graph_row_value(row);
  const ConstRowView r(row);
  const std::string unit = r.unit().unless_false();
  std::string ref = r.reference_range().unless_false();
  if (ref.empty()) ref = r.norma().unless_false();
  // A value that is not a number still gets a card, with its mark at 50, although
  // controlled_graphics_html passes only numeric rows.
  const double pos = indicator_position(result_number(value), range_bounds(ref));

  std::string h = "<div class='vx70-indicator ";
  h += html_escape(state);
  h += "'><div class='vx70-ihead'><b>";
  h += html_escape(graph_row_code(row));
  h += "</b><span>";
  h += marker;
  h += "</span></div><div class='vx70-ivalue'>";
  h += html_escape(value);
  h += " <small>";
  h += html_escape(unit);
  h += "</small></div><div class='vx70-range'><i style='left:";
  h += one_decimal(pos);
  h += "%'></i></div><div class='vx70-ref'>";
  h += ref.empty() ? std::string("\u2014") : html_escape(ref);
  h += "</div></div>";
  return h;
}

// Writes "x,y" points of a bell with a lower shoulder on its right, one point per 4 units of
// width. The same seed gives the same shape. With seed 5 and width 180 the centre is
// 180*(0.42+5/50)=93.6, sigma is 180*0.13=23.4 and the shoulder sits at 129.6. The height must be
// at least 8, or the clamp below has its limits reversed.
std::string curve_path(double seed, int width, int height) {
  // An infinite or NaN seed would make fmod return NaN and spread it to the y of each point.
  if (!std::isfinite(seed)) seed = 0;
  const double w = width;
  const double hgt = height;
  // The remainder keeps the centre between 0.42 and just under 0.56 of the width; in the next line
  // sigma stays between 0.13 and just under 0.18.
  const double c = w * (0.42 + floored_mod(seed, 7) / 50.0);
  const double sigma = w * (0.13 + floored_mod(seed, 5) / 100.0);
  const double shoulder_at = 0.72 * w;
  const double shoulder_sigma = 0.7 * sigma;
  std::string out;
  // Width 180 gives 180/4+1=46 points, each at most 9 characters, as in "180,49.0" and a space.
  out.reserve(46 * 9);
  for (int x = 0; x <= width; x += 4) {
    const double dx = x - c;
    const double ds = x - shoulder_at;
    const double peak = std::exp(-(dx * dx) / (2 * sigma * sigma));
    const double shoulder = 0.22 * std::exp(-(ds * ds) / (2 * shoulder_sigma * shoulder_sigma));
    // SVG y grows downwards, so a taller curve means a smaller y. At height 54 the base is 49 and
    // a peak of 1 reaches 49-41=8; peak and shoulder together can go past the top, hence the clamp
    // to 4.
    double y = hgt - 5 - (peak + shoulder) * (hgt - 13);
    y = std::clamp(y, 4.0, hgt - 4);
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(x);
    out.push_back(',');
    out += one_decimal(y);
  }
  return out;
}

// The viewBox and the base line at 49 assume a 180 by 54 drawing, while curve_path is called with
// its default size; change these together.
std::string curve_card_html(std::string_view code, double seed) {
  std::string h = "<div class='vx70-curve'><b>";
  h += html_escape(code);
  h += "</b><svg viewBox='0 0 180 54' preserveAspectRatio='none'>"
       "<line x1='0' y1='49' x2='180' y2='49' stroke='#CBD5E1' stroke-width='1'></line>"
       "<polyline points='";
  h += curve_path(seed);
  h += "' fill='none' stroke='#167D7F' stroke-width='2.3'></polyline></svg></div>";
  return h;
}

std::string controlled_graphics_html(const ojson& session, const ojson& prefs, bool print_wbc_rbc_plt_messages) {
  const GraphPrefs gp = graph_prefs(prefs);

  // Numeric result rows by code; a later row replaces an earlier one of the same code.
  std::map<std::string, std::pair<const ojson*, double>> by_code;
  if (session.is_object()) {
    auto it = session.find("rows");
    if (it != session.end() && it->is_array()) {
      for (const ojson& row : *it) {
        // The message switch has its effect here alone: it is passed on to the test for technical
        // rows.
        if (!row.is_object() || is_technical_row(row, print_wbc_rbc_plt_messages)) continue;
        std::optional<double> num = result_number(graph_row_value(row));
        // A row without a number is skipped before the index is written, so it does not displace
        // an earlier numeric row of the same code.
        if (!num) continue;
        // Holds a pointer into session, which must stay unchanged until the cards are built.
        by_code[graph_row_code(row)] = {&row, *num};
      }
    }
  }

  std::string figures;
  std::size_t n = 0;
  for (const GraphFile& f : unique_graph_files(session)) {
    figures += "<figure><img src='";
    figures += html_escape(f.uri);
    figures += "' alt='Analyzer graph ";
    figures += std::to_string(++n);
    figures += "'></figure>";
  }

  std::string cards;
  if (gp.indicators) {
    std::size_t count = 0;
    for (const std::string& code : gp.indicator_codes) {
      // Counts cards made, not codes tried, so a code without a result does not use up a place.
      if (count == kMaxIndicatorCards) break;
      auto it = by_code.find(code);
      if (it == by_code.end()) continue;
      cards += indicator_html(*it->second.first);
      ++count;
    }
  }

  std::string curves;
  if (gp.curves) {
    // Here the limit applies to the codes listed, unlike the cards above. With a limit of 3 and
    // the list WBC, RBC, X, PLT, an X without a result leaves two curves and PLT is not looked at.
    const std::size_t limit = std::min(kMaxCurves, gp.curve_codes.size());
    for (std::size_t i = 0; i < limit; ++i) {
      auto it = by_code.find(gp.curve_codes[i]);
      if (it == by_code.end()) continue;
      curves += curve_card_html(gp.curve_codes[i], it->second.second);
    }
  }

  std::string h = kImagesStyle;
  h += "<div class='vx70-visual'>";
  // Empty groups are left out entirely, so the group that remains gets the full width of the flex
  // row. With nothing to show, the style and an empty outer div are still returned.
  if (!figures.empty()) {
    h += "<div class='vx70-analyzer-images'>";
    h += figures;
    h += "</div>";
  }
  if (!cards.empty() || !curves.empty()) {
    h += "<div class='vx70-derived'>";
    if (!cards.empty()) h += "<div class='vx70-indicators'>" + cards + "</div>";
    if (!curves.empty()) h += "<div class='vx70-curves'>" + curves + "</div>";
    h += "</div>";
  }
  h += "</div>";
  return h;
}

std::string compact_graphics_html(const ojson& session, const ojson& prefs, bool print_wbc_rbc_plt_messages) {
  // The spacing rules come first in the text, yet win over the later ones because they are marked
  // !important.
  return kSpacingStyle + controlled_graphics_html(session, prefs, print_wbc_rbc_plt_messages);
}

}  // namespace vx
