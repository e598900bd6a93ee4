#pragma once
// The patient registry without its window: which sessions it lists and in which order, its four
// counters, the rows' texts and colours, the selection kept across a refresh, the quick date
// ranges, the detail panel's texts, and when a date that cannot be read is worth a box.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/dates.hpp"
#include "common/records.hpp"
#include "common/sessions.hpp"

namespace vx::registry {

// The registry's own texts; the column headings and the filter's texts are the patient workspace's.
inline std::string t(Lang lang, std::string_view key) { return tr(CatalogId::registry, lang, key); }
inline std::string ws(Lang lang, std::string_view key) { return tr(CatalogId::patient_workspace, lang, key); }

// ---- the list ----

struct Column {
  std::string_view heading_key;  // in the patient workspace catalog
  int width;
  bool stretches;      // takes extra width and is left-aligned; the others are centred
  bool wraps = false;  // its heading and cells may take a second line when the list is short of room
};
inline constexpr int kColumnMinWidth = 70;
inline constexpr Column kColumns[] = {
    {"date", 150, false, true},       {"name", 235, true, true},    {"birth", 110, false, true},
    {"patient_id", 115, false, true}, {"sample", 130, false, true}, {"phone", 145, true},
    {"parameters", 90, false, true},  {"status", 105, false, true},
};
inline constexpr std::size_t kColumnCount = std::size(kColumns);
inline constexpr std::size_t kPhoneColumn = 5;

struct Row {
  std::string key;  // the item id
  std::array<std::string, kColumnCount> cells;
  std::string_view background;  // #FFFFFF, #F7F9FC by place; #F5F0FF demo; #FFF1F2 formula error
  std::string_view foreground;  // "" but #B91C1C for a formula error
  std::size_t visible_rows = 0;
};

struct Counters {
  std::size_t total = 0;     // every session, filters ignored
  std::size_t visible = 0;   // the sessions listed
  std::size_t today = 0;     // listed sessions whose last time stamp falls on today
  std::size_t formulas = 0;  // visible manual, formula and profile formula rows of the listed sessions
  bool operator==(const Counters&) const = default;
};

// ---- the detail panel ----

struct Details {
  std::string title;  // `select_patient` without a patient
  std::string line;   // "ID: …   •   Sample: …"
  std::string text;   // the read-only box's lines
};
// The details of the session under the key with its number of visible rows; none: no patient.
Details details_of(const ojson* session, const std::string& key, std::size_t visible_rows, Lang lang);

// ---- the window's state ----

class RegistryModel {
 public:
  std::string search_text;
  std::string from_text;
  std::string to_text;

  struct Refresh {
    bool refreshed = false;        // false: a date could not be read and the list is as it was
    bool report_bad_date = false;  // show the `invalid_date` box now
  };
  // Lays the workspace over every session, then lists those in the date window whose search text
  // holds the stripped, lower-cased query as one piece, newest first (an unreadable time last, and
  // left out by any date bound). From later than To: the two days are exchanged and both are
  // included. Keeps `selected` when it is listed again, else selects the first row. A date that
  // cannot be read is reported once per pair of date texts, and at each `asked` refresh (a button).
  Refresh refresh(SessionMap& sessions, ojson& workspace, std::string_view lang, const LocalDateTime& now,
                  const std::optional<std::string>& selected, bool asked = false);

  const std::vector<Row>& rows() const { return rows_; }
  const Counters& counters() const { return counters_; }
  const std::optional<std::string>& selected_key() const { return selected_; }
  void select(std::optional<std::string> key) { selected_ = std::move(key); }

  // `today`, `days7`, `days30` (1, 7, 30) and `all` (none) set From and To; the window refreshes.
  void quick_dates(std::optional<int> days, const LocalDateTime& today);

 private:
  std::vector<Row> rows_;
  Counters counters_;
  std::optional<std::string> selected_;
  std::optional<std::pair<std::string, std::string>> reported_dates_;  // the bad From and To last boxed
};

}  // namespace vx::registry
