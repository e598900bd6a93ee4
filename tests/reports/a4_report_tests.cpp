/*
 * Renders lab sessions to a printable HTML document in memory and compares the text with exact
 * fragments, so attribute order and quote style in the renderer's output are part of what is
 * checked. The fixture writes small files into a temporary folder and holds one set of inputs; a
 * test changes the preferences, language, profile or patient-data hook there and then renders.
 * Those inputs carry over from one render to the next inside a test, so the order of assignments
 * matters, while gtest gives each test a new fixture. Some tests skip the rendering and call the
 * selection, colour, size, language, parameter-code and image helpers directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "reports/a4_report.hpp"
#include "reports/attachments.hpp"
#include "reports/report_texts.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Counts matches that do not overlap, because the search resumes after the whole needle: "aa" in
// "aaa" gives 1. The needle must not be empty, or the search position would never advance and the
// loop would not end.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// An empty needle is found in any text, so a positive check with an empty expected string proves
// nothing.
bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Puts the code in all three name fields, the value in both value fields and the range in both
// range fields, so a test does not depend on which of them the report reads. Tests that need them
// to differ build the row by hand.
ojson result_row(const std::string& code, const std::string& value, const std::string& unit = "",
                 const std::string& ref = "") {
  return ojson{{"test_code", code}, {"test_name", code}, {"parameter", code},      {"value", value},
               {"result", value},   {"unit", unit},      {"reference_range", ref}, {"norma", ref}};
}

// The key doubles as the sample ID, which is why pages show texts such as "S3" there. An empty
// time leaves last_timestamp out altogether instead of storing an empty string; that is how tests
// get a session without a time.
ojson session(const std::string& key, const std::string& name, const std::string& ts, ojson rows = ojson::array()) {
  ojson s{{"key", key}, {"patient_name", name}, {"sample_id", key}, {"rows", std::move(rows)}};
  if (!ts.empty()) s["last_timestamp"] = ts;
  return s;
}

// The page texts between "<article" tags, in document order.
std::vector<std::string> pages_of(const std::string& html) {
  // Each piece starts at the opening tag and stops before the closing one, so checks on how a page
  // ends see the last element inside it. Without a closing tag, the piece would run to the end of
  // the document.
  std::vector<std::string> out;
  for (std::size_t at = html.find("<article"); at != std::string::npos; at = html.find("<article", at + 1)) {
    std::size_t end = html.find("</article>", at);
    out.push_back(html.substr(at, end - at));
  }
  return out;
}

class A4ReportTest : public ::testing::Test {
 protected:
  // Runs before each test. canonical() throws if the folder does not exist, so dir_ must already
  // have created it.
  void SetUp() override {
    root_ = fs::canonical(dir_.path);
    // Pictures by their first bytes: the report leaves out a file that is none.
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    logo_ = put("logo.png", png + "logo");
    sign_ = put("sign.png", png + "sign");
    stamp_ = put("Pechat.png", png + "stamp");
    // Unlike the three files above, this one has no picture signature, yet the tests expect it to
    // print as an attachment. The space in its name is there to check the encoding in the image
    // address.
    graph_ = put("wbc graph.png", "graph");
    // Starting from the defaults lets a test state just the settings it changes.
    in_.prefs = prefs_base_defaults();
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // renderer can open the path. Binary mode keeps the line-break bytes of the picture signature
  // unchanged on every platform. A repeated name overwrites the earlier file.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Passes mutable pointers into the caller's vector, so the vector must not grow or shrink until
  // the call returns.
  std::string build(std::vector<ojson>& sessions) {
    std::vector<ojson*> ptrs;
    for (auto& s : sessions) ptrs.push_back(&s);
    return build_print_html(ptrs, in_);
  }
  // Works on its own copy, so the caller's session stays as it was and can be rendered again under
  // other settings.
  std::string build_one(ojson s) {
    std::vector<ojson> v{std::move(s)};
    return build(v);
  }
  TempDir dir_;
  fs::path root_;
  std::string logo_, sign_, stamp_, graph_;
  // Shared by the renders of one test. A preference set for an early check still holds in later
  // ones unless it is reset.
  ReportInputs in_;
};

}  // namespace

TEST_F(A4ReportTest, DocumentShapeAndOnePagePerSession) {
  // The second session has no rows and must still get a page of its own.
  std::vector<ojson> s = {session("S1", "Ali", "2024-05-01 10:00:00", {result_row("WBC", "5")}),
                          session("S2", "Vali", "2024-05-02 10:00:00")};
  const std::string html = build(s);
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // scan the document.
  ASSERT_EQ(html.rfind("<!doctype html><html><head><meta charset='utf-8'><title>", 0), 0u);
  EXPECT_EQ(count(html, "</head>"), 1u);
  EXPECT_EQ(count(html, "</body>"), 1u);
  EXPECT_EQ(count(html, "<style id='vx74-unified-flow-print'>"), 1u);
  EXPECT_EQ(pages_of(html).size(), 2u);

  // The toolbar: from its opening tag to the first closing division, two buttons and nothing else.
  const std::size_t tb = html.find("<div class='toolbar'>");
  // Has to stop the test on failure: substr with npos as its start would throw.
  ASSERT_NE(tb, std::string::npos);
  const std::string toolbar = html.substr(tb, html.find("</div>", tb) - tb);
  EXPECT_EQ(toolbar,
            "<div class='toolbar'><button class='primary' onclick='window.print()'>Print</button>"
            "<button onclick='window.close()'>Yopish</button>");
  EXPECT_LT(html.find("</head>"), tb);

  // Every page part present in order for a fully branded session.
  in_.prefs["logo"] = logo_;
  in_.prefs["signature"] = sign_;
  in_.prefs["stamp"] = stamp_;
  ojson full = session("S3", "Ali", "2024-05-01 10:00:00", {result_row("WBC", "5")});
  full["attachments"] = {graph_};
  const std::string page = pages_of(build_one(full)).at(0);
  // Zero is a usable start for the strict comparison below, because the page text begins with its
  // article tag and no listed part can be found at position 0.
  std::size_t last = 0;
  for (const char* part :
       {"<div class='brand brand-split'>", "<div class='report-title'>",
        "<section class='flow-section patient-section'>", "<section class='flow-section results-section'>",
        "<section class='flow-section graphics-section'>", "<section class='flow-section signatures'>",
        "<footer class='report-footer'>"}) {
    // Searches from the start of the page each time, so the growing positions prove the order of
    // the parts and not merely that they exist.
    const std::size_t at = page.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    EXPECT_GT(at, last) << part;
    last = at;
  }
  // The signature, the stamp and the footer end the page as one block.
  EXPECT_TRUE(has(page, "<div class='page-end'><section class='flow-section signatures'>"));
  // Then the line each printed sheet ends with: whose report it is; the page script numbers it.
  EXPECT_TRUE(
      page.ends_with("</footer></div><div class='sheet-band'><span class='sheet-who'>Ali \u00B7 Namuna ID: "
                     "S3</span><span class='sheet-no'></span></div>"))
      << page;
  // Looks at the earlier two-session document: the script belongs to the document and is not
  // repeated for each page.
  EXPECT_EQ(count(html, "<script id='vexal-report-sheets'>"), 1u);
}

TEST_F(A4ReportTest, SelectionSortAndStampedFields) {
  // Stored out of time order on purpose: B has no time, C and D share one, and E has a date
  // without a clock time.
  std::vector<ojson> stored = {session("A", "Old", "2024-01-01 08:00:00"), session("B", "NoTime", ""),
                               session("C", "SameFirst", "2024-03-03 09:00:00"),
                               session("D", "SameSecond", "2024-03-03 09:00:00"), session("E", "New", "2024-06-06")};
  stored[0]["test_id"] = "T-KEEP";
  std::vector<ojson*> all;
  for (auto& s : stored) all.push_back(&s);
  // A null entry must be passed over: six pointers go in and five sessions come out below.
  all.push_back(nullptr);

  // An empty key set means no filter, so it selects every session.
  EXPECT_EQ(select_print_sessions(all, {}).size(), 5u);
  // The unknown key "zzz" is ignored and does not fail the selection.
  std::vector<ojson*> picked = select_print_sessions(all, {"D", "A", "zzz"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], &stored[0]);  // stored order, not key order
  EXPECT_EQ(picked[1], &stored[3]);

  // Keys that match nothing are not the same as no keys: the result is a complete document with a
  // toolbar and no pages, not a print of everything.
  const std::string none = build_print_html(select_print_sessions(all, {"nope"}), in_);
  EXPECT_TRUE(pages_of(none).empty());
  EXPECT_TRUE(has(none, "<div class='toolbar'>"));
  EXPECT_TRUE(has(none, "</body></html>"));

  const std::string html = build_print_html(select_print_sessions(all, {}), in_);
  std::vector<std::string> order;
  // Looks for the name as a whole table cell and collects one entry per match, so the list shows
  // the page order, and a missing or repeated page would show up too.
  for (const auto& p : pages_of(html))
    for (const char* n : {"Old", "NoTime", "SameFirst", "SameSecond", "New"})
      if (has(p, std::string("<td>") + n + "</td>")) order.push_back(n);
  // Newest first. C and D have equal times and keep their stored order, and the session without a
  // time goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"New", "SameFirst", "SameSecond", "Old", "NoTime"}));

  // The pointers lead into stored, so the stamped fields are visible here. An existing test_id is
  // kept; a missing one is filled with the session's identifier, as "C" shows.
  EXPECT_EQ(stored[0]["test_id"], "T-KEEP");
  EXPECT_EQ(stored[2]["test_id"], "C");
  // The session's last timestamp is copied into both time fields. A session without one, like B,
  // must not gain an empty field.
  EXPECT_EQ(stored[2]["examination_time"], "2024-03-03 09:00:00");
  EXPECT_EQ(stored[2]["tekshiruv_vaqti"], "2024-03-03 09:00:00");
  EXPECT_FALSE(stored[1].contains("examination_time"));
  EXPECT_EQ(stored[1]["test_id"], "B");
}

TEST_F(A4ReportTest, ReportLanguageTexts) {
  in_.prefs["signature"] = sign_;
  in_.prefs["stamp"] = stamp_;
  // An empty title makes the report use the heading of its language. A title of spaces behaves
  // differently: it removes the heading, as a later test checks.
  in_.prefs["document_title"] = "";
  struct Case {
    std::string lang, print, close, footer, empty, signature, stamp, report;
  };
  // The last row uses a language without texts of its own and expects the same words as the "uz"
  // row, which is the fallback.
  const Case cases[] = {
      {"uz", "Print", "Yopish", "Elektron laboratoriya blankasi", "Natija qatorlari mavjud emas", "Doktor imzosi",
       "Pechat", "Laboratoriya tekshiruvi natijalari"},
      {"ru", "Печать", "Закрыть", "Электронный лабораторный бланк", "Строки результатов отсутствуют", "Подпись врача",
       "Печать", "Результаты лабораторного исследования"},
      {"en", "Print", "Close", "Electronic laboratory report", "No result rows are available", "Doctor signature",
       "Stamp", "Laboratory examination results"},
      {"de", "Print", "Yopish", "Elektron laboratoriya blankasi", "Natija qatorlari mavjud emas", "Doktor imzosi",
       "Pechat", "Laboratoriya tekshiruvi natijalari"},
  };
  for (const auto& c : cases) {
    in_.language = c.lang;
    // No rows are passed, so the table has to show its "no results" text, one of the texts
    // compared below.
    const std::string html = build_one(session("S", "Ali", "2024-01-01"));
    EXPECT_TRUE(has(html, "onclick='window.print()'>" + c.print + "</button>")) << c.lang;
    EXPECT_TRUE(has(html, "onclick='window.close()'>" + c.close + "</button>")) << c.lang;
    EXPECT_TRUE(has(html, "<footer class='report-footer'>" + c.footer + "</footer>")) << c.lang;
    EXPECT_TRUE(has(html, "'>" + c.empty + "</td>")) << c.lang;
    EXPECT_TRUE(has(html, "alt='" + c.signature + "'><div>" + c.signature + "</div>")) << c.lang;
    EXPECT_TRUE(has(html, "alt='" + c.stamp + "'><div>" + c.stamp + "</div>")) << c.lang;
    EXPECT_TRUE(has(html, "<div class='report-title'>" + c.report + "</div>")) << c.lang;
    // Another wording of the same message, which must not appear in any of the languages.
    EXPECT_FALSE(has(html, "Natija qatorlari topilmadi")) << c.lang;
  }
  // With no variable given, the stored setting decides, and its letter case does not matter.
  EXPECT_EQ(report_language(nullptr, ojson{{"language", "RU"}}), "ru");
  std::string var = "EN";
  EXPECT_EQ(report_language(&var, ojson{{"language", "ru"}}), "en");
  var = "";
  // A variable that is present wins even when empty: the stored "ru" is not consulted and the
  // result is the default "uz".
  EXPECT_EQ(report_language(&var, ojson{{"language", "ru"}}), "uz");
  // Neither source names a language, so the default applies.
  EXPECT_EQ(report_language(nullptr, ojson::object()), "uz");
}

TEST_F(A4ReportTest, HostileDataEscapedAndNeverTranslated) {
  // Under a language other than the default, data that happens to equal an interface word
  // ("Print", "Stamp", "Yopish", "Pechat") would come out changed if texts were replaced across
  // the finished page. The checks below require it to stay as stored.
  in_.language = "ru";
  in_.prefs["clinic_name"] = "<script>alert('x')</script>";
  in_.prefs["clinic_info"] = "Stamp & Print \"Yopish\"";
  in_.prefs["document_title"] = "Print";
  in_.prefs["stamp"] = stamp_;
  // The range value carries quotes that would end a single-quoted attribute, and the unit looks
  // like a tag.
  ojson rows = ojson::array({result_row("Print", "Stamp", "<b>", "'onmouseover='x"),
                             result_row("Natija qatorlari topilmadi", "Doktor imzosi")});
  ojson s = session("K'1", "Print", "2024-01-01", rows);
  s["birth_date"] = "<img src=x onerror=alert(1)>";
  s["patient_id"] = "Pechat";
  const std::string html = build_one(s);

  // The page's own script tag carries an id attribute, so this bare form does not match it and
  // would point to unescaped data.
  EXPECT_FALSE(has(html, "<script>"));
  EXPECT_FALSE(has(html, "<img src=x"));
  EXPECT_FALSE(has(html, "'onmouseover='"));
  EXPECT_TRUE(has(html, "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"));
  EXPECT_TRUE(has(html, "<div class='clinic-info'>Stamp &amp; Print &quot;Yopish&quot;</div>"));
  EXPECT_TRUE(has(html, "<div class='report-title'>Print</div>"));  // a stored title prints as stored
  EXPECT_TRUE(has(html, "<td>Print</td>"));                         // patient name
  EXPECT_TRUE(has(html, "<td>Pechat</td>"));                        // patient id
  EXPECT_TRUE(has(html, "<td class='name-cell'>Print</td><td class='result-cell'>Stamp</td>"));
  EXPECT_TRUE(has(html, "<td class='name-cell'>Natija qatorlari topilmadi</td>"));
  EXPECT_TRUE(has(html, "<td class='result-cell'>Doktor imzosi</td>"));
  // The stamp file keeps its path; only the card label is in the report language.
  EXPECT_TRUE(has(html, "src='" + html_escape(file_uri(stamp_)) + "' alt='Печать'"));
  EXPECT_TRUE(has(html, "Pechat.png"));
  EXPECT_FALSE(has(html, "Печать.png"));
  // The session itself was only stamped, not changed otherwise.
  EXPECT_EQ(s["rows"][0]["test_name"], "Print");
}

TEST_F(A4ReportTest, MissingImagesAndSwitches) {
  struct Case {
    std::string what;
    ojson prefs;
    std::vector<std::string> present, absent;
  };
  // This file is never created. Its name is also searched for in every case below, so a dead path
  // must not reach the page.
  const std::string missing = (root_ / "gone.png").string();
  // The explicit length is needed because the text contains zero bytes, at the first of which a
  // plain C string would end. These 18 bytes are accepted as a picture, while the bare "BM" file
  // below is not.
  const std::string bmp_header("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18);
  // Each case gives the preferences that differ from the defaults, with fragments that must and
  // must not appear. The put() calls run while the table is built, so the files exist before the
  // first render. The brand fragment in the first case has no closing quote, so it rules out every
  // brand layout. Clinic texts of spaces count as blank, spaces around a logo path are trimmed,
  // and a stored 0 switches the stamp off just as false does.
  const Case cases[] = {
      {"missing logo, no clinic texts: no brand block",
       {{"logo", missing}, {"clinic_name", "  "}, {"clinic_info", ""}},
       {"<div class='report-title'>"},
       {"<div class='brand", "<div class='brand-logo'>"}},
      {"missing logo with a clinic name",
       {{"logo", missing}, {"clinic_info", ""}},
       {"<div class='brand brand-split'><div class='brand-text'><div class='clinic-name'>TAVELO LAB</div></div></div>"},
       {"<div class='brand-logo'>", "<div class='clinic-info'>"}},
      {"logo only",
       {{"logo", " " + logo_ + " "}, {"clinic_name", ""}, {"clinic_info", ""}},
       {"<div class='brand brand-split'><div class='brand-logo'><img src='" + html_escape(file_uri(logo_)) +
        "' alt='Logo'></div></div>"},
       {"<div class='brand-text'>"}},
      {"folder as logo", {{"logo", root_.string()}}, {}, {"<div class='brand-logo'>"}},
      // Named like pictures, holding none: left out instead of printing as broken images.
      {"text file as logo",
       {{"logo", put("notes.png", "not a picture")}},
       {"<div class='clinic-name'>"},
       {"<div class='brand-logo'>", "notes.png"}},
      {"empty files as signature and stamp",
       {{"signature", put("empty.png", "")}, {"stamp", put("z.bmp", "BM")}},
       {},
       {"flow-section signatures", "empty.png", "z.bmp"}},
      {"a real bitmap as logo", {{"logo", put("logo.bmp", bmp_header)}}, {"<div class='brand-logo'><img src="}, {}},
      {"neither signature nor stamp",
       {{"signature", missing}, {"stamp", ""}},
       {},
       {"flow-section signatures", "<div class='sign-card'>"}},
      {"stamp only",
       {{"signature", missing}, {"stamp", stamp_}},
       {"<section class='flow-section signatures'><div class='sign-card'><img src='" + html_escape(file_uri(stamp_)) +
        "' alt='Pechat'><div>Pechat</div></div></section>"},
       {"Doktor imzosi"}},
      {"signature switched off",
       {{"signature", sign_}, {"stamp", stamp_}, {"show_signature", false}},
       {"Pechat"},
       {"Doktor imzosi"}},
      {"stamp switched off",
       {{"signature", sign_}, {"stamp", stamp_}, {"show_stamp", 0}},
       {"Doktor imzosi"},
       {"alt='Pechat'"}},
      {"footer off", {{"print_show_footer", false}}, {}, {"<footer"}},
      {"blank title left out", {{"document_title", "   "}}, {"<title>Print</title>"}, {"<div class='report-title'>"}},
      {"stored title", {{"document_title", " Qon tahlili "}}, {"<div class='report-title'>Qon tahlili</div>"}, {}},
  };
  for (const auto& c : cases) {
    // Going back to the defaults on each pass keeps one case's settings from leaking into the
    // next.
    in_.prefs = prefs_base_defaults();
    for (auto& [k, v] : c.prefs.items()) in_.prefs[k] = v;
    const std::string html = build_one(session("S", "Ali", "2024-01-01", {result_row("WBC", "5")}));
    for (const auto& p : c.present) EXPECT_TRUE(has(html, p)) << c.what << ": " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(has(html, a)) << c.what << ": " << a;
    EXPECT_FALSE(has(html, "gone.png")) << c.what;
  }
  // With a heading of spaces, the document title falls back to the print word, and that word
  // follows the report language.
  in_.prefs = prefs_base_defaults();
  in_.prefs["document_title"] = " ";
  in_.language = "ru";
  EXPECT_TRUE(has(build_one(session("S", "Ali", "")), "<title>Печать</title>"));
}

TEST_F(A4ReportTest, CustomColoursOnlyAsHexColours) {
  struct Case {
    ojson accent, soft;
    std::string want_accent, want_soft;
  };
  // Three-digit and six-digit hex colours are kept in their own letter case after trimming, so "
  // #a1b2c3 " becomes "#a1b2c3". Five digits, extra text after a valid colour, a number or null
  // each give the default. Accent and soft colour are decided separately.
  const Case cases[] = {
      {"#ABC", " #a1b2c3 ", "#ABC", "#a1b2c3"},
      {"red;}body{background:url(http://evil.example/x.png)}", "#12345", "#0F766E", "#E7F8F5"},
      {"#0F766E</style><script>x</script>", "url(x)", "#0F766E", "#E7F8F5"},
      {12, nullptr, "#0F766E", "#E7F8F5"},
  };
  for (const auto& c : cases) {
    in_.prefs["custom_accent"] = c.accent;
    in_.prefs["custom_soft"] = c.soft;
    const std::string html = build_one(session("S", "Ali", "2024-01-01"));
    EXPECT_TRUE(has(html, ":root{--accent:" + c.want_accent + ";--soft:" + c.want_soft + ";")) << c.accent.dump();
    EXPECT_FALSE(has(html, "url(")) << c.accent.dump();
    EXPECT_FALSE(has(html, "<script>")) << c.accent.dump();
    // These values go inside the style element, where a closing tag in the data would end it
    // early. The sessions have no attachments, so the graphics section adds no second style
    // element and the count stays at 1.
    EXPECT_EQ(count(html, "</style>"), 1u) << c.accent.dump();
  }
}

TEST_F(A4ReportTest, TemplateColoursAndLayout) {
  struct Case {
    std::string preset, brand, accent;
  };
  // The empty accent in the last case skips the colour check. The fallback colours of an unknown
  // template are compared through style_parts after the loop.
  for (const Case& c :
       {Case{"royal_blue", "brand brand-split", "#2459A9"}, Case{"ocean_cyan", "brand brand-band", "#087E8B"},
        Case{"", "brand brand-split", "#0F766E"}, Case{"no_such_template", "brand brand-split", ""}}) {
    in_.prefs["preset"] = c.preset;
    const std::string html = build_one(session("S", "Ali", "2024-01-01"));
    EXPECT_TRUE(has(html, "<div class='" + c.brand + "'>")) << c.preset;
    if (!c.accent.empty()) {
      EXPECT_TRUE(has(html, "--accent:" + c.accent + ";")) << c.preset;
    }
  }
  // With neither a template nor a known preset, every part of the style must still get a built-in
  // value.
  PageStyle st = style_parts(ojson::object(), ojson{{"preset", "no_such_template"}});
  EXPECT_EQ(st.accent, "#0F766E");
  EXPECT_EQ(st.soft, "#E7F8F5");
  EXPECT_EQ(st.ink, "#172033");
  EXPECT_EQ(st.line, "#DCE4EE");
  EXPECT_EQ(st.layout, "split");
  // When the template has a table element, its header background becomes the accent, its result
  // background the soft colour and its text colour the ink, in place of the built-in ones.
  st = style_parts(
      ojson{{"elements",
             {{{"type", "table"}, {"header_bg", "#111111"}, {"result_bg", "#222222"}, {"color", "#333333"}}}}},
      ojson{{"preset", "no_such_template"}});
  EXPECT_EQ(st.accent, "#111111");
  EXPECT_EQ(st.soft, "#222222");
  EXPECT_EQ(st.ink, "#333333");
}

TEST_F(A4ReportTest, PageGeometry) {
  // Rendered before any size is changed, so it pins the default layout.
  const std::string def = build_one(session("S", "Ali", "2024-01-01"));
  for (const char* want :
       {".report-page{width:800px;min-height:1100px;margin:12px auto;background:#fff;padding:24px 38px;",
        "--gap:12px;--row-pad:7px}", ".brand-logo{flex:0 0 auto;max-width:170px}", "max-height:68px;",
        ".clinic-name{font-size:22px;font-weight:700;", ".clinic-info{font-size:9px;",
        ".report-title{font-size:19px;font-weight:700;", ".patient-section{font-size:10px}",
        ".results-section{font-size:10px}", ".report-footer{font-size:8px;",
        ".client-table td{border:1px solid var(--line);padding:6px 9px;",
        "padding:8px;line-height:1.15;text-align:center;font-weight:700}",
        ".result-table td{border:1px solid var(--line);padding:7px 8px;",
        // A long text result wraps in its cell instead of running over the unit.
        ".result-table .result-cell{font-weight:800;color:#0F172A;background:var(--soft);text-align:center}",
        // Every sheet keeps the margins, not only the report's first and last.
        "@page{size:A4 portrait;margin:24px 38px}",
        "@media print{html,body{background:#fff!important}.toolbar{display:none!important}"
        ".report-page{width:auto;min-height:0;margin:0!important;box-shadow:none!important;padding:0;",
        ".report-page:last-of-type{break-after:auto;page-break-after:auto}",
        ".result-table thead{display:table-header-group}"})
    EXPECT_TRUE(has(def, want)) << want;

  // Stored values: whole part, default when unreadable or not finite, then clamped.
  in_.prefs["print_logo_width"] = 500;
  // Traced through the rules: 500 is cut to 320, "abc" gives the default 68, 12.9 becomes 12,
  // "1e400" is beyond the range of a double and gives 38, "25.7" becomes 25 and -3 is raised to 6.
  // The value 1e300 is finite but far too large for an integer; it gives the default 24 and is not
  // clamped to the upper limit.
  in_.prefs["print_logo_height"] = "abc";
  in_.prefs["print_section_gap"] = 12.9;
  in_.prefs["print_side_margin"] = "1e400";
  in_.prefs["print_top_margin"] = 1e300;
  // Other paddings depend on this one: with 7 the patient cells get 6px 9px and the header cells
  // 8px, with 2 they get 3px 4px and 3px.
  in_.prefs["print_row_padding"] = 2;
  in_.prefs["print_title_font"] = "25.7";
  in_.prefs["print_footer_font"] = -3;
  // false, 0 and an empty string all count as off, and each turns its weight to 400.
  in_.prefs["print_clinic_bold"] = false;
  in_.prefs["print_title_bold"] = 0;
  in_.prefs["print_patient_label_bold"] = "";
  in_.prefs["print_table_header_bold"] = false;
  in_.prefs["print_result_bold"] = false;
  const std::string html = build_one(session("S", "Ali", "2024-01-01"));
  for (const char* want : {"max-width:320px", "max-height:68px;", "--gap:12px;", "padding:24px 38px;",
                           "@page{size:A4 portrait;margin:24px 38px}", "--row-pad:2px}",
                           ".client-table td{border:1px solid var(--line);padding:3px 4px;",
                           "padding:3px;line-height:1.15;text-align:center;font-weight:400}",
                           ".report-title{font-size:25px;font-weight:400;", ".report-footer{font-size:6px;",
                           ".clinic-name{font-size:22px;font-weight:400;", "td:first-child{font-weight:400;",
                           ".result-table .result-cell{font-weight:400;"})
    EXPECT_TRUE(has(html, want)) << want;

  // The limits seen without the page around them: 1000 is cut to 90, the text "5" is read as a
  // number and raised to 10, and 99.9 is cut to 42.
  PrintSizes z =
      print_sizes(ojson{{"print_side_margin", 1000}, {"print_top_margin", "5"}, {"print_clinic_font", 99.9}});
  EXPECT_EQ(z.side_margin, 90);
  EXPECT_EQ(z.top_margin, 10);
  EXPECT_EQ(z.clinic_font, 42);
}

// A text result the analyzer sent is printed even when it mentions a metadata word; a row whose
// name is one is still left out.
TEST_F(A4ReportTest, ATextResultMentioningACommentPrints) {
  // This row and the Comment row have the same value, so the name alone has to decide which of
  // them is left out.
  ojson note = result_row("NOTE", "see comment");
  note["raw_line"] = "OBX|22|ST|NOTE^NOTE||see comment||||||F";
  ojson comment = result_row("Comment", "see comment");
  ojson mode = result_row("Mode", "CBC+DIFF");
  const std::string html =
      build_one(session("S", "Ali", "2024-01-01", ojson::array({result_row("WBC", "6.1"), note, comment, mode})));
  EXPECT_TRUE(has(html, "<td class='name-cell'>NOTE</td><td class='result-cell'>see comment</td>")) << html;
  // The angle brackets limit the match to a complete cell text, so the printed value "see comment"
  // does not trip it.
  EXPECT_FALSE(has(html, ">Comment<"));
  EXPECT_FALSE(has(html, ">Mode<"));
}

TEST_F(A4ReportTest, ProfileMappingAndFilters) {
  in_.language = "ru";
  // Entries cover the separate paths: WBC replaces unit and range, RBC is disabled, HGB has a
  // blank Russian name and an empty unit, and PLT BIG has no names at all.
  in_.profile = {{"parameters",
                  {{"WBC",
                    {{"code", "WBC"},
                     {"name_uz", "Leykotsit"},
                     {"name_ru", "Лейкоциты"},
                     {"unit", " 10^9/L "},
                     {"reference", " 4-9 "},
                     {"lab_set", {"unit", "reference"}}}},
                   {"RBC", {{"code", "RBC"}, {"enabled", false}, {"name_uz", "Eritrotsit"}}},
                   {"HGB", {{"code", "HGB"}, {"name_uz", "Gemoglobin"}, {"name_ru", "  "}, {"unit", ""}}},
                   {"PLT BIG", {{"code", "PLT BIG"}, {"enabled", true}}}}}};
  // " wbc " and "plt   big" must find their profile entries despite letter case and spacing. MCV
  // has no entry and still prints, while the raw histogram row is left out.
  ojson rows = ojson::array({result_row(" wbc ", "12", "x", "1-2"), result_row("RBC", "4.5"),
                             result_row("HGB", "", "g/L"), result_row("plt   big", "200"), result_row("MCV", "88"),
                             ojson{{"test_name", "WBC Histogram raw"}, {"value", "hex dump"}}});
  const std::string html = build_one(session("S", "Ali", "2024-01-01", rows));
  EXPECT_TRUE(has(html, "<td class='name-cell'>Лейкоциты</td>"));
  // The trimmed profile values replace the row's "x" and "1-2".
  EXPECT_TRUE(has(html, "<td class='unit-cell'>10^9/L</td><td class='norm-cell'>4-9</td>"));
  // The value 12 lies above the range 4-9, so the row is marked high.
  EXPECT_TRUE(has(html, "<tr class='abnormal high'><td class='name-cell'>Лейкоциты</td>"));
  EXPECT_FALSE(has(html, "Eritrotsit"));
  EXPECT_FALSE(has(html, ">RBC<"));
  // A blank name in the report language falls back to name_uz, an empty profile unit leaves the
  // row's "g/L" in place, and a row without a value still prints with an empty cell.
  EXPECT_TRUE(
      has(html, "<td class='name-cell'>Gemoglobin</td><td class='result-cell'></td><td class='unit-cell'>g/L</td>"));
  EXPECT_TRUE(has(html, "<td class='name-cell'>PLT BIG</td>"));
  EXPECT_TRUE(has(html, "<td class='name-cell'>MCV</td>"));
  EXPECT_FALSE(has(html, "Histogram"));

  // The source code wins over test_code. The non-breaking space counts as a space, runs of spaces
  // shrink to one, and the result is in upper case.
  EXPECT_EQ(print_parameter_code(ojson{{"_source_code", " a\u00A0 b "}, {"test_code", "x"}}), "A B");
  // A blank test_code is passed over for test_name, and upper-casing has to work beyond ASCII.
  EXPECT_EQ(print_parameter_code(ojson{{"test_code", "  "}, {"test_name", "эр"}}), "ЭР");
  EXPECT_EQ(print_parameter_code(ojson::object()), "");
}

TEST_F(A4ReportTest, PatientTableFromCardData) {
  // Stands in for the patient card: it gets the session and returns the record to print. Because
  // patient_name is empty in it, the name is put together from the trimmed first and last names,
  // and the session's own name and birth date must not come back.
  in_.patient_data = [](const ojson& s) {
    ojson out = s;
    out["patient_name"] = "";  // an empty card value wins too
    out["birth_date"] = "";
    out["first_name"] = " Anvar ";
    out["last_name"] = "Karimov";
    out["patient_id"] = "P-77";
    return out;
  };
  ojson s = session("S9", "Session Name", "2024-02-02 10:00:00");
  s["birth_date"] = "01.01.1990";
  s["doctor"] = "Dr. X";  // not among the printed fields by default
  std::string page = pages_of(build_one(s)).at(0);
  EXPECT_TRUE(has(page, "<table class='client-table'><tr><td>Bemor</td><td>Anvar Karimov</td></tr>")) << page;
  EXPECT_FALSE(has(page, "Session Name"));
  EXPECT_FALSE(has(page, "01.01.1990"));
  EXPECT_TRUE(has(page, "<td>P-77</td>"));
  EXPECT_TRUE(has(page, "<td>S9</td>"));
  EXPECT_TRUE(has(page, "<td>2024-02-02 10:00:00</td>"));
  EXPECT_FALSE(has(page, "Dr. X"));

  // A failing card read leaves the patient section out; the page still prints.
  in_.patient_data = [](const ojson&) -> ojson { throw std::runtime_error("card file broken"); };
  page = pages_of(build_one(s)).at(0);
  EXPECT_FALSE(has(page, "patient-section"));
  EXPECT_TRUE(has(page, "results-section"));

  // No field with a value: no patient section.
  in_.patient_data = nullptr;
  // The hook is cleared first, since the throwing one above would also hide the section and mask
  // what is checked here.
  page = pages_of(build_one(ojson{{"key", ""}, {"rows", ojson::array()}})).at(0);
  EXPECT_FALSE(has(page, "patient-section"));
}

TEST_F(A4ReportTest, GraphicsSectionNeedsSwitchAndImages) {
  ojson with_img = session("S", "Ali", "2024-01-01", {result_row("WBC", "5")});
  // One file exists and one does not: the missing one is dropped without taking the section with
  // it.
  with_img["attachments"] = {graph_, (root_ / "missing.png").string()};
  std::string html = build_one(with_img);
  EXPECT_TRUE(has(html, "<section class='flow-section graphics-section'><style id='vx73-graph-no-outer-space'>"));
  EXPECT_TRUE(has(html, "<img src='" + html_escape(file_uri(graph_)) + "' alt='Analyzer graph 1'>"));
  EXPECT_TRUE(has(html, "wbc%20graph.png"));
  EXPECT_FALSE(has(html, "missing.png"));
  EXPECT_TRUE(has_graphics(with_img));

  in_.prefs["show_graphics"] = false;
  // The fragment includes the end of the class attribute, so it looks for the section's tag and
  // not for a mere mention of the class name.
  EXPECT_FALSE(has(build_one(with_img), "graphics-section'>"));
  in_.prefs["show_graphics"] = true;
  // Asking for extra indicators must not bring up the section when there is no image to show.
  in_.prefs["graph_extra_indicators"] = true;
  ojson no_img = session("S", "Ali", "2024-01-01", {result_row("WBC", "5")});
  // The second attachment does exist, but a PDF does not count as a graph.
  no_img["attachments"] = {(root_ / "missing.png").string(), put("report.pdf", "x")};
  EXPECT_FALSE(has_graphics(no_img));
  EXPECT_FALSE(has(build_one(no_img), "graphics-section'>"));
}

TEST_F(A4ReportTest, EmptyAndOddSessions) {
  std::vector<ojson> none;
  const std::string html = build(none);
  EXPECT_TRUE(pages_of(html).empty());
  EXPECT_EQ(count(html, "</head>"), 1u);
  EXPECT_TRUE(has(html, "<div class='toolbar'>"));

  // Sessions that are barely records still give a page with the empty result row.
  std::vector<ojson> odd = {ojson::object(), ojson{{"rows", "not a list"}, {"last_timestamp", 5}},
                            ojson{{"raw_items", ojson::array()}, {"attachments", 3}}};
  // Text in place of rows, a number as the time and a number as the attachments must be tolerated
  // like absent fields, without an exception.
  const std::string h = build(odd);
  EXPECT_EQ(pages_of(h).size(), 3u);
  EXPECT_EQ(count(h, "Natija qatorlari mavjud emas"), 3u);
  // An empty address is the "no image" answer, for a blank path as well as for a file that does
  // not exist. Spaces around a good path are trimmed.
  EXPECT_EQ(image_uri("   "), "");
  EXPECT_EQ(image_uri((root_ / "nothing.png").string()), "");
  EXPECT_EQ(image_uri(" " + logo_ + " "), file_uri(logo_));
}
