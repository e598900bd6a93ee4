#pragma once
// The batch print center without its widgets: which sessions it lists and in which order, the
// filter by text and date, the checks, the rows' texts and colours and the count badge. The window
// lays a tree table over this, draws the rows it is given and calls print_checked /
// export_checked_pdf (reports/print_actions.hpp) with checked_keys().
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/platform.hpp"
#include "common/records.hpp"
#include "common/dates.hpp"
#include "common/sessions.hpp"
#include "ui_model/checked_keys.hpp"

namespace vx::batch {

// The batch catalog (18 keys); a key it lacks comes from the patient workspace catalog.
const TextCatalog& catalog();
inline std::string t(Lang lang, std::string_view key) { return catalog().t(lang, key); }

// `_sorted_sessions`: every session, newest `last_timestamp` first; a time that does not parse
// counts as the earliest, so those come last; equal times keep the sessions' order.
std::vector<const SessionMap::Entry*> sorted_sessions(const SessionMap& sessions);

// `filter_session_keys`: in sorted order, lays the patient workspace over each session (listed or
// not), then drops sessions outside the bounds (a session without a readable time is dropped by
// either bound), those whose search text does not hold the trimmed, lower-cased query, and those
// with an empty key. `lang` is the application's language code.
std::vector<std::string> filter_session_keys(SessionMap& sessions, ojson& workspace, std::string_view lang,
                                             std::string_view query = {},
                                             const std::optional<LocalDateTime>& start = std::nullopt,
                                             const std::optional<LocalDateTime>& end = std::nullopt);

// ---- the list ----

enum class Align { left, centre };
struct Column {
  std::string_view id;
  std::string_view heading_key;  // "" for the check column, whose heading is "✓"
  int width;
  bool stretches;
  Align align;
};
inline constexpr int kColumnMinWidth = 50;
inline constexpr Column kColumns[] = {
    {"check", "", 58, false, Align::centre},
    {"date", "date", 150, true, Align::centre},
    {"name", "name", 235, true, Align::left},
    {"birth", "birth", 110, true, Align::centre},
    {"patient_id", "patient_id", 120, true, Align::centre},
    {"sample", "sample", 135, true, Align::centre},
    {"phone", "phone", 145, true, Align::left},
    {"parameters", "parameters", 95, false, Align::centre},
    {"status", "status", 105, true, Align::centre},
};
inline constexpr std::size_t kColumnCount = std::size(kColumns);
std::string column_heading(std::size_t column, Lang lang);

inline constexpr std::string_view kCheckedBackground = "#ecfdf5";
// An unchecked row: white at even places of the list, counting from 0, #f8fafc at odd ones.
std::string_view row_background(bool checked, std::size_t index);

struct Row {
  std::string key;  // the row id
  bool checked = false;
  std::string check;  // "☑" / "☐"
  std::string date;   // last_timestamp
  std::string name;   // patient_name
  std::string birth;  // birth_date
  std::string patient_id;
  std::string sample;  // sample_id
  std::string phone;
  std::string parameters;  // the number of rows the patient's record does not hide
  std::string status;
  std::string_view background;
  // The texts in column order (kColumns).
  std::vector<std::string> cells() const;
};

// ---- the window's state ----

// Window sizes.
inline constexpr int kWidth = 1260, kHeight = 790, kMinWidth = 980, kMinHeight = 640;

class BatchPrintCenter {
 public:
  // Starts with these keys checked, keeping only keys that have a session.
  explicit BatchPrintCenter(const SessionMap& sessions, const std::vector<std::string>& initial_checks = {});

  // The filter row's texts; typing in From and To alone does not refresh.
  std::string search_text;
  std::string from_text;
  std::string to_text;

  // The refresh: reads From and To as whole days (a From later than To: the two days are swapped
  // and both are included); an unreadable date shows `patients` / `invalid_date` through
  // `messages` and returns false with the list as it was. Otherwise lists
  // filter_session_keys(search text, bounds), keeps the focused row when it is listed again
  // (else no row has the focus) and rebuilds the rows.
  bool refresh(SessionMap& sessions, ojson& workspace, std::string_view lang, MessageSink& messages);

  const std::vector<std::string>& visible_keys() const { return visible_; }
  const std::vector<Row>& rows() const { return rows_; }
  const std::optional<std::string>& focused_key() const { return focused_; }
  void set_focused_key(std::optional<std::string> key) { focused_ = std::move(key); }

  // ---- checks: each redraws the rows' marks and backgrounds; none refreshes the list ----
  const std::set<std::string>& checked() const { return checked_.keys(); }
  std::vector<std::string> checked_keys() const { return {checked_.keys().begin(), checked_.keys().end()}; }
  bool is_checked(const std::string& key) const { return checked_.contains(key); }
  // Sets (true), clears (false) or toggles (none) each key that has a session.
  void set_checked(const SessionMap& sessions, const std::vector<std::string>& keys, std::optional<bool> state);
  // A click in the check column: toggles that row and focuses it.
  void click_check(const SessionMap& sessions, const std::string& key);
  // Space: toggles the selected rows, else the focused row.
  void toggle_selection(const SessionMap& sessions, const std::vector<std::string>& selected);
  // A click on the check heading: unchecks every visible row when all of them are checked
  // (nothing happens with an empty list), else checks every visible row.
  void heading_click(const SessionMap& sessions);
  void select_visible(const SessionMap& sessions) { set_checked(sessions, visible_, true); }  // also Ctrl+A
  void select_all(const SessionMap& sessions);  // every session, hidden by the filter or not
  void clear_all();
  void invert(const SessionMap& sessions) { set_checked(sessions, visible_, std::nullopt); }

  // `today`, `days7`, `days30` (1, 7, 30) and `all` (none): sets From and To; then refresh.
  void quick_dates(std::optional<int> days, const LocalDateTime& today);

  // `checked`: n  •  m `pages`
  std::string badge_text(Lang lang) const;

 private:
  void redraw_marks();

  CheckedKeys checked_;
  std::vector<std::string> visible_;
  std::vector<Row> rows_;
  std::optional<std::string> focused_;
};

}  // namespace vx::batch
