/*
 * Turns the sessions and the workspace into what the dashboard shows: the filtered patient list,
 * one patient's result panel, the indicator cards and the link status line.
 * DashboardModel::refresh is the centre: it reads the date texts, filters and sorts the sessions,
 * builds again only the rows whose session or hidden rows changed, then fills the panel for the
 * focused patient. What it keeps between refreshes is found by a session's slot and checked by its
 * serial and generation. The session map and the workspace belong to the caller, and showing a
 * patient can write row ids into the session.
 */
#include "ui_model/dashboard_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "common/json_text.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"
#include "common/record_views.hpp"
#include "common/unicode_text.hpp"
#include "reports/graphics.hpp"
#include "ui_model/search.hpp"

namespace vx::dashboard {
namespace {

// Tries the keys in order and returns the first text that is not blank, trimmed. A field of spaces
// counts as missing, so the next key gets its turn.
std::string first_filled(const ojson& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = trim(text_field(row, key));
    if (!v.empty()) return v;
  }
  return {};
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// ---- texts ----

const TextCatalog& catalog() { return text_catalog(CatalogId::dashboard); }

std::string window_title(Lang lang) {
  return "RE ROZ Uzivaderaz 6.10 — " + tr(CatalogId::control_center, lang, "app_title");
}

std::string arrival_title(Lang lang) { return "✓ " + t(lang, "received"); }

std::string deleted_message(Lang lang, std::size_t count) {
  return t(lang, "deleted") + " (" + std::to_string(count) + ")";
}

// One key is asked about by name, falling back to the sample id and then to the key itself, which
// also serves when its session is gone. Any other number of keys, zero included, shows just the
// count.
std::string confirm_delete_message(Lang lang, const SessionMap& sessions, const std::vector<std::string>& keys) {
  const std::string question = t(lang, "confirm_delete");
  if (keys.size() != 1) return question + " (" + std::to_string(keys.size()) + ")";
  const ojson* s = sessions.peek(keys.front());
  const std::string name =
      s ? first_non_empty({trimmed_text_field(*s, "patient_name"), trimmed_text_field(*s, "sample_id"), keys.front()})
        : keys.front();
  return question + "\n\n" + name;
}

std::string count_text(Lang lang, std::size_t visible, std::size_t checked) {
  return t(lang, "visible") + ": " + std::to_string(visible) + std::string(kMetaSeparator) + t(lang, "selected") +
         ": " + std::to_string(checked);
}

// Returns the icon name for a button, or empty text when the button is not in the table or its
// icon is not shown in this language. "print" has an icon in Uzbek and English but none in
// Russian; "pdf" has one in all of them. The view returned points at a string literal, so it
// outlives the call.
std::string_view button_icon(std::string_view button, Lang lang) {
  enum class Shown { always, uzbek_only, uzbek_english };
  struct Icon {
    std::string_view button, icon;
    Shown shown;
  };
  static constexpr Icon kIcons[] = {
      {"select_visible", "patients", Shown::uzbek_only},
      {"clear", "close", Shown::uzbek_only},
      {"invert", "refresh", Shown::uzbek_only},
      {"delete_selected", "delete", Shown::uzbek_only},
      {"edit", "edit", Shown::uzbek_only},
      {"restore", "refresh", Shown::uzbek_only},
      {"delete", "delete", Shown::uzbek_only},
      {"print_selected", "print", Shown::uzbek_english},
      {"print", "print", Shown::uzbek_english},
      {"pdf_selected", "pdf", Shown::always},
      {"pdf", "pdf", Shown::always},
      {"send", "analyzer", Shown::always},
      {"formulas", "formula", Shown::always},
      {"settings", "settings", Shown::always},
      {"new_patient", "add", Shown::always},
      {"patients_title", "patients", Shown::always},
  };
  for (const Icon& i : kIcons) {
    if (i.button != button) continue;
    switch (i.shown) {
      case Shown::always: return i.icon;
      case Shown::uzbek_only: return lang == Lang::uz ? i.icon : std::string_view{};
      case Shown::uzbek_english: return lang == Lang::ru ? std::string_view{} : i.icon;
    }
  }
  return {};
}

// ---- result rows ----

std::string_view state_name(RowState state) { return result_state_name(state); }

std::string_view state_mark(RowState state) {
  switch (state) {
    case RowState::high: return "▲";
    case RowState::low: return "▼";
    case RowState::normal: return "●";
    case RowState::text: break;
  }
  return "•";
}

std::optional<double> numeric(std::string_view text) { return result_number(text); }

Bounds range_bounds(std::string_view text) { return vx::range_bounds(text); }

// result_state reads the same two fields in the same order, so the reference shown is the one the
// state was judged by. Change both together.
std::string row_reference(const ojson& row) {
  std::string ref = text_field(row, "reference_range");
  return ref.empty() ? text_field(row, "norma") : ref;
}

std::string row_value(const ojson& row) {
  std::string v = text_field(row, "value");
  return v.empty() ? text_field(row, "result") : v;
}

std::string row_name(const ojson& row) { return first_filled(row, {"test_name", "parameter", "test_code"}); }

// A row without a code goes by its name. The result is in upper case, so a code list compared with
// it, as in indicator_rows, must be in upper case too.
std::string row_code(const ojson& row) {
  std::string code = first_filled(row, {"test_code", "code"});
  if (code.empty()) code = row_name(row);
  return unicode_upper(code);
}

// Chooses the texts that decide the state and leaves the judging to result_state_of. Flag, value
// and reference each have a second field, read when the first is empty. A view may point into its
// scratch string, so each text in use at the end has a scratch of its own.
RowState result_state(const ojson& row) {
  std::string flag_scratch, value_scratch, ref_scratch;
  // A saved image or document has no number of its own: the digits of its path are no result.
  if (!text_view_of(row, "attachment_path", value_scratch).empty()) return RowState::text;
  std::string_view flag = text_view_of(row, "abnormal_flag", flag_scratch);
  if (flag.empty()) flag = text_view_of(row, "flag", flag_scratch);
  std::string_view value = text_view_of(row, "value", value_scratch);
  if (value.empty()) value = text_view_of(row, "result", value_scratch);
  // The same holds for a value that carries the attachment marker when no path is given.
  if (value.starts_with("[ATTACHMENT SAVED]")) return RowState::text;
  std::string_view ref = text_view_of(row, "reference_range", ref_scratch);
  if (ref.empty()) ref = text_view_of(row, "norma", ref_scratch);
  return result_state_of(flag, value, ref);
}

RowColours result_row_colours(RowState state) {
  switch (state) {
    case RowState::normal: return {"#166534", ""};
    case RowState::high: return {"#BE123C", "#FFF7F8"};
    case RowState::low: return {"#1D4ED8", "#F5F9FF"};
    case RowState::text: break;
  }
  return {"#334155", ""};
}

std::vector<const ojson*> visible_rows_of(const ojson& session, ojson& workspace) {
  try {
    return visible_rows(session, workspace);
  } catch (...) {
    // An unusable workspace hides nothing.
    std::vector<const ojson*> all;
    // Rows that are not objects are left out, since the users of the list look up fields by name.
    if (session.is_object())
      if (auto rows = session.find("rows"); rows != session.end() && rows->is_array())
        for (const ojson& row : *rows)
          if (row.is_object()) all.push_back(&row);
    return all;
  }
}

// ---- patient list ----

StatusCounts status_counts(const std::vector<const ojson*>& rows) {
  StatusCounts c;
  for (const ojson* row : rows) {
    switch (result_state(*row)) {
      case RowState::high:
      case RowState::low: ++c.abnormal; break;
      case RowState::normal: ++c.normal; break;
      case RowState::text: ++c.text; break;
    }
  }
  return c;
}

// The gravest finding wins: one high result among twenty normal ones marks the patient abnormal.
// Text results decide only when no row was judged normal or abnormal, and a patient without rows
// gets no mark.
PatientMark patient_mark(const StatusCounts& counts) {
  if (counts.abnormal) return PatientMark::abnormal;
  if (counts.normal) return PatientMark::normal;
  if (counts.text) return PatientMark::text;
  return PatientMark::none;
}

std::string_view patient_mark_colour(PatientMark mark) {
  switch (mark) {
    case PatientMark::abnormal: return "#9F1239";
    case PatientMark::normal: return "#166534";
    case PatientMark::text: return "#334155";
    case PatientMark::none: break;
  }
  return {};
}

std::string_view patient_row_background(std::size_t index) { return index % 2 == 0 ? "#F8FAFC" : "#FFFFFF"; }

// "timestamp" is read only when "last_timestamp" is missing or holds a value that counts as false;
// the first usable field decides alone.
std::optional<LocalDateTime> session_time(const ojson& session) {
  if (!session.is_object()) return std::nullopt;
  for (const char* key : {"last_timestamp", "timestamp"}) {
    auto it = session.find(key);
    if (it != session.end() && truthy_value(*it)) return parse_datetime(*it);
  }
  return std::nullopt;
}

// Both ends of the date range are included. A session without a time fails when a start is given
// but passes an end alone, as it counts as the earliest. DashboardModel::refresh applies the same
// tests and the same order to its kept data, so a change to the rules belongs in both places.
std::vector<std::string> filter_keys(const SessionMap& sessions, const ojson& workspace, std::string_view query,
                                     const std::optional<LocalDateTime>& start,
                                     const std::optional<LocalDateTime>& end) {
  const std::vector<std::string> deleted_list = deleted_keys(workspace);
  const std::unordered_set<std::string> deleted(deleted_list.begin(), deleted_list.end());
  const SearchQuery q = prepare_query(query);
  struct Listed {
    const std::string* key;
    std::optional<LocalDateTime> time;
  };
  std::vector<Listed> listed;
  listed.reserve(sessions.size());
  for (const auto& entry : sessions) {
    if (deleted.count(entry.key)) continue;
    if (!q.matches_all() && !matches_blob(patient_search_blob(entry.session), q)) continue;
    std::optional<LocalDateTime> time = session_time(entry.session);
    if (start && (!time || *time < *start)) continue;
    if (end && time && *time > *end) continue;
    listed.push_back({&entry.key, std::move(time)});
  }
  // Newest first; a missing time is the earliest; ties keep the sessions' order.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.time > b.time; });
  std::vector<std::string> keys;
  keys.reserve(listed.size());
  for (const Listed& l : listed) keys.push_back(*l.key);
  return keys;
}

// Hidden rows are left out of both the result count and the mark. The index serves only the
// background stripe.
PatientRow make_patient_row(const std::string& key, const ojson& session, ojson& workspace, bool checked,
                            std::size_t index) {
  PatientRow row;
  row.key = key;
  row.checked = checked;
  row.check = checked ? "☑" : "☐";
  row.name = first_filled(session, {"patient_name", "patient_id"});
  if (row.name.empty()) row.name = key;
  row.birth = trim(text_field(session, "birth_date"));
  row.phone = text_field(session, "phone");
  row.edit = "✎";
  const std::vector<const ojson*> rows = visible_rows_of(session, workspace);
  row.result_count = rows.size();
  row.results = std::to_string(rows.size()) + "  ›";
  row.date = text_field(session, "last_timestamp");
  row.mark = patient_mark(status_counts(rows));
  row.background = patient_row_background(index);
  return row;
}

ClickRule patient_click_rule(PatientColumn column) {
  switch (column) {
    case PatientColumn::check: return {ClickAction::toggle_check, true};
    case PatientColumn::phone: return {ClickAction::phone_popup, true};
    case PatientColumn::edit: return {ClickAction::open_card, true};
    case PatientColumn::results: return {ClickAction::none, true};
    default: return {ClickAction::none, false};
  }
}

// Places the popup 180 left of and 24 below the click, but at least 5 inside the screen's top left
// corner. With that corner at (0, 0), a click at (100, 50) gives (5, 74).
Point phone_popup_origin(Point click, Point screen_top_left) {
  return {std::max(screen_top_left.x + 5, click.x - 180), std::max(screen_top_left.y + 5, click.y + 24)};
}

bool has_phone(const ojson& session) { return !trim(text_field(session, "phone")).empty(); }

// Today counts as one of the days, so 7 days on the 10th run from the 4th to the 10th. Zero or a
// negative number is taken as 1, today alone. No number gives an empty range, which leaves both
// texts empty.
QuickRange quick_range(std::optional<int> days, const LocalDateTime& today) {
  if (!days) return {};
  return {add_days(today, -(std::max(*days, 1) - 1)).iso_date(), today.iso_date()};
}

std::string patient_column_heading(std::size_t column, Lang lang) {
  switch (column) {
    case 0: return "✓";
    case 1: return t(lang, "name");
    case 2: return t(lang, "birth");
    case 3: return "☎ " + t(lang, "phone");
    case 4: return t(lang, "edit_col");
    case 5: return t(lang, "result_col");
    case 6: return t(lang, "date");
  }
  return {};
}

std::string result_column_heading(std::size_t column, Lang lang) {
  static constexpr std::string_view kKeys[] = {"", "code", "parameter", "value", "unit", "reference", "flag", "source"};
  if (column == 0 || column >= std::size(kKeys)) return {};
  return t(lang, kKeys[column]);
}

// By the keys of result_column_heading these are the parameter, value, unit, reference and flag;
// code and source stay read-only. The limits must move with that table.
bool result_column_editable(std::size_t column) { return column >= 2 && column <= 6; }

// ---- result card ----

std::string row_source(const ojson& row, const ojson& workspace) {
  // A custom row is a formula only when the workspace's definition under its test code has that
  // mode. A missing or malformed set of definitions makes it manual.
  if (!is_custom_row(row)) return "Analyzer";
  if (workspace.is_object()) {
    auto defs = workspace.find("definitions");
    if (defs != workspace.end() && defs->is_object()) {
      auto def = defs->find(text_field(row, "test_code"));
      if (def != defs->end() && text_field(*def, "mode") == "formula") return "Formula";
    }
  }
  return "Manual";
}

// An empty or unknown key gives a panel with nothing but the "no patient" title. Otherwise the
// rows come from visible_rows_of, so hidden ones do not appear.
ResultPanel build_result_panel(SessionMap& sessions, ojson& workspace, std::string_view key, Lang lang) {
  ResultPanel panel;
  const std::string k(key);
  const ojson* session = k.empty() ? nullptr : sessions.peek(k);
  if (!session) {
    panel.title = t(lang, "no_patient");
    return panel;
  }
  panel.key = k;
  std::vector<const ojson*> rows = visible_rows_of(*session, workspace);
  const bool needs_ids =
      std::any_of(rows.begin(), rows.end(), [](const ojson* r) { return text_field(*r, "_v65_uid").empty(); });
  // The map is told of a change just when an id is missing, so showing a patient whose rows all
  // have ids leaves the session as it was. The row pointers were taken before this call and are
  // used after it, so find must not move the session's rows.
  if (needs_ids) {
    sessions.find(k);  // the session changes: rows shown without an id get one
    // The number is the row's place in the visible list, counted from 0: a third row without an id
    // becomes "ROW:2". Rows that have an id keep it.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (text_field(*rows[i], "_v65_uid").empty())
        (*const_cast<ojson*>(rows[i]))["_v65_uid"] = "ROW:" + std::to_string(i);
  }

  panel.title = first_filled(*session, {"patient_name", "patient_id"});
  if (panel.title.empty()) panel.title = k;
  std::vector<std::string> meta;
  // Empty fields add nothing, so the joined line never has two separators side by side.
  auto add_meta = [&](const std::string& prefix, const char* field) {
    std::string v = text_field(*session, field);
    if (!v.empty()) meta.push_back(prefix + v);
  };
  add_meta("", "birth_date");
  add_meta("", "phone");
  add_meta("ID: ", "patient_id");
  add_meta("Sample: ", "sample_id");
  add_meta("", "last_timestamp");
  panel.meta = join(meta, kMetaSeparator);

  panel.rows.reserve(rows.size());
  for (const ojson* row : rows) {
    ResultRowView v;
    v.id = text_field(*row, "_v65_uid");
    v.state = result_state(*row);
    v.mark = std::string(state_mark(v.state));
    v.code = row_code(*row);
    v.name = row_name(*row);
    v.value = row_value(*row);
    v.unit = text_field(*row, "unit");
    v.reference = row_reference(*row);
    v.flag = text_field(*row, "abnormal_flag");
    v.source = row_source(*row, workspace);
    v.error = text_field(*row, "_v65_formula_error");
    v.colours = result_row_colours(v.state);
    panel.rows.push_back(std::move(v));
  }
  return panel;
}

// Returns true only when an id was added. Empty ids are skipped, and so are ids already hidden;
// since each new id joins the list before the next is tested, one given twice is stored once.
bool hide_rows(ojson& workspace, const std::string& key, const std::vector<std::string>& row_ids) {
  ojson& record = patient_record(workspace, key);
  ojson& hidden = record["hidden_rows"];
  // A missing or malformed list becomes an empty one here, before it is searched and extended.
  if (!hidden.is_array()) hidden = ojson::array();
  bool changed = false;
  for (const std::string& id : row_ids) {
    if (id.empty()) continue;
    const bool present = std::any_of(hidden.begin(), hidden.end(), [&](const ojson& h) { return text_value(h) == id; });
    if (present) continue;
    hidden.push_back(id);
    changed = true;
  }
  return changed;
}

// Returns true when there were hidden rows to bring back, and also when the record had no proper
// list, because an empty one is then written. A second call in a row returns false.
bool restore_rows(ojson& workspace, const std::string& key) {
  ojson& record = patient_record(workspace, key);
  ojson& hidden = record["hidden_rows"];
  const bool changed = !hidden.is_array() || !hidden.empty();
  hidden = ojson::array();
  return changed;
}

// ---- live visual ----

VisualPrefs visual_prefs(const ojson& prefs) {
  const GraphPrefs g = graph_prefs(prefs);
  return {g.indicators, g.indicator_codes};
}

// The cards follow the order of the codes, not of the rows. Only rows with a numeric value take
// part, and when two share a code the later one replaces the earlier. Codes without such a row are
// passed over and do not use up a card.
std::vector<const ojson*> indicator_rows(const std::vector<const ojson*>& rows, const std::vector<std::string>& codes) {
  std::unordered_map<std::string, const ojson*> by_code;
  for (const ojson* row : rows)
    if (numeric(row_value(*row))) by_code[row_code(*row)] = row;
  std::vector<const ojson*> out;
  for (const std::string& code : codes) {
    if (out.size() == kMaxVisualCards) break;
    if (auto it = by_code.find(code); it != by_code.end()) out.push_back(it->second);
  }
  return out;
}

// Gives at most six significant digits without trailing zeros: 5.0 becomes "5", 0.25 stays "0.25"
// and 1234567 becomes "1.23457e+06". to_chars ignores the locale, so the decimal mark is a point
// in every language.
std::string format_bound(double value) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// Works out places, texts and colours without drawing anything. The result holds either cards or
// one centred notice. The order of the tests picks the notice: indicators switched off, then no
// patient (null rows), then no numeric row for the codes asked for.
VisualLayout layout_visual(double width, double height, const std::vector<const ojson*>* rows, const VisualPrefs& prefs,
                           Lang lang) {
  VisualLayout out;
  // An area below the minimum is laid out at the minimum, so the size returned can be larger than
  // the size given.
  out.width = std::max(width, kVisualMinWidth);
  out.height = std::max(height, kVisualMinHeight);
  out.background = {0, 0, out.width, out.height};
  auto notice = [&](std::string text) {
    out.notice = VisualText{std::move(text), {out.width / 2, out.height / 2}, Anchor::centre, "#60717E", 10, true};
  };
  if (!prefs.indicators) {
    notice(tr(CatalogId::calendar_contact, lang, "passive"));
    return out;
  }
  if (!rows) {
    notice(t(lang, "no_patient"));
    return out;
  }
  const std::vector<const ojson*> shown = indicator_rows(*rows, prefs.codes);
  if (shown.empty()) {
    notice(t(lang, "text"));
    return out;
  }
  const double n = static_cast<double>(shown.size());
  // Shares the width after a gap of 8 before, between and after the cards. At width 632 with three
  // cards, each gets (632 - 32) / 3 = 200 and they start at 8, 216 and 424. The floor of 95 keeps
  // the track below, which is 20 narrower than its card, at least 75 wide.
  const double card_w = std::max(95.0, (out.width - 8 * (n + 1)) / n);
  // Leaves 8 above the card and 10 below it.
  const double card_h = out.height - 18;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const ojson& row = *shown[i];
    VisualCard card;
    card.code = row_code(row);
    card.state = result_state(row);
    const double x = 8 + static_cast<double>(i) * (card_w + 8);
    const double cx = x + card_w / 2;
    card.rect = {x, 8, card_w, card_h};
    switch (card.state) {
      case RowState::high: card.fill = "#FCEEEF", card.accent = "#A94051"; break;
      case RowState::low: card.fill = "#EEF4FA", card.accent = "#3D6796"; break;
      default: card.fill = "#EAF6F2", card.accent = "#28755D"; break;
    }
    card.code_label = {card.code, {x + 10, 20}, Anchor::west, card.accent, 9, true};
    card.value_label = {row_value(row), {cx, 51}, Anchor::centre, "#20313D", 14, true};
    card.unit_label = {text_field(row, "unit"), {cx, 72}, Anchor::centre, "#60717E", 8, true};
    const Bounds b = range_bounds(row_reference(row));
    const auto number = numeric(row_value(row));
    // The track needs a number and both bounds, and the upper bound must be above the lower, as
    // equal bounds would divide by zero. Without them the card keeps just its code, value and
    // unit.
    if (number && b.low && b.high && *b.high > *b.low) {
      const double track_x = x + 10;
      const double track_w = card_w - 20;
      card.track = Rect{track_x, 91, track_w, 7};
      // The share of the way from the low to the high bound. With bounds 4 and 6, a value of 5.5
      // gives 0.75, while 7 gives 1.5 and is held at 1, so the marker stays on the track.
      card.position = std::clamp((*number - *b.low) / (*b.high - *b.low), 0.0, 1.0);
      const double mx = track_x + card.position * track_w;
      // The marker is 4 wide and centred on the value: with a track from 18 of width 180, 0.75
      // puts the centre at 153 and the marker from 151 to 155. It stands 3 out above and below the
      // track.
      card.marker = Rect{mx - 2, 88, 4, 13};
      card.range_label = VisualText{
          format_bound(*b.low) + " — " + format_bound(*b.high), {cx, 110}, Anchor::centre, "#60717E", 7, true};
    }
    out.cards.push_back(std::move(card));
  }
  return out;
}

// ---- header link status ----

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A last packet of 0 stands for none received, so it is tested before the age is taken. An age of
// exactly kDeviceOnlineSeconds is already offline.
bool device_online(const LinkActivity& link, double now_seconds) {
  return link.last_packet != 0 && now_seconds - link.last_packet < kDeviceOnlineSeconds;
}

// A recent packet outranks the listener's own state, so the line shows online even if the listener
// has stopped. Without one, a running listener is waiting, and a stopped one shows its status text
// when it has any. The time of the last result is added only when there was one.
std::string link_status_text(const LinkActivity& link, bool listener_running, std::string_view listener_status,
                             double now_seconds, Lang lang) {
  std::string text;
  if (device_online(link, now_seconds))
    text = "🟢 " + t(lang, "online");
  else if (listener_running)
    text = "🟡 " + t(lang, "waiting");
  else
    text = "🔴 " + (listener_status.empty() ? t(lang, "waiting") : std::string(listener_status));
  text += "  ·  " + t(lang, "packets") + ": " + std::to_string(link.packets);
  if (link.last_result != 0) {
    const LocalDateTime at = local_from_epoch(link.last_result);
    text += "  ·  " + t(lang, "last_result") + ": " + two(at.hour) + ":" + two(at.minute) + ":" + two(at.second);
  }
  return text;
}

// Shared between the ticker and its timer callback, which holds it weakly and so can tell that the
// ticker has gone.
struct HealthTicker::State {
  Scheduler& scheduler;
  std::function<void()> tick;
  TimerPtr timer;
};

HealthTicker::HealthTicker(Scheduler& scheduler, std::function<void()> tick)
    : state_(std::make_shared<State>(State{scheduler, std::move(tick), nullptr})) {
  // The first tick runs inside the constructor, before any wait, so whatever the tick uses must be
  // ready by then.
  run_guarded(state_->tick, "health tick");
  arm(state_);
}

HealthTicker::~HealthTicker() {
  if (state_->timer) state_->timer->cancel();
}

// Each callback sets the timer for the next one after its tick returns, so ticks do not overlap,
// and the pause is counted from the end of a tick. The weak capture leaves the ticker as the
// lasting owner of the state; a strong one could keep it alive through its own timer.
void HealthTicker::arm(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  state->timer = state->scheduler.after(kHealthTickMs, [weak] {
    // The lock holds the state until the callback ends, even if the tick destroys the ticker.
    auto s = weak.lock();
    if (!s) return;  // its dashboard is gone
    run_guarded(s->tick, "health tick");
    arm(s);
  });
}

RefreshDebouncer::RefreshDebouncer(Scheduler& scheduler, std::function<void()> refresh)
    : scheduler_(scheduler), refresh_(std::move(refresh)) {}

// The callback uses a bare this, so a waiting timer has to be cancelled before the object goes.
RefreshDebouncer::~RefreshDebouncer() { cancel(); }

// Each call starts the wait afresh, so a burst ends in one refresh. Calls at 0, 100 and 200 ms
// with a delay of 300 run it once, at 500 ms.
void RefreshDebouncer::schedule(std::int64_t delay_ms) {
  cancel();
  timer_ = scheduler_.after(delay_ms, [this] { refresh_(); });
}

void RefreshDebouncer::cancel() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

// A timer that has fired stays in timer_ until the next schedule or cancel, so having one is not
// enough.
bool RefreshDebouncer::pending() const { return timer_ && timer_->active(); }

// Returns true only when the width crosses the limit, so the layout need not be redone for every
// resize. A width equal to the limit is not stacked.
bool PanelStacking::update(int frame_width) {
  const bool want = frame_width < kStackBelowWidthPx;
  if (want == stacked_) return false;
  stacked_ = want;
  return true;
}

// ---- the dashboard's state ----

namespace {

// The workspace's patient records; nullptr when it holds none.
const ojson::object_t* patient_records(const ojson& workspace) {
  if (!workspace.is_object()) return nullptr;
  auto patients = workspace.find("patients");
  // The object underneath keeps its records in insertion order and allows stepping by number,
  // which lets a record's place serve as an index.
  return patients != workspace.end() && patients->is_object() ? &patients->get_ref<const ojson::object_t&>() : nullptr;
}

// The patient's workspace record, found at `place` when it is still there, else looked up and
// its place noted: the records only grow at the end, so a place rarely goes stale.
const ojson* find_record(const ojson::object_t* all, const std::string& key, std::size_t& place) {
  if (key.empty() || !all) return nullptr;
  // The place is only a hint: it may be past the end or hold another record, so its key is
  // compared before it is used.
  if (place < all->size())
    if (const auto& e = *(all->begin() + static_cast<std::ptrdiff_t>(place)); e.first == key) return &e.second;
  for (std::size_t i = 0; i < all->size(); ++i)
    if (const auto& e = *(all->begin() + static_cast<std::ptrdiff_t>(i)); e.first == key) {
      place = i;
      return &e.second;
    }
  return nullptr;
}

// The hidden rows a record holds; nullptr for none (no record, no list, an empty list).
const ojson* hidden_list(const ojson* record) {
  if (!record || !record->is_object()) return nullptr;
  auto it = record->find("hidden_rows");
  return it != record->end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

}  // namespace

// The records by key, made at the first place found stale in a refresh: records taken out of the
// workspace would otherwise make every row look through all of them.
struct DashboardModel::Records {
  // Borrowed from the workspace, as are the keys viewed in `places`. Both go stale when the
  // records are moved or replaced, so reset must follow any such change.
  const ojson::object_t* all = nullptr;
  std::unordered_map<std::string_view, std::size_t> places;
  bool indexed = false;

  explicit Records(const ojson& workspace) { reset(workspace); }
  void reset(const ojson& workspace) {
    all = patient_records(workspace);
    places.clear();
    indexed = false;
  }
  const ojson* find(const std::string& key, std::size_t& place) {
    if (key.empty() || !all) return nullptr;
    if (place < all->size())
      if (const auto& e = *(all->begin() + static_cast<std::ptrdiff_t>(place)); e.first == key) return &e.second;
    // Built at most once between resets; later misses cost one hash lookup instead of a scan.
    // emplace keeps the first of two equal keys, which is also the one find_record would return.
    if (!indexed) {
      places.reserve(all->size());
      for (std::size_t i = 0; i < all->size(); ++i)
        places.emplace((all->begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      indexed = true;
    }
    auto it = places.find(key);
    if (it == places.end()) return nullptr;
    // Noted in the kept row, so that the next refresh finds the record at the first test.
    place = it->second;
    return &(all->begin() + static_cast<std::ptrdiff_t>(place))->second;
  }
};

// Changes to the session have already cleared `built` in refresh. The hidden rows live in the
// workspace and can change without the session, so they are compared here; a null copy stands for
// none hidden.
bool DashboardModel::row_is_current(Kept& kept, Records& records) const {
  if (!kept.built) return false;
  if (kept.record_key.empty()) return true;  // no record: nothing hidden
  const ojson* hidden = hidden_list(records.find(kept.record_key, kept.record_place));
  return hidden ? *hidden == kept.hidden : kept.hidden.is_null();
}

// Builds the row unchecked and with index 0, because refresh sets the check box and the stripe for
// the place it lands in. The hidden list is read after make_patient_row, as that call may itself
// add the patient's record.
void DashboardModel::build_row(Kept& kept, const SessionMap::Entry& entry, ojson& workspace) {
  kept.row = make_patient_row(entry.key, entry.session, workspace, false, 0);
  kept.record_key = ConstSessionView(entry.session).key().text();
  const ojson* hidden = hidden_list(find_record(patient_records(workspace), kept.record_key, kept.record_place));
  // A copy, not a pointer: row_is_current could not notice a list changed in place otherwise.
  kept.hidden = hidden ? *hidden : ojson();
  kept.built = true;
  // A fresh number for every build tells refresh that a copy shown in the list is out of date.
  kept.revision = ++revisions_;
  ++rows_built_;
}

// Returns false, with the list, focus and panel untouched, when the date texts cannot be read. On
// true, listing_changed_ tells whether any row differs from the one shown before in its place.
bool DashboardModel::refresh(SessionMap& sessions, ojson& workspace, Lang lang, bool keep_focus) {
  const DateWindow window = read_date_window(from_text, to_text);
  if (!window.ok) return false;
  const std::optional<std::string> remembered = keep_focus ? focused_ : std::nullopt;
  // Slots and serials mean nothing in another map, so all kept data goes. revisions_ counts on, so
  // the rows built next still differ from those on show.
  if (kept_map_ != sessions.identity()) {
    kept_.clear();
    kept_map_ = sessions.identity();
  }
  // A new number makes every kept match stale at once, without visiting the sessions.
  if (search_text != query_seen_) {
    query_seen_ = search_text;
    ++query_epoch_;
  }
  // The filters of filter_keys, on what each session kept since it last changed.
  const std::vector<std::string> deleted_list = deleted_keys(workspace);
  const std::unordered_set<std::string> deleted(deleted_list.begin(), deleted_list.end());
  const SearchQuery q = prepare_query(search_text);
  struct Listed {
    Kept* kept;
    const SessionMap::Entry* entry;
  };
  std::size_t slots = 0;
  // Sized by the highest slot, not by the number of sessions: slots 0, 1 and 5 need six places.
  for (const SessionMap::Entry& entry : sessions) slots = std::max(slots, entry.slot + 1);
  if (kept_.size() < slots) kept_.resize(slots);  // before any pointer into it is taken
  std::vector<Listed> listed;
  listed.reserve(sessions.size());
  for (const SessionMap::Entry& entry : sessions) {
    Kept& k = kept_[entry.slot];
    // A difference in either number means that what the slot kept no longer fits. Only the time is
    // worked out at once; the match waits for a query, and the row for the session to pass the
    // filters.
    if (k.serial != entry.serial || k.generation != entry.generation) {
      k.serial = entry.serial;
      k.generation = entry.generation;
      k.time = session_time(entry.session);
      k.query_epoch = 0;
      k.built = false;
    }
    if (!deleted.empty() && deleted.count(entry.key)) continue;
    if (!q.matches_all()) {
      // The search text of a session is put together and matched once per query, so refreshes that
      // change only the dates reuse the answer.
      if (k.query_epoch != query_epoch_) {
        k.matched = matches_blob(patient_search_blob(entry.session), q);
        k.query_epoch = query_epoch_;
      }
      if (!k.matched) continue;
    }
    if (window.start && (!k.time || *k.time < *window.start)) continue;
    if (window.end && k.time && *k.time > *window.end) continue;
    listed.push_back({&k, &entry});
  }
  // Newest first; a missing time is the earliest; ties keep the sessions' order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.kept->time > b.kept->time; });
  // Only a session that is gone loses its check; a patient that the filters leave out stays
  // checked.
  checked_.keep_sessions(sessions);
  // Only the rows of changed sessions are built again; a row already in its place stays.
  bool changed = rows_.size() != listed.size();
  // These three lists run in parallel, with place i the same patient in each. Resizing keeps the
  // earlier entries, which the loop below compares by revision.
  visible_.resize(listed.size());
  rows_.resize(listed.size());
  row_revisions_.resize(listed.size());
  Records records(workspace);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    Kept& k = *listed[i].kept;
    if (!row_is_current(k, records)) {
      // Taken before the build, because `all` points at the live records and would already show
      // the new size afterwards. A record added may move the others and leave the index with views
      // of keys that have moved.
      const std::size_t held = records.all ? records.all->size() : 0;
      build_row(k, *listed[i].entry, workspace);
      // A record the build made may have moved the others.
      if (!records.all || records.all != patient_records(workspace) || records.all->size() != held)
        records.reset(workspace);
    }
    PatientRow& row = rows_[i];
    // When a new patient enters at the top, the rest move down one place: their rows are copied to
    // the new places but not built again.
    if (row_revisions_[i] != k.revision) {
      row = k.row;
      visible_[i] = k.row.key;
      row_revisions_[i] = k.revision;
      changed = true;
    }
    // Checking a patient raises no revision, and a copied row arrives unchecked, so the box is
    // compared separately on every refresh.
    const bool checked = is_checked(row.key);
    if (checked != row.checked || row.check.empty()) {
      row.checked = checked;
      row.check = checked ? "☑" : "☐";
      changed = true;
    }
    // Depends on the place alone, so it needs no part in `changed`; a row just copied still
    // carries the stripe of index 0.
    row.background = patient_row_background(i);
  }
  listing_changed_ = changed;
  // The earlier focus survives only if asked for and still listed. Otherwise the first row takes
  // it, or nothing does when the list is empty.
  if (remembered && std::find(visible_.begin(), visible_.end(), *remembered) != visible_.end())
    focused_ = remembered;
  else if (!visible_.empty())
    focused_ = visible_.front();
  else
    focused_.reset();
  show_session(sessions, workspace, focused_ ? std::string_view(*focused_) : std::string_view{}, lang);
  return true;
}

void DashboardModel::toggle_checked(const SessionMap& sessions, const std::vector<std::string>& keys,
                                    std::optional<bool> state) {
  checked_.set(sessions, keys, state);
}

// current_ comes from the panel rather than from the key asked for, so an unknown key is not
// remembered. The reference returned shows other content after the next call or refresh.
const ResultPanel& DashboardModel::show_session(SessionMap& sessions, ojson& workspace, std::string_view key,
                                                Lang lang) {
  panel_ = build_result_panel(sessions, workspace, key, lang);
  current_ = panel_.key;
  return panel_;
}

// The patient in the panel comes before the focused row; each is tested, since its session may
// have gone since.
std::optional<std::string> DashboardModel::selected_patient_key(const SessionMap& sessions) const {
  if (current_ && sessions.contains(*current_)) return current_;
  if (focused_ && sessions.contains(*focused_)) return focused_;
  return std::nullopt;
}

// Checked patients come in key order, not in list order, and include those the filters leave out.
// The current patient stands in only when nothing is checked.
std::vector<std::string> DashboardModel::selected_or_current(const SessionMap& sessions) const {
  std::vector<std::string> keys;
  for (const std::string& key : checked_.keys())
    if (sessions.contains(key)) keys.push_back(key);
  if (keys.empty())
    if (auto key = selected_patient_key(sessions)) keys.push_back(*key);
  return keys;
}

// current_ is cleared whichever keys are given, so selected_patient_key turns to the focused row
// until a patient is shown again.
void DashboardModel::forget_deleted(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) checked_.erase(key);
  current_.reset();
}

// Fills only the two texts; the list follows at the next refresh, which reads them.
void DashboardModel::quick_dates(std::optional<int> days, const LocalDateTime& today) {
  const QuickRange r = quick_range(days, today);
  from_text = r.from;
  to_text = r.to;
}

}  // namespace vx::dashboard
