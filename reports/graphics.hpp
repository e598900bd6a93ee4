#pragma once
// The graphics block of a report page: the analyzer's graph images of a session and, when the
// user switches them on, indicator cards for chosen parameters and small drawn curves. The curves
// are decorative: each is shaped from one result value alone, not from analyzer histogram data.
//
// Graph preferences (keys of the preferences file):
//   graph_extra_indicators  switch, default off: add indicator cards
//   graph_extra_curves      switch, default off: add drawn curves
//   graph_indicator_codes   codes, default "WBC,RBC,HGB,HCT,MCV,MCH,MCHC,PLT"
//   graph_curve_codes       codes, default "WBC,RBC,PLT"
// Nothing here keeps state; every inserted text and attribute value is HTML-escaped and image
// sources are file URIs of existing files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pref_keys.hpp"
#include "common/records.hpp"
#include "reports/result_state.hpp"

namespace vx {

inline constexpr std::string_view kDefaultIndicatorCodes = pref::graph_indicator_codes.fallback;
inline constexpr std::string_view kDefaultCurveCodes = pref::graph_curve_codes.fallback;
inline constexpr std::size_t kMaxIndicatorCards = 12;
inline constexpr std::size_t kMaxCurves = 8;
inline constexpr int kCurveWidth = 180;
inline constexpr int kCurveHeight = 54;

const std::vector<std::string>& default_indicator_codes();
const std::vector<std::string>& default_curve_codes();

// The stored value as text (numbers in JSON form, anything else but text as ""), split at runs of
// commas, semicolons and white space; pieces trimmed and upper-cased, empty ones and repeats
// dropped (the first occurrence fixes the order). Nothing left gives the fallback list.
std::vector<std::string> split_codes(const ojson& stored, const std::vector<std::string>& fallback);

struct GraphPrefs {
  bool indicators = false;
  bool curves = false;
  std::vector<std::string> indicator_codes;
  std::vector<std::string> curve_codes;
};
// The four graph keys of a preferences record (switches: false, 0, "", [], {}, null and missing
// are off, any other value on).
GraphPrefs graph_prefs(const ojson& prefs);

// Helpers over result rows, as the workspace window defines them.
// `value` when present and not empty, else `result`; "" when neither.
std::string graph_row_value(const ojson& row);
// `test_code`, else `code`, else the row's name (test_name, parameter, test_code), trimmed and
// upper-cased.
std::string graph_row_code(const ojson& row);
// The card's state by the shared rule (result_state_of, reports/result_state.hpp) as its class
// name: "high", "low", "normal" or "text". The flag is abnormal_flag, else flag; the value the
// shown one (graph_row_value); the reference reference_range, else norma; false reads as nothing.
std::string result_state(const ojson& row);

// The marker position of a card, in percent: (value - low) / (high - low) * 100 clamped to
// 2..98 when the number and both bounds exist and high > low; else 50.
double indicator_position(std::optional<double> value, const RangeBounds& bounds);
// One indicator card (code, state marker, value and unit, range bar, reference or "—").
std::string indicator_html(const ojson& row);

// SVG polyline points of a decorative curve seeded with a result value: 46 points x = 0, 4 .. 180,
// each "x,y" with y written with one decimal. A seed that is not finite counts as 0.
std::string curve_path(double seed, int width = kCurveWidth, int height = kCurveHeight);
// One curve card: the code and an inline SVG with a baseline and the curve.
std::string curve_card_html(std::string_view code, double seed);

// The block body: its style element, then the images, cards and curves of the session.
// `prefs` is the preferences record (read once per report); `print_wbc_rbc_plt_messages` is the
// display preference the technical-row test reads.
std::string controlled_graphics_html(const ojson& session, const ojson& prefs, bool print_wbc_rbc_plt_messages);
// The report's graphics block: the spacing style (id vx73-graph-no-outer-space), then the body.
std::string compact_graphics_html(const ojson& session, const ojson& prefs, bool print_wbc_rbc_plt_messages);

}  // namespace vx
