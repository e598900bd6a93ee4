/*
 * Turns patient sessions into one HTML document that a browser prints on A4 sheets.
 * build_print_html sorts the sessions newest first, stamps print fields into them and derives the
 * design, colours and sizes once; report_html then joins heading, patient table, results, graphs,
 * signatures and footer into one article per session. A script at the end of the page measures
 * these articles in the browser and splits them into sheets, so class names must agree between the
 * markup, the style sheet and the script. A patient or graphs section that fails is left out, but
 * a failure while collecting result rows stops the whole build.
 */
#include "reports/a4_report.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/catalog.hpp"
#include "common/image_sniff.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/profile_entry.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "reports/graphics.hpp"
#include "reports/print_design.hpp"
#include "common/unicode_text.hpp"
#include "reports/report_texts.hpp"
#include "reports/result_table.hpp"
#include "reports/row_rules.hpp"
#include "reports/templates.hpp"
#include "reports/ui_prefs.hpp"

namespace vx {
namespace {

// The order of the arguments is their priority, and a text of spaces counts as set. The views may
// point into temporaries of the calling expression, because those live until the call is over and
// the result is a copy.
std::string first_set(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!v.empty()) return std::string(v);
  return {};
}

std::string px(long long v) { return std::to_string(v) + "px"; }
// The off weight is 400 in each case; the second argument changes the bold weight alone, as the
// result cells do with 800.
std::string weight(bool bold, std::string_view on = "700") { return bold ? std::string(on) : std::string("400"); }

// The result table writes its empty row in one fixed language; the report shows that row's text in
// its own language. Only the builder's markup is touched: escaped data can hold no "<td class='".
std::string localize_empty_row(std::string html, std::string_view language) {
  static const std::string open = "<td class='empty' colspan='";
  static const std::string fixed = html_escape(kEmptyResultsText) + "</td>";
  std::size_t at = html.find(open);
  if (at == std::string::npos) return html;
  // The column count between the two markers varies, so the cell's text is found by the quote and
  // bracket that close the tag; adding 2 below steps over these two characters.
  std::size_t text_at = html.find("'>", at + open.size());
  if (text_at == std::string::npos) return html;
  text_at += 2;
  if (html.compare(text_at, fixed.size(), fixed) != 0) return html;
  // The 5 is the length of the closing cell tag at the end of the compared text. Leaving it out of
  // the replaced span swaps the words and keeps the tag in place.
  html.replace(text_at, fixed.size() - 5, html_escape(report_text(language, "empty_results")));
  return html;
}

std::string sign_card(const std::string& uri, const std::string& label) {
  std::string h = "<div class='sign-card'><img src='";
  h += html_escape(uri);
  h += "' alt='";
  h += html_escape(label);
  h += "'><div>";
  h += html_escape(label);
  h += "</div></div>";
  return h;
}

}  // namespace

std::string report_language(const std::string* ui_language, const ojson& prefs) {
  return std::string(language_code(current_language(ui_language, &prefs)));
}

// An empty key list selects each session that is not null. The result follows the order of the
// sessions, not of the keys, and holds the caller's own pointers, so later changes reach the
// caller's objects.
std::vector<ojson*> select_print_sessions(const std::vector<ojson*>& sessions, const std::vector<std::string>& keys) {
  std::vector<ojson*> out;
  for (ojson* s : sessions) {
    if (!s) continue;
    if (!keys.empty() && std::find(keys.begin(), keys.end(), row_text(*s, "key")) == keys.end()) continue;
    out.push_back(s);
  }
  return out;
}

// Newest first by comparing timestamps as text, which matches time order as long as they share a
// form that sorts that way: "2026-03-05T10:00:00" comes before "2026-03-05T09:07:04". Sessions
// with equal timestamps keep their order, and an empty timestamp sorts last. The texts are read
// once per session, so the comparison does not look into the JSON again.
void sort_print_sessions(std::vector<ojson*>& sessions) {
  // The loop below dereferences each pointer, so nulls go first; the caller's vector may come back
  // shorter.
  std::erase(sessions, nullptr);
  std::vector<std::pair<std::string, ojson*>> keyed;
  keyed.reserve(sessions.size());
  for (ojson* s : sessions) keyed.emplace_back(row_text(*s, "last_timestamp"), s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) sessions[i] = keyed[i].second;
}

// Writes into the session itself. A test id that is already set stays, and an empty one takes the
// sample id. The two examination time fields are overwritten whenever there is a last timestamp,
// so running this again after a newer result brings them up to date.
void stamp_print_fields(ojson& session) {
  if (!session.is_object()) return;
  const SessionView view(session);
  const std::string sample = view.sample_id().unless_false();
  if (!sample.empty() && view.field("test_id").unless_false().empty()) session["test_id"] = session["sample_id"];
  if (!view.last_timestamp().unless_false().empty()) {
    session["examination_time"] = session["last_timestamp"];
    session["tekshiruv_vaqti"] = session["last_timestamp"];
  }
}

PageStyle style_parts(const ojson& design, const ojson& prefs) {
  const ReportTemplate* tpl = find_template(preset_key(prefs));
  static const ReportTemplate none;
  // A preset key that names no template falls back to the static default-made one. It is static so
  // that the reference stays valid, and its blank values let the lists below move on to their next
  // source.
  const ReportTemplate& t = tpl ? *tpl : none;
  PageStyle s;
  if (const ojson* el = first_element(design, "table")) s.table_element = *el;
  const ojson& el = s.table_element;
  // Sources by priority: the user's own colour, the template, the design's table element, then a
  // fixed colour. With no custom accent, a blank template accent and a header_bg of "#123456", the
  // accent is "#123456". Ink and line have no custom colour to look at first.
  s.accent = first_set({custom_color(prefs, pref::custom_accent.name), t.accent, row_text(el, "header_bg"), "#0F766E"});
  s.soft = first_set({custom_color(prefs, pref::custom_soft.name), t.soft, row_text(el, "result_bg"), "#E7F8F5"});
  s.ink = first_set({t.text, row_text(el, "color"), "#172033"});
  s.line = first_set({t.line, "#DCE4EE"});
  s.layout = first_set({t.layout, kLayoutSplit});
  return s;
}

// Sizes and flags are read from the one object print_options returns, not from the raw
// preferences. The style sheet, the sheet script and the footer share the result, which keeps the
// margins the script calculates with equal to those the page prints with.
PrintSizes print_sizes(const ojson& prefs) {
  const ojson o = print_options(prefs);
  PrintSizes z;
  z.side_margin = option_int(o, pref::print_side_margin.name);
  z.top_margin = option_int(o, pref::print_top_margin.name);
  z.section_gap = option_int(o, pref::print_section_gap.name);
  z.row_padding = option_int(o, pref::print_row_padding.name);
  z.logo_width = option_int(o, pref::print_logo_width.name);
  z.logo_height = option_int(o, pref::print_logo_height.name);
  z.clinic_font = option_int(o, pref::print_clinic_font.name);
  z.info_font = option_int(o, pref::print_info_font.name);
  z.title_font = option_int(o, pref::print_title_font.name);
  z.patient_font = option_int(o, pref::print_patient_font.name);
  z.table_font = option_int(o, pref::print_table_font.name);
  z.footer_font = option_int(o, pref::print_footer_font.name);
  z.clinic_bold = option_flag(o, pref::print_clinic_bold.name);
  z.title_bold = option_flag(o, pref::print_title_bold.name);
  z.patient_label_bold = option_flag(o, pref::print_patient_label_bold.name);
  z.table_header_bold = option_flag(o, pref::print_table_header_bold.name);
  z.result_bold = option_flag(o, pref::print_result_bold.name);
  z.show_footer = option_flag(o, pref::print_show_footer.name);
  return z;
}

// Colours become custom properties on :root that later rules refer to, while most sizes are
// written straight into the rules. Order matters: a media query adds no weight to a selector, so
// the print rules for .report-page and .report-sheet have to follow the screen rules they replace.
std::string print_style_sheet(const PageStyle& st, const PrintSizes& z) {
  const std::string M = px(z.side_margin), T = px(z.top_margin), P = px(z.row_padding);
  const std::string P1 = px(z.row_padding + 1);
  const std::string LW = px(z.logo_width), LH = px(z.logo_height);
  // Each break rule is given under its current name and its older page-break name, for engines
  // that know just one of them.
  const std::string avoid = "break-inside:avoid;page-break-inside:avoid";
  const std::string after = "break-after:page;page-break-after:always";
  std::string css;
  css.reserve(6000);
  css += "<style id='";
  css += kPrintStyleId;
  css += "'>";
  css += "*{box-sizing:border-box}";
  css += ":root{--accent:" + html_escape(st.accent) + ";--soft:" + html_escape(st.soft) +
         ";--ink:" + html_escape(st.ink) + ";--line:" + html_escape(st.line) + ";--gap:" + px(z.section_gap) +
         ";--row-pad:" + P + "}";
  css +=
      "html,body{margin:0;padding:0;font-family:Arial,Helvetica,sans-serif;color:var(--ink);"
      "-webkit-print-color-adjust:exact;print-color-adjust:exact}";
  css += "body{background:#E5E7EB}";
  css +=
      ".toolbar{position:sticky;top:0;z-index:50;background:#0F172A;color:#fff;padding:10px 14px;"
      "box-shadow:0 4px 18px #0003}";
  css += ".toolbar button{border:0;border-radius:8px;padding:8px 14px;margin-right:8px;cursor:pointer;font-weight:700}";
  css += ".toolbar .primary{background:var(--accent);color:#fff}";
  css += ".report-page{width:800px;min-height:1100px;margin:12px auto;background:#fff;padding:" + T + " " + M +
         ";box-shadow:0 6px 24px #0002;" + after + ";overflow:visible}";
  // A forced break after the last report could print a blank sheet. last-of-type compares article
  // elements with each other, so the script element that follows them in the body does not matter.
  css += ".report-page:last-of-type{break-after:auto;page-break-after:auto}";
  css += ".brand{display:flex;flex-direction:row;align-items:center;gap:16px;margin:0 0 var(--gap) 0;min-height:0}";
  css += ".brand-logo{flex:0 0 auto;max-width:" + LW + "}";
  css += ".brand-logo img{display:block;width:auto;max-width:" + LW + ";height:auto;max-height:" + LH +
         ";object-fit:contain;margin:0;padding:0}";
  css += ".brand-text{flex:1;min-width:0}";
  // The part after "brand-" is the layout of PageStyle, put there by header_html. A layout without
  // a rule of its own here keeps the plain .brand row, with the logo at the left and the text
  // beside it.
  css += ".brand-right{flex-direction:row-reverse;text-align:right}";
  css += ".brand-center{justify-content:center;text-align:center}";
  css += ".brand-band{padding:8px 10px;background:var(--soft)}";
  css += ".brand-minimal{border-bottom:1px solid var(--line);padding-bottom:8px}";
  css += ".clinic-name{font-size:" + px(z.clinic_font) + ";font-weight:" + weight(z.clinic_bold) +
         ";color:var(--accent);line-height:1.1;overflow-wrap:anywhere}";
  css += ".clinic-info{font-size:" + px(z.info_font) + ";line-height:1.25;margin-top:3px;overflow-wrap:anywhere}";
  css += ".report-title{font-size:" + px(z.title_font) + ";font-weight:" + weight(z.title_bold) +
         ";text-align:center;line-height:1.15;margin:0 0 var(--gap) 0;color:var(--ink);overflow-wrap:anywhere}";
  // The important marks keep sections stacked in normal flow at their natural height, whatever
  // position or height other styles give them; the script relies on measuring that height.
  css +=
      ".flow-section{width:100%;margin:0 0 var(--gap) 0;position:static!important;left:auto!important;"
      "top:auto!important;height:auto!important;overflow:visible!important;break-inside:auto;"
      "page-break-inside:auto}";
  css += ".patient-section{font-size:" + px(z.patient_font) + "}";
  // Two fields side by side: nine patient fields take five lines, which leaves a blood count room
  // for its graphs, signature and stamp on one sheet. A cell's border overlaps its neighbour's.
  css += ".client-table{display:block;width:100%;font-size:inherit}";
  // patient_table_html writes rows without a tbody; the browser's parser adds the one this rule
  // needs. The 1px padding at top and left makes room for the rows' -1px margins, so the outer
  // border stays inside the table.
  css += ".client-table tbody{display:grid;grid-template-columns:1fr 1fr;padding:1px 0 0 1px}";
  // The title takes 36% of a half-width row, which is about 18% of the full line, the share given
  // below to an odd last row.
  css += ".client-table tr{display:grid;grid-template-columns:36% 1fr;margin:-1px 0 0 -1px;" + avoid + "}";
  // An odd last field (the address, say) takes the whole line, its title as wide as the others.
  css += ".client-table tr:last-child:nth-child(odd){grid-column:1 / -1;grid-template-columns:18% 1fr}";
  // The padding above and below is one less than that of the result rows but at least 3: a row
  // padding of 6 gives 5px, and one of 2 gives 3px instead of 1px.
  css += ".client-table td{border:1px solid var(--line);padding:" + px(std::max<long long>(3, z.row_padding - 1)) +
         " " + px(z.row_padding + 2) + ";line-height:1.18;overflow-wrap:anywhere}";
  css += ".client-table td:first-child{font-weight:" + weight(z.patient_label_bold) +
         ";background:var(--soft);color:var(--accent)}";
  css += ".results-section{font-size:" + px(z.table_font) + "}";
  css +=
      ".result-table{border-collapse:collapse;border-spacing:0;width:100%;background:#fff;font-size:inherit;"
      "table-layout:fixed}";
  // Lets the browser repeat the column heads on each printed page when a long table flows without
  // the script.
  css += ".result-table thead{display:table-header-group}";
  css += ".result-table tfoot{display:table-footer-group}";
  css += ".result-table tr{" + avoid + "}";
  css +=
      ".result-table th{background:var(--accent)!important;color:#fff!important;border:1px solid var(--line);"
      "padding:" +
      P1 + ";line-height:1.15;text-align:center;font-weight:" + weight(z.table_header_bold) + "}";
  css += ".result-table td{border:1px solid var(--line);padding:" + P + " " + P1 +
         ";line-height:1.15;vertical-align:middle;overflow-wrap:anywhere}";
  css += ".result-table tbody tr:nth-child(even){background:#F8FAFC}";
  css += ".result-table .name-cell{font-weight:600}";
  css += ".result-table .result-cell{font-weight:" + weight(z.result_bold, "800") +
         ";color:#0F172A;background:var(--soft);text-align:center}";
  css += ".unit-cell,.norm-cell{text-align:center}";
  css += ".abn-arrow{display:inline-block;margin-left:4px;font-weight:900}";
  css += ".abn-arrow.up{color:#DC2626}";
  css += ".abn-arrow.down{color:#2563EB}";
  // These selectors carry more weight than the .result-cell rule above, so the cell of a high or
  // low row loses the soft background and takes its warning colour.
  css += ".result-table tr.high .result-cell{background:#FFF1F2;color:#B91C1C}";
  css += ".result-table tr.low .result-cell{background:#EFF6FF;color:#1D4ED8}";
  css += ".result-table .empty{text-align:center;color:#64748B;padding:12px}";
  css += ".graphics-section{padding:0!important;border:0!important;" + avoid + "}";
  // A style element inside the graphs' markup still applies when it is not displayed, so hiding it
  // does not switch off its rules. That is why the graphics rules here and below are marked
  // important.
  css += ".graphics-section style{display:none!important}";
  css +=
      ".graphics-section .vx70-visual,.graphics-section .vx70-analyzer-images,.graphics-section .graphics-box{"
      "padding:0!important;margin:0!important;gap:0!important;border:0!important;width:100%!important;"
      "height:auto!important;min-height:0!important}";
  css +=
      ".graphics-section figure{margin:0!important;padding:0!important;border:0!important;"
      "border-radius:0!important;box-shadow:none!important;min-height:0!important}";
  css +=
      ".graphics-section img{display:block!important;width:100%!important;height:auto!important;"
      "max-height:250px!important;object-fit:contain!important;margin:0!important;padding:0!important;"
      "border:0!important}";
  // Graphs side by side stay low enough that a blood count with its three histograms keeps to
  // one sheet; a graph alone keeps the height cap above.
  css += ".graphics-section figure:not(:only-child) img{max-height:100px!important}";
  css += ".graphics-empty,.file-card{display:none!important}";
  css += ".signatures{display:flex;flex-direction:row;justify-content:flex-end;align-items:flex-end;gap:28px;" + avoid +
         "}";
  css += ".sign-card{min-width:130px;text-align:center;font-size:9px;color:#475569}";
  css += ".sign-card img{display:block;max-width:145px;max-height:78px;object-fit:contain;margin:0 auto 3px}";
  css += ".report-footer{font-size:" + px(z.footer_font) +
         ";text-align:center;color:#64748B;border-top:1px solid var(--line);padding-top:6px;"
         "margin-top:var(--gap);" +
         avoid + "}";
  // The page's end: the footer line beside the signature and stamp, kept whole and on the sheet
  // of what comes before it, so a footer never fills a sheet by itself.
  css +=
      ".page-end{display:flex;flex-direction:row-reverse;align-items:flex-end;gap:24px;margin:var(--gap) 0 0 0;"
      "break-before:avoid;page-break-before:avoid;" +
      avoid + "}";
  // The signatures are also a .flow-section, with full width and a gap below. Both are undone here
  // so that they fit beside the footer. The markup puts them before the footer, and the reversed
  // row places them at its right.
  css += ".page-end .signatures{width:auto;flex:0 0 auto;margin:0}";
  css += ".page-end .report-footer{flex:1 1 0;min-width:0;margin-top:0}";
  // The page script lays each report out as A4 sheets of their own, each closed by a line naming
  // the patient and the sheet's number; without the script the report flows as one page.
  css += ".sheet-band{display:none;justify-content:space-between;align-items:flex-end;gap:12px;font-size:" +
         px(z.footer_font) + ";line-height:1.2;color:#64748B;margin-top:auto;padding-top:4px}";
  // The band has to be visible while the script measures, because a hidden element has no height
  // and the sheets would then be filled without room for it.
  css += ".vx-measure .sheet-band,.report-sheet .sheet-band{display:flex}";
  css += ".sheet-who{min-width:0;overflow-wrap:anywhere}";
  css += ".sheet-no{flex:0 0 auto;white-space:nowrap;font-weight:700}";
  // Measuring at the full A4 width, padding included, makes rows wrap as they will on a sheet. At
  // another width the measured row heights would not match the printed ones.
  css += ".vx-measure{width:210mm!important;min-height:0!important}";
  // Once the article holds finished sheets it is a bare wrapper. Its own padding, width and shadow
  // would otherwise add to those of the sheets inside it.
  css +=
      ".vx-paged{width:auto!important;min-height:0!important;padding:0!important;margin:0!important;"
      "background:transparent!important;box-shadow:none!important}";
  // The fixed height together with the column layout lets the band's automatic top margin push it
  // to the bottom edge, however few rows the sheet holds.
  css +=
      ".report-sheet{display:flex;flex-direction:column;width:210mm;height:297mm;margin:12px auto;"
      "background:#fff;padding:" +
      T + " " + M + ";box-shadow:0 6px 24px #0002;overflow:visible}";
  // A sheet lays its parts out as a column, where margins add up instead of overlapping: the
  // block of signature and footer keeps only the gap the graphs leave below themselves.
  css += ".report-sheet>*{flex:0 0 auto}";
  css += ".report-sheet>.page-end,.vx-measure>.page-end{margin-top:0}";
  // The margins belong to every sheet, not to the report's first and last one: a long report's
  // further sheets keep them for the repeated table head and the last rows.
  css += "@page{size:A4 portrait;margin:" + T + " " + M + "}";
  // In print the margins come from the @page rule, so articles and sheets drop their own padding.
  // A sheet is 1px lower than the space between the margins: with a top margin of 20 it is 297mm -
  // 41px, so rounding does not push it over onto a further page. Each sheet forces a break except
  // the last sheet of the last report.
  css +=
      "@media print{html,body{background:#fff!important}.toolbar{display:none!important}"
      ".report-page{width:auto;min-height:0;margin:0!important;box-shadow:none!important;padding:0;" +
      after +
      ";overflow:visible!important}"
      ".report-page:last-of-type{break-after:auto;page-break-after:auto}"
      ".report-sheet{width:auto;height:calc(297mm - " +
      px(2 * z.top_margin + 1) + ");margin:0;padding:0;box-shadow:none;" + after +
      "}"
      ".report-page:last-of-type .report-sheet:last-child{break-after:auto;page-break-after:auto}}";
  css += "</style>";
  return css;
}

// An empty result means there is nothing to show: a blank path, a file that fails the checks, or
// an exception on the way. Callers test for empty and leave the image out, so one unreadable file
// does not stop a report.
std::string image_uri(std::string_view path) {
  try {
    const std::string p = trim(path);
    // A file that is no picture would print as a broken image.
    if (p.empty() || !image_ok(p) || !file_is_image(std::filesystem::path(p))) return {};
    return file_uri(std::filesystem::path(p));
  } catch (...) {
    return {};
  }
}

// Looks at the graph files first, then the attachments, then the paths on the rows, and stops at
// the first usable image. graphics_html asks this before it builds anything, so a session without
// images gets no empty section.
bool has_graphics(const ojson& session) {
  try {
    return !unique_graph_files(session).empty();
  } catch (...) {
    log_caught("listing a session's graph files for the report");
  }
  // A separate guard, so a failure while listing graph files, already logged above, still lets
  // attachments and rows be searched.
  try {
    const ConstSessionView view(session);
    if (const ojson* att = view.attachments())
      for (const ojson& a : *att)
        if (a.is_string() && !image_uri(a.get_ref<const std::string&>()).empty()) return true;
    if (const ojson* rows = view.rows())
      for (const ojson& r : *rows)
        if (!image_uri(ConstRowView(r).attachment_path().unless_false()).empty()) return true;
  } catch (...) {
    log_caught("looking for the images of a session's rows for the report");
  }
  return false;
}

// Gives the key under which a row is looked up in the profile's parameters. The first of the three
// fields that is not blank wins; a row with no _source_code and a test_code of "wbc" gives "WBC".
// The profile's key has to match this exactly. An empty result means the row has no usable code
// and stays as it is.
std::string print_parameter_code(const ojson& row) {
  for (auto key : {"_source_code", "test_code", "test_name"}) {
    const std::string v = row_text(row, key);
    if (trim_view(v).empty()) continue;
    return unicode_upper(squeeze_white(v));
  }
  return {};
}

// Lays the laboratory's profile over the result rows: disabled parameters drop out, and names,
// units and ranges are replaced where the profile has them. The changes are made to the rows
// report_result_rows returned. Exceptions pass through to the caller.
ojson profile_filtered_rows(const ojson& session, const ojson& design, const ReportInputs& in) {
  const std::string lang = design_language(in.language);
  const ojson* params = nullptr;
  if (in.profile.is_object()) {
    auto it = in.profile.find("parameters");
    if (it != in.profile.end() && it->is_object()) params = &*it;
  }
  ojson rows = report_result_rows(session, in.print_wbc_rbc_plt_messages);
  ojson mapped = ojson::array();
  for (ojson& row : rows) {
    const std::string code = print_parameter_code(row);
    const ojson* entry = nullptr;
    if (params && !code.empty()) {
      auto it = params->find(code);
      if (it != params->end() && it->is_object()) entry = &*it;
    }
    // A parameter the profile does not know is still a result, so its row goes on unchanged. The
    // same holds when there is no profile or the row has no code.
    if (!entry) {
      mapped.push_back(std::move(row));
      continue;
    }
    // A missing enabled member counts as enabled; the row is dropped just when the member is there
    // and reads as false.
    auto en = entry->find("enabled");
    if (en != entry->end() && !json_truth(*en)) continue;
    std::string name;
    // Tries the report's language, then name_uz. With "ru" and a blank name_ru, the row is named
    // by name_uz. The clear() removes a name made of spaces, so that the empty test after the loop
    // falls back to the entry's code and then to the looked-up code.
    for (const std::string& key : {"name_" + lang, std::string("name_uz")}) {
      name = row_text(*entry, key);
      if (!trim_view(name).empty()) break;
      name.clear();
    }
    if (name.empty()) name = first_non_empty({row_text(*entry, "code"), code});
    name = trim(name);
    if (!name.empty()) {
      // Both keys get the name, so code that reads either one shows the same text.
      row["test_name"] = name;
      row["parameter"] = name;
    }
    // The analyzer's unit and range for this patient stand unless the laboratory set its own.
    const std::string unit = trim(profile_text_for_row(*entry, "unit", row_text(row, "unit")));
    // An empty text leaves the row's own unit standing instead of blanking it; the reference range
    // below follows the same rule.
    if (!unit.empty()) row["unit"] = unit;
    const std::string ref = trim(profile_text_for_row(*entry, "reference", row_text(row, "reference_range")));
    if (!ref.empty()) RowView(row).set_reference_range(ref);
    mapped.push_back(std::move(row));
  }
  // The design's filter comes last and so sees rows that already carry the profile's names, units
  // and ranges.
  return filter_report_rows(mapped, design, in.print_wbc_rbc_plt_messages);
}

// Text preferences of the report are read by the text-or-number rule.
std::string header_html(const ojson& prefs, const PageStyle& style, std::string_view language) {
  const ConstRecordView p(prefs);
  // image_uri returns empty for a logo that cannot be used, so a missing or damaged file leaves
  // the brand block with its text alone, or drops the block when there is no text either.
  const std::string logo = image_uri(p.field(pref::logo.name).text_or_number());
  const std::string name = trim(p.field(pref::clinic_name.name).text_or_number());
  const std::string info = trim(p.field(pref::clinic_info.name).text_or_number());
  std::string h;
  if (!logo.empty() || !name.empty() || !info.empty()) {
    h += "<div class='brand brand-" + html_escape(style.layout) + "'>";
    if (!logo.empty()) h += "<div class='brand-logo'><img src='" + html_escape(logo) + "' alt='Logo'></div>";
    if (!name.empty() || !info.empty()) {
      h += "<div class='brand-text'>";
      if (!name.empty()) h += "<div class='clinic-name'>" + html_escape(name) + "</div>";
      if (!info.empty()) h += "<div class='clinic-info'>" + html_escape(info) + "</div>";
      h += "</div>";
    }
    h += "</div>";
  }
  std::string heading = p.field(pref::document_title.name).text_or_number();
  // The fallback is decided before trimming: an empty title becomes the translated word for a
  // report, while a title read as spaces is trimmed to nothing and leaves the page without a
  // heading.
  if (heading.empty()) heading = report_text(language, "report");
  heading = trim(heading);
  if (!heading.empty()) h += "<div class='report-title'>" + html_escape(heading) + "</div>";
  return h;
}

// Values come from patient_data when it is set, otherwise from the session. Titles and order come
// from the design's patient_fields. A patient_print_fields list narrows the fields to its keys but
// does not reorder them; without that list no field is left out for its key.
std::string patient_table_html(const ojson& session, const ojson& design, const PatientDataFn& patient_data) {
  const ojson data = patient_data ? patient_data(session) : session;
  const ojson* fields = ConstRecordView(design).list("patient_fields");
  if (!fields) return {};
  const ojson* chosen = ConstRecordView(design).list("patient_print_fields");
  std::vector<std::string> allowed;
  // Entries that are no strings are compared by their JSON text, so a number 5 matches the key
  // "5".
  if (chosen)
    for (const ojson& k : *chosen) allowed.push_back(k.is_string() ? k.get<std::string>() : k.dump());
  bool hide_empty = true;
  if (design.is_object()) {
    auto it = design.find("hide_empty_patient_fields");
    if (it != design.end()) hide_empty = json_truth(*it);
  }

  std::string rows;
  for (const ojson& f : *fields) {
    const std::string key = row_text(f, "key");
    if (chosen && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) continue;
    std::string value = trim(row_text(data, key));
    // The name is put together before the empty check below, which would otherwise hide the line.
    // The outer trim removes the joining space when just one of the two parts is known.
    if (key == "patient_name" && value.empty())
      value = trim(trim(row_text(data, "first_name")) + " " + trim(row_text(data, "last_name")));
    if (hide_empty && value.empty()) continue;
    std::string title = row_text(f, "title");
    if (title.empty()) title = key;
    rows += "<tr><td>" + html_escape(title) + "</td><td>" + html_escape(value) + "</td></tr>";
  }
  // With no row left the result is empty rather than a table without rows, and patient_html then
  // leaves out the whole section.
  if (rows.empty()) return {};
  return "<table class='client-table'>" + rows + "</table>";
}

std::string patient_html(const ojson& session, const ojson& design, const PatientDataFn& patient_data) {
  try {
    std::string table = patient_table_html(session, design, patient_data);
    if (table.empty()) return {};
    return "<section class='flow-section patient-section'>" + table + "</section>";
  } catch (...) {
    return {};
  }
}

std::string table_html(const ojson& rows, const ojson& design, const PageStyle& style, std::string_view language,
                       bool print_wbc_rbc_plt_messages) {
  try {
    // Works on a copy, because the same style serves each report of the print run. The accent and
    // soft colours replace the element's own, so the table matches the rest of the page; the
    // header's text colour is filled in when blank.
    ojson el = style.table_element.is_object() ? style.table_element : ojson::object();
    el["header_bg"] = style.accent;
    if (row_text(el, "header_color").empty()) el["header_color"] = "#FFFFFF";
    el["result_bg"] = style.soft;
    const ojson* cols = ConstRecordView(design).list("columns");
    std::string table = result_table_html(rows, cols ? *cols : ojson::array(), el, design, print_wbc_rbc_plt_messages);
    return "<section class='flow-section results-section'>" + localize_empty_row(std::move(table), language) +
           "</section>";
  } catch (...) {
    return {};
  }
}

std::string graphics_html(const ojson& session, const ojson& design, const ojson& prefs,
                          bool print_wbc_rbc_plt_messages) {
  // Graphs are shown unless the design says otherwise: a missing or null show_graphics keeps them,
  // and a value that reads as false hides them.
  bool show = true;
  if (design.is_object()) {
    auto it = design.find("show_graphics");
    if (it != design.end() && !it->is_null()) show = json_truth(*it);
  }
  if (!show || !has_graphics(session)) return {};
  try {
    std::string body = compact_graphics_html(session, prefs, print_wbc_rbc_plt_messages);
    if (body.empty()) return {};
    return "<section class='flow-section graphics-section'>" + body + "</section>";
  } catch (...) {
    return {};
  }
}

// A card needs both its preference switched on and a usable image file. When neither card
// qualifies there is no section at all, so the footer has the whole line to itself.
std::string signatures_html(const ojson& prefs, std::string_view language) {
  const ConstRecordView p(prefs);
  std::string cards;
  if (pref_get(prefs, pref::show_signature)) {
    const std::string uri = image_uri(p.field(pref::signature.name).text_or_number());
    if (!uri.empty()) cards += sign_card(uri, report_text(language, "signature"));
  }
  if (pref_get(prefs, pref::show_stamp)) {
    const std::string uri = image_uri(p.field(pref::stamp.name).text_or_number());
    if (!uri.empty()) cards += sign_card(uri, report_text(language, "stamp"));
  }
  if (cards.empty()) return {};
  return "<section class='flow-section signatures'>" + cards + "</section>";
}

std::string footer_html(const PrintSizes& sizes, std::string_view language) {
  if (!sizes.show_footer) return {};
  return "<footer class='report-footer'>" + html_escape(report_text(language, "footer")) + "</footer>";
}

// The line every sheet of a report ends with: who the sheet belongs to (name, patient id, sample
// id, each when known) and, set by the page script, the sheet's number of the report's count.
std::string sheet_band_html(const ojson& session, const ojson& design, const PatientDataFn& patient_data) {
  // Starts from the session so that a patient_data call that throws leaves this value in place.
  // The band can then still name the patient and the sample.
  ojson data = session;
  try {
    if (patient_data) data = patient_data(session);
  } catch (...) {  // the patient section says so by its absence; the line falls back to the session
  }
  std::string name = trim(row_text(data, "patient_name"));
  if (name.empty()) name = trim(trim(row_text(data, "first_name")) + " " + trim(row_text(data, "last_name")));
  // Uses the first title that is not blank among the design's fields with this key, and the key
  // itself when there is none, so a value does not stand without a label.
  auto title_of = [&](std::string_view key) {
    if (const ojson* fields = ConstRecordView(design).list("patient_fields"))
      for (const ojson& f : *fields)
        if (row_text(f, "key") == key) {
          const std::string t = trim(row_text(f, "title"));
          if (!t.empty()) return t;
        }
    return std::string(key);
  };
  // Parts are joined by a dot that is written just when something precedes it. A blank name,
  // patient id 12 and no sample id give "patient_id: 12" when the design has no title for it. The
  // number's span stays empty here for the script to fill.
  std::string who = html_escape(name);
  for (const char* key : {"patient_id", "sample_id"}) {
    const std::string value = trim(row_text(data, key));
    if (value.empty()) continue;
    if (!who.empty()) who += " · ";
    who += html_escape(title_of(key)) + ": " + html_escape(value);
  }
  return "<div class='sheet-band'><span class='sheet-who'>" + who + "</span><span class='sheet-no'></span></div>";
}

// Lays each report out as sheets, measured as the browser prints them: the heading and patient
// table open the first sheet, rows follow with the table head on every sheet, and the graphs,
// signature, stamp and footer close the last sheet with at least two rows before them (taken
// along when they do not fit beside them), so nothing signed stands on a sheet without results.
std::string sheet_script(const PrintSizes& z) {
  // The sheet's height inside the page margins, in CSS px (297 mm at 96 px per inch).
  const std::string height = std::to_string(297.0 * 96.0 / 25.4 - 2.0 * static_cast<double>(z.top_margin));
  // With a top margin of 20, H is about 1122.5 - 40 = 1082.5; the band's height and 5px of slack
  // come off too. Rows fill a sheet until the next would pass that limit, but a sheet takes its
  // first row whatever its height, so an oversized row cannot stall the split. If 900 of 1000 is
  // used and the closing part needs 150, up to two last rows move with it to a new sheet. Rows are
  // moved into clones of the results section, and a failing article does not stop the others.
  return "<script id='vexal-report-sheets'>(function(){var H=" + height +
         ",SLACK=5;"
         R"JS(function hh(e){var r=e.getBoundingClientRect(),s=getComputedStyle(e);return r.height+(parseFloat(s.marginTop)||0)+(parseFloat(s.marginBottom)||0);}
function sum(a){var t=0;for(var i=0;i<a.length;i++)t+=a[i];return t;}
function lay(art){var band=null,kids=[],i;for(i=0;i<art.children.length;i++){var c=art.children[i];if(c.classList.contains('sheet-band'))band=c;else kids.push(c);}
if(!band)return;var res=null,head=[],tail=[];
kids.forEach(function(e){if(e.classList.contains('results-section'))res=e;else if(!res)head.push(e);else tail.push(e);});
art.classList.add('vx-measure');
var avail=H-hh(band)-SLACK,body=res?res.querySelector('tbody'):null,rows=body?[].slice.call(body.children):[];
var hs=rows.map(function(r){return r.getBoundingClientRect().height;});
var chrome=res?hh(res)-sum(hs):0,headH=sum(head.map(hh)),tailH=sum(tail.map(hh));
art.classList.remove('vx-measure');
var sheets=[],cur={head:true,rows:[],used:headH+chrome};
for(i=0;i<rows.length;i++){if(cur.rows.length&&cur.used+hs[i]>avail){sheets.push(cur);cur={head:false,rows:[],used:chrome};}cur.rows.push(i);cur.used+=hs[i];}
if(tail.length&&cur.used+tailH>avail){var k=Math.min(2,cur.rows.length-(cur.head?0:1));
if(k>0){var moved=cur.rows.splice(cur.rows.length-k,k);sheets.push(cur);cur={head:false,rows:moved,used:chrome+sum(moved.map(function(j){return hs[j];}))};}}
var prev=sheets[sheets.length-1];
while(tail.length&&!cur.head&&cur.rows.length<2&&prev&&prev.rows.length>(prev.head?1:2)){var j=prev.rows.pop();prev.used-=hs[j];cur.rows.unshift(j);cur.used+=hs[j];}
cur.tail=true;sheets.push(cur);
var n=sheets.length,made=sheets.map(function(s,x){var sh=document.createElement('div');sh.className='report-sheet';
if(s.head)head.forEach(function(e){sh.appendChild(e);});
if(res&&(s.rows.length||!body)){var sec=res.cloneNode(true),tb=sec.querySelector('tbody');if(tb){while(tb.firstChild)tb.removeChild(tb.firstChild);s.rows.forEach(function(j){tb.appendChild(rows[j]);});}sh.appendChild(sec);}
if(s.tail)tail.forEach(function(e){sh.appendChild(e);});
var b=band.cloneNode(true);b.querySelector('.sheet-no').textContent=(x+1)+' / '+n;sh.appendChild(b);return sh;});
while(art.firstChild)art.removeChild(art.firstChild);made.forEach(function(sh){art.appendChild(sh);});art.classList.add('vx-paged');}
function run(){var arts=document.querySelectorAll('article.report-page');for(var i=0;i<arts.length;i++){try{lay(arts[i]);}catch(e){}}}
if(document.readyState==='complete')run();else window.addEventListener('load',run);})();</script>)JS";
}

// The order of the parts matters to the sheet script: what precedes the results section goes on
// the first sheet, and what follows it goes on the last. Signatures and footer share one block so
// that they move together. The band is recognised by its class and repeated on each sheet.
std::string report_html(const ojson& session, const ojson& design, const PageStyle& style, const PrintSizes& sizes,
                        const ReportInputs& in) {
  const std::string lang = design_language(in.language);
  // Not swallowed: a page that hid its rows behind the empty-table message would misreport.
  const ojson rows = profile_filtered_rows(session, design, in);
  std::string page = "<article class='report-page'>";
  page += header_html(in.prefs, style, lang);
  page += patient_html(session, design, in.patient_data);
  page += table_html(rows, design, style, lang, in.print_wbc_rbc_plt_messages);
  page += graphics_html(session, design, in.prefs, in.print_wbc_rbc_plt_messages);
  const std::string end = signatures_html(in.prefs, lang) + footer_html(sizes, lang);
  if (!end.empty()) page += "<div class='page-end'>" + end + "</div>";
  page += sheet_band_html(session, design, in.patient_data);
  page += "</article>";
  return page;
}

std::string build_print_html(const std::vector<ojson*>& sessions, const ReportInputs& in) {
  const std::string lang = design_language(in.language);
  // A copy, so that report_html gets the normalised language while the caller's inputs stay as
  // they were.
  ReportInputs inputs_view = in;
  inputs_view.language = lang;

  PrintDesign design = legacy_print_design(preset_key(in.prefs), in.prefs, lang);
  // Set after the design is built, so patient fields without a value are hidden whatever the
  // design says; blank lines would cost the room that keeps a report on one sheet.
  design["hide_empty_patient_fields"] = true;

  // The vector is a copy, so the caller's order stands, but its pointers lead to the caller's
  // sessions, which the stamping below changes.
  std::vector<ojson*> chosen(sessions.begin(), sessions.end());
  // Sorting also removes null pointers, so it has to run before the two loops that dereference
  // them.
  sort_print_sessions(chosen);
  for (ojson* s : chosen) stamp_print_fields(*s);

  const PageStyle style = style_parts(design, in.prefs);
  const PrintSizes sizes = print_sizes(in.prefs);

  // The design falls back to "Print" for a blank title; the report shows that word in its language.
  std::string title = design_title(in.prefs, lang).empty() ? report_text(lang, "print") : row_text(design, "title");
  if (title.empty()) title = report_text(lang, "print");

  std::string html;
  html.reserve(8192 + chosen.size() * 8192);
  html += "<!doctype html><html><head><meta charset='utf-8'><title>";
  html += html_escape(title);
  html += "</title>";
  html += print_style_sheet(style, sizes);
  html += "</head><body><div class='toolbar'><button class='primary' onclick='window.print()'>";
  html += html_escape(report_text(lang, "print"));
  html += "</button><button onclick='window.close()'>";
  html += html_escape(report_text(lang, "close"));
  html += "</button></div>";
  for (ojson* s : chosen) html += report_html(*s, design, style, sizes, inputs_view);
  // The script follows the articles it lays out and waits for the page's load event, because image
  // heights are not known before the images are in. Without a report there is nothing to lay out.
  if (!chosen.empty()) html += sheet_script(sizes);
  html += "</body></html>";
  return html;
}

}  // namespace vx
