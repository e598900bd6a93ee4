/*
 * Renders report rows to HTML through result_table_html and compares the markup with fixed text.
 * Each test builds JSON rows, and usually a column list, with the small helpers here, then passes
 * them with a table element (colours) and a design (filter words). Some checks take the whole
 * string, so changed spacing or attribute order fails them, while others look for one fragment or
 * count tags. The rendering covers filtering, cleaning of values, arrows and escaping, so a change
 * in the row rules can show up here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/prefs.hpp"
#include "reports/print_design.hpp"
#include "reports/result_table.hpp"

using namespace vx;

namespace {

// Name, value and reference are each written under all their field names, so a column finds the
// same text whichever name it asks for. A test that needs them to differ overwrites single fields
// afterwards.
ojson row(std::string name, std::string value, std::string unit = "", std::string ref = "", std::string flag = "") {
  return ojson{{"test_code", name},      {"test_name", name}, {"parameter", name},
               {"value", value},         {"result", value},   {"unit", unit},
               {"reference_range", ref}, {"norma", ref},      {"abnormal_flag", flag}};
}

// A null title or width leaves the key out altogether. That differs from an empty title or a zero
// width, and ColumnRules depends on the difference.
ojson col(const char* key, ojson title, ojson width) {
  ojson c = {{"key", key}};
  if (!title.is_null()) c["title"] = title;
  if (!width.is_null()) c["width"] = width;
  return c;
}

// The search resumes after the whole match, so overlapping hits count once. An empty part would
// match without end, so callers pass a non-empty one.
std::size_t count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + part.size())) ++n;
  return n;
}

// These colours apply when neither the element nor the design names any, as in the calls that pass
// empty objects.
const std::string kHead =
    "<table class='result-table' style='--head-bg:#0f766e;--head-color:#ffffff;--result-bg:#ecfeff'>";
// The four default widths, 38, 22, 16 and 24, add up to 100 percent.
const std::string kDefaultHeader =
    "<thead><tr><th style='width:38%'>Parametr nomi</th><th style='width:22%'>Rezultat</th>"
    "<th style='width:16%'>O\u2018lchov birlik</th><th style='width:24%'>Norma</th></tr></thead>";

TEST(ResultTable, TypicalRowsWithTheDesignColumns) {
  // The columns and the table element both come out of this one design, so the expected text below
  // ties its titles, widths and colours to the markup. The design must hold a table element,
  // because the result of first_element is dereferenced without a check.
  const ojson design = legacy_print_design("clinical_teal", prefs_base_defaults(), "uz");
  const ojson rows = ojson::array({
      row("WBC", "5.2", "10^9/L", "4.0-10.0", "H"),
      row("HGB", "98", "g/L", "120-160"),
      row("PLT", "250", "10^9/L", "150-400"),
      row("RBC", "", "10^12/L", "4.0-5.5"),
  });
  const ojson rows_before = rows;
  const ojson el = *first_element(design, "table");
  const std::string html = result_table_html(rows, design["columns"], el, design);

  // WBC is marked high although 5.2 lies within 4.0-10.0, because its flag H decides. HGB has no
  // flag, so 98 against 120-160 gives the low arrow. RBC has no value and keeps its row with an
  // empty result cell and no arrow.
  EXPECT_EQ(html,
            "<table class='result-table' style='--head-bg:#0F766E;--head-color:#FFFFFF;--result-bg:#E7F8F5'>"
            "<thead><tr><th style='width:39%'>Parametr</th><th style='width:21%'>Natija</th>"
            "<th style='width:15%'>Birlik</th><th style='width:25%'>Me\u2019yor</th></tr></thead><tbody>"
            "<tr class='abnormal high'><td class='name-cell'>WBC</td>"
            "<td class='result-cell'>5.2 <span class='abn-arrow up'>\u2191</span></td>"
            "<td class='unit-cell'>10^9/L</td><td class='norm-cell'>4.0-10.0</td></tr>"
            "<tr class='abnormal low'><td class='name-cell'>HGB</td>"
            "<td class='result-cell'>98 <span class='abn-arrow down'>\u2193</span></td>"
            "<td class='unit-cell'>g/L</td><td class='norm-cell'>120-160</td></tr>"
            "<tr><td class='name-cell'>PLT</td><td class='result-cell'>250</td>"
            "<td class='unit-cell'>10^9/L</td><td class='norm-cell'>150-400</td></tr>"
            "<tr><td class='name-cell'>RBC</td><td class='result-cell'></td>"
            "<td class='unit-cell'>10^12/L</td><td class='norm-cell'>4.0-5.5</td></tr>"
            "</tbody></table>");
  EXPECT_EQ(rows, rows_before);
}

TEST(ResultTable, EmptyTable) {
  const std::string empty_row = "<tr><td class='empty' colspan='4'>Natija qatorlari topilmadi</td></tr>";
  // No rows at all, rows that are all technical, rows all excluded by the design's filter words.
  const ojson technical = ojson::array({row("Take Mode", "O"), row("HL7 raw", "MSH|^~\\&"), row("", "")});
  const ojson excluded = ojson::array({row("WBC Histogram", "12"), row("Scattergram DIFF", "3")});
  const ojson design = {{"filters", {{"include", ""}, {"exclude", "raw|hex|attachment|scattergram|histogram"}}}};
  const ojson none = ojson::array();
  // The three lists must give the same output to the last character, so the reason why nothing is
  // left never shows in the table.
  for (const ojson* rows : {&none, &technical, &excluded}) {
    std::string html = result_table_html(*rows, ojson::array(), ojson::object(), design);
    EXPECT_EQ(html, kHead + kDefaultHeader + "<tbody>" + empty_row + "</tbody></table>") << rows->dump();
  }
  // Not a list of rows at all.
  EXPECT_NE(result_table_html(ojson("rows"), ojson::array(), ojson::object(), design).find(empty_row),
            std::string::npos);
  // Fewer columns give a narrower message cell.
  const ojson two = ojson::array({col("test_name", "Name", nullptr), col("unit", "U", nullptr)});
  // The list includes a unit column, since without one the four defaults would replace it and the
  // cell would span 4 instead of 2.
  EXPECT_NE(result_table_html(technical, two, ojson::object(), design).find("colspan='2'"), std::string::npos);
}

TEST(ResultTable, ColumnRules) {
  const ojson rows = ojson::array({row("WBC", "6.1", "10^9/L", "4-10")});
  // The header is a fragment to be found anywhere in the output, so a case says nothing about the
  // body rows.
  struct Case {
    const char* what;
    ojson cols;
    std::string header;
  };
  // Once one column has a width above zero, a text that is no number counts as 0 and is written as
  // 0%, while a missing width stays unwritten. Fractions are cut, not rounded: 39.9 gives 39.
  const Case cases[] = {
      {"empty list gives the defaults", ojson::array(), kDefaultHeader},
      {"not a list gives the defaults", ojson("columns"), kDefaultHeader},
      {"no unit column: the defaults whatever the titles",
       ojson::array({col("test_name", "Name", 50), col("value", "Value", 50)}), kDefaultHeader},
      {"arrow column in any case is dropped",
       ojson::array({col("test_name", "Name", 40), col("ARROW", "!", 10), col("value", "V", 20), col("unit", "U", 15),
                     col("Arrow", "!", 5)}),
       "<thead><tr><th style='width:40%'>Name</th><th style='width:20%'>V</th><th "
       "style='width:15%'>U</th></tr></thead>"},
      {"widths as numbers and texts, fractions cut, unset widths carry none",
       ojson::array({col("test_name", "A", 39.9), col("value", "B", "21.5"), col("unit", "C", nullptr),
                     col("reference_range", "D", "wide")}),
       "<thead><tr><th style='width:39%'>A</th><th style='width:21%'>B</th><th>C</th>"
       "<th style='width:0%'>D</th></tr></thead>"},
      {"all widths zero or absent: no widths",
       ojson::array({col("test_name", "A", 0), col("unit", "B", nullptr), col("value", "C", "0")}),
       "<thead><tr><th>A</th><th>B</th><th>C</th></tr></thead>"},
      {"title absent gives the key; an empty title stays empty",
       ojson::array({col("test_name", nullptr, nullptr), col("unit", "", nullptr)}),
       "<thead><tr><th>test_name</th><th></th></tr></thead>"},
  };
  for (const auto& c : cases) {
    std::string html = result_table_html(rows, c.cols, ojson::object(), ojson::object());
    EXPECT_NE(html.find(c.header), std::string::npos) << c.what << "\n" << html;
    // The tag thead begins with the same characters and is counted on both sides, so the default
    // header gives 5: four cells and thead itself. Equal counts show that no column was added or
    // left over.
    EXPECT_EQ(count(html, "<th"), count(c.header, "<th")) << c.what;
  }
}

TEST(ResultTable, CellsByColumnKey) {
  // The flag H must win here: 7,5 is far below 120-160, yet the arrow points up. The unit and the
  // bracketed flag are cut from the value before it is shown.
  ojson r = row("", "7,5 g/L [H]", "g/L", "", "H");
  r["test_name"] = "";
  r["parameter"] = "Hemoglobin";
  r["reference_range"] = "";
  r["norma"] = "120-160";
  r["status"] = "F";
  // An empty test_name falls back to parameter, and an empty reference to norma. Both result and
  // rezultat give the result cell. Keys are matched by case, so Unit finds nothing and gives an
  // empty cell without a class.
  const ojson cols =
      ojson::array({col("test_name", "N", nullptr), col("result", "R", nullptr), col("rezultat", "R2", nullptr),
                    col("unit", "U", nullptr), col("normal", "Ref", nullptr), col("status", "S", nullptr),
                    col("Unit", "U2", nullptr), col("missing", "M", nullptr)});
  std::string html = result_table_html(ojson::array({r}), cols, ojson::object(), ojson::object());
  EXPECT_NE(html.find("<tr class='abnormal high'><td class='name-cell'>Hemoglobin</td>"
                      "<td class='result-cell'>7,5 <span class='abn-arrow up'>\u2191</span></td>"
                      "<td class='result-cell'>7,5 <span class='abn-arrow up'>\u2191</span></td>"
                      "<td class='unit-cell'>g/L</td><td class='norm-cell'>120-160</td>"
                      "<td class=''>F</td><td class=''></td><td class=''></td></tr>"),
            std::string::npos)
      << html;
}

TEST(ResultTable, HostileTextIsEscaped) {
  ojson evil = row("<script>alert('x')</script>", "<5 & \"q\"", "<b>u</b>", "1-2 'x'", "H");
  ojson plain = row("A&B \"name\"", "<img src=x onerror=alert(1)>", "mmol/L");  // no reference: no arrow
  const ojson cols = ojson::array({col("test_name", "<th onclick='x'>", 30), col("value", "V\"", 20),
                                   col("unit", "U", 20), col("reference_range", "R", 30), col("note", "N", nullptr)});
  evil["note"] = "</td></tr></table><script>x()</script>";
  // The colours go into a style attribute held in single quotes, so an unescaped quote in them
  // would end it. The empty result_bg falls back to the default colour.
  const ojson el = {{"header_bg", "red'><script>alert(1)</script>"}, {"header_color", "\"blue\""}, {"result_bg", ""}};
  std::string html = result_table_html(ojson::array({evil, plain}), cols, el, ojson::object());

  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The table's own attributes use single quotes, so a double quote could only come from the data.
  EXPECT_EQ(html.find("\""), std::string::npos);  // no double quote survives anywhere
  EXPECT_EQ(count(html, "<table"), 1u);
  EXPECT_EQ(count(html, "</table>"), 1u);
  // One header row and two body rows. Tags inside the note text must not add to this.
  EXPECT_EQ(count(html, "<tr"), 3u);
  EXPECT_NE(html.find("--head-bg:red&#x27;&gt;&lt;script&gt;alert(1)&lt;/script&gt;;--head-color:&quot;blue&quot;;"
                      "--result-bg:#ecfeff'"),
            std::string::npos);
  EXPECT_NE(html.find("<th style='width:30%'>&lt;th onclick=&#x27;x&#x27;&gt;</th><th style='width:20%'>V&quot;</th>"),
            std::string::npos);
  EXPECT_NE(html.find("<td class='name-cell'>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</td>"
                      "<td class='result-cell'>&lt;5 &amp; &quot;q&quot; <span class='abn-arrow up'>\u2191</span></td>"
                      "<td class='unit-cell'>&lt;b&gt;u&lt;/b&gt;</td><td class='norm-cell'>1-2 &#x27;x&#x27;</td>"
                      "<td class=''>&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;script&gt;x()&lt;/script&gt;</td>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<td class='name-cell'>A&amp;B &quot;name&quot;</td>"
                      "<td class='result-cell'>&lt;img src=x onerror=alert(1)&gt;</td>"
                      "<td class='unit-cell'>mmol/L</td><td class='norm-cell'></td>"),
            std::string::npos)
      << html;
}

TEST(ResultTable, FilterAndArrowReadTheRowsGiven) {
  // The reference laid over the row decides the arrow; the design's include words pick the rows.
  ojson a = row("WBC", "3.1", "10^9/L", "4-10");
  // With neither reference nor flag there is nothing to judge 500 by, so this row can never get an
  // arrow.
  ojson b = row("PLT", "500", "10^9/L", "");
  const ojson design = {{"filters", {{"include", "wbc"}, {"exclude", ""}}}};
  std::string html = result_table_html(ojson::array({a, b}), ojson::array(), ojson::object(), design);
  EXPECT_NE(html.find("<tr class='abnormal low'><td class='name-cell'>WBC</td>"), std::string::npos);
  EXPECT_EQ(html.find("PLT"), std::string::npos);
  // With an empty design the include word is gone and PLT returns, in a plain row without a class.
  html = result_table_html(ojson::array({a, b}), ojson::array(), ojson::object(), ojson::object());
  EXPECT_NE(html.find("<tr><td class='name-cell'>PLT</td><td class='result-cell'>500</td>"), std::string::npos);
}

}  // namespace
