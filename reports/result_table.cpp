/*
 * Builds the HTML of the result table from rows, columns and colours, and changes none of its
 * inputs. The row filter gives the positions to show, the column list is settled next, and then
 * the head and body are appended to one string. Arrow, value and unit are worked out per row by
 * the row rules, so the table holds only layout decisions. Row texts are escaped where they are
 * inserted, since the small helpers below do not escape.
 */
#include "reports/result_table.hpp"

#include <vector>

#include "common/prefs.hpp"
#include "common/text.hpp"
#include "reports/row_rules.hpp"

namespace vx {
namespace {

// The width and the fact that one was given are kept apart. A width text that is no number, such
// as "abc", sets width_set but leaves width at 0, so it is written as 0% once another column has a
// usable width.
struct Column {
  std::string key;
  std::string title;
  long long width = 0;
  bool width_set = false;  // a non-zero number or a non-empty text
};

Column read_column(const ojson& c) {
  Column col;
  col.key = row_text(c, "key");
  // A missing title takes the key; a title that is present but empty stays empty.
  if (c.is_object() && c.contains("title"))
    col.title = row_text(c, "title");
  else
    col.title = col.key;
  if (c.is_object()) {
    auto it = c.find("width");
    if (it != c.end()) {
      const ojson& w = *it;
      if (w.is_string())
        col.width_set = !w.get_ref<const std::string&>().empty();
      else if (w.is_number())
        col.width_set = w != 0;
      else if (w.is_boolean())
        col.width_set = w.get<bool>();
      // Unreadable, not finite or out-of-range widths read as 0.
      col.width = json_whole_number(w).value_or(0);
    }
  }
  return col;
}

std::vector<Column> read_columns(const ojson& cols) {
  std::vector<Column> out;
  if (cols.is_array())
    for (const auto& c : cols) out.push_back(read_column(c));
  return out;
}

// Puts inner in as it stands, because the value cell carries the arrow's span. The caller must
// escape row text first.
std::string cell(std::string_view cls, std::string_view inner) {
  std::string s = "<td class='";
  s += cls;
  s += "'>";
  s += inner;
  s += "</td>";
  return s;
}

std::string color_of(const ojson& el, std::string_view key, std::string_view fallback) {
  std::string v = row_text(el, key);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

const ojson& default_columns() {
  static const ojson cols = ojson::array({
      {{"key", "test_name"}, {"title", "Parametr nomi"}, {"width", 38}},
      {{"key", "value"}, {"title", "Rezultat"}, {"width", 22}},
      {{"key", "unit"}, {"title", "O\u2018lchov birlik"}, {"width", 16}},
      {{"key", "reference_range"}, {"title", "Norma"}, {"width", 24}},
  });
  return cols;
}

std::string result_table_html(const ojson& rows, const ojson& cols, const ojson& el, const ojson& design,
                              bool print_wbc_rbc_plt_messages) {
  const std::vector<std::size_t> shown =
      rows.is_array() ? filter_row_positions(rows, design, print_wbc_rbc_plt_messages) : std::vector<std::size_t>{};

  // Columns: no arrow column ever (the arrow sits in the value cell); no unit column means the defaults.
  std::vector<Column> columns = read_columns(cols);
  // The order of these steps matters. Arrow columns go before the unit test, so a list holding
  // only an arrow column ends up empty, has no unit and becomes the defaults. The list is
  // therefore not empty afterwards, and the colspan below is at least 1.
  if (columns.empty()) columns = read_columns(default_columns());
  std::erase_if(columns, [](const Column& c) { return lower_ascii(c.key) == "arrow"; });
  bool has_unit = false;
  for (const auto& c : columns) has_unit = has_unit || lower_ascii(c.key) == "unit";
  if (!has_unit) columns = read_columns(default_columns());

  bool any_width = false;
  // When no column has a width of at least 1, no width style is written and the browser shares out
  // the space.
  for (const auto& c : columns) any_width = any_width || c.width >= 1;

  std::string html;
  html.reserve(512 + shown.size() * 256);
  html += "<table class='result-table' style='--head-bg:";
  html += html_escape(color_of(el, "header_bg", "#0f766e"));
  html += ";--head-color:";
  html += html_escape(color_of(el, "header_color", "#ffffff"));
  html += ";--result-bg:";
  html += html_escape(color_of(el, "result_bg", "#ecfeff"));
  html += "'><thead><tr>";
  for (const auto& c : columns) {
    html += "<th";
    if (any_width && c.width_set) {
      html += " style='width:";
      html += html_escape(std::to_string(c.width));
      html += "%'";
    }
    html += ">";
    html += html_escape(c.title);
    html += "</th>";
  }
  html += "</tr></thead><tbody>";

  for (std::size_t pos : shown) {
    const ojson& row = rows[pos];
    // The arrow is worked out from the row's flag, value and reference; an "arrow" field in the
    // row is not read.
    const std::string arrow = abnormal_arrow(row);
    const bool up = arrow == kArrowUp;
    const bool down = arrow == kArrowDown;
    html += up ? "<tr class='abnormal high'>" : down ? "<tr class='abnormal low'>" : "<tr>";
    for (const auto& c : columns) {
      const std::string& k = c.key;
      if (k == "value" || k == "result" || k == "rezultat") {
        // The value is escaped before the arrow is added, otherwise the span would show as text.
        std::string inner = html_escape(plain_value_and_unit(row).first);
        if (up)
          inner += " <span class='abn-arrow up'>\u2191</span>";
        else if (down)
          inner += " <span class='abn-arrow down'>\u2193</span>";
        html += cell("result-cell", inner);
      } else if (k == "unit") {
        html += cell("unit-cell", html_escape(plain_value_and_unit(row).second));
      } else if (k == "test_name") {
        std::string name = row_text(row, "test_name");
        if (name.empty()) name = row_text(row, "parameter");
        if (name.empty()) name = row_text(row, "test_code");
        html += cell("name-cell", html_escape(name));
      } else if (k == "reference_range" || k == "norma" || k == "normal" || k == "reference") {
        std::string ref = row_text(row, "reference_range");
        if (ref.empty()) ref = row_text(row, "norma");
        html += cell("norm-cell", html_escape(ref));
      } else {
        html += cell("", html_escape(row_text(row, k)));
      }
    }
    html += "</tr>";
  }

  if (shown.empty()) {
    html += "<tr><td class='empty' colspan='";
    html += std::to_string(columns.size());
    html += "'>";
    html += html_escape(kEmptyResultsText);
    html += "</td></tr>";
  }
  html += "</tbody></table>";
  return html;
}

}  // namespace vx
