/*
 * Checks the HTML fragment that ckeditor_html builds from a session, a patient card and the print
 * preferences, and the helpers that turn image files into data URIs. Small builders supply a fixed
 * session and fixed preferences; the tests change copies of them and search the returned markup
 * for exact pieces. One test pins the complete markup of a small session, which gives the others
 * short markers, such as the style of a label cell, for counting rows or showing that a table is
 * absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "patients/session_fragment.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Value and result hold the same text here, and so do reference_range and norma. A test that needs
// to see which of the two is used builds its row by hand.
ojson result_row(const char* code, const char* value, const char* unit, const char* ref, const char* flag) {
  return ojson{{"test_code", code},     {"test_name", code}, {"parameter", code},      {"value", value},
               {"result", value},       {"unit", unit},      {"reference_range", ref}, {"norma", ref},
               {"abnormal_flag", flag}, {"status", "F"}};
}

// The empty patient_id is there to be hidden, and the two rows carry one high and one low flag so
// that both result colours appear.
ojson small_session() {
  return ojson{{"key", "S1"},
               {"sample_id", "S1"},
               {"patient_id", ""},
               {"patient_name", "Ali Valiyev"},
               {"birth_date", "07.05.1990"},
               {"last_timestamp", "2024-05-01 10:00:00"},
               {"rows", ojson::array({result_row("WBC", "12.1", "10^9/L", "4-10", "H"),
                                      result_row("HGB", "95", "g/L", "120-160", "L")})}};
}

// The chosen patient fields leave out birth_date and patient_id, so tests that need those erase
// the key or choose again.
ojson small_prefs() {
  return ojson{{"clinic_name", "Lab"},
               {"clinic_info", "Info"},
               {"document_title", "CBC"},
               {"preset", "minimal_blue"},
               {"logo", ""},
               {"patient_print_fields", {"patient_name", "sample_id", "last_timestamp"}}};
}

// With no language given the labels are English. Passing nullopt stands for an unset language
// variable and lets the language stored in the preferences decide.
FragmentInputs inputs(ojson prefs, std::optional<std::string> lang = std::string("en")) {
  FragmentInputs in;
  in.prefs = std::move(prefs);
  in.ui_language = std::move(lang);
  return in;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap by jumping past each one. The part must not be empty, because
// the search advances by its length and would stay at one position.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller reads it. Binary mode keeps the byte count exact, which the size limit test depends on.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// This style appears once for each row of the patient table and nowhere else in the fragment, so
// counting it counts the printed patient fields.
const std::string kLabelCell = "<td style='width:24%;padding:7px;background:#f1f5f9;font-weight:700'>";
const std::string kCell = "border:1px solid #d5dde8;padding:8px";

}  // namespace

// Compares the whole string, so a changed space, quote or style fails here. The patient rows
// follow the order of patient_print_fields, H gives the red #b91c1c and L the blue #1d4ed8, and
// the heading colour #2459a9 comes from the minimal_blue preset.
TEST(SessionFragment, ExactMarkupOfASmallSession) {
  const std::string th = "<th style='border:1px solid #2459a9;background:#2459a9;color:white;padding:9px'>";
  const std::string want =
      "<div class='vx-lis-result' style='font-family:Arial,sans-serif;color:#172033;max-width:900px;margin:auto'>"
      "<table style='width:100%;border-collapse:collapse;margin-bottom:12px'><tr><td style='width:170px'></td>"
      "<td style='text-align:right'><h2 style='margin:0;color:#2459a9'>Lab</h2><div>Info</div></td></tr></table>"
      "<h2 style='text-align:center;margin:14px 0'>CBC</h2>"
      "<table style='width:100%;border-collapse:collapse;margin-bottom:14px'><tr>" +
      kLabelCell +
      "Patient</td><td style='padding:7px'>Ali Valiyev</td></tr>"
      "<tr>" +
      kLabelCell +
      "Sample ID</td><td style='padding:7px'>S1</td></tr>"
      "<tr>" +
      kLabelCell +
      "Examination time</td><td style='padding:7px'>2024-05-01 10:00:00</td></tr></table>"
      "<table style='width:100%;border-collapse:collapse'><thead><tr>" +
      th + "Parameter</th>" + th + "Result</th>" + th + "Unit</th>" + th +
      "Reference</th></tr></thead><tbody>"
      "<tr><td style='" +
      kCell +
      ";font-weight:600'>WBC</td>"
      "<td style='" +
      kCell +
      ";text-align:center;font-weight:800;color:#b91c1c'>12.1</td>"
      "<td style='" +
      kCell +
      ";text-align:center'>10^9/L</td>"
      "<td style='" +
      kCell +
      ";text-align:center'>4-10</td></tr>"
      "<tr><td style='" +
      kCell +
      ";font-weight:600'>HGB</td>"
      "<td style='" +
      kCell +
      ";text-align:center;font-weight:800;color:#1d4ed8'>95</td>"
      "<td style='" +
      kCell +
      ";text-align:center'>g/L</td>"
      "<td style='" +
      kCell +
      ";text-align:center'>120-160</td></tr>"
      "</tbody></table></div>";
  EXPECT_EQ(ckeditor_html(small_session(), nullptr, inputs(small_prefs())), want);
}

// Markup is put into each place that takes outside text: clinic name and info, title, preset, card
// name, and the code, value, unit and range of a row. Both text and attribute delimiters have to
// come out as entities.
TEST(SessionFragment, HostileTextIsEscaped) {
  ojson prefs = small_prefs();
  prefs["clinic_name"] = "<script>alert('x')</script>";
  prefs["clinic_info"] = "A & B \"quoted\"";
  prefs["document_title"] = "</h2><img src=x onerror=alert(1)>";
  prefs["preset"] = "'><script>";  // not a preset key: the fixed fallback colour, nothing of the text
  ojson s = small_session();
  // The value "5' style='x" would close a single-quoted attribute if its quotes stayed raw, so it
  // is looked for later with each quote as &#x27;.
  s["rows"] = ojson::array({result_row("<i>WBC</i>", "5' style='x", "<u>", "a&b", "")});
  const std::string html = ckeditor_html(s, ojson{{"patient_name", "'><b onmouseover='x'>"}}, inputs(prefs));
  EXPECT_TRUE(has(html, "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"));
  EXPECT_TRUE(has(html, "<div>A &amp; B &quot;quoted&quot;</div>"));
  EXPECT_TRUE(has(html, "&lt;/h2&gt;&lt;img src=x onerror=alert(1)&gt;</h2>"));
  EXPECT_TRUE(has(html, "&#x27;&gt;&lt;b onmouseover=&#x27;x&#x27;&gt;"));
  EXPECT_TRUE(has(html, "&lt;i&gt;WBC&lt;/i&gt;"));
  EXPECT_TRUE(has(html, "5&#x27; style=&#x27;x"));
  EXPECT_TRUE(has(html, ">&lt;u&gt;<") && has(html, ">a&amp;b<"));
  EXPECT_TRUE(has(html, "color:#0f766e'>"));
  // Nothing inserted opened an element or left its attribute: only the fragment's own tags remain.
  EXPECT_FALSE(has(html, "<script") || has(html, "<img") || has(html, "<b ") || has(html, "<i>") || has(html, "<u>"));
  // A harmless session with the same number of patient and result rows serves as the measure.
  // Since inserted quotes become entities, both fragments must hold equally many raw single
  // quotes; one more would mean that text had reached the markup unescaped.
  ojson plain = small_session();
  plain["rows"] = ojson::array({result_row("WBC", "5", "u", "r", "")});
  EXPECT_EQ(count(html, "'"), count(ckeditor_html(plain, nullptr, inputs(small_prefs())), "'"));
}

// The card is laid over the session before empty fields are hidden. That order matters: an empty
// birth date on the card first replaces 07.05.1990 and then removes the row, instead of letting
// the session's date show through.
TEST(SessionFragment, CardValuesWinInThePatientTable) {
  ojson prefs = small_prefs();
  prefs.erase("patient_print_fields");  // all five
  const ojson card = {{"patient_name", "Card Name"}, {"birth_date", ""}, {"doctor", "Karimov"}};
  const std::string html = ckeditor_html(small_session(), card, inputs(prefs));
  EXPECT_TRUE(has(html, "<td style='padding:7px'>Card Name</td>"));
  EXPECT_FALSE(has(html, "Ali Valiyev"));
  // The card's empty birth date replaces the session's and is then hidden as empty.
  EXPECT_FALSE(has(html, "07.05.1990"));
  EXPECT_FALSE(has(html, "Birth date"));
  // patient_id is empty in the session and stays out.
  EXPECT_FALSE(has(html, "Patient ID"));
  // Five fields less the empty birth date and the empty patient ID leave three: name, sample ID
  // and examination time.
  EXPECT_EQ(count(html, kLabelCell), 3u);
  // The card never renames the session's identity (the same overlay rule as the printed patient block).
  const std::string ids = ckeditor_html(small_session(), ojson{{"sample_id", "OTHER"}}, inputs(small_prefs()));
  EXPECT_TRUE(has(ids, ">S1<"));
  EXPECT_FALSE(has(ids, "OTHER"));
  // A card that is no object is ignored.
  EXPECT_TRUE(has(ckeditor_html(small_session(), ojson("x"), inputs(prefs)), ">Ali Valiyev<"));
  EXPECT_TRUE(has(ckeditor_html(small_session(), nullptr, inputs(prefs)), ">07.05.1990<"));
}

// The text "margin-bottom:14px" belongs to the patient table alone, as the header table uses 12px,
// so its absence shows that no patient table was written.
TEST(SessionFragment, PatientFieldChoiceAndEmptyFields) {
  ojson prefs = small_prefs();
  ojson s = small_session();
  s["sample_id"] = "   ";
  // Blank values are left out while empty fields are hidden (the default).
  std::string html = ckeditor_html(s, nullptr, inputs(prefs));
  EXPECT_EQ(count(html, kLabelCell), 2u);
  EXPECT_FALSE(has(html, ">Sample ID<"));
  prefs["hide_empty_patient_fields"] = false;
  html = ckeditor_html(s, nullptr, inputs(prefs));
  EXPECT_EQ(count(html, kLabelCell), 3u);
  EXPECT_TRUE(has(html, "Sample ID</td><td style='padding:7px'>   </td>"));
  // No chosen field, or none with a value: no patient table at all.
  prefs["patient_print_fields"] = ojson::array({"gender", "phone"});
  // Hiding is still switched off here, so a missing table means that these two choices give no row
  // at all, not that their rows were hidden for being blank.
  EXPECT_FALSE(has(ckeditor_html(s, nullptr, inputs(prefs)), "margin-bottom:14px"));
  prefs = small_prefs();
  // With the default hiding back, an empty session has no value for the three chosen fields and
  // the table goes as a whole.
  EXPECT_FALSE(has(ckeditor_html(ojson::object(), nullptr, inputs(prefs)), "margin-bottom:14px"));
}

// An empty document title is replaced by the word for results in the current language. An unknown
// language such as "xx" falls back to the Uzbek texts.
TEST(SessionFragment, LanguageTitleAndRows) {
  ojson prefs = small_prefs();
  prefs["document_title"] = "";
  EXPECT_TRUE(has(ckeditor_html(small_session(), nullptr, inputs(prefs, "ru")), ">Результаты</h2>"));
  EXPECT_TRUE(has(ckeditor_html(small_session(), nullptr, inputs(prefs, "ru")), ">Параметр</th>"));
  EXPECT_TRUE(has(ckeditor_html(small_session(), nullptr, inputs(prefs, "xx")), ">Natijalar</h2>"));
  // Without the language variable the stored language is used.
  prefs["language"] = "en";
  EXPECT_TRUE(has(ckeditor_html(small_session(), nullptr, inputs(prefs, std::nullopt)), ">Results</h2>"));

  // Rows go through the preset filter: technical, excluded, duplicate and empty rows.
  prefs["exclude_parameters"] = "hgb";
  // Of the six rows two remain. Take Mode is technical, HGB is excluded although the list says
  // "hgb", PLT is empty, and the first WBC gives way to the later one.
  ojson s = small_session();
  s["rows"].push_back(ojson{{"test_name", "Take Mode"}, {"value", "O"}});
  s["rows"].push_back(result_row("PLT", "", "10^9/L", "150-400", ""));
  s["rows"].push_back(result_row("WBC", "6.0", "10^9/L", "4-10", "N"));
  // This row has only a result and no value key, and must still count as filled.
  s["rows"].push_back(ojson{{"test_code", "MCV"}, {"result", "88"}, {"abnormal_flag", "HH"}});
  const std::string html = ckeditor_html(s, nullptr, inputs(prefs));
  // Only the name cell of a result row has this style, so it occurs once per printed row: WBC and
  // MCV.
  EXPECT_EQ(count(html, ";font-weight:600'>"), 2u);
  // The later WBC wins with its flag as well as its value: 6.0 appears in the plain ink of N, not
  // in the red of the first row's H.
  EXPECT_TRUE(has(
      html, "font-weight:600'>WBC</td><td style='" + kCell + ";text-align:center;font-weight:800;color:#172033'>6.0<"));
  EXPECT_TRUE(has(
      html, "font-weight:600'>MCV</td><td style='" + kCell + ";text-align:center;font-weight:800;color:#b91c1c'>88<"));
  EXPECT_FALSE(has(html, "HGB") || has(html, "Take Mode") || has(html, "PLT"));
  // With empty results shown, an empty value falls back to the result for display.
  prefs["hide_empty_results"] = false;
  s["rows"] = ojson::array({ojson{{"test_name", "RDW"}, {"value", ""}, {"result", "13"}}});
  EXPECT_TRUE(has(ckeditor_html(s, nullptr, inputs(prefs)), "color:#172033'>13<"));
  // A session that is no record still gives a whole fragment with an empty table.
  const std::string empty = ckeditor_html(ojson("x"), nullptr, inputs(small_prefs()));
  EXPECT_TRUE(has(empty, "<tbody></tbody></table></div>"));
}

// Each flag goes through a full fragment with a single row. Surrounding spaces and letter case do
// not matter: " HIGH " is red, "ll" blue and " normal " plain.
TEST(SessionFragment, FlagColours) {
  struct Case {
    const char* flag;
    const char* colour;
  };
  // The letters of the flag decide, H before L; a flag that says normal keeps the ink although
  // "NORMAL" holds an L. Words without those letters ("A", an arrow) are no colour of their own.
  for (const Case& c : {Case{"HH", "#b91c1c"}, Case{"h", "#b91c1c"}, Case{" HIGH ", "#b91c1c"}, Case{"H*", "#b91c1c"},
                        Case{"HL", "#b91c1c"}, Case{"L", "#1d4ed8"}, Case{"ll", "#1d4ed8"}, Case{"Low", "#1d4ed8"},
                        Case{"BELOW", "#1d4ed8"}, Case{"<L", "#1d4ed8"}, Case{"N", "#172033"},
                        Case{"NORMAL", "#172033"}, Case{" normal ", "#172033"}, Case{"A", "#172033"},
                        Case{"\u2191", "#172033"}, Case{"NEG", "#172033"}, Case{"", "#172033"}}) {
    ojson s = small_session();
    s["rows"] = ojson::array({result_row("WBC", "7", "", "", c.flag)});
    // The colour and the value 7 are searched as one piece, which ties the colour to the result
    // cell; the heading colours elsewhere in the fragment cannot satisfy it.
    EXPECT_TRUE(has(ckeditor_html(s, nullptr, inputs(small_prefs())), std::string("color:") + c.colour + "'>7<"))
        << c.flag;
  }
}

// Three bytes become four characters, so the inputs cover each remainder: one byte left over gives
// two padding signs, two bytes give one, none gives no padding.
TEST(SessionFragment, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The length is passed because the text contains a zero byte, at which a plain literal would
  // end. Bytes above 0x7f also check that they are not taken as negative numbers.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00\x80", 4)), "//4AgA==");
}

// Files with known short contents make the encoded part predictable. The type follows the
// extension without regard to case, so .PNG counts as png, and an unknown extension is also sent
// as image/png.
TEST(SessionFragment, ImagesAsDataUris) {
  TempDir tmp;
  const fs::path logo = tmp.path / "logo.PNG", sig = tmp.path / "sig.jpg", stamp = tmp.path / "stamp.xyz";
  write_file(logo, "foo");
  write_file(sig, "fo");
  write_file(stamp, "f");
  EXPECT_EQ(image_data_uri(logo.string()), "data:image/png;base64,Zm9v");
  // Spaces around a stored path are removed before the file is opened.
  EXPECT_EQ(image_data_uri(" " + sig.string() + " "), "data:image/jpeg;base64,Zm8=");
  EXPECT_EQ(image_data_uri(stamp.string()), "data:image/png;base64,Zg==");
  EXPECT_EQ(image_data_uri(""), "");
  EXPECT_EQ(image_data_uri(tmp.path.string()), "");  // a folder
  EXPECT_EQ(image_data_uri((tmp.path / "missing.png").string()), "");
  // The size limit is inclusive.
  const fs::path big = tmp.path / "big.png", limit = tmp.path / "limit.png";
  // One byte over the limit gives an empty string, the same result as for a missing file or a
  // folder.
  write_file(big, std::string(2'000'001, 'a'));
  write_file(limit, std::string(2'000'000, 'a'));
  EXPECT_EQ(image_data_uri(big.string()), "");
  // 2,000,000 bytes are 666,666 groups of three with two bytes left over. The groups give
  // 2,666,664 characters and the rest one padded group of four, added to the prefix.
  EXPECT_EQ(image_data_uri(limit.string()).size(),
            std::string("data:image/png;base64,").size() + 2'000'000 / 3 * 4 + 4);

  ojson prefs = small_prefs();
  prefs["logo"] = logo.string();
  prefs["signature"] = sig.string();
  prefs["stamp"] = stamp.string();
  std::string html = ckeditor_html(small_session(), nullptr, inputs(prefs));
  EXPECT_TRUE(has(html,
                  "<td style='width:170px'><img src='data:image/png;base64,Zm9v' alt='Logo' "
                  "style='max-width:150px;max-height:70px'></td>"));
  EXPECT_TRUE(has(html,
                  "</tbody></table><table style='margin-left:auto;margin-top:18px'><tr>"
                  "<td style='text-align:center;width:160px'><img src='data:image/jpeg;base64,Zm8=' "
                  "style='max-width:130px;max-height:75px'><div style='font-size:11px'>Doctor signature</div></td>"
                  "<td style='text-align:center;width:160px'><img src='data:image/png;base64,Zg==' "
                  "style='max-width:130px;max-height:75px'><div style='font-size:11px'>Stamp</div></td>"
                  "</tr></table></div>"));
  // Switched off, or a file that gives no data: left out; with neither image no footer table.
  prefs["show_signature"] = false;
  html = ckeditor_html(small_session(), nullptr, inputs(prefs));
  EXPECT_FALSE(has(html, "Doctor signature"));
  EXPECT_TRUE(has(html, ">Stamp</div>"));
  // The file over the limit now stands in for two images. The footer table disappears because the
  // signature is off and the stamp gives no data, but the logo's cell stays empty in place so that
  // the clinic name keeps its column.
  prefs["stamp"] = big.string();
  prefs["logo"] = big.string();
  html = ckeditor_html(small_session(), nullptr, inputs(prefs));
  EXPECT_FALSE(has(html, "margin-left:auto"));
  EXPECT_TRUE(has(html, "<td style='width:170px'></td>"));
}
