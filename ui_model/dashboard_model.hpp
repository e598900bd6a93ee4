#pragma once
// The patient dashboard without its widgets: what the list shows and in which order, the checks,
// the header's link status, the result card's rows and states, and the live visual's geometry. The
// window lays widgets over this and draws what it is given; everything here runs on the window
// thread and is tested without a display.
//
// The high/low rule is the shared one of reports/result_state.hpp (flag first, else the value's first
// number against the reference bounds), the same the report's indicator cards print. It colours the
// result rows, marks patients in the list and colours the indicator cards; it is not the report row
// rules' arrow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "common/records.hpp"
#include "common/dates.hpp"
#include "common/sessions.hpp"
#include "reports/result_state.hpp"
#include "ui_model/checked_keys.hpp"

namespace vx::dashboard {

// Between the parts of the patient meta line and of the count text.
inline constexpr std::string_view kMetaSeparator = "   \u00B7   ";

// ---- timing ----

inline constexpr std::int64_t kResultRefreshDelayMs = 70;    // result intake -> list refresh
inline constexpr std::int64_t kDefaultRefreshDelayMs = 100;  // result list rebuilt, and the default
inline constexpr std::int64_t kTypingRefreshDelayMs = 140;   // search, From or To text changed
inline constexpr std::int64_t kHealthTickMs = 1000;
inline constexpr double kDeviceOnlineSeconds = 20.0;         // last packet younger than this: online
inline constexpr int kStackBelowWidthPx = 1080;              // narrower frames stack the two cards
inline constexpr std::int64_t kPhonePopupBlurCloseMs = 120;  // focus lost -> close when nothing has focus
inline constexpr int kPhonePopupWidth = 430;
inline constexpr int kPhonePopupHeight = 150;

// ---- texts ----

// The dashboard catalog (texts/dashboard.tsv). Lookup: the language, else Uzbek, else the key.
const TextCatalog& catalog();
inline std::string t(Lang lang, std::string_view key) { return catalog().t(lang, key); }
// "RE ROZ Uzivaderaz 6.10 — " and the control center's `app_title`.
std::string window_title(Lang lang);
// The title result intake writes on arrival: "✓ " and `received`.
std::string arrival_title(Lang lang);
// `deleted`, a space and the count in parentheses.
std::string deleted_message(Lang lang, std::size_t count);
// The delete question: `confirm_delete`, then the one patient's name (else sample id, else key)
// on a line of its own, or the number of patients in parentheses.
std::string confirm_delete_message(Lang lang, const SessionMap& sessions, const std::vector<std::string>& keys);
// `visible`: n   ·   `selected`: m
std::string count_text(Lang lang, std::size_t visible, std::size_t checked);
// Icon name of a button ("" for none). Buttons: select_visible, clear, invert, delete_selected,
// edit, restore, delete, print_selected, print, pdf_selected, pdf, send, formulas, settings,
// new_patient, patients_title.
std::string_view button_icon(std::string_view button, Lang lang);

// ---- result rows ----

using RowState = ResultState;
std::string_view state_name(RowState state);  // "high", "low", "normal", "text"
std::string_view state_mark(RowState state);  // "▲", "▼", "●", "•"

using Bounds = RangeBounds;

// `_numeric`: result_number.
std::optional<double> numeric(std::string_view text);
// `_range_bounds`: vx::range_bounds.
Bounds range_bounds(std::string_view text);
std::string row_reference(const ojson& row);  // reference_range, else norma
std::string row_value(const ojson& row);      // value when not empty, else result
std::string row_name(const ojson& row);       // test_name, else parameter, else test_code
std::string row_code(const ojson& row);       // test_code, else code, else the name; trimmed, upper case
// `result_state`: result_state_of the flag (abnormal_flag, else flag), the shown value and the
// reference, each read by the record rule; a saved attachment row is text.
RowState result_state(const ojson& row);

struct RowColours {
  std::string_view text;
  std::string_view background;  // "" keeps the table's background
};
RowColours result_row_colours(RowState state);

// `_visible_rows`: the rows not hidden for the session's patient; every record row when that lookup
// fails. Creates the patient's record in the workspace when missing.
std::vector<const ojson*> visible_rows_of(const ojson& session, ojson& workspace);

// ---- patient list ----

enum class PatientMark { none, abnormal, normal, text };
struct StatusCounts {
  std::size_t normal = 0;
  std::size_t abnormal = 0;
  std::size_t text = 0;
  bool operator==(const StatusCounts&) const = default;
};
StatusCounts status_counts(const std::vector<const ojson*>& rows);  // `_status_counts`
PatientMark patient_mark(const StatusCounts& counts);               // abnormal > normal > text > none
std::string_view patient_mark_colour(PatientMark mark);             // "" for none
std::string_view patient_row_background(std::size_t index);         // first, third, ... "#F8FAFC"

// The session's time for sorting and the date window: last_timestamp, else timestamp.
std::optional<LocalDateTime> session_time(const ojson& session);

// `filter_keys`: the keys of the sessions that are not deleted, match the query and lie in the
// window, newest first; equal times keep their order; an unreadable time counts as the earliest.
std::vector<std::string> filter_keys(const SessionMap& sessions, const ojson& workspace, std::string_view query,
                                     const std::optional<LocalDateTime>& start,
                                     const std::optional<LocalDateTime>& end);

enum class PatientColumn { check, name, birth, phone, edit, results, date };
struct PatientRow {
  std::string key;
  bool checked = false;
  std::string check;  // "☑" / "☐"
  std::string name;   // patient_name, else patient_id, else the key
  std::string birth;  // birth_date, trimmed
  std::string phone;
  std::string edit;     // "✎"
  std::string results;  // "<visible rows>  ›"
  std::string date;     // last_timestamp
  std::size_t result_count = 0;
  PatientMark mark = PatientMark::none;
  std::string_view background;  // by place in the list
};
PatientRow make_patient_row(const std::string& key, const ojson& session, ojson& workspace, bool checked,
                            std::size_t index);

// What a single left click on a patient row does, by column. `consumed`: the tree's own click
// handling does not follow.
enum class ClickAction { none, toggle_check, phone_popup, open_card };
struct ClickRule {
  ClickAction action = ClickAction::none;
  bool consumed = false;
};
ClickRule patient_click_rule(PatientColumn column);

// The phone popup's top-left corner: 180 px left of the click, 24 px below it, never closer than
// 5 px to the screen's left or top edge.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
Point phone_popup_origin(Point click, Point screen_top_left = {});
bool has_phone(const ojson& session);  // trimmed phone not empty; else the missing-phone box

// From and To texts of a quick range: none empties both; 1, 7 or 30 days end today.
struct QuickRange {
  std::string from;
  std::string to;
};
QuickRange quick_range(std::optional<int> days, const LocalDateTime& today);

// Column layout of the two trees.
enum class Align { left, centre };
struct ColumnSpec {
  std::string_view id;
  int width;
  bool stretches;
  Align align;
};
inline constexpr int kPatientColumnMinWidth = 42;
inline constexpr int kResultColumnMinWidth = 30;
inline constexpr ColumnSpec kPatientColumns[] = {
    {"check", 44, false, Align::centre}, {"name", 205, true, Align::left},   {"birth", 96, false, Align::centre},
    {"phone", 120, true, Align::left},   {"edit", 68, false, Align::centre}, {"results", 84, false, Align::centre},
    {"date", 132, true, Align::left},
};
inline constexpr ColumnSpec kResultColumns[] = {
    {"state", 34, false, Align::centre}, {"code", 72, false, Align::centre},   {"name", 155, true, Align::left},
    {"value", 86, false, Align::centre}, {"unit", 78, false, Align::centre},   {"reference", 115, true, Align::left},
    {"flag", 54, false, Align::centre},  {"source", 74, false, Align::centre},
};
std::string patient_column_heading(std::size_t column, Lang lang);
std::string result_column_heading(std::size_t column, Lang lang);
// The inline editor edits the name, value, unit, reference and flag columns only.
bool result_column_editable(std::size_t column);

// ---- result card ----

struct ResultRowView {
  std::string id;  // the row id; "ROW:<position>" written into a row shown without one
  RowState state = RowState::text;
  std::string mark, code, name, value, unit, reference, flag, source;
  std::string error;  // why a workspace formula gave no value; empty when the row is fine
  RowColours colours;
};
struct ResultPanel {
  std::optional<std::string> key;  // none: no patient shown
  std::string title;               // `no_patient` without a patient
  std::string meta;                // birth date · phone · ID: … · Sample: … · last time
  std::vector<ResultRowView> rows;
};
// "Formula", "Manual" or "Analyzer" (the same in every language).
std::string row_source(const ojson& row, const ojson& workspace);
// `_show_session` without the widgets: the card for `key` (no patient when it names no session).
ResultPanel build_result_panel(SessionMap& sessions, ojson& workspace, std::string_view key, Lang lang);

// Hiding and restoring rows of a patient's record (created when missing). True when the record
// changed. The window then saves the workspace (failure ignored), applies it to the session again,
// rebuilds the result list (which schedules a list refresh) and shows the patient again.
bool hide_rows(ojson& workspace, const std::string& key, const std::vector<std::string>& row_ids);
bool restore_rows(ojson& workspace, const std::string& key);

// ---- live visual ----

inline constexpr std::size_t kMaxVisualCards = 6;
inline constexpr double kVisualMinWidth = 360;
inline constexpr double kVisualMinHeight = 120;

struct VisualPrefs {
  bool indicators = false;
  std::vector<std::string> codes;  // upper case, in the configured order
};
// The graph preferences the visual reads: graph_extra_indicators, graph_indicator_codes.
VisualPrefs visual_prefs(const ojson& prefs);

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
enum class Anchor { west, centre };  // the point is the text's left-middle or its centre
struct VisualText {
  std::string text;
  Point at;
  Anchor anchor = Anchor::centre;
  std::string_view colour;
  int points = 10;
  bool bold = true;
  std::string_view family = "Segoe UI";
};
struct VisualCard {
  std::string code;
  RowState state = RowState::normal;
  Rect rect;
  std::string_view fill;
  std::string_view outline = "#D8E3E8";  // 1 px
  std::string_view accent;
  VisualText code_label, value_label, unit_label;
  std::optional<Rect> track;  // with the marker and range text only when both bounds exist, high > low
  std::string_view track_colour = "#DCE6EA";
  std::optional<Rect> marker;  // filled with the accent colour
  std::optional<VisualText> range_label;
  double position = 0;  // the value's place along the track, 0 to 1
};
struct VisualLayout {
  double width = kVisualMinWidth;  // the drawing area: the canvas but at least 360 x 120
  double height = kVisualMinHeight;
  Rect background;
  std::string_view background_fill = "#F5F8FA";
  std::optional<VisualText> notice;  // centred: passive, no patient, or no cards
  std::vector<VisualCard> cards;
};

// The rows the cards show: visible rows with a number, keyed by code (a later row replaces an
// earlier one), taken in the configured order, at most six.
std::vector<const ojson*> indicator_rows(const std::vector<const ojson*>& rows, const std::vector<std::string>& codes);
// Up to six significant digits, no trailing zeros or point: 4.0 -> "4", 150.5 -> "150.5".
std::string format_bound(double value);
// `_draw_live_visual` as geometry. `rows`: the shown session's visible rows, nullptr without one.
VisualLayout layout_visual(double width, double height, const std::vector<const ojson*>* rows, const VisualPrefs& prefs,
                           Lang lang);

// ---- header link status ----

double epoch_seconds(std::chrono::system_clock::time_point t);
// Online while the last packet is set and under 20 s old.
bool device_online(const LinkActivity& link, double now_seconds);
// "🟢 online" / "🟡 waiting" (listener running) / "🔴 <listener status, else waiting>", then
// "  ·  Packets: n" and, once a result came, "  ·  Last result: HH:MM:SS" (local time).
std::string link_status_text(const LinkActivity& link, bool listener_running, std::string_view listener_status,
                             double now_seconds, Lang lang);

// Runs `tick` at once and then every second until destroyed.
class HealthTicker {
 public:
  HealthTicker(Scheduler& scheduler, std::function<void()> tick);
  ~HealthTicker();
  HealthTicker(const HealthTicker&) = delete;
  HealthTicker& operator=(const HealthTicker&) = delete;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The one shared refresh debounce: each request replaces the pending one, so a burst of requests
// closer together than the delay ends in a single refresh. It belongs to the application, not to
// one dashboard: a refresh requested before a rebuild refreshes the new dashboard.
class RefreshDebouncer {
 public:
  RefreshDebouncer(Scheduler& scheduler, std::function<void()> refresh);
  ~RefreshDebouncer();
  RefreshDebouncer(const RefreshDebouncer&) = delete;
  RefreshDebouncer& operator=(const RefreshDebouncer&) = delete;
  void schedule(std::int64_t delay_ms = kDefaultRefreshDelayMs);
  void cancel();
  bool pending() const;

 private:
  Scheduler& scheduler_;
  std::function<void()> refresh_;
  TimerPtr timer_;
};

// Side by side at 1,080 px and wider, stacked below, whatever the lists hold: a cell that does not
// fit is shortened, the layout never gives way to it. update() tells when the cards must be re-gridded.
class PanelStacking {
 public:
  bool update(int frame_width);  // true when the layout changes
  bool stacked() const { return stacked_; }

 private:
  bool stacked_ = false;  // a new dashboard starts side by side
};

// ---- the dashboard's state ----

// One dashboard's state: the texts of the filter bar, the checked keys, the visible keys, the
// focused row and the current key, with the list and card last built.
class DashboardModel {
 public:
  std::string search_text;
  std::string from_text;
  std::string to_text;

  // `_dashboard_refresh`: reads the date window (an unreadable date returns false and leaves
  // everything as it was), computes the visible keys, drops checks of keys that are no sessions,
  // builds the rows, keeps the focused row when it is still listed (else focuses the first) and
  // shows the focused patient in the card.
  bool refresh(SessionMap& sessions, ojson& workspace, Lang lang, bool keep_focus = true);

  const std::vector<PatientRow>& rows() const { return rows_; }
  // How many patient rows were built from their sessions since this model was made: a refresh
  // builds only those of sessions changed since the last one (or whose hidden rows changed).
  std::size_t rows_built() const { return rows_built_; }
  // Names the build each of rows() holds: a row of the same revision shows the same texts and
  // mark (its check and background go by the refresh).
  const std::vector<std::uint64_t>& row_revisions() const { return row_revisions_; }
  // Whether the last refresh changed a row, its place or its check; repeated refreshes of one
  // arrival leave the list as the first left it.
  bool listing_changed() const { return listing_changed_; }
  const std::vector<std::string>& visible_keys() const { return visible_; }
  std::string count_text(Lang lang) const { return dashboard::count_text(lang, visible_.size(), checked_.size()); }

  // The tree's focused row, as the window reports it; refresh() sets it too.
  const std::optional<std::string>& focused_key() const { return focused_; }
  void set_focused_key(std::optional<std::string> key) { focused_ = std::move(key); }

  // Checks. None of these refreshes; the window refreshes right after.
  const std::set<std::string>& checked() const { return checked_.keys(); }
  bool is_checked(const std::string& key) const { return checked_.contains(key); }
  // `_toggle_checked`: true checks, false unchecks, none flips; keys that are no sessions are ignored.
  void toggle_checked(const SessionMap& sessions, const std::vector<std::string>& keys, std::optional<bool> state);
  void select_visible(const SessionMap& sessions) { toggle_checked(sessions, visible_, true); }
  void clear_checks() { checked_.clear(); }
  void invert_visible(const SessionMap& sessions) { toggle_checked(sessions, visible_, std::nullopt); }

  // The result card.
  const ResultPanel& panel() const { return panel_; }
  const std::optional<std::string>& current_key() const { return current_; }
  // `_show_session`: builds the card for the key and makes it current (none when no session).
  const ResultPanel& show_session(SessionMap& sessions, ojson& workspace, std::string_view key, Lang lang);
  // `_selected_patient_key`: the current key when a session, else the focused row when a session.
  std::optional<std::string> selected_patient_key(const SessionMap& sessions) const;
  // `_selected_or_current`: the checked keys that are sessions, else the selected patient, else none.
  std::vector<std::string> selected_or_current(const SessionMap& sessions) const;
  // After the workspace moved `keys` to the trash: they leave the checks and the current key is
  // cleared; the window then refreshes without keeping the focused row.
  void forget_deleted(const std::vector<std::string>& keys);

  // `_quick_dates`: sets From and To; the window refreshes at once.
  void quick_dates(std::optional<int> days, const LocalDateTime& today);

 private:
  CheckedKeys checked_;
  std::vector<std::string> visible_;
  std::vector<PatientRow> rows_;
  std::optional<std::string> focused_;
  std::optional<std::string> current_;
  ResultPanel panel_;

  // What a refresh keeps of each session, by the session's slot. The time and the search match
  // hold while the session's generation does; the row as make_patient_row built it holds while
  // the generation and the patient's hidden rows do.
  struct Kept {
    std::uint64_t serial = 0;  // 0: nothing kept
    std::uint64_t generation = 0;
    std::optional<LocalDateTime> time;
    std::uint64_t query_epoch = 0;  // the query `matched` was found for; 0: none
    bool matched = false;
    bool built = false;
    std::uint64_t revision = 0;  // names this build of the row
    std::string record_key;      // the session's own key, which its workspace record goes by
    std::size_t record_place = 0;
    ojson hidden;  // the record's hidden rows as the row was built
    PatientRow row;
  };
  struct Records;
  bool row_is_current(Kept& kept, Records& records) const;
  void build_row(Kept& kept, const SessionMap::Entry& entry, ojson& workspace);
  std::vector<Kept> kept_;
  std::uint64_t kept_map_ = 0;  // the identity of the map the kept rows came from
  std::uint64_t revisions_ = 0;
  std::size_t rows_built_ = 0;
  std::string query_seen_;
  std::uint64_t query_epoch_ = 1;
  bool listing_changed_ = true;
  std::vector<std::uint64_t> row_revisions_;  // the build each of rows_ holds
};

}  // namespace vx::dashboard
