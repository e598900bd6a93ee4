/*
 * Turns the session map into the rows of a filtered, checkable list. A refresh reads the date
 * texts, sorts and filters the sessions, then rebuilds the keys and rows together. Checks are kept
 * apart from the rows, by session key, so a row hidden by the filter keeps its check. Each change
 * of checks ends by copying the marks back into the rows. Changing the search or date texts has no
 * effect on the list until the next refresh.
 */
#include "ui_model/batch_print.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "patients/workspace_apply.hpp"
#include "ui_model/dashboard_model.hpp"

namespace vx::batch {
const TextCatalog& catalog() { return text_catalog(CatalogId::batch_print); }

std::vector<const SessionMap::Entry*> sorted_sessions(const SessionMap& sessions) {
  // Holds the time parsed once per session, so the sort does not parse text again at each
  // comparison.
  struct Item {
    const SessionMap::Entry* entry;
    std::optional<LocalDateTime> time;
  };
  std::vector<Item> items;
  items.reserve(sessions.size());
  // The pointers lead into the caller's map, so the result is usable only while those entries stay
  // in place.
  for (const auto& e : sessions) items.push_back({&e, parse_datetime(text_field(e.session, "last_timestamp"))});
  // Newest first; std::nullopt compares below every time, so unreadable times come last.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time > b.time; });
  std::vector<const SessionMap::Entry*> out;
  out.reserve(items.size());
  for (const Item& i : items) out.push_back(i.entry);
  return out;
}

namespace {

// The key is the session's own "key" field, not the map key it was found under; the pointer leads
// into the caller's map.
struct Listed {
  std::string key;
  const ojson* session;
};

std::vector<Listed> filter_sessions(SessionMap& sessions, ojson& workspace, std::string_view lang,
                                    std::string_view query, const std::optional<LocalDateTime>& start,
                                    const std::optional<LocalDateTime>& end) {
  const std::string q = trim(query);
  std::vector<std::string> order;
  order.reserve(sessions.size());
  // The sorted entries are const, while the workspace has to be written into the sessions. Their
  // map keys are therefore copied and each session is looked up again for writing. The order comes
  // from the timestamps as they stand before that writing.
  for (const SessionMap::Entry* e : sorted_sessions(sessions)) order.push_back(e->key);
  std::vector<Listed> listed;
  for (const std::string& map_key : order) {
    ojson* session = sessions.find(map_key);
    if (!session) continue;
    // This has to come before the tests below, since the date, the search text and the key are all
    // read from the session with the workspace laid over it. The change stays in the caller's map.
    apply_workspace_to_session(*session, workspace, lang);
    if (start || end) {
      std::optional<LocalDateTime> time = parse_datetime(text_field(*session, "last_timestamp"));
      if (!time) continue;
      // Both bounds are inclusive: a session exactly at the start or the end stays listed.
      if (start && *time < *start) continue;
      if (end && *time > *end) continue;
    }
    if (!q.empty() && !search_text_matches(session_search_text(*session), q)) continue;
    std::string key = text_field(*session, "key");
    if (key.empty()) continue;
    listed.push_back({std::move(key), session});
  }
  return listed;
}

}  // namespace

std::vector<std::string> filter_session_keys(SessionMap& sessions, ojson& workspace, std::string_view lang,
                                             std::string_view query, const std::optional<LocalDateTime>& start,
                                             const std::optional<LocalDateTime>& end) {
  std::vector<std::string> keys;
  for (Listed& l : filter_sessions(sessions, workspace, lang, query, start, end)) keys.push_back(std::move(l.key));
  return keys;
}

// A column past the last gives an empty text instead of reading outside the table.
std::string column_heading(std::size_t column, Lang lang) {
  if (column >= kColumnCount) return {};
  if (kColumns[column].heading_key.empty()) return "✓";
  return t(lang, kColumns[column].heading_key);
}

std::string_view row_background(bool checked, std::size_t index) {
  if (checked) return kCheckedBackground;
  return index % 2 == 0 ? "#ffffff" : "#f8fafc";
}

// The order has to follow kColumns by hand; a column added or moved there needs the same change
// here.
std::vector<std::string> Row::cells() const {
  return {check, date, name, birth, patient_id, sample, phone, parameters, status};
}

// There are no rows yet, so this only records the checks; the list stays empty until the first
// refresh.
BatchPrintCenter::BatchPrintCenter(const SessionMap& sessions, const std::vector<std::string>& initial_checks) {
  set_checked(sessions, initial_checks, true);
}

bool BatchPrintCenter::refresh(SessionMap& sessions, ojson& workspace, std::string_view lang, MessageSink& messages) {
  const Lang ui = language_of(lang);
  // The dates are read before any state changes, which is what leaves the old list whole when one
  // is unreadable.
  const DateWindow window = read_date_window(from_text, to_text);
  if (!window.ok) {
    messages.error(t(ui, "patients"), t(ui, "invalid_date"));
    return false;
  }
  const std::optional<std::string> remembered = focused_;
  const std::vector<Listed> listed = filter_sessions(sessions, workspace, lang, search_text, window.start, window.end);
  // Both lists are filled in step, so the same index means the same session in each.
  visible_.clear();
  rows_.clear();
  visible_.reserve(listed.size());
  rows_.reserve(listed.size());
  for (const Listed& l : listed) {
    const ojson& s = *l.session;
    Row row;
    row.key = l.key;
    row.date = text_field(s, "last_timestamp");
    row.name = text_field(s, "patient_name");
    row.birth = text_field(s, "birth_date");
    row.patient_id = text_field(s, "patient_id");
    row.sample = text_field(s, "sample_id");
    row.phone = text_field(s, "phone");
    row.parameters = std::to_string(visible_rows(s, workspace).size());
    row.status = text_field(s, "status");
    visible_.push_back(l.key);
    rows_.push_back(std::move(row));
  }
  // A focus left on an unlisted row would let toggle_selection change a check the user cannot see.
  if (remembered && std::find(visible_.begin(), visible_.end(), *remembered) != visible_.end())
    focused_ = remembered;
  else
    focused_.reset();
  // New rows start unchecked and without a background; this fills in both from the stored checks.
  redraw_marks();
  return true;
}

void BatchPrintCenter::set_checked(const SessionMap& sessions, const std::vector<std::string>& keys,
                                   std::optional<bool> state) {
  checked_.set(sessions, keys, state);
  redraw_marks();
}

void BatchPrintCenter::click_check(const SessionMap& sessions, const std::string& key) {
  set_checked(sessions, {key}, std::nullopt);
  focused_ = key;
}

// With no selection and no focused row, nothing changes.
void BatchPrintCenter::toggle_selection(const SessionMap& sessions, const std::vector<std::string>& selected) {
  if (!selected.empty())
    set_checked(sessions, selected, std::nullopt);
  else if (focused_)
    set_checked(sessions, {*focused_}, std::nullopt);
}

// Whether to check or uncheck depends on the visible rows as a group, so this goes to the check
// set directly and has to redraw the marks itself.
void BatchPrintCenter::heading_click(const SessionMap& sessions) {
  checked_.heading_click(sessions, visible_);
  redraw_marks();
}

void BatchPrintCenter::select_all(const SessionMap& sessions) {
  std::vector<std::string> keys;
  keys.reserve(sessions.size());
  for (const auto& e : sessions) keys.push_back(e.key);
  set_checked(sessions, keys, true);
}

// Also drops the checks of sessions the filter hides.
void BatchPrintCenter::clear_all() {
  checked_.clear();
  redraw_marks();
}

void BatchPrintCenter::quick_dates(std::optional<int> days, const LocalDateTime& today) {
  const dashboard::QuickRange r = dashboard::quick_range(days, today);
  from_text = r.from;
  to_text = r.to;
}

// With 3 checked and 12 listed the numbers read 3 and 12. The first counts hidden sessions too, so
// it can exceed the second.
std::string BatchPrintCenter::badge_text(Lang lang) const {
  return t(lang, "checked") + ": " + std::to_string(checked_.size()) + "  •  " + std::to_string(visible_.size()) + " " +
         t(lang, "pages");
}

void BatchPrintCenter::redraw_marks() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    row.checked = is_checked(row.key);
    row.check = row.checked ? "☑" : "☐";
    // The stripe follows the row's place in the list, not its session, so it is worked out again
    // after each rebuild.
    row.background = row_background(row.checked, i);
  }
}

}  // namespace vx::batch
