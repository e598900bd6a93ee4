/*
 * Turns the sessions and the workspace into the rows, counters and selection the registry shows,
 * and one session into its detail texts. A refresh first reads the two date texts: when they
 * cannot be read it leaves rows, counters and selection untouched, otherwise it rebuilds them from
 * the filtered keys. The selection is settled last, because it is checked against the rows just
 * built. Quick ranges only write the date texts, so the list changes at the next refresh.
 */
#include "ui_model/registry.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "patients/workspace_apply.hpp"
#include "ui_model/batch_print.hpp"
#include "ui_model/dashboard_model.hpp"

namespace vx::registry {
namespace {

// Trims before the test, so a field of blanks also gives the dash.
std::string or_dash(const ojson& s, std::string_view field, std::string_view dash) {
  std::string v = trim(text_field(s, field));
  return v.empty() ? std::string(dash) : v;
}

// A custom row counts at once; for other rows the marker must be present and truthy, presence
// alone is not enough.
bool is_formula_row(const ojson& row) {
  if (is_custom_row(row)) return true;
  auto it = row.find("_dudovaziva_formula");
  return it != row.end() && truthy_value(*it);
}

}  // namespace

Details details_of(const ojson* session, const std::string& key, std::size_t visible_rows, Lang lang) {
  Details d;
  if (!session) {
    d.title = t(lang, "select_patient");
    return d;
  }
  const ojson& s = *session;
  // A session without a name is titled by its sample id, and without that by its session key.
  d.title = first_non_empty({text_field(s, "patient_name"), text_field(s, "sample_id"), key});
  d.line = "ID: " + or_dash(s, "patient_id", "—") + "   •   Sample: " + or_dash(s, "sample_id", "—");
  // A blank value becomes a dash; a filled one is written untrimmed, since trimming serves the
  // test only.
  auto line = [&](std::string_view mark, const std::string& caption, const std::string& value) {
    d.text += std::string(mark) + "  " + caption + ": " + (trim(value).empty() ? std::string("—") : value) + "\n";
  };
  line("📅", ws(lang, "date"), text_field(s, "last_timestamp"));
  line("🎂", ws(lang, "birth"), text_field(s, "birth_date"));
  line("📞", ws(lang, "phone"), text_field(s, "phone"));
  line("🩺", t(lang, "doctor"), text_field(s, "doctor"));
  line("📍", t(lang, "address"), text_field(s, "address"));
  line("🧪", ws(lang, "parameters"), std::to_string(visible_rows));
  line("●", ws(lang, "status"), text_field(s, "status"));
  d.text += "\n" + text_field(s, "comment");
  return d;
}

RegistryModel::Refresh RegistryModel::refresh(SessionMap& sessions, ojson& workspace, std::string_view lang,
                                              const LocalDateTime& now, const std::optional<std::string>& selected,
                                              bool asked) {
  Refresh out;
  const DateWindow window = read_date_window(from_text, to_text);
  if (!window.ok) {
    const std::pair<std::string, std::string> dates{from_text, to_text};
    // An empty reported_dates_ differs from every pair, so the first failure is reported even when
    // `asked` is false.
    out.report_bad_date = asked || reported_dates_ != dates;
    reported_dates_ = dates;
    return out;
  }
  // Readable dates forget the reported pair, so the same bad texts typed again later are reported
  // anew.
  reported_dates_.reset();
  out.refreshed = true;
  const std::vector<std::string> keys =
      batch::filter_session_keys(sessions, workspace, lang, search_text, window.start, window.end);
  rows_.clear();
  rows_.reserve(keys.size());
  counters_ = {};
  counters_.total = sessions.size();
  for (const std::string& key : keys) {
    const ojson* s = sessions.peek(key);
    // Skipping before any counter moves keeps `visible` equal to the number of rows.
    if (!s) continue;
    Row row;
    row.key = key;
    const auto shown = visible_rows(*s, workspace);
    row.visible_rows = shown.size();
    bool error = false;
    for (const ojson* r : shown) {
      if (is_formula_row(*r)) ++counters_.formulas;
      if (text_field(*r, "status") == "FORMULA_ERROR") error = true;
    }
    ++counters_.visible;
    // Both times are cut to the start of their day, so 00:05 and 23:50 of one day match; an
    // unreadable time stamp is not counted.
    if (auto time = parse_datetime(text_field(*s, "last_timestamp"));
        time && time->start_of_day() == now.start_of_day())
      ++counters_.today;
    // The order must follow kColumns, since cells and headings meet by position; index 5 is the
    // phone, as kPhoneColumn says.
    row.cells = {text_field(*s, "last_timestamp"), text_field(*s, "patient_name"), text_field(*s, "birth_date"),
                 text_field(*s, "patient_id"),     text_field(*s, "sample_id"),    text_field(*s, "phone"),
                 std::to_string(shown.size()),     text_field(*s, "status")};
    auto demo = s->find("_v67_demo");
    // One failed row colours the whole session, and the error colours win over the demo colour.
    if (error) {
      row.background = "#FFF1F2";
      row.foreground = "#B91C1C";
    } else if (demo != s->end() && truthy_value(*demo)) {
      row.background = "#F5F0FF";
    } else {
      // The row is not pushed yet, so rows_.size() is the index it will get: 0 is white, 1 is
      // tinted. Error and demo rows count in the alternation too.
      row.background = rows_.size() % 2 == 0 ? "#FFFFFF" : "#F7F9FC";
    }
    rows_.push_back(std::move(row));
  }
  auto listed = [this](const std::string& k) {
    return std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == k; });
  };
  // Only the argument is looked up, not the earlier selected_: a caller that passes none gets the
  // first row.
  if (selected && listed(*selected))
    selected_ = selected;
  else if (!rows_.empty())
    selected_ = rows_.front().key;
  else
    selected_.reset();
  return out;
}

void RegistryModel::quick_dates(std::optional<int> days, const LocalDateTime& today) {
  const dashboard::QuickRange r = dashboard::quick_range(days, today);
  from_text = r.from;
  to_text = r.to;
}

}  // namespace vx::registry
