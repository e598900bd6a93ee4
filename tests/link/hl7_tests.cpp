#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <fstream>
#include <sstream>

#include "common/manual_clock.hpp"
#include "link/config.hpp"
#include "link/hl7.hpp"
#include "link/stream_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using vx::AppConfig;
using vx::ResultItem;

namespace {

std::string png_bytes(std::size_t n) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}

// A fixed clock for every test here: item stamps and reply stamps are known.
class Hl7 : public ::testing::Test {
 protected:
  void SetUp() override { vx::set_global_clock(&clock_); }
  void TearDown() override { vx::set_global_clock(nullptr); }
  std::string local(const char* fmt) const {
    std::time_t t = 1767225600;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
  }
  std::string ts() const { return local("%Y%m%d%H%M%S"); }
  std::vector<ResultItem> parse(const std::string& msg, const AppConfig* cfg = nullptr, const fs::path& dir = {}) {
    return vx::parse_hl7_message(msg, "10.0.0.9:4100", cfg, dir);
  }
  vx::ManualClock clock_{std::chrono::system_clock::from_time_t(1767225600)};
};

const std::string kMsh = "MSH|^~\\&|BC-5000|MINDRAY|||20260101||ORU^R01|42|P|2.3.1";

}  // namespace

TEST_F(Hl7, ResultMessageGivesOneItemPerObx) {
  const std::string msg = kMsh + "\rPID|1||P7||DOE^JOHN\rOBR|1||S100\r" +
                          "OBX|1|NM|6690-2^WBC^LN||7.5|10*9/L|4.0-10.0|N|||F\r" +
                          "OBX|2|NM|HGB^Hemoglobin||135|g/L\n\n  OBX|3|ST|Comment||ok  \r";
  auto items = parse(msg);
  ASSERT_EQ(items.size(), 3u);
  const ResultItem& a = items[0];
  EXPECT_EQ(a.timestamp, local("%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(a.protocol, "HL7");
  EXPECT_EQ(a.source_addr, "10.0.0.9:4100");
  EXPECT_EQ(a.sample_id, "S100");
  EXPECT_EQ(a.patient_id, "P7");
  EXPECT_EQ(a.patient_name, "DOE JOHN");
  EXPECT_EQ(a.test_code, "WBC");
  EXPECT_EQ(a.test_name, "WBC");
  EXPECT_EQ(a.value, "7.5");
  EXPECT_EQ(a.unit, "10*9/L");
  EXPECT_EQ(a.reference_range, "4.0-10.0");
  EXPECT_EQ(a.abnormal_flag, "N");
  EXPECT_EQ(a.status, "F");
  EXPECT_EQ(a.raw_line, "OBX|1|NM|6690-2^WBC^LN||7.5|10*9/L|4.0-10.0|N|||F");
  EXPECT_EQ(a.attachment_path, "");
  EXPECT_EQ(a.message_control_id, "42");
  EXPECT_EQ(items[1].test_code, "HGB");
  EXPECT_EQ(items[1].status, "");
  EXPECT_EQ(items[2].test_code, "Comment");
  EXPECT_EQ(items[2].value, "ok");
  EXPECT_EQ(items[2].raw_line, "OBX|3|ST|Comment||ok");
  EXPECT_TRUE(parse(kMsh + "\rPID|1||P7\r").empty());
}

TEST_F(Hl7, RunningValuesFollowTheSegmentsInOrder) {
  const std::string msg = "MSH|^~\\&|A||||||ORU|\rOBX|1|NM|WBC||1\rPID|1||P1^^^HOSP||A^B^\rOBR|1||S1\r"
                          "OBX|2|NM|WBC||2\rPID|1||||\rOBR|1||S2\rSPM|1|||\rOBX|3|NM|WBC||3\r"
                          "MSH|^~\\&|A||||||ORU|77\rSAC|1|2|S3\rORC|1|S4\rOBX|4|NM|WBC||4\r";
  auto items = parse(msg);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].sample_id, "");
  EXPECT_EQ(items[0].patient_id, "");
  EXPECT_EQ(items[0].message_control_id, "");
  EXPECT_EQ(items[1].sample_id, "S1");
  EXPECT_EQ(items[1].patient_id, "P1^^^HOSP");  // whole field, components included
  EXPECT_EQ(items[1].patient_name, "A B");
  EXPECT_EQ(items[2].sample_id, "S2");        // an empty SPM changes nothing
  EXPECT_EQ(items[2].patient_id, "P1^^^HOSP");  // an empty PID keeps the earlier id and name
  EXPECT_EQ(items[2].patient_name, "A B");
  EXPECT_EQ(items[3].sample_id, "S4");  // the later non-empty value wins, whatever the segment
  EXPECT_EQ(items[3].message_control_id, "77");
}

TEST_F(Hl7, TestIdentityRule) {
  struct Case {
    std::string code, name, want_code, want_name;
  };
  const Case cases[] = {
      {"RDW_CV", "", "RDW-CV", "RDW-CV"}, {"Lymph#", "", "LYM#", "LYM#"},    {"HB", "x", "HGB", "HGB"},
      {"6690-2", "WBC", "WBC", "WBC"},    {" gran% ", "", "NEUT%", "NEUT%"}, {"12345", "Foo Bar", "12345", "Foo Bar"},
      {"", " Foo ", "Foo", "Foo"},        {"Foo", "", "Foo", "Foo"},         {"", "", "", ""},
      {"P_LCR", "", "P-LCR", "P-LCR"},    {"LYMPH%x", "", "LYMPH%x", "LYMPH%x"},
  };
  for (const auto& c : cases) {
    auto [code, name] = vx::normalize_mindray_test_identity(c.code, c.name);
    EXPECT_EQ(code, c.want_code) << c.code << "/" << c.name;
    EXPECT_EQ(name, c.want_name) << c.code << "/" << c.name;
  }
  const auto& aliases = vx::mindray_test_aliases();
  EXPECT_EQ(aliases.size(), 46u);
  std::set<std::string_view> canon;
  for (const auto& [form, code] : aliases) {
    canon.insert(code);
    EXPECT_EQ(vx::normalize_mindray_test_identity(form, "").first, code);
  }
  EXPECT_EQ(canon.size(), 33u);
}

TEST_F(Hl7, IdentifierComponents) {
  auto one = [&](const std::string& ident, const AppConfig* cfg = nullptr) {
    auto items = parse("OBX|1|NM|" + ident + "||1\r", cfg);
    return std::make_pair(items.at(0).test_code, items.at(0).test_name);
  };
  EXPECT_EQ(one("^WBC"), std::make_pair(std::string("WBC"), std::string("WBC")));
  EXPECT_EQ(one("777^Some Name^LN"), std::make_pair(std::string("777"), std::string("Some Name")));
  EXPECT_EQ(one("777^^LN"), std::make_pair(std::string("777"), std::string("777")));
  AppConfig cfg;
  cfg.hl7_mapping["test_code_component"] = 2;
  cfg.hl7_mapping["test_name_component"] = 5;
  EXPECT_EQ(one("777^Name^LOC", &cfg), std::make_pair(std::string("LOC"), std::string("Name")));
}

TEST_F(Hl7, FieldMapsPerModel) {
  const std::string msg = "OBR|1|||||||||||||||||S18\rOBX|1|NM|WBC||1\rSAC|1|||||||||S10\rOBX|2|NM|WBC||2\r";
  AppConfig mindray;  // the automatic profile carries the Mindray map
  AppConfig generic;
  generic.analyzer_model = "GENERIC_HL7_ASTM";
  auto m = parse(msg, &mindray);
  auto g = parse(msg, &generic);
  EXPECT_EQ(m[0].sample_id, "S18");
  EXPECT_EQ(g[0].sample_id, "");
  EXPECT_EQ(m[1].sample_id, "S10");
  EXPECT_EQ(g[1].sample_id, "S10");  // SAC positions fall back to the parser default

  // A Mindray model keeps its list first and adds the record's own entries after it.
  AppConfig extra;
  extra.analyzer_model = "MINDRAY_BC20";
  extra.hl7_mapping["sample_id_fields"] = vx::ojson::array({5, 3});
  extra.hl7_mapping["obx_value_field"] = 6;
  auto e = parse("OBR|1||||S5\rOBX|1|NM|WBC||1|u\r", &extra);
  EXPECT_EQ(e[0].sample_id, "S5");
  EXPECT_EQ(e[0].value, "u");
  extra.hl7_mapping["obx_value_field"] = 6.0;  // a whole number written as a float still counts
  EXPECT_EQ(parse("OBX|1|NM|WBC||1|u\r", &extra)[0].value, "u");
  // A changed record is read afresh, even at the same address.
  extra.hl7_mapping["obx_value_field"] = 5;
  EXPECT_EQ(parse("OBX|1|NM|WBC||1|u\r", &extra)[0].value, "1");
  extra.analyzer_model = "GENERIC_HL7_ASTM";
  EXPECT_EQ(parse("OBR|1|||||||||||||||||S18\rOBX|1|NM|WBC||1\r", &extra)[0].sample_id, "");
}

TEST_F(Hl7, MapPositionThatIsNotAWholeNumberFailsTheParse) {
  const vx::ojson bad[] = {"five", 5.5, vx::ojson::array({5}), nullptr, true, vx::ojson::object()};
  for (const auto& v : bad) {
    AppConfig cfg;
    cfg.hl7_mapping["obx_value_field"] = v;
    EXPECT_THROW(parse("OBX|1|NM|WBC||1\r", &cfg), std::invalid_argument) << v.dump();
  }
  AppConfig list;
  list.hl7_mapping["patient_id_fields"] = vx::ojson::array({3, "x"});
  EXPECT_THROW(parse("PID|1||P\r", &list), std::invalid_argument);
}

TEST_F(Hl7, EdAttachmentIsDecodedAndSaved) {
  TempDir dir;
  const std::string img = png_bytes(3000);
  std::string data = base64_text(img);
  data.insert(100, " \t ");  // blanks inside the data are skipped
  const std::string obx = "OBX|5|ED|WBC_HIST^WBC Histogram||^image^png^Base64^" + data + "||||||F";
  auto items = parse(kMsh + "\r" + obx + "\r", nullptr, dir.path);
  ASSERT_EQ(items.size(), 1u);
  const auto& it = items[0];
  ASSERT_FALSE(it.attachment_path.empty());
  EXPECT_EQ(it.value, "[ATTACHMENT SAVED] " + it.attachment_path);
  fs::path p(it.attachment_path);
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.extension(), ".png");
  EXPECT_EQ(p.filename().string().rfind("hl7_ed_", 0), 0u);
  EXPECT_TRUE(read_text(p) == img);
  EXPECT_TRUE(it.raw_line == obx);  // still holds the encoded data

  // The declared type decides the extension; an empty encoding means base64 too.
  auto pdf = parse("OBX|1|ED|X||^application^pdf^^" + base64_text("not really a pdf") + "\r", nullptr, dir.path);
  EXPECT_EQ(fs::path(pdf[0].attachment_path).extension(), ".pdf");
  EXPECT_EQ(fs::path(pdf[0].attachment_path).filename().string().rfind("hl7_ed_", 0), 0u);
}

TEST_F(Hl7, AttachmentsLeftAsReceived) {
  TempDir dir;
  const std::string good = base64_text(png_bytes(300));
  const std::string cases[] = {
      "OBX|1|ED|X||^image^png^" + good,                 // four components only
      "OBX|1|ED|X||^image^png^Hex^" + good,             // another encoding
      "OBX|1|ED|X||^image^png^Base64^QUJ",              // group of four left open
      "OBX|1|ED|X||^image^png^Base64^",                 // nothing decoded
      "OBX|1|NM|X||" + base64_text(std::string(64, 'z')),       // 64 bytes or fewer
      "OBX|1|NM|X||" + good.substr(0, 60) + "-" + good, // outside the strict alphabet
  };
  for (const auto& obx : cases) {
    auto items = parse(obx + "\r", nullptr, dir.path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attachment_path, "") << obx;
    EXPECT_EQ(items[0].raw_line, obx);
    EXPECT_EQ(items[0].value, obx.substr(obx.find("||") + 2)) << obx;
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
  // No folder given: nothing is saved even for a valid image.
  auto items = parse("OBX|1|ED|X||^image^png^Base64^" + good + "\r");
  EXPECT_EQ(items[0].attachment_path, "");
  EXPECT_EQ(items[0].value, "^image^png^Base64^" + good);
}

TEST_F(Hl7, PlainBase64ValueOver64BytesIsSaved) {
  TempDir dir;
  const std::string bytes(65, '\x01');
  auto items = parse("OBX|1|NM|SCATTER||" + base64_text(bytes) + "\r", nullptr, dir.path);
  ASSERT_FALSE(items[0].attachment_path.empty());
  fs::path p(items[0].attachment_path);
  EXPECT_EQ(p.filename().string().rfind("hl7_base64_", 0), 0u);
  EXPECT_EQ(p.extension(), ".bin");
  EXPECT_EQ(read_text(p), bytes);
}

TEST(Base64, LenientDecodingMatchesTheNonValidatingDecoder) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"QUJD", true, "ABC"},    {"QUI=", true, "AB"},      {"QQ==", true, "A"},      {"", true, ""},
      {"QU JD\r\n", true, "ABC"}, {"Q*U#J!D", true, "ABC"}, {"QUJD=", true, "ABC"},   {"=QUJD", true, "ABC"},
      {"QQ==QUJD", true, "A"},  {"QUI=QUJD", true, "AB"},  {"QUJ", false, ""},       {"Q", false, ""},
      {"QQ=", false, ""},       {"QUJDQ", false, ""},      {"Q=Q==", true, "A"},     {"QU=I", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(vx::decode_base64_lenient(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST_F(Hl7, AcknowledgementBytes) {
  const std::string msg = kMsh + "\rOBX|1|NM|WBC||1\r";
  EXPECT_EQ(vx::build_hl7_ack(msg),
            "\x0bMSH|^~\\&|LIS|LOCAL|BC-5000|MINDRAY|" + ts() + "||ACK|42|P|2.3.1\rMSA|AA|42\r\x1c\r");
  EXPECT_EQ(vx::build_hl7_ack("  MSH|^~\\&|APP|FAC|MYLIS|MYFAC|||ORU|c9|T|2.5\r", "AE", nullptr, false),
            "MSH|^~\\&|MYLIS|MYFAC|APP|FAC|" + ts() + "||ACK|c9|T|2.5\rMSA|AE|c9\r");
  const std::string defaults = "MSH|^~\\&|LIS|LOCAL|ANALYZER|DEVICE|" + ts() + "||ACK|1|P|2.3.1\rMSA|AA|1\r";
  EXPECT_EQ(vx::build_hl7_ack("PID|1||P1\rOBX|1\r", "AA", nullptr, false), defaults);
  EXPECT_EQ(vx::build_hl7_ack("MSH|^~\\&", "AA", nullptr, false), defaults);
  EXPECT_EQ(vx::build_hl7_ack("", "AA", nullptr, true), "\x0b" + defaults + "\x1c\r");
}

TEST_F(Hl7, QueryRecognitionAndSampleId) {
  struct Case {
    std::string msg;
    bool query;
    std::string sample;
  };
  const Case cases[] = {
      {"MSH|^~\\&|A||||||QBP^Q11|1\rQPD|Q11|t|S55\r", true, "S55"},
      {"MSH|^~\\&|A||||||qry^q02|1\rQRD|x|R|I|Q4||||S9\r", true, "S9"},
      {"MSH|^~\\&|A||||||QRY^Q02|1\rQRD|x|R|I|Q4\r", true, "Q4"},
      {"MSH|^~\\&|A||||||ORM^O01|1\rORC|NW|S7\rOBR|1|S8\r", true, "S7"},
      {"MSH|^~\\&|A||||||OML^O21|1\r", true, ""},
      {"MSH|^~\\&|A||||||ORU^R01|1\r QRD|x\r", true, ""},
      {"MSH|^~\\&|A||||||ORU^R01|1\rQPD|Q11||||||\rOBR|1|S1\r", true, ""},  // QPD decides, even empty
      {"MSH|^~\\&|A||||||ORU^R01|1\rPID|1\rOBR|1||S100\r", false, "S100"},
      {"PID|1\r", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::is_hl7_lis_query(c.msg), c.query) << c.msg;
    EXPECT_EQ(vx::extract_hl7_query_sample_id(c.msg), c.sample) << c.msg;
  }
  EXPECT_EQ(vx::hl7_message_type("PID|1\r MSH|^~\\&|A||||||qbp^q11 |1"), "QBP^Q11");
  EXPECT_EQ(vx::hl7_message_type("MSH|^~\\&|A"), "");
}

TEST_F(Hl7, NoDataAnswers) {
  const std::string qbp = "MSH|^~\\&|BC-6000|MR|LISX|LAB|20260101||QBP^Q11|Q-1|P|2.3.1\rQPD|Q11^Query|t1|S55\r";
  EXPECT_EQ(vx::build_hl7_query_response(qbp),
            "\x0bMSH|^~\\&|LISX|LAB|BC-6000|MR|" + ts() + "||RSP^K11|Q-1|P|2.3.1\rMSA|AA|Q-1\r"
            "QAK|S55|NF|Q11^Query by parameter^HL7\rQPD|Q11^Query by parameter^HL7|S55|S55\r\x1c\r");

  const std::string qry = "MSH|^~\\&|BC-3000|MR|||20260101||QRY^Q02|Q-2|P|2.3.1\rQRD|20260101|R|I|x||||S9|OTH\r";
  EXPECT_EQ(vx::build_hl7_query_response(qry, nullptr, false),
            "MSH|^~\\&|LIS|LOCAL|BC-3000|MR|" + ts() + "||DSR^Q03|Q-2|P|2.3.1\rMSA|AA|Q-2\r"
            "QRD|" + ts() + "|R|I|S9|||RD|S9|OTH|||T\rQRF|LIS||||||RCT|COR|ALL\rDSC|\r");

  // Without any sample id the control id is the tag and the sample fields stay empty.
  const std::string bare = "MSH|^~\\&|BC-3000|MR|||20260101||QRY^Q02|Q-3|P|2.3.1\r";
  EXPECT_EQ(vx::build_hl7_query_response(bare, nullptr, false),
            "MSH|^~\\&|LIS|LOCAL|BC-3000|MR|" + ts() + "||DSR^Q03|Q-3|P|2.3.1\rMSA|AA|Q-3\r"
            "QRD|" + ts() + "|R|I|Q-3|||RD||OTH|||T\rQRF|LIS||||||RCT|COR|ALL\rDSC|\r");

  // An order message gets the same no-data answer, never an acknowledgement.
  const std::string orm = "MSH|^~\\&|BC-5000|MR|||20260101||ORM^O01|O-1|P|2.3.1\rORC|NW|S7\r";
  std::string reply = vx::build_hl7_query_response(orm, nullptr, false);
  EXPECT_NE(reply.find("||DSR^Q03|O-1|"), std::string::npos);
  EXPECT_NE(reply.find("QRD|" + ts() + "|R|I|S7|||RD|S7|OTH|||T\r"), std::string::npos);
  EXPECT_EQ(reply.find("ACK"), std::string::npos);
}
