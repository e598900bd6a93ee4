/*
 * Keeps the pick list for printing several patients in one job: which sessions are listed, in what
 * order, and which are checked. A refresh reads the date and search texts, applies the workspace
 * to the sessions, filters them and rebuilds the rows. Checks are stored by session key apart from
 * the rows, so a session hidden by a filter stays checked. The marks on the rows are derived from
 * that set and redrawn after it or the rows change.
 */
#include "workspace/batch_print.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "patients/workspace_apply.hpp"
#include "workspace/dashboard_model.hpp"

namespace vx::batch {
namespace {

// The batch print center's own texts; the generated catalog holds only `batch_print` so far.
constexpr CatalogEntry kTexts[] = {
    {"batch_print", "Ommaviy print", "Пакетная печать", "Batch print"},
    {"batch_title", "Bemorlarni tanlab bitta print qilish", "Выбор пациентов для одной печати",
     "Select patients for one print job"},
    {"batch_help", "Kerakli bemorlarni belgilang. Har bir bemor yangi sahifadan boshlanadi.",
     "Отметьте пациентов. Каждый пациент начинается с новой страницы.",
     "Check the required patients. Every patient starts on a new page."},
    {"checked", "Tanlangan", "Выбрано", "Selected"},
    {"check", "Belgi", "Выбор", "Check"},
    {"select_visible", "Ko‘rinayotganlarni belgilash", "Выбрать видимые", "Select visible"},
    {"select_all", "Barchasini belgilash", "Выбрать всех", "Select all"},
    {"clear_all", "Belgilarni tozalash", "Снять все", "Clear all"},
    {"invert", "Teskari tanlash", "Инвертировать", "Invert"},
    {"print_checked", "Tanlanganlarni print", "Печать выбранных", "Print selected"},
    {"pdf_checked", "Bitta PDF saqlash", "Сохранить одним PDF", "Save one PDF"},
    {"nothing_checked", "Print uchun kamida bitta bemorni belgilang.", "Отметьте хотя бы одного пациента.",
     "Check at least one patient to print."},
    {"open_card", "Bemor kartasini ochish", "Открыть карточку", "Open patient card"},
    {"space_help", "Belgi ustiga bosing yoki Space tugmasidan foydalaning.",
     "Нажмите на отметку или используйте клавишу Space.", "Click the check mark or press Space."},
    {"pdf_saved", "Umumiy PDF saqlandi", "Общий PDF сохранён", "Combined PDF saved"},
    {"pdf_failed", "PDF yaratilmadi", "PDF не создан", "PDF was not created"},
    {"preview_opened", "Print oynasi ochildi", "Окно печати открыто", "Print preview opened"},
    {"pages", "bemor", "пациентов", "patients"},
};

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference can be held.
const TextCatalog& catalog() {
  static const TextCatalog c(CatalogId::batch_print, "batch_print", kTexts, CatalogId::patient_workspace);
  return c;
}

// The result points into `sessions` and owns nothing, so it must not outlive those entries. Each
// timestamp is parsed once up front rather than in every comparison. The stable sort leaves equal
// times, and all unreadable ones, in the map's own order.
std::vector<const SessionMap::Entry*> sorted_sessions(const SessionMap& sessions) {
  struct Item {
    const SessionMap::Entry* entry;
    std::optional<LocalDateTime> time;
  };
  std::vector<Item> items;
  items.reserve(sessions.size());
  for (const auto& e : sessions) items.push_back({&e, parse_datetime(text_of(e.session, "last_timestamp"))});
  // Newest first; std::nullopt compares below every time, so unreadable times come last.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time > b.time; });
  std::vector<const SessionMap::Entry*> out;
  out.reserve(items.size());
  for (const Item& i : items) out.push_back(i.entry);
  return out;
}

namespace {

// The key is the session's own "key" text, not the map key it was found under; the session pointer
// refers into the map.
struct Listed {
  std::string key;
  const ojson* session;
};

std::vector<Listed> filter_sessions(SessionMap& sessions, ojson& workspace, std::string_view lang,
                                    std::string_view query, const std::optional<LocalDateTime>& start,
                                    const std::optional<LocalDateTime>& end) {
  const std::string q = trim(query);
  std::vector<std::string> order;
  // Keys are copied out first, so the loop below looks each session up afresh for changing and
  // holds no entry pointers while doing so. The order is settled before the workspace is applied.
  order.reserve(sessions.size());
  for (const SessionMap::Entry* e : sorted_sessions(sessions)) order.push_back(e->key);
  std::vector<Listed> listed;
  for (const std::string& map_key : order) {
    ojson* session = sessions.find(map_key);
    if (!session) continue;
    // Must precede the tests below, so that dates and search see the session with the workspace
    // applied. Sessions that are then filtered out have been updated too.
    apply_workspace_to_session(*session, workspace, lang);
    // Both bounds are inclusive, and one alone is enough to drop a session whose time cannot be
    // read. With no bounds such a session stays, at the end of the list.
    if (start || end) {
      std::optional<LocalDateTime> time = parse_datetime(text_of(*session, "last_timestamp"));
      if (!time) continue;
      if (start && *time < *start) continue;
      if (end && *time > *end) continue;
    }
    if (!q.empty() && !search_text_matches(session_search_text(*session), q)) continue;
    std::string key = text_of(*session, "key");
    // Checks, focus and rows all refer to a session by this key, so one without it cannot be
    // listed.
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

std::string column_heading(std::size_t column, Lang lang) {
  if (column >= kColumnCount) return {};
  if (kColumns[column].heading_key.empty()) return "✓";
  return t(lang, kColumns[column].heading_key);
}

// The checked colour wins over the stripes. The index is the position in the current list, so the
// striping restarts with every filter: rows 0 and 2 are white, row 1 is grey.
std::string_view row_background(bool checked, std::size_t index) {
  if (checked) return kCheckedBackground;
  return index % 2 == 0 ? "#ffffff" : "#f8fafc";
}

std::vector<std::string> Row::cells() const {
  return {check, date, name, birth, patient_id, sample, phone, parameters, status};
}

// No rows exist yet, so this only fills the set of checks, skipping keys that `sessions` does not
// hold; the list appears with the first refresh.
BatchPrintCenter::BatchPrintCenter(const SessionMap& sessions, const std::vector<std::string>& initial_checks) {
  set_checked(sessions, initial_checks, true);
}

// An unreadable date is reported and returns false before anything is touched, leaving the
// previous list, focus and checks in place.
bool BatchPrintCenter::refresh(SessionMap& sessions, ojson& workspace, std::string_view lang,
                               MessageSink& messages) {
  const Lang ui = language_of(lang);
  const DateWindow window = read_date_window(from_text, to_text);
  if (!window.ok) {
    messages.error(t(ui, "patients"), t(ui, "invalid_date"));
    return false;
  }
  const std::optional<std::string> remembered = focused_;
  const std::vector<Listed> listed = filter_sessions(sessions, workspace, lang, search_text, window.start, window.end);
  visible_.clear();
  rows_.clear();
  visible_.reserve(listed.size());
  rows_.reserve(listed.size());
  for (const Listed& l : listed) {
    const ojson& s = *l.session;
    Row row;
    row.key = l.key;
    row.date = text_of(s, "last_timestamp");
    row.name = text_of(s, "patient_name");
    row.birth = text_of(s, "birth_date");
    row.patient_id = text_of(s, "patient_id");
    row.sample = text_of(s, "sample_id");
    row.phone = text_of(s, "phone");
    row.parameters = std::to_string(visible_rows(s, workspace).size());
    row.status = text_of(s, "status");
    visible_.push_back(l.key);
    rows_.push_back(std::move(row));
  }
  // Focus survives only while its row is listed; otherwise a toggle without a selection would flip
  // a row the user cannot see.
  if (remembered && std::find(visible_.begin(), visible_.end(), *remembered) != visible_.end())
    focused_ = remembered;
  else
    focused_.reset();
  // The new rows carry no mark or background until this fills them in.
  redraw_marks();
  return true;
}

// Without a state each key flips on its own: with A checked and B not, {A, B} leaves only B
// checked. A key given twice flips back. Keys missing from `sessions` are skipped, also when
// unchecking.
void BatchPrintCenter::set_checked(const SessionMap& sessions, const std::vector<std::string>& keys,
                                   std::optional<bool> state) {
  for (const std::string& key : keys) {
    if (!sessions.contains(key)) continue;
    const bool check = state ? *state : !is_checked(key);
    if (check)
      checked_.insert(key);
    else
      checked_.erase(key);
  }
  redraw_marks();
}

// Moving the focus here lets a following toggle without a selection act on the same row.
void BatchPrintCenter::click_check(const SessionMap& sessions, const std::string& key) {
  set_checked(sessions, {key}, std::nullopt);
  focused_ = key;
}

// Selected rows take precedence; the focused one counts only when nothing is selected, and with
// neither nothing happens.
void BatchPrintCenter::toggle_selection(const SessionMap& sessions, const std::vector<std::string>& selected) {
  if (!selected.empty())
    set_checked(sessions, selected, std::nullopt);
  else if (focused_)
    set_checked(sessions, {*focused_}, std::nullopt);
}

// With two of three listed rows checked, a click checks all three and the next click clears them.
// Checks hidden by the filter are left alone. An empty list counts as all checked, but then there
// are no keys to change.
void BatchPrintCenter::heading_click(const SessionMap& sessions) {
  const bool all_checked = std::all_of(visible_.begin(), visible_.end(), [&](const std::string& k) { return is_checked(k); });
  set_checked(sessions, visible_, !all_checked);
}

// Goes through the whole map, so sessions outside the current filter are checked as well.
void BatchPrintCenter::select_all(const SessionMap& sessions) {
  std::vector<std::string> keys;
  keys.reserve(sessions.size());
  for (const auto& e : sessions) keys.push_back(e.key);
  set_checked(sessions, keys, true);
}

void BatchPrintCenter::clear_all() {
  checked_.clear();
  redraw_marks();
}

// Changes only the two date texts; the list follows at the next refresh.
void BatchPrintCenter::quick_dates(std::optional<int> days, const LocalDateTime& today) {
  const dashboard::QuickRange r = dashboard::quick_range(days, today);
  from_text = r.from;
  to_text = r.to;
}

// The two numbers have different scopes: the first counts every check, including filtered-out
// sessions, the second only the listed rows. The first can therefore be larger, such as 5 checked
// with 2 listed.
std::string BatchPrintCenter::badge_text(Lang lang) const {
  return t(lang, "checked") + ": " + std::to_string(checked_.size()) + "  •  " + std::to_string(visible_.size()) +
         " " + t(lang, "pages");
}

void BatchPrintCenter::redraw_marks() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    row.checked = is_checked(row.key);
    row.check = row.checked ? "☑" : "☐";
    row.background = row_background(row.checked, i);
  }
}

}  // namespace vx::batch
