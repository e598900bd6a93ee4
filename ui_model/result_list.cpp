/*
 * Computes the columns, rows, order and settings object of the result list from one shared
 * ResultListLayout. Columns come first, because rows are filled column by column and a column's
 * `stretch` flag decides whether its value comes from the session or from its params. Rows come
 * from a full build or from ResultRowCache; both use the same key, cell and sort helpers, so their
 * texts and order agree. The start-up headings and the column refresh write into the layout, whose
 * headings are saved later, while reading the settings takes back only the sort.
 */
#include "ui_model/result_list.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/json_io.hpp"
#include "common/unicode_text.hpp"
#include "reports/ui_prefs.hpp"

namespace vx {

namespace {

// Any id not named here gets the parameter width, even when it is a base column.
int fixed_width(const std::string& col) {
  if (col == "timestamp") return 145;
  if (col == "patient_name") return 210;
  if (col == "birth_date") return 125;
  if (col == "patient_id") return 120;
  if (col == "sample_id") return 130;
  return kParamColumnWidth;
}

bool is_base(const std::vector<std::string>& base, const std::string& col) {
  return std::find(base.begin(), base.end(), col) != base.end();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> apply_startup_headings(ResultListLayout& layout, Lang lang) {
  std::vector<std::pair<std::string, std::string>> on_list;
  for (const StartupHeading& h : kStartupHeadings) {
    std::string text = tr(CatalogId::result_list, lang, h.key);
    layout.headings[std::string(h.column)] = text;
    if (h.on_list) on_list.emplace_back(std::string(h.column), text);
  }
  return on_list;
}

// Changes the layout as well as returning columns: birth_date enters base_cols only when absent,
// so repeated calls add it once, while its heading is rewritten each time to follow `lang`.
std::vector<ResultColumn> refresh_result_columns(ResultListLayout& layout,
                                                 const std::vector<std::string>& param_columns, Lang lang) {
  auto& base = layout.base_cols;
  if (!is_base(base, "birth_date")) {
    auto name = std::find(base.begin(), base.end(), "patient_name");
    // With patient_name at index 1, birth_date lands at index 2. Without that name it goes to
    // index 1, or to 0 when the list is empty, as the minimum keeps the iterator inside the
    // vector.
    auto at = name == base.end() ? base.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(base.size()))
                                 : name + 1;
    base.insert(at, "birth_date");
  }
  layout.headings["birth_date"] = tr(CatalogId::result_list, lang, "birth_date");

  std::vector<ResultColumn> cols;
  auto add = [&](const std::string& id, bool param) {
    ResultColumn c;
    c.id = id;
    auto it = layout.headings.find(id);
    // A heading that is missing or not a string falls back to the column's id.
    c.heading = it != layout.headings.end() && it->is_string() ? it->get<std::string>() : id;
    c.width = fixed_width(id);
    c.stretch = param;
    c.align_left = id == "patient_name";
    cols.push_back(std::move(c));
  };
  for (const auto& col : base) add(col, false);
  for (const auto& name : param_columns) {
    // Base names and parameters already added are passed over, so a parameter named patient_id
    // gives no second column and a repeated name keeps its first place.
    if (is_base(base, name)) continue;
    bool seen = std::any_of(cols.begin(), cols.end(), [&](const ResultColumn& c) { return c.id == name; });
    if (!seen) add(name, true);
  }
  return cols;
}

// All keys compare as text, so a parameter value "10" sorts before "9", and time stamps sort by
// date only as far as their format does. Everything but the time stamp is lower-cased, which makes
// the sort ignore case.
std::string result_sort_key(const ojson& session, const std::string& sort_col,
                            const std::vector<std::string>& base_cols) {
  if (sort_col == "last_timestamp" || sort_col == "timestamp") return text_field(session, "last_timestamp");
  if (is_base(base_cols, sort_col)) return unicode_lower(text_field(session, sort_col));
  auto params = session.find("params");
  // An empty key comes first in ascending order and last in reverse.
  if (params == session.end()) return {};
  return unicode_lower(text_field(*params, sort_col));
}

namespace {

// Writes exactly one value per column, an empty text included, because values are matched to
// columns by position.
void fill_row_values(const ojson& s, const std::vector<ResultColumn>& columns, std::vector<std::string>& values) {
  values.clear();
  values.reserve(columns.size());
  auto params = s.find("params");
  for (const ResultColumn& c : columns) {
    if (c.id == "timestamp")
      values.push_back(text_field(s, "last_timestamp"));
    else if (!c.stretch)
      values.push_back(text_field(s, c.id));
    else
      values.push_back(params == s.end() ? std::string() : text_field(*params, c.id));
  }
}

// Each direction has its own strict comparison: sorting upwards and then reversing would also turn
// round the sessions with equal keys. The elements hold pointers to their keys, so the strings
// must stay in place until the sort is done.
template <class Keyed>
void sort_rows(std::vector<Keyed>& order, bool reverse) {
  if (reverse)
    std::stable_sort(order.begin(), order.end(),
                     [](const Keyed& a, const Keyed& b) { return *a.sort_key > *b.sort_key; });
  else
    std::stable_sort(order.begin(), order.end(),
                     [](const Keyed& a, const Keyed& b) { return *a.sort_key < *b.sort_key; });
}

}  // namespace

std::vector<ResultListRow> build_result_rows(const SessionMap& sessions, const std::vector<ResultColumn>& columns,
                                             const ResultListLayout& layout) {
  struct Keyed {
    const std::string* sort_key;
    const SessionMap::Entry* entry;
  };
  // All keys are stored before any address is taken, so the vector cannot grow and move them
  // afterwards. The second loop walks the sessions in the same order, which pairs key i with entry
  // i.
  std::vector<std::string> keys;
  keys.reserve(sessions.size());
  for (const auto& e : sessions) keys.push_back(result_sort_key(e.session, layout.sort_col, layout.base_cols));
  std::vector<Keyed> order;
  order.reserve(sessions.size());
  std::size_t i = 0;
  for (const auto& e : sessions) order.push_back({&keys[i++], &e});
  sort_rows(order, layout.sort_reverse);

  std::vector<ResultListRow> rows;
  rows.reserve(order.size());
  for (const Keyed& k : order) {
    ResultListRow row;
    row.key = k.entry->key;
    fill_row_values(k.entry->session, columns, row.values);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sound as long as whatever changes a column's field marks the session: the passes that write
// sessions without marking them (intake's examination stamp and attachments) write none.
const std::vector<const ResultListRow*>& ResultRowCache::build(const SessionMap& sessions,
                                                               const std::vector<ResultColumn>& columns,
                                                               const ResultListLayout& layout) {
  // Id and `stretch` are all that filling a row reads from a column, so a new heading or width
  // keeps the cache. The sort direction is not compared either, as it changes the order but no key
  // or cell.
  std::vector<std::pair<std::string, bool>> shape;
  shape.reserve(columns.size());
  for (const ResultColumn& c : columns) shape.emplace_back(c.id, c.stretch);
  if (sessions.identity() != map_ || shape != columns_ || layout.sort_col != sort_col_ ||
      layout.base_cols != base_cols_) {
    // Only the rows are dropped; versions_ runs on, so a row read again gets a number not used
    // before.
    kept_.clear();
    map_ = sessions.identity();
    columns_ = std::move(shape);
    sort_col_ = layout.sort_col;
    base_cols_ = layout.base_cols;
  }
  const std::uint64_t build = ++builds_;
  // kept_ is indexed by slot and not by position: sessions in slots 0 and 5 need six places. The
  // resize must come before the loop below, which collects pointers into kept_ that a later resize
  // would invalidate.
  std::size_t slots = 0;
  for (const auto& e : sessions) slots = std::max(slots, e.slot + 1);
  if (kept_.size() < slots) kept_.resize(slots);

  struct Keyed {
    const std::string* sort_key;
    const ResultListRow* row;
  };
  std::vector<Keyed> order;
  order.reserve(sessions.size());
  for (const auto& e : sessions) {
    Kept& k = kept_[e.slot];
    // The serial tells whether the slot still holds the same session, the generation whether that
    // session has changed. Both must match, since another session in the slot could have an equal
    // generation.
    if (k.serial != e.serial || k.generation != e.generation) {
      k.serial = e.serial;
      k.generation = e.generation;
      k.sort_key = result_sort_key(e.session, layout.sort_col, layout.base_cols);
      k.row.key = e.key;
      fill_row_values(e.session, columns, k.row.values);
      k.row.version = ++versions_;
    }
    // Set for reused and newly read rows alike, because the sweep below empties every entry
    // without this build's number.
    k.seen = build;
    order.push_back({&k.sort_key, &k.row});
  }
  // A slot whose session is gone keeps nothing.
  for (Kept& k : kept_)
    if (k.serial != 0 && k.seen != build) k = Kept{};
  // The sweep reset only entries this build did not meet, so the pointers in `order` still lead to
  // filled rows.
  sort_rows(order, layout.sort_reverse);
  rows_.clear();
  rows_.reserve(order.size());
  for (const Keyed& k : order) rows_.push_back(k.row);
  return rows_;
}

void read_result_ui_sort(const std::filesystem::path& file, ResultListLayout& layout) {
  // The defaults go in first, so each early return and each unusable field leaves them standing.
  layout.sort_col = kDefaultSortCol;
  layout.sort_reverse = true;
  JsonRead r = read_json_file(file);
  if (!r.value || !r.value->is_object()) return;
  const ojson& cfg = *r.value;
  // The two fields are taken independently: a sort_col that is empty or no string keeps the
  // default, and sort_reverse is still read.
  if (auto it = cfg.find("sort_col"); it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    layout.sort_col = it->get<std::string>();
  if (auto it = cfg.find("sort_reverse"); it != cfg.end()) layout.sort_reverse = json_truth(*it);
}

ojson result_ui_config_json(const ResultListLayout& layout,
                            const std::vector<std::pair<std::string, int>>& column_widths) {
  ojson widths = ojson::object();
  // The widths are taken from one source as a whole, never merged: a single passed width leaves
  // out all the stored ones. A column listed twice keeps its last width.
  for (const auto& [col, w] : column_widths.empty() ? layout.widths : column_widths) widths[col] = w;
  ojson out = ojson::object();
  out["headings"] = layout.headings.is_object() ? layout.headings : ojson::object();
  out["widths"] = std::move(widths);
  out["sort_col"] = layout.sort_col.empty() ? std::string(kDefaultSortCol) : layout.sort_col;
  out["sort_reverse"] = layout.sort_reverse;
  return out;
}

bool save_result_ui_config(const std::filesystem::path& file, const ResultListLayout& layout,
                           const std::vector<std::pair<std::string, int>>& column_widths) {
  // Covers building the object as well as writing it, so a failure of either comes back as false
  // and no exception reaches the caller.
  try {
    write_json_in_place(file, result_ui_config_json(layout, column_widths));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vx
