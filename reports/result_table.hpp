#pragma once
// The result table of one report page: a header row from the design's columns, one row per shown
// result (name, value with its high/low arrow, unit, reference), or a single message row when no
// row is left. The report's style sheet gives the classes their look:
//   table.result-table (style: --head-bg, --head-color, --result-bg), tr.abnormal.high / .low,
//   td.name-cell / .result-cell / .unit-cell / .norm-cell / .empty, span.abn-arrow.up / .down.
// Every inserted text and attribute value is HTML-escaped; attributes use single quotes.
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

// The message of the empty table (the report's language pass translates it).
inline constexpr std::string_view kEmptyResultsText = "Natija qatorlari topilmadi";

// default_columns: test_name "Parametr nomi" 38, value "Rezultat" 22,
// unit "O‘lchov birlik" 16, reference_range "Norma" 24.
const ojson& default_columns();

// rows:   the page's rows (open records); passed through filter_report_rows with the design first.
// cols:   the design's "columns" ({"key","title","width"}); empty or not a list gives the
//         defaults. Arrow columns (key "arrow" in any case) are never shown; a list without a
//         "unit" column (key in any case) is replaced whole by the defaults.
// el:     the table element; "header_bg", "header_color", "result_bg" are read, an absent or
//         empty one taking "#0f766e", "#ffffff", "#ecfeff".
// design: passed on to the row filter only.
// print_wbc_rbc_plt_messages: the display preference the row filter's technical test reads.
// Nothing given is changed.
std::string result_table_html(const ojson& rows, const ojson& cols, const ojson& el, const ojson& design,
                              bool print_wbc_rbc_plt_messages = true);

}  // namespace vx
