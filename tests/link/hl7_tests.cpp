/*
 * Hand-written HL7 messages go through the parser, the batch splitter, the character set decoder
 * and the builders of acknowledgements and query answers, and the results are compared as literal
 * text. Parsed results come through the fixture's parse helper, which fixes the peer address and
 * leaves the configuration and the attachment folder optional. The largest table follows received
 * bytes along the full path: text decoding, batch splitting, decoding by MSH-18, parsing. That
 * order matters, because each part of a batch may name a character set of its own. Tests that save
 * attachments use a temporary folder.
 */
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

// Only the first eight bytes, the PNG signature, make this an image; the rest is a repeating
// pattern. The filler starts with a zero byte and runs through values above 127, so a save that
// stops at NUL or re-encodes text is noticed. For n below 8 the signature still comes back whole.
std::string png_bytes(std::size_t n) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}

// A fixed clock for every test here: item stamps and reply stamps are known.
class Hl7 : public ::testing::Test {
 protected:
  // The global clock is set to the address of a fixture member, so TearDown has to clear it before
  // the fixture is destroyed; otherwise later code would be left with a dangling pointer.
  void SetUp() override { vx::set_global_clock(&clock_); }
  void TearDown() override { vx::set_global_clock(nullptr); }
  // Expected stamps are formatted in the machine's own time zone, as the code under test does, so
  // the tests hold wherever they run. The number must stay equal to the one given to clock_.
  std::string local(const char* fmt) const {
    std::time_t t = 1767225600;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
  }
  std::string ts() const { return local("%Y%m%d%H%M%S"); }
  // With cfg null the parser uses its default field positions, and with dir empty no attachment is
  // saved, so a test about saving has to pass a folder.
  std::vector<ResultItem> parse(const std::string& msg, const AppConfig* cfg = nullptr, const fs::path& dir = {}) {
    return vx::parse_hl7_message(msg, "10.0.0.9:4100", cfg, dir);
  }
  vx::ManualClock clock_{std::chrono::system_clock::from_time_t(1767225600)};
};

// MSH-1 is the separator itself, so splitting at | puts 42 at index 9 although it is MSH-10, the
// control id. MSH-5 and MSH-6 are empty, which makes the acknowledgement fall back to LIS and
// LOCAL. The segment end is left to the test that appends more.
const std::string kMsh = "MSH|^~\\&|BC-5000|MINDRAY|||20260101||ORU^R01|42|P|2.3.1";

}  // namespace

TEST_F(Hl7, ResultMessageGivesOneItemPerObx) {
  // Segment ends are mixed on purpose: the second OBX closes with two line feeds, and the third
  // has blanks before it and after its value. The empty line must give no item, and the blanks
  // must be gone from both value and raw_line.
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
  // 6690-2 is no known test code but WBC is, so the name component takes over as the code and
  // fills both fields.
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
  // Items come from OBX segments alone; a header and a patient without results give an empty list,
  // not an item with blank values.
  EXPECT_TRUE(parse(kMsh + "\rPID|1||P7\r").empty());
}

TEST_F(Hl7, RunningValuesFollowTheSegmentsInOrder) {
  // One parse call reads past the second MSH, since it does not split the text. Sample id, patient
  // and control id are running values that an OBX takes as they stand when it is reached, so the
  // first OBX, ahead of PID and OBR, has none. In the last group SAC-3 sets S3 and ORC-2 replaces
  // it with S4 before the fourth OBX.
  const std::string msg =
      "MSH|^~\\&|A||||||ORU|\rOBX|1|NM|WBC||1\rPID|1||P1^^^HOSP||A^B^\rOBR|1||S1\r"
      "OBX|2|NM|WBC||2\rPID|1||||\rOBR|1||S2\rSPM|1|||\rOBX|3|NM|WBC||3\r"
      "MSH|^~\\&|A||||||ORU|77\rSAC|1|2|S3\rORC|1|S4\rOBX|4|NM|WBC||4\r";
  auto items = parse(msg);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].sample_id, "");
  EXPECT_EQ(items[0].patient_id, "");
  // An empty MSH-10 stays empty in the item, unlike in an acknowledgement, where a missing control
  // id becomes 1.
  EXPECT_EQ(items[0].message_control_id, "");
  EXPECT_EQ(items[1].sample_id, "S1");
  EXPECT_EQ(items[1].patient_id, "P1^^^HOSP");  // whole field, components included
  EXPECT_EQ(items[1].patient_name, "A B");
  EXPECT_EQ(items[2].sample_id, "S2");          // an empty SPM changes nothing
  EXPECT_EQ(items[2].patient_id, "P1^^^HOSP");  // an empty PID keeps the earlier id and name
  EXPECT_EQ(items[2].patient_name, "A B");
  EXPECT_EQ(items[3].sample_id, "S4");  // the later non-empty value wins, whatever the segment
  EXPECT_EQ(items[3].message_control_id, "77");
}

// Both texts are trimmed and looked up without regard to case, and a code found among the aliases
// decides: HB with the name x gives HGB twice. If the code is unknown the name is tried, as with
// 6690-2 and WBC. If neither is known both stay, and an empty one is filled from the other. The
// whole text has to match, so LYMPH%x is left alone.
TEST_F(Hl7, TestIdentityRule) {
  struct Case {
    std::string code, name, want_code, want_name;
  };
  const Case cases[] = {
      {"RDW_CV", "", "RDW-CV", "RDW-CV"},
      {"Lymph#", "", "LYM#", "LYM#"},
      {"HB", "x", "HGB", "HGB"},
      {"6690-2", "WBC", "WBC", "WBC"},
      {" gran% ", "", "NEUT%", "NEUT%"},
      {"12345", "Foo Bar", "12345", "Foo Bar"},
      {"", " Foo ", "Foo", "Foo"},
      {"Foo", "", "Foo", "Foo"},
      {"", "", "", ""},
      {"P_LCR", "", "P-LCR", "P-LCR"},
      {"LYMPH%x", "", "LYMPH%x", "LYMPH%x"},
  };
  for (const auto& c : cases) {
    auto [code, name] = vx::normalize_mindray_test_identity(c.code, c.name);
    EXPECT_EQ(code, c.want_code) << c.code << "/" << c.name;
    EXPECT_EQ(name, c.want_name) << c.code << "/" << c.name;
  }
  const auto& aliases = vx::mindray_test_aliases();
  // The two counts pin the table at 46 spellings for 33 codes, so adding an alias means changing
  // them. The loop also sends each spelling back through the rule, which fails if one is stored in
  // a form the lookup cannot reach.
  EXPECT_EQ(aliases.size(), 46u);
  std::set<std::string_view> canon;
  for (const auto& [form, code] : aliases) {
    canon.insert(code);
    EXPECT_EQ(vx::normalize_mindray_test_identity(form, "").first, code);
  }
  EXPECT_EQ(canon.size(), 33u);
}

TEST_F(Hl7, IdentifierComponents) {
  // Runs one identifier through a full parse. at(0) throws when no item came back, so a lost OBX
  // fails the test instead of reading from an empty vector.
  auto one = [&](const std::string& ident, const AppConfig* cfg = nullptr) {
    auto items = parse("OBX|1|NM|" + ident + "||1\r", cfg);
    return std::make_pair(items.at(0).test_code, items.at(0).test_name);
  };
  EXPECT_EQ(one("^WBC"), std::make_pair(std::string("WBC"), std::string("WBC")));
  EXPECT_EQ(one("777^Some Name^LN"), std::make_pair(std::string("777"), std::string("Some Name")));
  EXPECT_EQ(one("777^^LN"), std::make_pair(std::string("777"), std::string("777")));
  AppConfig cfg;
  // Component positions count from zero, so 2 picks LOC out of 777^Name^LOC. Position 5 lies past
  // the last component and is no error: the name still comes out as Name, from position 1.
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
  // The same message is parsed under both maps because only the Mindray one looks at OBR-18. For
  // the second item SAC-10 then replaces S18, and both maps read it.
  EXPECT_EQ(m[0].sample_id, "S18");
  EXPECT_EQ(g[0].sample_id, "");
  EXPECT_EQ(m[1].sample_id, "S10");
  EXPECT_EQ(g[1].sample_id, "S10");  // SAC positions fall back to the parser default

  // A Mindray model keeps its list first and adds the record's own entries after it.
  AppConfig extra;
  extra.analyzer_model = "MINDRAY_BC20";
  // OBR-5 can be reached only through the entry added here. The value position, in contrast,
  // replaces the default: with 6 the parser takes u, which otherwise is the unit.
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
  // Only the model changes. The record's own positions 5 and 3 are still set but empty in this
  // OBR, and the list that reached position 18 went with the Mindray model.
  extra.analyzer_model = "GENERIC_HL7_ASTM";
  EXPECT_EQ(parse("OBR|1|||||||||||||||||S18\rOBX|1|NM|WBC||1\r", &extra)[0].sample_id, "");
}

TEST_F(Hl7, MapPositionThatIsNotAWholeNumberFailsTheParse) {
  // A bad position stops the parse instead of falling back to the default, which could report the
  // wrong field as a result. A one-element array is not unwrapped, true is not taken as 1, and a
  // JSON null is not the same as a missing key.
  const vx::ojson bad[] = {"five", 5.5, vx::ojson::array({5}), nullptr, true, vx::ojson::object()};
  for (const auto& v : bad) {
    AppConfig cfg;
    cfg.hl7_mapping["obx_value_field"] = v;
    EXPECT_THROW(parse("OBX|1|NM|WBC||1\r", &cfg), std::invalid_argument) << v.dump();
  }
  AppConfig list;
  // Position 3 already holds P, yet the second entry still throws: a list is checked whole, not
  // just up to the first hit.
  list.hl7_mapping["patient_id_fields"] = vx::ojson::array({3, "x"});
  EXPECT_THROW(parse("PID|1||P\r", &list), std::invalid_argument);
}

TEST_F(Hl7, EdAttachmentIsDecodedAndSaved) {
  TempDir dir;
  const std::string img = png_bytes(3000);
  std::string data = base64_text(img);
  data.insert(100, " \t ");  // blanks inside the data are skipped
  // OBX-5 has five components here: an empty one, type, subtype, encoding and data. The six
  // separators after the data put F in OBX-11, the status.
  const std::string obx = "OBX|5|ED|WBC_HIST^WBC Histogram||^image^png^Base64^" + data + "||||||F";
  auto items = parse(kMsh + "\r" + obx + "\r", nullptr, dir.path);
  ASSERT_EQ(items.size(), 1u);
  const auto& it = items[0];
  ASSERT_FALSE(it.attachment_path.empty());
  EXPECT_EQ(it.value, "[ATTACHMENT SAVED] " + it.attachment_path);
  fs::path p(it.attachment_path);
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.extension(), ".png");
  // rfind starting at 0 can match only at the front, so this is a prefix test. hl7_ed_ marks data
  // sent with a declared type, hl7_base64_ a bare value recognized as base64.
  EXPECT_EQ(p.filename().string().rfind("hl7_ed_", 0), 0u);
  // EXPECT_EQ would print thousands of binary bytes on a failure; a plain comparison keeps the log
  // readable.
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
  // The first four cases break the typed form and the last two the bare one. A bare value is held
  // to a stricter alphabet than the lenient decoder, which would skip the - and carry on, so
  // ordinary text is less easily mistaken for a file.
  const std::string cases[] = {
      "OBX|1|ED|X||^image^png^" + good,                    // four components only
      "OBX|1|ED|X||^image^png^Hex^" + good,                // another encoding
      "OBX|1|ED|X||^image^png^Base64^QUJ",                 // group of four left open
      "OBX|1|ED|X||^image^png^Base64^",                    // nothing decoded
      "OBX|1|NM|X||" + base64_text(std::string(64, 'z')),  // 64 bytes or fewer
      "OBX|1|NM|X||" + good.substr(0, 60) + "-" + good,    // outside the strict alphabet
  };
  for (const auto& obx : cases) {
    auto items = parse(obx + "\r", nullptr, dir.path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attachment_path, "") << obx;
    EXPECT_EQ(items[0].raw_line, obx);
    // The expected value is cut after the first ||, which works only while OBX-4 is the first
    // empty field and nothing follows OBX-5. A new case with a status field would need another way
    // to state its value.
    EXPECT_EQ(items[0].value, obx.substr(obx.find("||") + 2)) << obx;
  }
  // A rejected attachment must not leave an empty or half-written file behind.
  EXPECT_TRUE(fs::is_empty(dir.path));
  // No folder given: nothing is saved even for a valid image.
  auto items = parse("OBX|1|ED|X||^image^png^Base64^" + good + "\r");
  EXPECT_EQ(items[0].attachment_path, "");
  EXPECT_EQ(items[0].value, "^image^png^Base64^" + good);
}

TEST_F(Hl7, PlainBase64ValueOver64BytesIsSaved) {
  TempDir dir;
  // 65 bytes encode to 88 characters, just as the 64 bytes in the rejected case do, so the limit
  // has to be applied to the decoded length. With no declared type and no file signature the
  // extension is .bin.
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
      {"QUJD", true, "ABC"},      {"QUI=", true, "AB"},     {"QQ==", true, "A"},    {"", true, ""},
      {"QU JD\r\n", true, "ABC"}, {"Q*U#J!D", true, "ABC"}, {"QUJD=", true, "ABC"}, {"=QUJD", true, "ABC"},
      {"QQ==QUJD", true, "A"},    {"QUI=QUJD", true, "AB"}, {"QUJ", false, ""},     {"Q", false, ""},
      {"QQ=", false, ""},         {"QUJDQ", false, ""},     {"Q=Q==", true, "A"},   {"QU=I", false, ""},
  };
  for (const auto& c : cases) {
    // The old content shows that a successful decode of empty input clears out. After a failure
    // out is not checked, so callers cannot rely on it.
    std::string out = "junk";
    EXPECT_EQ(vx::decode_base64_lenient(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST_F(Hl7, AcknowledgementBytes) {
  const std::string msg = kMsh + "\rOBX|1|NM|WBC||1\r";
  // The reply turns the addresses round: MSH-3 and MSH-4 of the message become MSH-5 and MSH-6. By
  // default it is framed with \x0b in front and \x1c\r behind; false as the last argument gives
  // the bare segments.
  EXPECT_EQ(vx::build_hl7_ack(msg),
            "\x0bMSH|^~\\&|LIS|LOCAL|BC-5000|MINDRAY|" + ts() + "||ACK|42|P|2.3.1\rMSA|AA|42\r\x1c\r");
  // Blanks before MSH do not hide the header. T and 2.5 are copied from the message, so the reply
  // keeps the sender's processing id and version.
  EXPECT_EQ(vx::build_hl7_ack("  MSH|^~\\&|APP|FAC|MYLIS|MYFAC|||ORU|c9|T|2.5\r", "AE", nullptr, false),
            "MSH|^~\\&|MYLIS|MYFAC|APP|FAC|" + ts() + "||ACK|c9|T|2.5\rMSA|AE|c9\r");
  // A reply is built even without a usable header, with ANALYZER and DEVICE as receiver and 1 as
  // control id. A header that ends after MSH-2 gives the same reply as none.
  const std::string defaults = "MSH|^~\\&|LIS|LOCAL|ANALYZER|DEVICE|" + ts() + "||ACK|1|P|2.3.1\rMSA|AA|1\r";
  EXPECT_EQ(vx::build_hl7_ack("PID|1||P1\rOBX|1\r", "AA", nullptr, false), defaults);
  EXPECT_EQ(vx::build_hl7_ack("MSH|^~\\&", "AA", nullptr, false), defaults);
  EXPECT_EQ(vx::build_hl7_ack("", "AA", nullptr, true), "\x0b" + defaults + "\x1c\r");
}

// A message separating its fields with "#" may hold "|" as text; the replies, separated by "|",
// escape it, so the analyzer still finds its control id in MSA-2 and the header keeps its fields.
TEST_F(Hl7, RepliesEscapeTheirFieldSeparatorInMirroredFields) {
  const std::string msg = "MSH#^~\\&#AP|P#FAC#LIS#LAB#20260101##ORU^R01#4|2#P#2.3.1\rOBX#1#NM#WBC##1\r";
  EXPECT_EQ(vx::build_hl7_ack(msg, "AA", nullptr, false),
            "MSH|^~\\&|LIS|LAB|AP\\F\\P|FAC|" + ts() + "||ACK|4\\F\\2|P|2.3.1\rMSA|AA|4\\F\\2\r");
  // Separators in a row are escaped one by one, so the control id 7|| becomes 7\F\\F\. The two
  // backslashes in the middle close the first escape and open the second.
  const std::string query = "MSH#^~\\&#AP|P#FAC###20260101##QBP^Q11#7||#P#2.5.1\rQPD#Q11#Q1#S1\r";
  const std::string answer = vx::build_hl7_query_response(query, nullptr, false);
  EXPECT_EQ(answer.substr(0, answer.find('\r')),
            "MSH|^~\\&|LIS|LOCAL|AP\\F\\P|FAC|" + ts() + "||RSP^K11|7\\F\\\\F\\|P|2.5.1");
  EXPECT_NE(answer.find("\rMSA|AA|7\\F\\\\F\\\r"), std::string::npos);
}

TEST_F(Hl7, QueryRecognitionAndSampleId) {
  struct Case {
    std::string msg;
    bool query;
    std::string sample;
  };
  // A message is a query by its type, or by a QPD or QRD segment under another type. In QRD the id
  // in field 8 goes before the one in field 4, and the order message takes S7 from ORC-2 rather
  // than S8 from OBR-2.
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
    // Extraction does not ask whether the message is a query: the plain result message yields S100
    // although it is none. Code that needs both answers has to call both functions.
    EXPECT_EQ(vx::is_hl7_lis_query(c.msg), c.query) << c.msg;
    EXPECT_EQ(vx::extract_hl7_query_sample_id(c.msg), c.sample) << c.msg;
  }
  // MSH is found as the second segment and behind a blank, and the type comes back trimmed and in
  // upper case. A header without MSH-9 gives an empty type.
  EXPECT_EQ(vx::hl7_message_type("PID|1\r MSH|^~\\&|A||||||qbp^q11 |1"), "QBP^Q11");
  EXPECT_EQ(vx::hl7_message_type("MSH|^~\\&|A"), "");
}

TEST_F(Hl7, NoDataAnswers) {
  const std::string qbp = "MSH|^~\\&|BC-6000|MR|LISX|LAB|20260101||QBP^Q11|Q-1|P|2.3.1\rQPD|Q11^Query|t1|S55\r";
  // S55 serves as the query tag in QAK-1 and fills both QPD fields; the sender's own tag t1 is not
  // returned. NF reports that no data was found.
  EXPECT_EQ(vx::build_hl7_query_response(qbp),
            "\x0bMSH|^~\\&|LISX|LAB|BC-6000|MR|" + ts() +
                "||RSP^K11|Q-1|P|2.3.1\rMSA|AA|Q-1\r"
                "QAK|S55|NF|Q11^Query by parameter^HL7\rQPD|Q11^Query by parameter^HL7|S55|S55\r\x1c\r");

  const std::string qry = "MSH|^~\\&|BC-3000|MR|||20260101||QRY^Q02|Q-2|P|2.3.1\rQRD|20260101|R|I|x||||S9|OTH\r";
  // S9 from QRD-8 goes into both QRD-4 and QRD-8 of the answer, and the x received in QRD-4 is
  // dropped. The query time is the clock's, not the one sent.
  EXPECT_EQ(vx::build_hl7_query_response(qry, nullptr, false),
            "MSH|^~\\&|LIS|LOCAL|BC-3000|MR|" + ts() +
                "||DSR^Q03|Q-2|P|2.3.1\rMSA|AA|Q-2\r"
                "QRD|" +
                ts() + "|R|I|S9|||RD|S9|OTH|||T\rQRF|LIS||||||RCT|COR|ALL\rDSC|\r");

  // Without any sample id the control id is the tag and the sample fields stay empty.
  const std::string bare = "MSH|^~\\&|BC-3000|MR|||20260101||QRY^Q02|Q-3|P|2.3.1\r";
  EXPECT_EQ(vx::build_hl7_query_response(bare, nullptr, false),
            "MSH|^~\\&|LIS|LOCAL|BC-3000|MR|" + ts() +
                "||DSR^Q03|Q-3|P|2.3.1\rMSA|AA|Q-3\r"
                "QRD|" +
                ts() + "|R|I|Q-3|||RD||OTH|||T\rQRF|LIS||||||RCT|COR|ALL\rDSC|\r");

  // An order message gets the same no-data answer, never an acknowledgement.
  const std::string orm = "MSH|^~\\&|BC-5000|MR|||20260101||ORM^O01|O-1|P|2.3.1\rORC|NW|S7\r";
  std::string reply = vx::build_hl7_query_response(orm, nullptr, false);
  EXPECT_NE(reply.find("||DSR^Q03|O-1|"), std::string::npos);
  EXPECT_NE(reply.find("QRD|" + ts() + "|R|I|S7|||RD|S7|OTH|||T\r"), std::string::npos);
  // The whole reply is searched, so the names in the order's header must not contain these
  // letters.
  EXPECT_EQ(reply.find("ACK"), std::string::npos);
}

namespace {

using namespace std::string_literals;

// What the framing hands over for these bytes: UTF-8 when valid, else Latin-1.
std::string arrived(const std::string& bytes) { return vx::safe_decode(bytes); }

// Both constants spell one name in different single-byte sets. Neither is valid UTF-8, so arrived
// reads them as Latin-1, where each byte becomes one character and the original bytes can still be
// recovered.
const std::string kIvanov8859_5 = "\xb8\xd2\xd0\xdd\xde\xd2^\xb8\xd2\xd0\xdd";
const std::string kIvanov1251 = "\xc8\xe2\xe0\xed\xee\xe2^\xc8\xe2\xe0\xed";

// Six separators after the version in MSH-12 put the character set in MSH-18. The segment ends
// with \r, so further segments are appended directly.
std::string header(const std::string& ctrl, const std::string& charset = "") {
  return "MSH|^~\\&|BC-5000|MINDRAY|LIS|LAB|20260101||ORU^R01|" + ctrl + "|P|2.3.1||||||" + charset + "\r";
}

struct MessageCase {
  const char* what;
  std::string text;                // as it reaches the HL7 reader
  std::vector<std::string> items;  // per item: control id|sample|patient id|name|code=value
};

}  // namespace

// Each message of what arrives is read on its own (a batch is split first, each part decoded by its
// own character set), and each result carries its own message's ids.
TEST_F(Hl7, MessagesAreReadWithTheirOwnIdsSeparatorsAndCharacterSet) {
  // OBR-4 can hold a sample id or the ordered panel. A value with components is taken for a panel
  // and skipped, while a plain S77 in the same place counts. The skip is limited to OBR-4:
  // S123^LAB in OBR-3 and S5^ in OBR-2 are kept whole.
  const std::string panel = "OBR|1|||00001^Automated Count^99MRC\r";
  const std::string wbc = "OBX|1|NM|WBC^WBC||5.1|10^9/L\r";
  // The 14 separators added after OBR-4 place S18 in OBR-18. Batch message 13 has an empty PID, so
  // its blank ids prove that nothing is carried over from 12. In the last case the literals are
  // broken after an escape because a following digit or hex letter would join it, and the s suffix
  // keeps what comes after a NUL.
  const std::vector<MessageCase> cases = {
      {"coded panel in OBR-4 is no sample id",
       header("1") + "PID|1||P1||DOE^ANN\r" + panel + wbc,
       {"1||P1|DOE ANN|WBC=5.1"}},
      {"panel without a code is no sample id either",
       header("1") + "PID|1||P1\rOBR|1|||^Automated Count\r" + wbc,
       {"1||P1||WBC=5.1"}},
      {"panel does not hide OBR-18",
       header("1") + "PID|1||P1\rOBR|1|||00001^Count^99MRC" + std::string(14, '|') + "S18\r" + wbc,
       {"1|S18|P1||WBC=5.1"}},
      {"panel does not replace an earlier sample id",
       header("1") + "PID|1||P1\rORC|NW|S9\r" + panel + wbc,
       {"1|S9|P1||WBC=5.1"}},
      {"plain OBR-4 value is still a sample id", header("1") + "PID|1||P1\rOBR|1|||S77\r" + wbc, {"1|S77|P1||WBC=5.1"}},
      {"OBR-3 with its namespace stays whole",
       header("1") + "PID|1||P1\rOBR|1||S123^LAB\r" + wbc,
       {"1|S123^LAB|P1||WBC=5.1"}},
      {"OBR-2 empty component is kept as sent", header("1") + "PID|1||P1\rOBR|1|S5^\r" + wbc, {"1|S5^|P1||WBC=5.1"}},
      {"batch: each message its own ids",
       "FHS|^~\\&|BC\rBHS|^~\\&|BC\r" + header("11") + "PID|1||P1||DOE^ANN\rOBR|1||S1\r" + wbc + header("12") +
           "PID|1||P2||ROE^BEN\r" + panel + "OBX|1|NM|HGB^HGB||140|g/L\r" + header("13") + "PID|1\r" + wbc +
           "BTS|3\rFTS|1\r",
       {"11|S1|P1|DOE ANN|WBC=5.1", "12||P2|ROE BEN|HGB=140", "13||||WBC=5.1"}},
      {"batch: header only parts carry nothing",
       "BHS|^~\\&\r" + header("21") + "PID|1||P1\r" + wbc + "BTS|1\r",
       {"21||P1||WBC=5.1"}},
      {"8859/5 name",
       arrived(header("1", "8859/5") + "PID|1||P1||" + kIvanov8859_5 + "\r" + wbc),
       {"1||P1|Иванов Иван|WBC=5.1"}},
      {"ISO-8859-5 spelled out",
       arrived(header("1", "ISO-8859-5") + "PID|1||P1||" + kIvanov8859_5 + "\r" + wbc),
       {"1||P1|Иванов Иван|WBC=5.1"}},
      {"Windows-1251 name",
       arrived(header("1", "CP1251") + "PID|1||P1||" + kIvanov1251 + "\r" + wbc),
       {"1||P1|Иванов Иван|WBC=5.1"}},
      {"batch parts decoded by their own MSH-18",
       arrived("BHS|^~\\&\r" + header("31", "8859/5") + "PID|1||P1||" + kIvanov8859_5 + "\r" + wbc +
               header("32", "WINDOWS-1251") + "PID|1||P2||" + kIvanov1251 + "\r" + wbc + "BTS|2\r"),
       {"31||P1|Иванов Иван|WBC=5.1", "32||P2|Иванов Иван|WBC=5.1"}},
      {"8859/1 name",
       arrived(header("1", "8859/1") + "PID|1||P1||M\xfcller^Eva\r" + wbc),
       {"1||P1|Müller Eva|WBC=5.1"}},
      {"UTF-8 declared",
       header("1", "UNICODE UTF-8") + "PID|1||P1||Иванов^Иван\r" + wbc,
       {"1||P1|Иванов Иван|WBC=5.1"}},
      {"UTF-8 under a Cyrillic label stays UTF-8",
       header("1", "8859/5") + "PID|1||P1||Иванов^Иван\r" + wbc,
       {"1||P1|Иванов Иван|WBC=5.1"}},
      {"no MSH-18: Latin-1 as before",
       arrived(header("1") + "PID|1||P1||" + kIvanov1251 + "\r" + wbc),
       {"1||P1|Èâàíîâ Èâàí|WBC=5.1"}},
      {"another field separator",
       "MSH#^~\\&#BC#MR#LIS#LAB#20260101##ORU^R01#77#P#2.3.1\rPID#1##P7##DOE^JOHN\rOBR#1##S100\r"
       "OBX#1#NM#WBC^WBC##7.5#10^9/L\r",
       {"77|S100|P7|DOE JOHN|WBC=7.5"}},
      {"another component separator keeps '^' as text",
       "MSH|$~\\&|BC|MR|LIS|LAB|20260101||ORU$R01|78|P|2.3.1\rPID|1||P7||DOE$JO^E\rOBR|1|||00001$Count$99MRC\r"
       "OBX|1|NM|6690-2$WBC$LN||7.5\r",
       {"78||P7|DOE JO^E|WBC=7.5"}},
      {"NUL and other stray controls dropped from values",
       header("4\0"
              "1"s) +
           "PID|1||P\x01"
           "1||DO\0E^JO\x1fHN\r"s +
           "OBR|1||S\0"
           "1\r"s +
           "OBX|1|NM|W\x07"
           "BC||5.\x1b"
           "1\r"s,
       {"41|S1|P1|DOE JOHN|WBC=5.1"}},
  };
  AppConfig mindray;  // the automatic profile: OBR-3, 2, 4, 18
  for (const MessageCase& c : cases) {
    // The items of all parts go into one list, so the comparison also catches a missing, extra or
    // misplaced item.
    std::vector<std::string> got;
    for (std::string_view part : vx::split_hl7_batch(c.text)) {
      // The parts are views into c.text and decode_hl7_charset rewrites its argument in place, so
      // each part needs its own copy.
      std::string msg(part);
      vx::decode_hl7_charset(msg);
      for (const ResultItem& it : parse(msg, &mindray))
        got.push_back(it.message_control_id + "|" + it.sample_id + "|" + it.patient_id + "|" + it.patient_name + "|" +
                      it.test_code + "=" + it.value);
    }
    EXPECT_EQ(got, c.items) << c.what;
  }
}

TEST_F(Hl7, BatchSplitAndWhatIsNoBatch) {
  const std::string one = header("1") + "PID|1||P1\rOBX|1|NM|WBC||5\r";
  auto parts = vx::split_hl7_batch(one);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data(), one.data());  // the message itself, not a copy
  EXPECT_EQ(parts[0].size(), one.size());
  // Two MSH without a batch header stay one message, as before.
  EXPECT_EQ(vx::split_hl7_batch(one + one).size(), 1u);
  // A batch without messages is passed on whole.
  const std::string empty = "FHS|^~\\&\rBHS|^~\\&\rBTS|0\rFTS|1\r";
  EXPECT_EQ(vx::split_hl7_batch(empty), std::vector<std::string_view>{empty});
  // The parts end before the next message's MSH or the trailer; a segment merely named like one is kept.
  const std::string batch = "BHS|^~\\&\r" + header("1") + "NTE|1\rMSHX|x\r" + header("2") + "BTS|2\r";
  auto two = vx::split_hl7_batch(batch);
  ASSERT_EQ(two.size(), 2u);
  // The \r before the next MSH is left out of the part, so this one ends in x. The second part
  // loses its last \r before BTS in the same way.
  EXPECT_EQ(two[0], header("1") + "NTE|1\rMSHX|x");
  EXPECT_EQ(two[1], header("2").substr(0, header("2").size() - 1));
}

// An empty name means there is no set to convert from, either because the text is UTF-8 or ASCII
// or because the name is unknown. Case and the signs between letters and digits do not matter.
// Numbers are checked against sets that exist: ISO 8859 has no part 12 or 17.
TEST(Hl7Charset, NamesAnalyzersSend) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"8859/1", "ISO-8859-1"},
      {"8859/5", "ISO-8859-5"},
      {"ISO 8859/5", "ISO-8859-5"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"iso_8859-15", "ISO-8859-15"},
      {"8859/12", ""},
      {"8859/17", ""},
      {"CP1251", "CP1251"},
      {"cp-1251", "CP1251"},
      {"WINDOWS-1251", "CP1251"},
      {"Windows1251", "CP1251"},
      {"WIN1251", "CP1251"},
      {"1251", "CP1251"},
      {"CP1250", "CP1250"},
      {"CP1259", ""},
      {"KOI8-R", "KOI8-R"},
      {"UNICODE UTF-8", ""},
      {"UTF-8", ""},
      {"ASCII", ""},
      {"", ""},
      {"EBCDIC", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(vx::hl7_charset_name(in), out) << in;
}

TEST(Hl7Charset, TextThatDoesNotFitItsCharsetIsKept) {
  // 0x98 is no character of Windows-1251: the text stays as the framing decoded it.
  std::string msg = arrived(header("1", "CP1251") +
                            "PID|1||P1||A\x98"
                            "B\r");
  // The conversion works in place, so a copy is needed to show that a failure leaves the text
  // whole and not converted up to the bad byte.
  const std::string before = msg;
  EXPECT_FALSE(vx::decode_hl7_charset(msg));
  EXPECT_EQ(msg, before);
  // Only the first repetition of MSH-18 names the message's own character set.
  std::string rep = arrived(header("1", "8859/5~UNICODE UTF-8") + "PID|1||P1||" + kIvanov8859_5 + "\r");
  EXPECT_TRUE(vx::decode_hl7_charset(rep));
  EXPECT_NE(rep.find("|Иванов^Иван"), std::string::npos);
  // ASCII text has nothing to convert.
  std::string ascii = header("1", "8859/5") + "PID|1||P1||DOE\r";
  // false only says that the text was left as it is. Here the character set is valid, so the
  // result is not an error by itself.
  EXPECT_FALSE(vx::decode_hl7_charset(ascii));
}

TEST_F(Hl7, AcknowledgementsQueriesAndRepliesWithAnotherSeparator) {
  // The type ACK settles the matter, with or without an event. Under another type an MSA makes an
  // acknowledgement only if no content comes with it: ORU with MSA alone counts, but an added OBX
  // makes it a result message, and the QBP with a QPD stays a query.
  const std::vector<std::pair<std::string, bool>> acks = {
      {"MSH|^~\\&|A|B|C|D|1||ACK|9|P|2.3.1\rMSA|AA|9\r", true},
      {"MSH|^~\\&|A|B|C|D|1||ACK^R01|9|P|2.3.1\r", true},
      {"MSH#^~\\&#A#B#C#D#1##ACK#9#P#2.3.1\rMSA#AA#9\r", true},
      {"MSH|^~\\&|A|B|C|D|1||ORU^R01|9|P|2.3.1\rMSA|AA|8\r", true},
      {"MSH|^~\\&|A|B|C|D|1||ORU^R01|9|P|2.3.1\rMSA|AA|8\rOBX|1|NM|WBC||5\r", false},
      {"MSH|^~\\&|A|B|C|D|1||ORU^R01|9|P|2.3.1\rPID|1||P1\r", false},
      {"MSH|^~\\&|A|B|C|D|1||QBP^Q11|9|P|2.3.1\rMSA|AA|8\rQPD|Q11|S1\r", false},
  };
  for (const auto& [msg, is_ack] : acks) EXPECT_EQ(vx::is_hl7_acknowledgement(msg), is_ack) << msg;

  // The readers follow the message's own #, while the acknowledgement is written with |.
  const std::string hash = "MSH#^~\\&#BC#MR#LIS#LAB#20260101##QBP^Q11#5#T#2.5\rQPD#Q11#Q5#S55\r";
  EXPECT_EQ(vx::hl7_message_type(hash), "QBP^Q11");
  EXPECT_TRUE(vx::is_hl7_lis_query(hash));
  EXPECT_EQ(vx::extract_hl7_query_sample_id(hash), "S55");
  EXPECT_EQ(vx::build_hl7_ack(hash, "AA", nullptr, false),
            "MSH|^~\\&|LIS|LAB|BC|MR|" + ts() + "||ACK|5|T|2.5\rMSA|AA|5\r");
}
