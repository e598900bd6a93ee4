#pragma once
// The classic result list: one row per session, the patient columns followed by one column per
// parameter name. The dashboard covers it; it stays the selection model of printing and copying.
// Here are its columns, rows and sort, and its settings file (ResultUiConfig,
// "vexal_result_ui_config.json"); the widget only shows what these compute.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/catalog.hpp"
#include "common/records.hpp"
#include "common/sessions.hpp"

namespace vx {

inline constexpr const char* kDefaultSortCol = "last_timestamp";
inline constexpr int kResultColumnMinWidth = 75;
inline constexpr int kParamColumnWidth = 115;

// The application's `result_base_cols`, `result_headings` and `result_widths` with the sort state.
struct ResultListLayout {
  std::vector<std::string> base_cols{"timestamp", "patient_name", "patient_id", "sample_id"};
  ojson headings =
      ojson{{"timestamp", "Vaqt"}, {"patient_name", "Bemor"}, {"patient_id", "Bemor ID"}, {"sample_id", "Sample"}};
  std::vector<std::pair<std::string, int>> widths{
      {"timestamp", 145}, {"patient_name", 210}, {"patient_id", 120}, {"sample_id", 130}};
  std::string sort_col = kDefaultSortCol;
  bool sort_reverse = true;
};

struct ResultColumn {
  std::string id;
  std::string heading;
  int width = kParamColumnWidth;
  int min_width = kResultColumnMinWidth;
  bool stretch = false;     // parameter columns only
  bool align_left = false;  // patient_name only; the others are centred
};

struct ResultListRow {
  std::string key;                  // the session key, the row's id
  std::vector<std::string> values;  // one per column
  // Not 0: names these values; a row given again with the same version is the same (ResultRowCache).
  std::uint64_t version = 0;
};

// The start-up headings in the current language (result list catalog), once after the language
// variable exists. Returns the (column, text) pairs the list itself shows too.
std::vector<std::pair<std::string, std::string>> apply_startup_headings(ResultListLayout& layout, Lang lang);

// Column refresh: `birth_date` after `patient_name` (second when that is missing) with its heading
// in `lang`; then the base columns and every parameter name that is not a base column.
std::vector<ResultColumn> refresh_result_columns(ResultListLayout& layout,
                                                 const std::vector<std::string>& param_columns, Lang lang);

// Rows of every session in sort order (stable: equal keys keep the sessions' order).
std::vector<ResultListRow> build_result_rows(const SessionMap& sessions, const std::vector<ResultColumn>& columns,
                                             const ResultListLayout& layout);

// The rows of build_result_rows, kept from one rebuild to the next: a session whose generation
// is still the one its row was read at is not read again, and its row keeps its version, so the
// list leaves it as it is. A rebuild then costs the sort, not every cell of every session.
class ResultRowCache {
 public:
  // In sort order; the rows stay valid until the next build.
  const std::vector<const ResultListRow*>& build(const SessionMap& sessions, const std::vector<ResultColumn>& columns,
                                                 const ResultListLayout& layout);

 private:
  struct Kept {
    std::uint64_t serial = 0;  // 0: nothing kept
    std::uint64_t generation = 0;
    std::uint64_t seen = 0;  // the build that last met the session
    std::string sort_key;
    ResultListRow row;
  };
  std::uint64_t map_ = 0;
  std::vector<std::pair<std::string, bool>> columns_;  // id and whether it is a parameter's
  std::string sort_col_;
  std::vector<std::string> base_cols_;
  std::vector<Kept> kept_;  // by the session's slot
  std::vector<const ResultListRow*> rows_;
  std::uint64_t builds_ = 0;
  std::uint64_t versions_ = 0;
};

// The text a sort by `sort_col` compares for one session.
std::string result_sort_key(const ojson& session, const std::string& sort_col,
                            const std::vector<std::string>& base_cols);

// Only the sort order is read back; a missing, unreadable or malformed file gives the defaults.
void read_result_ui_sort(const std::filesystem::path& file, ResultListLayout& layout);

// The file's object: headings, the widths of the list's columns (the stored widths when the
// list has none), the sort column and direction.
ojson result_ui_config_json(const ResultListLayout& layout,
                            const std::vector<std::pair<std::string, int>>& column_widths);
// Written over the file in place; false when that failed (callers ignore it).
bool save_result_ui_config(const std::filesystem::path& file, const ResultListLayout& layout,
                           const std::vector<std::pair<std::string, int>>& column_widths);

}  // namespace vx
