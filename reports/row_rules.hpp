#pragma once
// Report row rules: which rows of a session are results to show, their plain value and unit,
// reference bounds and high/low arrow, and the include/exclude row filter of a design.
// Rows are open records (string keys, text values); a missing field counts as empty text.
// The rules keep no state. The one display-preference switch they depend on
// (print_wbc_rbc_plt_messages, see reports/ui_prefs.hpp) is passed in by the caller.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kArrowUp = "\u2191";
inline constexpr std::string_view kArrowDown = "\u2193";

// The text of a row field by the rule where false reads as nothing (text_unless_false).
std::string row_text(const ojson& row, std::string_view key);

// Name: the first non-empty of test_name, parameter, test_code, trimmed.
std::string clean_name(const ojson& row);
// test_name, test_code, parameter, value, result, unit, reference_range, norma, raw_line,
// abnormal_flag, status joined by single spaces, as stored.
std::string row_blob(const ojson& row);

// First run of [+-]digits[(.|,)digits] in the text; a comma is the decimal point.
std::optional<double> numeric_value(std::string_view text);

struct RefBounds {
  std::optional<double> low;
  std::optional<double> high;
  bool operator==(const RefBounds&) const = default;
};
// Bounds of a reference range text ("4-10", "4,0–10,0 g/L", "<5", ">5", "4 10"); low <= high.
RefBounds reference_bounds(std::string_view text);

// "↑", "↓" or "": the analyzer's flag decides, else the value against the reference range.
std::string abnormal_arrow(const ojson& row);
// "↑", "↓" or "" from the flag's words alone (trimmed, any case): A, H, HH, UP, HIGH, ABOVE or "↑"
// is high; L, LL, LOW, DOWN, BELOW or "↓" low; any other flag ("N", "NORMAL") neither.
std::string_view flag_arrow(std::string_view flag);

// (value without a trailing "[flag]", "(reference)" and " unit", unit trimmed).
std::pair<std::string, std::string> plain_value_and_unit(const ojson& row);

bool is_wbc_rbc_plt_message_row(const ojson& row);
bool is_clinical_comment_row(const ojson& row);

// True when the row is no result to show (metadata, dumps, images, interpretive lines).
// With print_wbc_rbc_plt_messages on, WBC/RBC/PLT message rows escape the base tests.
bool is_technical_row(const ojson& row, bool print_wbc_rbc_plt_messages);

// The fields of a row the rules above read, as row_text gives them (a missing field is empty):
// for a row being made, whose texts are at hand, so the rules need not look them up in the record.
struct RowRuleTexts {
  std::string_view test_name, test_code, parameter, value, result, unit, reference_range, norma, raw_line,
      abnormal_flag, status, attachment_path;
};
// abnormal_arrow, plain_value_and_unit and is_technical_row of the row holding these texts.
std::string abnormal_arrow(const RowRuleTexts& row);
std::pair<std::string, std::string> plain_value_and_unit(const RowRuleTexts& row);
bool is_technical_row(const RowRuleTexts& row, bool print_wbc_rbc_plt_messages);

// Cleaned display rows of a session (new records, each with an "arrow"); the session is not changed.
// Built from raw_items when the session has no row records.
ojson report_result_rows(const ojson& session, bool print_wbc_rbc_plt_messages);

// Include/exclude words: split at runs of '|', ',', ';' and line feeds, trimmed, lowercased.
struct RowFilterWords {
  std::string include;
  std::string exclude;
};

// Positions (into `rows`) of the rows a design keeps, in order: records that are not technical,
// that contain an include word (when there are any) and no exclude word (clinical comment rows
// are never excluded). When the design or its "filters" entry is not a record, only the
// technical rows are dropped.
std::vector<std::size_t> filter_row_positions(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages);
std::vector<std::size_t> filter_row_positions(const ojson& rows, const RowFilterWords& words,
                                              bool print_wbc_rbc_plt_messages);
// The kept rows themselves, unchanged and in order.
ojson filter_report_rows(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages);
ojson filter_report_rows(const ojson& rows, const RowFilterWords& words, bool print_wbc_rbc_plt_messages);

// The row tests above skip a pattern when a plain-text check proves it cannot match, and remember
// the bounds of recent reference texts. These run every pattern and remember nothing; they give
// the same answers and are kept to show that (tests) and for comparison (benchmarks).
namespace row_rules_reference {
bool is_technical_row(const ojson& row, bool print_wbc_rbc_plt_messages);
bool is_clinical_comment_row(const ojson& row);
bool is_wbc_rbc_plt_message_row(const ojson& row);
RefBounds ref_bounds(std::string_view text);
}  // namespace row_rules_reference

}  // namespace vx
