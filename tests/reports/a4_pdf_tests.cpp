// Reports printed to PDF by the headless browser, as a laboratory gets them on paper: how many A4
// sheets a report takes and where on each sheet the browser lets it draw.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/prefs.hpp"
#include "common/system_platform.hpp"
#include "reports/a4_report.hpp"
#include "reports/print_output.hpp"
#include "bitmap_fixture.hpp"
#include "test_support.hpp"

namespace vx {
namespace {
namespace fs = std::filesystem;

// ---- images as the analyzer and the clinic give them ----

// A histogram picture: axes and one filled peak at `peak` (0..1 of the width).
std::string histogram_bmp(double peak, std::uint32_t colour) {
  const int w = 320, h = 200;
  return bmp(w, h, [&](int x, int y) -> std::uint32_t {
    if (x < 2 || y > h - 3) return 0x333333;
    const double t = (x - peak * w) / (0.11 * w);
    const double top = (h - 14) * (1.0 - 0.85 * std::exp(-t * t / 2));
    if (y >= top) return colour;
    return 0xFFFFFF;
  });
}

// ---- reading the PDF the browser wrote ----

std::string inflate_stream(const std::string& packed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::string out;
  char buf[1 << 14];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The text of object `n` ("n 0 obj" up to "endobj").
std::string object_text(const std::string& pdf, long n) {
  const std::string head = std::to_string(n) + " 0 obj";
  for (std::size_t at = pdf.find(head); at != std::string::npos; at = pdf.find(head, at + 1)) {
    if (at > 0 && pdf[at - 1] != '\n' && pdf[at - 1] != '\r') continue;
    const std::size_t end = pdf.find("endobj", at);
    return pdf.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return {};
}

// `n` numbers read one after the other from `p`; false when one is missing.
bool read_numbers(const char* p, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    out[i] = std::strtod(p, &end);
    if (end == p) return false;
    p = end;
  }
  return true;
}

// The first number after `key` in `text`.
std::optional<double> number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + at + key.size();
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

// A rectangle on a sheet in CSS pixels, from the paper's top left corner.
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
};

// What the browser drew on one sheet: the clip its content starts with (the page box less the
// page margins; nothing is drawn outside it) and every image placed.
struct Sheet {
  double paper_width = 0, paper_height = 0;
  std::optional<Box> area;
  std::vector<Box> images;
  int texts = 0;  // text objects
  double margin_left() const { return area->left; }
  double margin_top() const { return area->top; }
  double margin_right() const { return paper_width - area->left - area->width; }
  double margin_bottom() const { return paper_height - area->top - area->height; }
};

struct PdfSheets {
  std::string error;  // empty when the file was read
  std::vector<Sheet> sheets;
};

// Follows a content stream's graphics state far enough to place clips and images: q, Q and cm for
// the transformation, re and W for the first clip, Do for an image (the unit square it fills), BT
// for a text.
void read_content(const std::string& content, Sheet& sheet) {
  struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  };
  std::vector<Matrix> stack{Matrix{}};
  std::vector<double> operands;
  double rect[4] = {};
  bool have_rect = false;
  constexpr double px = 96.0 / 72.0;
  auto to_box = [&](const Matrix& m, double x, double y, double w, double h) {
    const double x0 = m.a * x + m.c * y + m.e, y0 = m.b * x + m.d * y + m.f;
    const double x1 = m.a * (x + w) + m.c * (y + h) + m.e, y1 = m.b * (x + w) + m.d * (y + h) + m.f;
    return Box{std::min(x0, x1) * px, sheet.paper_height - std::max(y0, y1) * px, std::abs(x1 - x0) * px,
               std::abs(y1 - y0) * px};
  };
  std::size_t at = 0;
  while (at < content.size()) {
    while (at < content.size() && std::isspace(static_cast<unsigned char>(content[at]))) ++at;
    std::size_t end = at;
    while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
    const std::string token = content.substr(at, end - at);
    at = end;
    if (token.empty()) continue;
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    if (stop == token.c_str() + token.size()) {
      operands.push_back(v);
      continue;
    }
    const std::size_t n = operands.size();
    if (token == "q") {
      stack.push_back(stack.back());
    } else if (token == "Q") {
      if (stack.size() > 1) stack.pop_back();
    } else if (token == "cm" && n >= 6) {
      const double* o = &operands[n - 6];
      const Matrix& t = stack.back();
      stack.back() = {o[0] * t.a + o[1] * t.c, o[0] * t.b + o[1] * t.d,       o[2] * t.a + o[3] * t.c,
                      o[2] * t.b + o[3] * t.d, o[4] * t.a + o[5] * t.c + t.e, o[4] * t.b + o[5] * t.d + t.f};
    } else if (token == "re" && n >= 4) {
      std::copy(operands.end() - 4, operands.end(), rect);
      have_rect = true;
    } else if ((token == "W" || token == "W*") && have_rect && !sheet.area) {
      sheet.area = to_box(stack.back(), rect[0], rect[1], rect[2], rect[3]);
    } else if (token == "BT") {
      ++sheet.texts;
    } else if (token == "Do") {
      sheet.images.push_back(to_box(stack.back(), 0, 0, 1, 1));
    }
    operands.clear();
  }
}

// The sheets of a PDF written by Chromium, in the order of its page tree.
// The ids of the page objects below page tree node `id`, in order (a long document's tree has
// nodes of nodes).
bool collect_pages(const std::string& pdf, long id, std::vector<long>& ids, int depth = 0) {
  const std::string node = object_text(pdf, id);
  if (node.empty() || depth > 8) return false;
  if (node.find("/Type /Pages") == std::string::npos) {
    ids.push_back(id);
    return true;
  }
  const std::size_t kids = node.find("/Kids [");
  const std::size_t kids_end = node.find(']', kids);
  if (kids == std::string::npos || kids_end == std::string::npos) return false;
  const std::string list = node.substr(kids + 7, kids_end - kids - 7);
  for (std::size_t at = 0; at < list.size();) {
    char* end = nullptr;
    const long kid = std::strtol(list.c_str() + at, &end, 10);
    if (end == list.c_str() + at) break;
    if (!collect_pages(pdf, kid, ids, depth + 1)) return false;
    const std::size_t r = list.find('R', at);
    if (r == std::string::npos) break;
    at = r + 1;
  }
  return true;
}

PdfSheets read_sheets(const std::string& pdf) {
  PdfSheets out;
  const std::optional<double> root = number_after(pdf, "/Root ");
  if (!root) return {"no catalog", {}};
  const std::optional<double> tree = number_after(object_text(pdf, static_cast<long>(*root)), "/Pages ");
  if (!tree) return {"no page tree", {}};
  std::vector<long> ids;
  if (!collect_pages(pdf, static_cast<long>(*tree), ids)) return {"no page list", {}};
  for (long id : ids) {
    const std::string page = object_text(pdf, id);
    const std::optional<double> contents = number_after(page, "/Contents ");
    const std::size_t box = page.find("/MediaBox [");
    double media[4] = {};
    if (!contents || box == std::string::npos || !read_numbers(page.c_str() + box + 11, media, 4))
      return {"page " + std::to_string(id) + " unreadable", {}};
    const std::string obj = object_text(pdf, static_cast<long>(*contents));
    const std::optional<double> length = number_after(obj, "/Length ");
    std::size_t data = obj.find("stream");
    if (!length || data == std::string::npos) return {"content of page " + std::to_string(id) + " unreadable", {}};
    data += 6;
    if (obj[data] == '\r') ++data;
    if (obj[data] == '\n') ++data;
    Sheet sheet;
    sheet.paper_width = (media[2] - media[0]) * 96.0 / 72.0;
    sheet.paper_height = (media[3] - media[1]) * 96.0 / 72.0;
    read_content(inflate_stream(obj.substr(data, static_cast<std::size_t>(*length))), sheet);
    if (!sheet.area) return {"no clip on page " + std::to_string(id), {}};
    out.sheets.push_back(std::move(sheet));
  }
  return out;
}

// ---- the reports ----

struct Param {
  const char* code;
  const char* value;
  const char* unit;
  const char* ref;
};

// A standard blood count as a hematology analyzer sends it.
const std::vector<Param>& blood_count() {
  static const std::vector<Param> rows = {
      {"WBC", "7.42", "10^9/L", "4.00-10.00"}, {"LYM#", "2.10", "10^9/L", "0.80-4.00"},
      {"MID#", "0.45", "10^9/L", "0.10-0.90"}, {"GRAN#", "4.87", "10^9/L", "2.00-7.00"},
      {"LYM%", "28.3", "%", "20.0-40.0"},      {"MID%", "6.1", "%", "3.0-14.0"},
      {"GRAN%", "65.6", "%", "50.0-70.0"},     {"RBC", "4.12", "10^12/L", "3.50-5.50"},
      {"HGB", "108", "g/L", "110-160"},        {"HCT", "36.4", "%", "37.0-54.0"},
      {"MCV", "88.3", "fL", "80.0-100.0"},     {"MCH", "26.2", "pg", "27.0-34.0"},
      {"MCHC", "297", "g/L", "320-360"},       {"RDW-CV", "13.1", "%", "11.0-16.0"},
      {"RDW-SD", "45.2", "fL", "35.0-56.0"},   {"PLT", "243", "10^9/L", "100-300"},
      {"MPV", "9.4", "fL", "6.5-12.0"},        {"PDW", "16.2", "", "9.0-17.0"},
      {"PCT", "0.228", "%", "0.108-0.282"},    {"P-LCR", "24.8", "%", "11.0-45.0"},
  };
  return rows;
}

class ReportPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = SystemBrowserLocator().find_browser();
    if (!browser_) GTEST_SKIP() << "no Chromium-family browser";
    // VEXAL_KEEP_REPORT_PDFS names a folder that keeps the images, pages and PDFs for a look.
    const char* keep = std::getenv("VEXAL_KEEP_REPORT_PDFS");
    keep_ = keep && *keep;
    root_ = fs::canonical(keep_ ? fs::path(keep) : tmp_.path);
    in_.prefs = prefs_base_defaults();
    in_.prefs["logo"] = put("logo.bmp", bmp(340, 136, [](int x, int y) -> std::uint32_t {
                              const int dx = x - 68, dy = y - 68;
                              if (dx * dx + dy * dy < 60 * 60) return 0x0F766E;
                              return (y > 50 && y < 86 && x > 150) ? 0x134E4A : 0xFFFFFF;
                            }));
    in_.prefs["signature"] = put("signature.bmp", bmp(290, 156, [](int x, int y) -> std::uint32_t {
                                   const double curve = 78 + 40 * std::sin(x / 23.0) * std::cos(x / 71.0);
                                   return std::abs(y - curve) < 3 ? 0x1E3A8A : 0xFFFFFF;
                                 }));
    in_.prefs["stamp"] =
        put("stamp.bmp", bmp(200, 200, [](int x, int y) -> std::uint32_t {
              const int d2 = (x - 100) * (x - 100) + (y - 100) * (y - 100);
              return (d2 < 96 * 96 && d2 > 86 * 86) || (d2 < 60 * 60 && d2 > 55 * 55) ? 0x2563EB : 0xFFFFFF;
            }));
    histograms_ = {put("WBC Histogram.bmp", histogram_bmp(0.30, 0x7C3AED)),
                   put("RBC Histogram.bmp", histogram_bmp(0.45, 0xDC2626)),
                   put("PLT Histogram.bmp", histogram_bmp(0.20, 0x0891B2))};
  }

  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // A patient's session with the first `rows` lines of the blood count (repeated past its end
  // under numbered codes) and the first `images` histograms. Later `minute`s print first.
  ojson session(const std::string& key, std::size_t rows, std::size_t images, int minute = 0) {
    ojson s{{"key", key},
            {"sample_id", key},
            {"patient_name", "Karimova Dilnoza Rustamovna"},
            {"patient_id", "P-" + key},
            {"birth_date", "1987-04-12"},
            {"last_timestamp", "2026-12-17 09:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00"},
            {"rows", ojson::array()},
            {"attachments", ojson::array()}};
    const auto& count = blood_count();
    for (std::size_t i = 0; i < rows; ++i) {
      const Param& p = count[i % count.size()];
      std::string code = p.code;
      if (i >= count.size()) code += "-" + std::to_string(i / count.size() + 1);
      s["rows"].push_back({{"test_code", code},
                           {"test_name", code},
                           {"parameter", code},
                           {"value", p.value},
                           {"result", p.value},
                           {"unit", p.unit},
                           {"reference_range", p.ref},
                           {"norma", p.ref},
                           {"status", "F"}});
    }
    for (std::size_t i = 0; i < images; ++i) s["attachments"].push_back(histograms_[i]);
    return s;
  }

  // The document of these sessions through the headless browser; its sheets.
  PdfSheets print(std::vector<ojson>& sessions, const std::string& name) {
    std::vector<ojson*> ptrs;
    for (auto& s : sessions) ptrs.push_back(&s);
    const std::string html = build_print_html(ptrs, in_);
    const fs::path folder = report_temp_folder(root_);
    PdfJob job;
    job.kind = PdfJob::Kind::patient;
    job.browser = *browser_;
    job.target = root_ / (name + ".pdf");
    job.source_page = write_report_page(folder, kPdfPagePrefix, html);
    job.profile_dir = make_profile_folder(folder, kPdfProfilePrefix);
    job.fallback_text = "PDF yaratilmadi";
    job.as_root = running_as_root();
    const PdfOutcome o = run_pdf_conversion(job, system_process_runner());
    if (!o.ok) return {"conversion failed: " + o.text, {}};
    if (keep_) std::ofstream(root_ / (name + ".html"), std::ios::binary) << html;
    return read_sheets(read_text(job.target));
  }

  TempDir tmp_;
  bool keep_ = false;
  fs::path root_;
  std::optional<std::string> browser_;
  std::vector<std::string> histograms_;
  ReportInputs in_;
};

bool near(double a, double b) { return std::abs(a - b) <= 1.5; }
bool drawn_as(const Box& b, double width, double height) { return near(b.width, width) && near(b.height, height); }
std::string size_of(const Box& b) {
  return std::to_string(std::lround(b.width)) + "x" + std::to_string(std::lround(b.height));
}

// The sheets of each report of a document: from a sheet headed by the logo up to the next one.
std::vector<std::vector<const Sheet*>> reports_of(const PdfSheets& pdf) {
  std::vector<std::vector<const Sheet*>> reports;
  for (const Sheet& sheet : pdf.sheets) {
    const bool heads = !sheet.images.empty() && drawn_as(sheet.images.front(), 170, 68);
    if (heads || reports.empty()) reports.emplace_back();
    reports.back().push_back(&sheet);
  }
  return reports;
}

// One document of several patients; each patient starts a sheet of its own, headed by the logo.
TEST_F(ReportPdf, AStandardBloodCountWithItsGraphsSignatureAndStampPrintsOnOneSheet) {
  struct Case {
    const char* key;
    std::size_t rows, graphs;
    std::size_t sheets;
    double graph_width, graph_height;  // how each graph is drawn
  };
  const Case cases[] = {
      {"CBC-19", 19, 3, 1, 160, 100},  // a blood count with its three histograms
      {"CBC-20", 20, 3, 1, 160, 100},    {"CBC-21", 21, 3, 1, 160, 100}, {"CBC-20-NO-GRAPHS", 20, 0, 1, 0, 0},
      {"ONE-GRAPH", 12, 1, 1, 400, 250},  // its height cap, the picture's shape kept
      {"CBC-23", 23, 3, 1, 160, 100},     // the patient fields two to a line leave room for two rows more
      {"CBC-27", 27, 3, 2, 160, 100},     // too long: its last rows go on with the graphs, signature and stamp
  };
  std::vector<ojson> sessions;
  int minute = 59;
  for (const Case& c : cases) sessions.push_back(session(c.key, c.rows, c.graphs, minute--));
  const PdfSheets pdf = print(sessions, "blood_counts");
  ASSERT_EQ(pdf.error, "");

  const auto reports = reports_of(pdf);
  ASSERT_EQ(reports.size(), std::size(cases)) << pdf.sheets.size() << " sheets";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(reports[i].size(), c.sheets) << c.key;
    std::vector<Box> graphs;
    for (const Sheet* sheet : reports[i])
      for (const Box& b : sheet->images)
        if (!drawn_as(b, 170, 68) && !drawn_as(b, 145, 78) && !drawn_as(b, 78, 78)) graphs.push_back(b);
    ASSERT_EQ(graphs.size(), c.graphs) << c.key;
    for (const Box& g : graphs) EXPECT_TRUE(drawn_as(g, c.graph_width, c.graph_height)) << c.key << ": " << size_of(g);
    // The report's last sheet holds its graphs, the signature and the stamp beside the footer.
    const Sheet& last = *reports[i].back();
    std::size_t signed_with = 0, graphs_there = 0;
    for (const Box& b : last.images) {
      signed_with += drawn_as(b, 145, 78) || drawn_as(b, 78, 78);
      graphs_there += drawn_as(b, c.graph_width, c.graph_height) && c.graphs > 0;
    }
    EXPECT_EQ(signed_with, 2u) << c.key;
    EXPECT_EQ(graphs_there, c.graphs) << c.key;
  }
}

// Without signature and stamp the footer still goes on with the last rows: around the length where
// the rows just fill the first sheet, a further sheet never holds the footer alone.
TEST_F(ReportPdf, TheFooterNeverFillsASheetByItself) {
  in_.prefs["signature"] = "";
  in_.prefs["stamp"] = "";
  std::vector<ojson> sessions;
  int minute = 59;
  for (std::size_t rows = 27; rows <= 31; ++rows)
    sessions.push_back(session("R" + std::to_string(rows), rows, 0, minute--));
  const PdfSheets pdf = print(sessions, "footer_with_rows");
  ASSERT_EQ(pdf.error, "");
  const auto reports = reports_of(pdf);
  ASSERT_EQ(reports.size(), sessions.size());
  std::size_t continued = 0;
  for (std::size_t i = 0; i < reports.size(); ++i)
    for (std::size_t k = 1; k < reports[i].size(); ++k) {
      ++continued;
      EXPECT_GT(reports[i][k]->texts, 1) << sessions[i]["key"] << " sheet " << k + 1;
    }
  EXPECT_GT(continued, 0u);  // the lengths did reach a second sheet
}

// The text of each page of a PDF, as poppler's pdftotext reads it; nullopt without the tool.
std::optional<std::vector<std::string>> page_texts(const fs::path& pdf) {
  const fs::path out = fs::path(pdf).replace_extension(".txt");
  const std::string cmd = "pdftotext -layout -enc UTF-8 '" + pdf.string() + "' '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::vector<std::string> pages;
  const std::string text = read_text(out);
  std::size_t from = 0;
  for (std::size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', from)) {
    pages.push_back(text.substr(from, ff - from));
    from = ff + 1;
  }
  return pages;
}

// The lines of a page's text, each without its leading blanks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(from, nl - from);
    line.erase(0, line.find_first_not_of(' '));
    out.push_back(line);
    from = nl + 1;
  }
  return out;
}

bool has_line_starting(const std::string& text, const std::string& start) {
  for (const std::string& line : lines_of(text))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// The code the blood count's row `i` (from 0) prints under.
std::string row_code(std::size_t i) {
  const auto& count = blood_count();
  std::string code = count[i % count.size()].code;
  if (i >= count.size()) code += "-" + std::to_string(i / count.size() + 1);
  return code;
}

// Read page by page as a pathologist signs them: every sheet names its patient (name, patient id,
// sample id) and says "n / N"; a blood count of up to 21 rows with its three histograms, signature
// and stamp keeps to one sheet; the sheet with the graphs and the signature also holds the last
// result rows. Three documents: with the birth date, without it, and with all nine patient fields.
TEST_F(ReportPdf, EverySheetNamesItsPatientAndItsNumber) {
  if (std::system("pdftotext -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pdftotext (poppler-utils)";
  std::vector<std::size_t> lengths;
  for (std::size_t rows = 19; rows <= 31; ++rows) lengths.push_back(rows);
  lengths.push_back(70);
  enum class Fields { birth_date, none, all_nine };
  for (Fields fields : {Fields::birth_date, Fields::none, Fields::all_nine}) {
    const std::string variant = fields == Fields::birth_date ? "birth_date" : fields == Fields::none ? "plain" : "nine";
    in_.prefs["patient_print_fields"] = fields == Fields::all_nine
                                            ? ojson::array({"patient_name", "birth_date", "gender", "phone", "doctor",
                                                            "patient_id", "sample_id", "last_timestamp", "address"})
                                            : prefs_base_defaults()["patient_print_fields"];
    std::vector<ojson> sessions;
    int minute = 59;
    for (std::size_t rows : lengths) {
      ojson s = session("S" + std::to_string(rows), rows, 3, minute--);
      if (fields == Fields::none) s.erase("birth_date");
      if (fields == Fields::all_nine) {
        s["gender"] = "Ayol";
        s["phone"] = "+998 90 123 45 67";
        s["doctor"] = "Abdullayeva Nodira Karimovna";
        s["address"] = "Toshkent sh., Yunusobod tumani, 4-mavze, 12-uy";
      }
      sessions.push_back(std::move(s));
    }
    const PdfSheets pdf = print(sessions, "sheets_" + variant);
    ASSERT_EQ(pdf.error, "") << variant;
    const auto texts = page_texts(root_ / ("sheets_" + variant + ".pdf"));
    ASSERT_TRUE(texts) << variant;
    ASSERT_EQ(texts->size(), pdf.sheets.size()) << variant;

    // Sessions print newest first, so in the order of `lengths`; each takes the next sheets.
    std::size_t page = 0;
    for (std::size_t rows : lengths) {
      const std::string key = "S" + std::to_string(rows);
      const std::string who = "Karimova Dilnoza Rustamovna \u00B7 Bemor ID: P-" + key + " \u00B7 Namuna ID: " + key;
      std::size_t n = 0, total = 0;
      for (; page < texts->size(); ++page, ++n) {
        // The sheet's line: who, then "n / N" at its end.
        std::string band;
        for (const std::string& line : lines_of((*texts)[page]))
          if (line.rfind(who + " ", 0) == 0) band = line;
        if (band.empty()) break;
        // The reader may close up the blanks around the slash.
        const std::size_t slash = band.rfind('/');
        ASSERT_NE(slash, std::string::npos) << variant << " " << key << " sheet " << n + 1 << ": " << band;
        std::string before = band.substr(0, slash);
        before.erase(before.find_last_not_of(' ') + 1);
        const std::size_t number = before.find_last_not_of("0123456789") + 1;
        ASSERT_LT(number, before.size()) << band;
        EXPECT_EQ(std::stoul(before.substr(number)), n + 1) << variant << " " << key << ": " << band;
        const std::size_t count = std::stoul(band.substr(slash + 1));
        if (n == 0) total = count;
        EXPECT_EQ(count, total) << variant << " " << key;
      }
      ASSERT_GT(n, 0u) << variant << ": no sheet names " << key << " at page " << page + 1;
      EXPECT_EQ(n, total) << variant << " " << key;
      if (rows <= 21) {
        EXPECT_EQ(n, 1u) << variant << " " << key;
      }
      // The last sheet: the last rows, then the three graphs, the signature and the stamp.
      const std::string& last = (*texts)[page - 1];
      EXPECT_NE(last.find("Doktor imzosi"), std::string::npos) << variant << " " << key;
      EXPECT_TRUE(has_line_starting(last, row_code(rows - 1) + " ")) << variant << " " << key;
      EXPECT_TRUE(has_line_starting(last, row_code(rows - 2) + " ")) << variant << " " << key;
      std::size_t graphs = 0;
      for (const Box& b : pdf.sheets[page - 1].images)
        graphs += !drawn_as(b, 170, 68) && !drawn_as(b, 145, 78) && !drawn_as(b, 78, 78);
      EXPECT_EQ(graphs, 3u) << variant << " " << key;
    }
    EXPECT_EQ(page, texts->size()) << variant;
  }
}

TEST_F(ReportPdf, EverySheetOfALongReportKeepsItsMargins) {
  in_.prefs["print_top_margin"] = 30;
  in_.prefs["print_side_margin"] = 45;
  std::vector<ojson> sessions = {session("LONG", 70, 3)};
  const PdfSheets pdf = print(sessions, "seventy_rows");
  ASSERT_EQ(pdf.error, "");
  ASSERT_EQ(pdf.sheets.size(), 3u);
  for (std::size_t i = 0; i < pdf.sheets.size(); ++i) {
    const Sheet& s = pdf.sheets[i];
    EXPECT_NEAR(s.margin_top(), 30, 1) << "sheet " << i + 1;
    EXPECT_NEAR(s.margin_bottom(), 30, 1) << "sheet " << i + 1;
    EXPECT_NEAR(s.margin_left(), 45, 1) << "sheet " << i + 1;
    EXPECT_NEAR(s.margin_right(), 45, 1) << "sheet " << i + 1;
    for (const Box& b : s.images) {
      EXPECT_GE(b.top, 30 - 1) << "sheet " << i + 1;
      EXPECT_LE(b.top + b.height, s.paper_height - 30 + 1) << "sheet " << i + 1;
    }
  }
}

}  // namespace
}  // namespace vx
