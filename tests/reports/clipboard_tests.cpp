// The HTML clipboard format of the designed report: header bytes, byte offsets, the toolbar and
// the fragment markers, and reading a payload back.
#include "reports/clipboard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vx {
namespace {

// The field's ten digits, read from the payload's header.
std::size_t field(const std::string& payload, const std::string& name) {
  const std::size_t at = payload.find(name + ":");
  EXPECT_NE(at, std::string::npos) << name;
  return std::stoul(payload.substr(at + name.size() + 1, 10));
}

TEST(HtmlClipboard, HeaderAndOffsetsCountUtf8Bytes) {
  const std::string report =
      "<html><head><title>Натижа</title></head><body class='a4'>"
      "<div class='toolbar'><button>Print</button><button>Close</button></div>"
      "<article>Иванов Иван — ўғил</article></body></html>";
  const std::string payload = html_clipboard_payload(report);
  const std::string body =
      "<html><head><title>Натижа</title></head><body class='a4'><!--StartFragment-->"
      "<article>Иванов Иван — ўғил</article><!--EndFragment--></body></html>";
  const std::string header =
      "Version:0.9\r\n"
      "StartHTML:0000000105\r\n"
      "EndHTML:" +
      std::string(10 - std::to_string(105 + body.size()).size(), '0') + std::to_string(105 + body.size()) +
      "\r\n"
      "StartFragment:" +
      std::to_string(105 + body.find("<article>")).insert(0, 7, '0') +
      "\r\n"
      "EndFragment:" +
      std::to_string(105 + body.find("<!--EndFragment-->")).insert(0, 7, '0') + "\r\n";
  ASSERT_EQ(header.size(), 105u);
  EXPECT_EQ(payload, header + body + std::string(1, '\0'));
  // The offsets point at bytes, not characters: the Cyrillic text before them counts twice.
  EXPECT_EQ(payload.substr(field(payload, "StartFragment"), 9), "<article>");
  EXPECT_EQ(payload.substr(field(payload, "EndFragment"), 18), "<!--EndFragment-->");
  EXPECT_EQ(field(payload, "EndHTML"), payload.size() - 1);
  EXPECT_EQ(payload.find("toolbar"), std::string::npos);
  EXPECT_EQ(payload.find("Close"), std::string::npos);
}

TEST(HtmlClipboard, ToolbarAndMarkersAreFoundInAnyCase) {
  struct Case {
    std::string report, body;
  };
  const std::vector<Case> cases = {
      {"<BODY><DIV CLASS=\"TOOLBAR\"><b>x</b>\n</Div><p>a</p></BODY>",
       "<BODY><!--StartFragment--><p>a</p><!--EndFragment--></BODY>"},
      // Only the first toolbar goes, up to its first closing tag.
      {"<body><div class='toolbar'>x</div><div class='toolbar'>y</div></body>",
       "<body><!--StartFragment--><div class='toolbar'>y</div><!--EndFragment--></body>"},
      // A class after another attribute is no toolbar of the report.
      {"<body><div id='t' class='toolbar'>x</div></body>",
       "<body><!--StartFragment--><div id='t' class='toolbar'>x</div><!--EndFragment--></body>"},
      // Markers already there are kept as they are.
      {"<body><p>a</p><!--StartFragment--><p>b</p><!--EndFragment--></body>",
       "<body><p>a</p><!--StartFragment--><p>b</p><!--EndFragment--></body>"},
  };
  for (const Case& c : cases) {
    const std::string payload = html_clipboard_payload(c.report);
    EXPECT_EQ(payload.substr(105, payload.size() - 106), c.body) << c.report;
    const auto read = read_html_clipboard(payload);
    ASSERT_TRUE(read) << c.report;
    EXPECT_EQ(read->html, c.body);
  }
}

TEST(HtmlClipboard, AReportWithoutABodyCannotBeCopied) {
  for (const char* report : {"<p>no body</p>", "", "<body>never closed", "<html><head></head></html>"})
    EXPECT_THROW(html_clipboard_payload(report), std::runtime_error) << report;
}

TEST(HtmlClipboard, ReadingBackGivesTheDocumentAndTheFragment) {
  const std::string payload = html_clipboard_payload("<html><body><p>Ёлка &amp; ель</p></body></html>");
  const auto read = read_html_clipboard(payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fragment, "<p>Ёлка &amp; ель</p>");
  EXPECT_EQ(read->html, "<html><body><!--StartFragment--><p>Ёлка &amp; ель</p><!--EndFragment--></body></html>");

  // Damaged headers are refused, not read out of bounds.
  std::vector<std::string> bad = {"", "Version:1.0\r\n", payload.substr(0, 60), payload.substr(0, 110)};
  std::string swapped = payload;
  swapped.replace(swapped.find("StartFragment:") + 14, 10, "0000099999");
  bad.push_back(swapped);
  std::string letters = payload;
  letters.replace(letters.find("EndHTML:") + 8, 10, "00000001x5");
  bad.push_back(letters);
  for (const std::string& b : bad) EXPECT_FALSE(read_html_clipboard(b)) << b;
}

}  // namespace
}  // namespace vx
