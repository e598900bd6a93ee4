/*
 * Checks how ASTM text turns into result items: splitting it into records, reading fields at
 * configured positions, and carrying patient and sample values from P and O records down to the R
 * records after them. One sample message is parsed directly and also after a trip through the
 * stream parser and ASTMAssembler, and both ways must give matching items. Record order matters,
 * since an item takes the values last seen before its R record. Those values can outlive one parse
 * call when the caller passes an AstmRunningValues object.
 */
#include <gtest/gtest.h>

#include "common/manual_clock.hpp"
#include "link/astm.hpp"
#include "link/config.hpp"
#include "link/framing.hpp"
#include "link/stream_test_util.hpp"

using vx::AppConfig;
using vx::ASTMAssembler;
using vx::StreamProtocolParser;

namespace {

const std::string kMessage =
    "H|\\^&|||BC-3000^01|||||||P|E1394-97\r"
    "P|1||123||DOE^JANE||19800101|F\r"
    "O|1||S42|^^^CBC\r"
    "R|1|^^^WBC|6.1|10^9/L|4.0-10.0|N||F\r"
    "R|2|^^^Hb|135|g/L|115-150|L||F\r"
    "C|1|I|comment\r"
    "L|1|N\r";

// Feeds framed records through the parser and joins the frame texts as the listener does.
std::string through_frames(const std::vector<std::string>& frames_text, char last_terminator = vx::ETX) {
  std::string stream = "\x05";
  // Frames before the last end in ETB, meaning more text follows; the last one gets
  // last_terminator. The texts are rejoined without separators, so a caller that wants record ends
  // must put the CR inside the frame text.
  for (std::size_t i = 0; i < frames_text.size(); ++i) {
    char term = i + 1 == frames_text.size() ? last_terminator : vx::ETB;
    stream += vxtest::astm_frame(static_cast<char>('1' + i % 8), frames_text[i], term);
  }
  stream += "\x04";
  StreamProtocolParser p;
  ASTMAssembler a;
  for (const auto& ev : p.feed(stream))
    if (ev.kind == vx::ParserEvent::Kind::astm_frame && ev.frame.ok) a.add_frame(ev.frame.text);
  return a.build_message_text();
}

}  // namespace

TEST(Astm, ResultRecordsBecomeItems) {
  // The clock is a local object, so the global pointer is cleared right after the parse and before
  // the first ASSERT, which could leave the test early with the pointer dangling.
  vx::ManualClock clock(std::chrono::system_clock::from_time_t(1767225600));
  vx::set_global_clock(&clock);
  auto items = vx::parse_astm_results(kMessage, "10.0.0.7:4001", nullptr);
  vx::set_global_clock(nullptr);
  ASSERT_EQ(items.size(), 2u);
  const auto& a = items[0];
  EXPECT_EQ(a.timestamp.size(), 19u);
  EXPECT_EQ(a.protocol, "ASTM");
  EXPECT_EQ(a.source_addr, "10.0.0.7:4001");
  EXPECT_EQ(a.sample_id, "S42");
  EXPECT_EQ(a.patient_id, "123");
  EXPECT_EQ(a.patient_name, "DOE JANE");
  EXPECT_EQ(a.test_code, "WBC");
  EXPECT_EQ(a.test_name, "WBC");
  EXPECT_EQ(a.value, "6.1");
  EXPECT_EQ(a.unit, "10^9/L");
  EXPECT_EQ(a.reference_range, "4.0-10.0");
  EXPECT_EQ(a.abnormal_flag, "N");
  EXPECT_EQ(a.status, "F");
  EXPECT_EQ(a.raw_line, "R|1|^^^WBC|6.1|10^9/L|4.0-10.0|N||F");
  EXPECT_EQ(a.attachment_path, "");
  EXPECT_EQ(a.message_control_id, "");
  EXPECT_EQ(items[1].test_code, "HGB");
  EXPECT_EQ(items[1].abnormal_flag, "L");
  EXPECT_TRUE(vx::parse_astm_results("H|\\^&\rP|1\rL|1\r", "x", nullptr).empty());
}

TEST(Astm, TestIdField) {
  struct Case {
    std::string field, code;
  };
  // With three or more carets the expected code is everything after the third, so "^^^WBC^1" gives
  // "WBC^1" and "WBC^^^" gives nothing. With fewer, the last non-blank component counts, trimmed:
  // "A^ B ^" gives "B". If the components are all blank, as in "^ ^", the field comes back
  // unchanged.
  const Case cases[] = {
      {"^^^WBC", "WBC"}, {"^^^WBC^1", "WBC^1"}, {"WBC^^^", ""}, {" HGB ", "HGB"},
      {"^PLT^", "PLT"},  {"A^ B ^", "B"},       {"^ ^", "^ ^"}, {"", ""},
  };
  for (const auto& c : cases) {
    auto [code, name] = vx::parse_astm_test_field(c.field);
    EXPECT_EQ(code, c.code) << c.field;
    EXPECT_EQ(name, c.code) << c.field;
  }
  // Through the whole parse the alias rule applies.
  auto items = vx::parse_astm_results("R|1|Hb|1\rR|2|WBC^^^|2\rR|3|^^^GRAN#|3\r", "x", nullptr);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].test_code, "HGB");
  EXPECT_EQ(items[1].test_code, "");
  EXPECT_EQ(items[1].test_name, "");
  EXPECT_EQ(items[2].test_code, "NEUT#");
}

TEST(Astm, RunningValuesAndModelMaps) {
  // Counting from 0 at the record letter, ID4 and S4 sit at position 4, A^B at 5 and C^D at 6.
  // Where 5 and 6 are both filled, 5 wins. The second P comes after O|1|S2 and must not clear that
  // sample, so the last item has S2 together with ID3.
  const std::string text = "R|1|^^^WBC|1\rP|1|||ID4|A^B|C^D\rO|1|||S4\rR|2|^^^WBC|2\rO|1|S2\rP|1|||ID3\rR|3|^^^RBC|3\r";
  AppConfig mindray;
  AppConfig generic;
  generic.analyzer_model = "GENERIC_HL7_ASTM";
  auto m = vx::parse_astm_results(text, "x", &mindray);
  auto g = vx::parse_astm_results(text, "x", &generic);
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(m[0].sample_id, "");  // before any O record
  EXPECT_EQ(m[1].patient_id, "ID4");
  EXPECT_EQ(g[1].patient_id, "");  // position 4 is Mindray-only
  EXPECT_EQ(m[1].patient_name, "A B");
  EXPECT_EQ(g[1].patient_name, "A B");
  EXPECT_EQ(m[1].sample_id, "S4");
  EXPECT_EQ(g[1].sample_id, "");
  EXPECT_EQ(m[2].sample_id, "S2");
  EXPECT_EQ(m[2].patient_id, "ID3");
  EXPECT_EQ(m[2].patient_name, "A B");  // a P without a name keeps the earlier one

  // Name from position 6 only with the Mindray map.
  auto n = vx::parse_astm_results("P|1|||||C^D\rR|1|^^^WBC|1\r", "x", &mindray);
  EXPECT_EQ(n[0].patient_name, "C D");
  // A position that is not a whole number reads as an empty field.
  AppConfig odd;
  odd.analyzer_model = "GENERIC_HL7_ASTM";
  // The record does hold a value at position 3; the unusable mapping blanks that one field and the
  // item is still made.
  odd.astm_mapping["result_value_field"] = "three";
  EXPECT_EQ(vx::parse_astm_results("R|1|^^^WBC|1|u\r", "x", &odd).at(0).value, "");
}

TEST(Astm, RecordsSplitOverFramesJoinUp) {
  const auto whole = vx::parse_astm_results(kMessage, "x", nullptr);
  // One record per frame, a record cut in the middle by ETB, and LF line ends.
  std::vector<std::string> per_record;
  // parse_astm_records strips the line ends, so the CR is put back; otherwise the rejoined records
  // would run into one.
  for (const auto& r : vx::parse_astm_records(kMessage)) per_record.push_back(r + "\r");
  std::string cut = kMessage;
  // The H record takes 36 characters, so cutting at 50 ends the first frame at "DOE^", and the
  // next seven characters are "JANE||1". Both cuts fall inside the P record, one within the name
  // and one within the number after it.
  std::vector<std::string> cut_frames = {cut.substr(0, 50), cut.substr(50, 7), cut.substr(57)};
  std::string lf = vx::replace_all(kMessage, "\r", "\n");
  for (const std::string& text :
       {through_frames(per_record), through_frames(cut_frames), through_frames({lf}), std::string(kMessage)}) {
    auto items = vx::parse_astm_results(text, "x", nullptr);
    ASSERT_EQ(items.size(), whole.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].test_code, whole[i].test_code);
      EXPECT_EQ(items[i].value, whole[i].value);
      EXPECT_EQ(items[i].sample_id, whole[i].sample_id);
      EXPECT_EQ(items[i].patient_name, whole[i].patient_name);
      EXPECT_EQ(items[i].raw_line, whole[i].raw_line);
    }
  }
}

TEST(Astm, AssemblerAndRecordSplitting) {
  ASTMAssembler a;
  EXPECT_FALSE(a.has_data());
  // Blank text does not count as data, yet it is kept: it turns up at the start of the built
  // message below.
  a.add_frame(" \r\n");
  EXPECT_FALSE(a.has_data());
  a.add_frame("R|1|^^^WB");
  a.add_frame("C|5\r");
  EXPECT_TRUE(a.has_data());
  EXPECT_EQ(a.build_message_text(), " \r\nR|1|^^^WBC|5\r");
  a.reset();
  EXPECT_EQ(a.build_message_text(), "");
  EXPECT_EQ(vx::parse_astm_records("H|1\r\n\r  P|1  \nR|1\r"), (std::vector<std::string>{"H|1", "P|1", "R|1"}));
  std::vector<std::string_view> parts = {"R", " 1 ", "x"};
  EXPECT_EQ(vx::astm_part(parts, 1), "1");
  // An index past the end or below zero reads as empty instead of failing, so short records need
  // no length check first.
  EXPECT_EQ(vx::astm_part(parts, 3), "");
  EXPECT_EQ(vx::astm_part(parts, -1), "");
}

TEST(Astm, RunningValuesLiveAsLongAsTheTransmission) {
  // Each record parsed as its own message, as a sender closing every record with ETX delivers it.
  const std::vector<std::string> records = {"H|\\^&|||BC-6000",
                                            "P|1||P-SA1||Karimova^Dilnoza",
                                            "O|1|SA1",
                                            "R|1|^^^WBC|6.1",
                                            "P|2||P-2||Aliyev^Bek",
                                            "O|2|S2",
                                            "R|2|^^^HGB|13",
                                            "H|\\^&",
                                            "R|3|^^^PLT|250"};
  vx::AstmRunningValues running;
  std::vector<vx::ResultItem> items;
  // The same running object goes into every call, so an R record parsed alone still finds the
  // patient and sample read in the calls before it. The second P and O records overwrite those
  // values before the second R arrives.
  for (const auto& r : records)
    for (auto& it : vx::parse_astm_results(r + "\r", "x", nullptr, &running)) items.push_back(std::move(it));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].sample_id, "SA1");
  EXPECT_EQ(items[0].patient_id, "P-SA1");
  EXPECT_EQ(items[0].patient_name, "Karimova Dilnoza");
  EXPECT_EQ(items[1].sample_id, "S2");
  EXPECT_EQ(items[1].patient_id, "P-2");
  EXPECT_EQ(items[1].patient_name, "Aliyev Bek");
  // An H record starts a new message: nothing of the earlier patient carries over.
  EXPECT_EQ(items[2].sample_id, "");
  EXPECT_EQ(items[2].patient_id, "");
  EXPECT_EQ(items[2].patient_name, "");

  // Without running values every text starts empty.
  EXPECT_EQ(vx::parse_astm_results("R|1|^^^WBC|1\r", "x", nullptr)[0].sample_id, "");
}
