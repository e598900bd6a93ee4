// The analyzer's histograms in its default picture format reach the report as pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "intake/intake.hpp"
#include "link/hl7.hpp"
#include "reports/a4_report.hpp"
#include "reports/attachments.hpp"
#include "bitmap_fixture.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

// Named BMP by the HL7, or named only "Image" with a bitmap's bytes: saved as .bmp, listed among
// the session's images and drawn on the report page beside the PNG.
TEST(BmpHistogram, ReachesTheReportPageLikeAPng) {
  TempDir dir;
  const fs::path attachments = dir.path / "attachments";
  fs::create_directories(attachments);
  // The two bitmaps differ in size (64x40 here, 32x20 below), so their bytes differ too; equal
  // bytes could be merged by the pass that removes duplicates by hash, and the count of three
  // images would fail.
  const std::string bmp = plain_bmp(64, 40);
  // Only the 8-byte PNG signature is real; 200 filler bytes follow, so no step may need to decode
  // the picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p');
  // The numeric WBC row becomes items[0], which puts the three pictures at items[1] to items[3].
  // The RBC row leaves the format component between Image and Base64 empty, so its .bmp extension
  // has to come from the decoded bytes.
  const std::string msg =
      "MSH|^~\\&|BC-5000|MAKER|||20260101||ORU^R01|77|P|2.3.1\r"
      "PID|1||P7||DOE^JANE\rOBR|1||S-BMP\r"
      "OBX|1|NM|WBC||7.1|10*9/L|4-10||||F\r"
      "OBX|2|ED|WBC Histogram||^Image^BMP^Base64^" +
      base64_text(bmp) +
      "||||||F\r"
      "OBX|3|ED|RBC Histogram||^Image^^Base64^" +
      base64_text(plain_bmp(32, 20)) +
      "||||||F\r"
      "OBX|4|ED|PLT Histogram||^Image^PNG^Base64^" +
      base64_text(png) + "||||||F\r";
  const std::vector<ResultItem> items = parse_hl7_message(msg, "10.0.0.9:4100", nullptr, attachments);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(fs::path(items[1].attachment_path).extension(), ".bmp");
  EXPECT_EQ(fs::path(items[2].attachment_path).extension(), ".bmp");
  EXPECT_EQ(fs::path(items[3].attachment_path).extension(), ".png");
  // Compared inside EXPECT_TRUE so that a failure does not print the binary bytes.
  EXPECT_TRUE(read_text(items[1].attachment_path) == bmp);

  SessionMap sessions;
  long long count = 0;
  std::string protocol;
  std::vector<std::string> columns;
  std::string key;
  // All four items carry the sample S-BMP, so the key kept from the last one finds the session
  // that holds them all.
  for (const ResultItem& it : items) key = group_result_item(sessions, ojson(it), {count, protocol, columns}, true);
  dedupe_attachments_by_hash(sessions, true);
  stamp_examination_and_images(sessions);
  ojson* session = sessions.find(key);
  ASSERT_NE(session, nullptr);
  const auto images = unique_graph_files(*session);
  ASSERT_EQ(images.size(), 3u);

  const std::string html = build_print_html({session}, ReportInputs{});
  std::size_t figures = 0;
  // Each search resumes one character past the last hit, so every figure is counted once and an
  // extra one fails the test as well.
  for (std::size_t at = html.find("<figure><img src='"); at != std::string::npos;
       at = html.find("<figure><img src='", at + 1))
    ++figures;
  EXPECT_EQ(figures, 3u);
  for (const ResultItem& it : {items[1], items[2]})
    EXPECT_NE(html.find("<figure><img src='" + html_escape(file_uri(fs::path(it.attachment_path))) + "'"),
              std::string::npos)
        << it.attachment_path;
  EXPECT_NE(html.find("class='flow-section graphics-section'"), std::string::npos);
  // The histogram rows themselves are no result lines.
  EXPECT_EQ(html.find("ATTACHMENT SAVED"), std::string::npos);
}
