// Order messages, their push to analyzers on loopback, and the worklist answer to queries.
#include <gtest/gtest.h>

#include <chrono>

#include "common/gender.hpp"
#include "common/log.hpp"
#include "common/manual_clock.hpp"
#include "common/text.hpp"
#include "fake_analyzer.hpp"
#include "link/framing.hpp"
#include "link/hl7.hpp"
#include "link/listener.hpp"
#include "link/orders.hpp"
#include "test_support.hpp"
#include "tz_guard.hpp"

using namespace vx;
using vx::test::FakeAnalyzer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Base card for the message tests; each test overrides the fields it is about. As it stands it
// gives the family name Gamma, the birth date 20260605 and the sex F, while test code CBC is also
// what an empty code falls back to.
ojson order(const std::string& sample = "S-7") {
  return ojson{{"sample_id", sample},
               {"patient_id", "P-7"},
               {"patient_name", "Alpha Beta Gamma"},
               {"birth_date", "05.06.2026"},
               {"gender", "Ayol"},
               {"phone", ""},
               {"doctor", ""},
               {"test_code", "CBC"},
               {"updated_at", "2026-01-01T05:00:00"}};
}

// Both the time zone and the clock are pinned because the HL7 header carries a local time stamp
// and a control id drawn from the clock; without them the byte-for-byte comparisons would change
// from run to run.
class OrderMessages : public ::testing::Test {
 protected:
  TzGuard tz_{kPlusFive};
  ManualClock clock_;  // 2026-01-01 05:00:00 at +05; 1767225600000 ms
};

TEST_F(OrderMessages, Hl7OrderBytesMllpAndPlain) {
  // The control id is LIS plus the clock's milliseconds modulo 100000000: 1767225600000 leaves
  // 25600000. The header stamp is the same moment in local time. Each segment ends in a bare CR,
  // and the last word of the name moves to the front as the family name.
  const std::string body =
      "MSH|^~\\&|VX_LIS|LAB|VEXAL|ANALYZER|20260101050000||OML^O21|LIS25600000|P|2.3.1\r"
      "PID|1||P-7||Gamma^Alpha Beta||20260605|F\r"
      "ORC|NW|S-7\r"
      "SPM|1|S-7|||||||||||||||||||||||||||||\r"
      "OBR|1|S-7||CBC^CBC\r";
  EXPECT_EQ(build_hl7_order_message(order(), false, &clock_), body);
  // MLLP adds only an envelope, VT (0x0b) before and FS CR (0x1c 0x0d) after; the body between
  // them must be the same bytes as the plain form.
  EXPECT_EQ(build_hl7_order_message(order(), true, &clock_), "\x0b" + body + "\x1c\r");
  // Leading zeros of the remainder go; no patient id: the sample id; no test: CBC.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000012345)));
  // With the clock at 1700000012345 the last eight digits are 00012345, so the id becomes LIS12345
  // and not LIS00012345.
  ojson o = order();
  o["patient_id"] = " ";
  o["test_code"] = "";
  o["gender"] = "";
  o["patient_name"] = "X";
  const std::string m = build_hl7_order_message(o, false, &clock_);
  EXPECT_NE(m.find("||OML^O21|LIS12345|P|"), std::string::npos) << m;
  // A one-word name is all family name, yet the component separator stays, giving X^. An empty
  // gender leaves the last field empty; U is kept for a gender that is given but not recognised.
  EXPECT_NE(m.find("\rPID|1||S-7||X^||20260605|\r"), std::string::npos) << m;
  EXPECT_NE(m.find("\rOBR|1|S-7||CBC^CBC\r"), std::string::npos) << m;
}

TEST_F(OrderMessages, AstmOrderIsOneFrameWithItsChecksum) {
  const std::string text =
      "H|\\^&|||VX_LIS|||||VEXAL||P|1\r"
      "P|1|P-7|||Gamma^Alpha Beta||20260605|F\r"
      "O|1|S-7||^^^CBC|R||||||N||||||||||||||O\r"
      "L|1|N\r";
  // The frame is STX, the frame number, the text, ETX, two hex digits of checksum and CR LF. The
  // literals are split on purpose: a hex escape takes every hex digit that follows it, so STX
  // joined to the 1, or ETX joined to F0, would become a single escape.
  EXPECT_EQ(build_astm_order_message(order()),
            "\x02"
            "1" +
                text +
                "\x03"
                "F0\r\n");
  ojson o = order();
  o["test_code"] = " hgb ";
  // The test code is trimmed and upper-cased on its way into the message, so " hgb " is sent as
  // HGB.
  EXPECT_NE(build_astm_order_message(o).find("|^^^HGB|R|"), std::string::npos);
  // The smallest frame shows the checksum rule: add the bytes from the frame number through ETX,
  // modulo 256. Here 0x32 for the digit 2 plus 0x03 for ETX gives 0x35, and STX is not counted.
  EXPECT_EQ(astm_frame("", 2),
            "\x02"
            "2\x03"
            "35\r\n");
}

// No value may end a field, a component, a segment, an MLLP block or an ASTM record or frame.
TEST_F(OrderMessages, ValuesCannotSplitFieldsRecordsOrFrames) {
  ojson o = order("S|1^2");
  // The value mixes HL7 and ASTM delimiters, a CR followed by a segment name, and the control
  // characters that frame MLLP blocks and ASTM frames. Both builders get the same order, so each
  // must neutralise whatever its own format reserves.
  o["patient_name"] = "Ali|Bek\rMSH Vali&\\~ \x0b\x1c\x02\x03\x04";
  o["patient_id"] = "P\nX";
  const std::string hl7 = build_hl7_order_message(o, true, &clock_);
  EXPECT_NE(hl7.find("\rPID|1||P X||Vali^Ali Bek MSH||20260605|F\r"), std::string::npos) << hl7;
  EXPECT_NE(hl7.find("\rORC|NW|S 1 2\r"), std::string::npos) << hl7;
  EXPECT_EQ(std::count(hl7.begin(), hl7.end(), '\x1c'), 1);
  EXPECT_EQ(std::count(hl7.begin(), hl7.end(), '\x0b'), 1);
  // Five segments (MSH, PID, ORC, SPM, OBR) end in one CR each and the MLLP trailer adds the
  // sixth; a CR let through from the name would make seven.
  EXPECT_EQ(std::count(hl7.begin(), hl7.end(), '\r'), 6);

  const std::string astm = build_astm_order_message(o);
  // The & and the backslash each become a space, hence the two spaces, while ~ stays because the
  // ASTM header does not declare it as a delimiter. The family is still the whole last word, so
  // the name is split before its delimiters are replaced; the other order would make ~ alone the
  // family name.
  EXPECT_NE(astm.find("\rP|1|P X|||Vali  ~^Ali Bek MSH||20260605|F\r"), std::string::npos) << human_control_names(astm);
  EXPECT_NE(astm.find("\rO|1|S 1 2||^^^CBC|"), std::string::npos);
  EXPECT_EQ(std::count(astm.begin(), astm.end(), '\x02'), 1);
  EXPECT_EQ(std::count(astm.begin(), astm.end(), '\x03'), 1);
  // Four records (H, P, O, L) end in a CR each, and the fifth belongs to the CR LF that closes the
  // frame.
  EXPECT_EQ(std::count(astm.begin(), astm.end(), '\r'), 5);
  // The frame still reads back as one frame with a good checksum.
  StreamProtocolParser p(true);
  auto evs = p.feed(astm);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].frame.checksum_ok);
}

TEST_F(OrderMessages, NamesSplitIntoFamilyAndGiven) {
  struct Case {
    const char* name;
    const char* family;
    const char* given;
  };
  // The last word is the family name and all before it the given names. Outer blanks are dropped,
  // runs of blanks and tabs only separate words, and a blank name gives two empty parts instead of
  // failing.
  const Case cases[] = {{"Alpha Beta Gamma", "Gamma", "Alpha Beta"},
                        {"X", "X", ""},
                        {"  Ali   Vali  ", "Vali", "Ali"},
                        {"", "", ""},
                        {"   ", "", ""},
                        {"Ёқуб\tҒани", "Ғани", "Ёқуб"}};
  for (const Case& c : cases) {
    NameParts n = name_parts(c.name);
    EXPECT_EQ(n.family, c.family) << c.name;
    EXPECT_EQ(n.given, c.given) << c.name;
  }
}

TEST_F(OrderMessages, BirthDatesAreReadFromTheirDigitsAndValidated) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The four-digit year must come first or last: 2026-06-05 and 05.06.2026 both give 20260605, but
  // 06.2026.05 gives nothing. Text around a full date is ignored, and 14 bare digits count as date
  // and time, while 11 are refused. One-digit days and months pass only without a time after them.
  // The result must exist in the calendar, so 29.02.2024 is kept and 29.02.2025 is dropped.
  // Anything refused gives an empty string, never a partial date.
  const Case cases[] = {
      {"2026-06-05", "20260605"},
      {"05.06.2026", "20260605"},
      {"05.06.2026 10:30", "20260605"},
      {"05/06/2026", "20260605"},
      {"20260605", "20260605"},
      {" 2026-06-05T09:06:16 ", "20260605"},
      {"19900605103000", "19900605"},
      {"DOB 05.06.1990", "19900605"},
      {"05.06.1990\u0433.", "19900605"},
      {"2026-06-05x", "20260605"},
      {"29.02.2024", "20240229"},
      {"5.6.26", ""},
      {"5.6.2026", "20260605"},
      {"2026060", ""},
      {"2026-06", ""},
      {"5.6.1990", "19900605"},
      {"1990-6-5", "19900605"},
      {" 5/6/1990 ", "19900605"},
      {"5-6-1990", "19900605"},
      {"31.12.1899", "18991231"},
      {"30.2.1990", ""},
      {"abc", ""},
      {"", ""},
      {"2026-13-01", ""},
      {"31.02.2026", ""},
      {"29.02.2025", ""},
      {"12345678901", ""},
      {"06.2026.05", ""},
      {"2026-6-5 10:30", ""},
      {"00.00.0000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hl7_date(c.in), c.out) << c.in;
}

// The sex is an HL7 code: the card's words and the usual letters and short forms of each
// language give M, F or O, and any other gender U, never its own first letter.
TEST_F(OrderMessages, TheSexIsAnHl7CodeForTheWordsAndLettersOfEachLanguage) {
  struct Case {
    const char* gender;
    const char* letter;
  };
  // The whole word is matched after trimming and without regard to case, Cyrillic included, and
  // short forms may end in a dot. That is why o is O but foo is U, and Mister is U despite its M.
  // A blank gender stays empty, so "not given" remains distinct from "not understood".
  const Case cases[] = {{"male", "M"},   {" Female ", "F"}, {"other", "O"},   {"Erkak", "M"},  {"AYOL", "F"},
                        {"Boshqa", "O"}, {"Мужской", "M"},  {"женщина", "F"}, {"Другой", "O"}, {"", ""},
                        {"   ", ""},     {"Mister", "U"},   {"F", "F"},       {"m", "M"},      {"foo", "U"},
                        {"o", "O"},      {"ёлка", "U"},     {"Ж", "F"},       {"ж.", "F"},     {"Э", "M"},
                        {"М", "M"},      {"Жен.", "F"},     {"муж", "M"},     {"Эркак", "M"},  {"Аёл", "F"},
                        {"А", "F"},      {"U", "U"},        {"unknown", "U"}, {"|", "U"}};
  for (const Case& c : cases) EXPECT_EQ(sex_letter(c.gender), c.letter) << c.gender;
}

// PID-7/PID-8 of the HL7 order and of the query answer, and P-8/P-9 of the ASTM order, from the
// stored birth date and gender.
TEST_F(OrderMessages, BirthDateAndSexReachEveryOrderMessage) {
  struct Case {
    const char* birth;
    const char* gender;
    const char* date;
    const char* sex;
  };
  const Case cases[] = {
      {"19900605103000", "M", "19900605", "M"},
      {"DOB 05.06.1990", "F", "19900605", "F"},
      {"05.06.1990\u0433.", "m", "19900605", "M"},
      {"1990-06-05", "f", "19900605", "F"},
      {"05.06.1990", " male ", "19900605", "M"},
      {"05.06.1990", "Female", "19900605", "F"},
      {"05.06.1990", "Erkak", "19900605", "M"},
      {"05.06.1990", "AYOL", "19900605", "F"},
      {"05.06.1990", "\u041c\u0443\u0436\u0441\u043a\u043e\u0439", "19900605", "M"},  // Мужской
      {"05.06.1990", "\u0436\u0435\u043d\u0441\u043a\u0438\u0439", "19900605", "F"},  // женский
      {"05.06.1990", "\u0436\u0435\u043d\u0449\u0438\u043d\u0430", "19900605", "F"},  // женщина
      {"05.06.1990", "other", "19900605", "O"},
      {"05.06.1990", "Boshqa", "19900605", "O"},
      {"05.06.1990", "unknown", "19900605", "U"},
      {"5.6.1990", "\u0416", "19900605", "F"},  // Ж
      {"1990-6-5", "\u042d", "19900605", "M"},  // Э
      {"31.02.1990", "", "", ""},
      {"5.6.90", "|", "", "U"},  // a delimiter never becomes the field
  };
  TempDir tmp;
  // One store serves every round, and each round queues the same sample again, so the query answer
  // also shows that the newer order replaces the older one. The row with an empty gender follows
  // one whose sex is M, and that M must not survive.
  WorklistStore store(tmp.path / "vexal_analyzer_worklist.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.birth) + " / " + c.gender);
    ojson o = order("S-9");
    o["birth_date"] = c.birth;
    o["gender"] = c.gender;
    // The closing CR pins the sex as the last field of the segment or record, so extra text after
    // it would fail the match. For the last row the tail is three bars, U and CR, the date being
    // empty.
    const std::string tail = "||" + std::string(c.date) + "|" + c.sex + "\r";
    const std::string hl7 = build_hl7_order_message(o, false, &clock_);
    EXPECT_NE(hl7.find("\rPID|1||P-7||Gamma^Alpha Beta" + tail), std::string::npos) << hl7;
    const std::string astm = build_astm_order_message(o);
    EXPECT_NE(astm.find("\rP|1|P-7|||Gamma^Alpha Beta" + tail), std::string::npos) << human_control_names(astm);
    store.queue(o);
    // The query names the sample in the third QPD field, which is how the answer finds the order
    // queued just above.
    const std::string answer = build_worklist_query_response(
        "MSH|^~\\&|A|B|C|D|1||QBP^Q11|Q1|P|2.3.1\rQPD|Q11^Query|Q1|S-9\r", AppConfig{}, false, store);
    EXPECT_NE(answer.find("\rPID|1||P-7||Gamma^Alpha Beta" + tail), std::string::npos) << answer;
  }
}

// ---------------------------------------------------------------- push

class OrderPush : public ::testing::Test {
 protected:
  void SetUp() override { set_log_echo(false); }
  TempDir tmp_;
  // The store's path is built from tmp_, so tmp_ must stay declared before it: members are
  // initialised in declaration order and destroyed in reverse, which also keeps the folder until
  // the store is gone.
  WorklistStore store_{tmp_.path / "vexal_analyzer_worklist.json"};
  static constexpr double kShort = 0.3;  // seconds: the real time-out is 4
};

TEST_F(OrderPush, OutcomesOfEachKindOfAnalyzer) {
  const std::string aa = "MSH|^~\\&|VEXAL|ANALYZER|VX_LIS|LAB|1||ACK^O21|1|P|2.3.1\rMSA|AA|LIS1\r";
  struct Case {
    const char* what;
    FakeAnalyzer::Behaviour behaviour;
    const char* mode;
    bool delivered;
    std::string detail;  // empty: any
  };
  // For HL7 only an MSA code of AE, AR, CE or CR, in either case, counts as a refusal; silence, a
  // closed connection, an empty block or unrelated text still counts as delivered. ASTM is
  // stricter: it needs an ACK (0x06) to the ENQ and another to the frame. The detail is the reply
  // without its MLLP bytes, cut to 300 characters, so 400 letters come back as 300. An empty mode
  // and AUTO send the MLLP form.
  const Case cases[] = {
      {"acknowledges", FakeAnalyzer::answering("\x0b" + aa + "\x1c\r"), "HL7_MLLP", true, aa},
      {"acknowledges plainly", FakeAnalyzer::answering(aa), "HL7_MLLP", true, aa},
      {"sends an empty block", FakeAnalyzer::answering("\x0b\x1c\r"), "HL7_MLLP", true, "HL7 yuborildi"},
      {"application accept", FakeAnalyzer::answering("MSA|CA|1\r"), "", true, "MSA|CA|1\r"},
      {"refuses AE", FakeAnalyzer::answering("MSH|^~\\&|A\rMSA|AE|LIS1|bad\r"), "HL7_MLLP", false,
       "MSH|^~\\&|A\rMSA|AE|LIS1|bad\r"},
      {"rejects AR", FakeAnalyzer::answering("\x0bMSA|ar|1\r\x1c\r"), "AUTO", false, "MSA|ar|1\r"},
      {"commit error CE", FakeAnalyzer::answering("MSA|CE|1\r"), "HL7_PLAIN", false, "MSA|CE|1\r"},
      {"commit reject CR", FakeAnalyzer::answering("MSA|CR|1\r"), "HL7_PLAIN", false, "MSA|CR|1\r"},
      {"never answers", FakeAnalyzer::answering(""), "HL7_MLLP", true, "HL7 yuborildi"},
      {"closes", FakeAnalyzer::closing(), "HL7_MLLP", true, "HL7 yuborildi"},
      {"answers at length", FakeAnalyzer::answering(std::string(400, 'a')), "HL7_MLLP", true, std::string(300, 'a')},
      {"ASTM ACKs", FakeAnalyzer::astm('\x06', '\x06'), "astm", true, "ASTM ACK"},
      {"ASTM NAKs the ENQ", FakeAnalyzer::astm('\x15', 0), "ASTM", false, "ASTM ENQ uchun ACK olinmadi"},
      {"ASTM closes at the ENQ", FakeAnalyzer::astm(0, 0), "ASTM", false, "ASTM ENQ uchun ACK olinmadi"},
      {"ASTM NAKs the frame", FakeAnalyzer::astm('\x06', '\x15'), "ASTM", false, "ASTM frame uchun ACK olinmadi"},
      {"ASTM closes at the frame", FakeAnalyzer::astm('\x06', 0), "ASTM", false, "ASTM frame uchun ACK olinmadi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAnalyzer analyzer(c.behaviour);
    WorklistItem it = store_.queue(ojson{{"sample_id", "S-7"}, {"patient_name", "Alpha Beta Gamma"}});
    // The item is marked pending first so that a refused push can be seen to leave that status
    // alone, while a delivered one turns it into sent.
    store_.mark_pending(it);
    // The order is read back from the store and pushed as stored; the expected ASTM bytes further
    // down are built from this same object.
    const ojson pushed = store_.lookup("S-7").value();
    const auto t0 = std::chrono::steady_clock::now();
    PushOutcome out = push_item(PushTarget{"127.0.0.1", analyzer.port(), c.mode}, pushed, store_, "no port", kShort);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out.delivered, c.delivered) << out.detail;
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_LT(took, 3s);  // two short time-outs at most
    ojson stored = store_.lookup("S-7").value();
    EXPECT_EQ(stored["status"], c.delivered ? "sent" : "pending");
    if (c.delivered) {
      EXPECT_EQ(stored["reply"], c.detail.substr(0, 300));
    }
    // One push makes one connection, also in AUTO mode and after a refusal, so an analyzer is not
    // offered the same order twice.
    EXPECT_EQ(analyzer.connections(), 1);
    const bool astm = upper_ascii(c.mode) == "ASTM";
    // The analyzer reads on its own thread: the last bytes may still be on their way.
    wait_for([&] {
      const std::string g = analyzer.received();
      // A delivered ASTM session is complete at its EOT (0x04). A refused one may stop right after
      // the ENQ, so its first byte is enough to wait for, and only that byte is compared below.
      return astm ? (!c.delivered && !g.empty()) || g.ends_with("\x04") : FakeAnalyzer::hl7_order_complete(g);
    });
    const std::string got = analyzer.received();
    if (std::string_view(c.mode) == "HL7_PLAIN") {
      EXPECT_EQ(got.rfind("MSH|^~\\&|VX_LIS|LAB|VEXAL|ANALYZER|", 0), 0u) << got;
      EXPECT_EQ(got.find('\x0b'), std::string::npos);
    } else if (astm) {
      EXPECT_EQ(got.substr(0, 1), "\x05");
      if (c.delivered) {
        // After the ENQ, an accepted session holds exactly the one frame and the closing EOT.
        EXPECT_EQ(got.substr(1), build_astm_order_message(pushed) + "\x04");
      }
    } else {
      EXPECT_EQ(got.rfind("\x0bMSH|^~\\&|VX_LIS|", 0), 0u) << got;
      // The queued item has no test code, so the order goes out with the CBC fallback.
      EXPECT_TRUE(got.ends_with("\rOBR|1|S-7||CBC^CBC\r\x1c\r")) << got;
    }
  }
}

TEST_F(OrderPush, UnreachableOrUnsetTargetsFailWithTheirReason) {
  // A port nobody listens on: an analyzer that was there and has gone.
  std::uint16_t gone;
  {
    FakeAnalyzer a(FakeAnalyzer::closing());
    gone = a.port();
  }
  WorklistItem it = store_.queue(ojson{{"sample_id", "S1"}});
  const ojson o = it;
  PushOutcome out = push_item(PushTarget{"127.0.0.1", gone, "HL7_MLLP"}, o, store_, "no port", kShort);
  EXPECT_FALSE(out.delivered);
  EXPECT_EQ(out.detail, "Connection refused");
  // A blank address, one of spaces only, and a port of zero or below all count as not set. The
  // detail is then the text the caller passed in, not a socket error.
  for (PushTarget t : {PushTarget{"", 5000, "HL7_MLLP"}, PushTarget{"  ", 5000, ""}, PushTarget{"127.0.0.1", 0, ""},
                       PushTarget{"127.0.0.1", -3, ""}}) {
    out = push_item(t, o, store_, "Analyzer IP yoki push port kiritilmagan.", kShort);
    EXPECT_FALSE(out.delivered);
    EXPECT_EQ(out.detail, "Analyzer IP yoki push port kiritilmagan.");
  }
  EXPECT_FALSE(store_.lookup("S1").value().contains("status"));  // failures are the caller's to mark
  // The lower-level send throws PushError for the same dead port that push_item turns into an
  // outcome.
  EXPECT_THROW(send_payload("127.0.0.1", gone, "ASTM", o, kShort), PushError);
}

// A port above 65535 would be wrapped onto the analyzer's real port (P + 65536 is P): it is
// refused before any connection, by the push, the older push's send and the connection test.
TEST_F(OrderPush, PortsOutsideTheTcpRangeAreNeverDialled) {
  // The analyzer really listens here, so a port wrapped to 16 bits would reach it and show up in
  // its connection count.
  FakeAnalyzer analyzer(FakeAnalyzer::answering("MSA|AA|1\r"));
  // Kept wider than 16 bits so that p + 65536 remains out of range: were p 5000, the sum 70536
  // would be cut back to 5000.
  const long long p = analyzer.port();
  WorklistItem it = store_.queue(ojson{{"sample_id", "S1"}});
  const ojson o = it;
  struct Case {
    std::string typed;
    long long port;  // what the push port reads as
    bool dialled;
  };
  // The typed text is trimmed and must be a whole number from 1 to 65535. Anything else reads as
  // 0, the value a push treats as unset; 12x is refused outright, not read as 12.
  const Case cases[] = {
      {"0", 0, false},          {"", 0, false},
      {"-1", 0, false},         {"70000", 0, false},
      {"65536", 0, false},      {std::to_string(p + 65536), 0, false},
      {" 65535 ", 65535, true}, {std::to_string(p), p, true},
      {"1", 1, true},           {"12x", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(push_port(c.typed), c.port);
  }
  for (long long bad : {0LL, -1LL, 65536LL, 70000LL, p + 65536}) {
    SCOPED_TRACE(bad);
    PushOutcome out = push_item(PushTarget{"127.0.0.1", bad, "HL7_MLLP"}, o, store_, "no port", kShort);
    EXPECT_FALSE(out.delivered);
    EXPECT_EQ(out.detail, "no port");
    EXPECT_THROW(send_payload("127.0.0.1", bad, "HL7_MLLP", o, kShort), PushError);
    EXPECT_EQ(probe_connection("127.0.0.1", bad, kShort), "Port 1 dan 65535 gacha bo'lishi kerak.");
  }
  // This must come before the probe of the real port below, which does connect.
  EXPECT_EQ(analyzer.connections(), 0);
  EXPECT_FALSE(store_.lookup("S1").value().contains("status"));
  // An empty string means the probe connected; otherwise it returns the reason.
  EXPECT_EQ(probe_connection("127.0.0.1", p, kShort), "");
  // 65535 is the highest valid port, so whatever the attempt brings, the range message must not be
  // the answer.
  EXPECT_NE(probe_connection("127.0.0.1", 65535, kShort), "Port 1 dan 65535 gacha bo'lishi kerak.");
}

// ---------------------------------------------------------------- query answer

class WorklistAnswer : public ::testing::Test {
 protected:
  // The data folder has to exist before the first order is queued, as queueing writes the worklist
  // file. The file's bytes are then kept so a test can show that answering a query does not alter
  // it.
  void SetUp() override {
    set_log_echo(false);
    dir_.root = tmp_.path / "data";
    dir_.create();
    store_.queue(ojson{{"sample_id", "S1"},
                       {"patient_id", "P1"},
                       {"patient_name", "Alpha Beta Gamma"},
                       {"birth_date", "2026-06-05"},
                       {"gender", "Erkak"}},
                 "hgb");
    file_bytes_ = read_text(dir_.worklist_file());
  }
  // Checks the envelope and returns the bare segments. With MLLP, three bytes go: one VT in front
  // and FS CR behind. The final CR makes split yield an empty last part, which is dropped so that
  // the size equals the number of segments.
  std::vector<std::string> segments(std::string answer, bool mllp) {
    if (mllp) {
      EXPECT_EQ(answer.substr(0, 1), "\x0b");
      EXPECT_TRUE(answer.ends_with("\x1c\r"));
      answer = answer.substr(1, answer.size() - 3);
    }
    EXPECT_TRUE(answer.ends_with("\r"));
    auto parts = split(answer, '\r');
    parts.pop_back();
    return parts;
  }

  TzGuard tz_{kPlusFive};
  TempDir tmp_;
  DataDir dir_;
  // This path is the same file as dir_.worklist_file(). The listener test hands its server only
  // dir_, and the order queued through this reference is the one it must answer with.
  WorklistStore& store_ = worklist_store(tmp_.path / "data" / "vexal_analyzer_worklist.json");
  std::string file_bytes_;
  AppConfig cfg_;
};

TEST_F(WorklistAnswer, QbpAndQryForAStoredSampleGetTheOrderAsRspK11) {
  struct Case {
    const char* what;
    std::string query;
    bool mllp;
  };
  // A QBP names the sample in the third QPD field, a QRY in the eighth QRD field. In the last
  // query s-1 still finds S1, since case and the hyphen do not count in the lookup, and the answer
  // carries the stored spelling.
  const Case cases[] = {
      {"QBP", "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|77|P|2.3.1\rQPD|Q11^Query|Q77|S1\r", true},
      {"QRY plain", "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QRY^Q02|78|P|2.3.1\rQRD|1|R|I|78|||RD|S1\r", false},
      {"loose", "MSH|^~\\&|BC|MR|LIS|LAB|20260101||QBP^Q11|79|P|2.3.1\rQPD|Q11^Query|Q79|s-1\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto seg = segments(build_worklist_query_response(c.query, cfg_, c.mllp, store_), c.mllp);
    // A fatal check, because the lines below index eight segments and would read past the end of a
    // shorter answer.
    ASSERT_EQ(seg.size(), 8u);
    const std::string ctrl = hl7_reply_header(c.query).control_id;
    // Sender and receiver swap places: the query came from BC|MR to LIS|LAB. The time stamp that
    // follows these 23 characters comes from the real clock here, so only the start and the end of
    // the header are compared.
    EXPECT_EQ(seg[0].substr(0, 23), "MSH|^~\\&|LIS|LAB|BC|MR|");
    EXPECT_TRUE(seg[0].ends_with("||RSP^K11|" + ctrl + "|P|2.3.1")) << seg[0];
    EXPECT_EQ(seg[1], "MSA|AA|" + ctrl);
    EXPECT_EQ(seg[2], "QAK|S1|OK|Q11^Query by parameter^HL7");
    EXPECT_EQ(seg[3], "QPD|Q11^Query by parameter^HL7|S1|S1");
    EXPECT_EQ(seg[4], "PID|1||P1||Gamma^Alpha Beta||20260605|M");
    EXPECT_EQ(seg[5], "ORC|NW|S1");
    EXPECT_EQ(seg[6], "SPM|1|S1");
    EXPECT_EQ(seg[7], "OBR|1|S1||HGB^HGB");
  }
  EXPECT_EQ(read_text(dir_.worklist_file()), file_bytes_);  // answering changes nothing
}

TEST_F(WorklistAnswer, AQueryWithoutAStoredOrderGetsTheNoDataAnswer) {
  // Three ways to have no order: an id that is not stored, an id of hyphens alone, which leaves
  // nothing to look up, and a QRD that ends before its sample field.
  for (std::string q : {std::string("MSH|^~\\&|BC|MR|LIS|LAB|1||QBP^Q11|5|P|2.3.1\rQPD|Q11^Query|Q5|S404\r"),
                        std::string("MSH|^~\\&|BC|MR|LIS|LAB|1||QBP^Q11|5|P|2.3.1\rQPD|Q11^Query|Q5|---\r"),
                        std::string("MSH|^~\\&|BC|MR|LIS|LAB|1||QRY^Q02|5|P|2.3.1\rQRD|1|R|I|5\r")}) {
    SCOPED_TRACE(q);
    const std::string answer = build_worklist_query_response(q, cfg_, true, store_);
    EXPECT_EQ(answer.find("|OK|"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("P1"), std::string::npos) << answer;
    // The no-data answer but for its time stamp.
    auto without_ts = [](std::string s) {
      auto at = s.find("|LAB|BC|MR|");
      // The marker is 11 characters long and the stamp after it 14 digits, yyyymmddhhmmss. It is
      // cut because the two answers are built one after the other and the second may change in
      // between. A text without the marker is compared whole.
      return at == std::string::npos ? s : s.erase(at + 11, 14);
    };
    EXPECT_EQ(without_ts(answer), without_ts(build_hl7_query_response(q, &cfg_, true)));
  }
}

TEST_F(WorklistAnswer, TheRunningListenerAnswersFromTheStoredOrder) {
  AppConfig cfg;
  cfg.bind_ip = "127.0.0.1";
  // With port 0 the system picks a free port, which server.port() then reports, so the test cannot
  // collide with a listener already running.
  cfg.port = 0;
  UiQueue q;
  ListenerOptions o;
  o.bind_any_port_for_tests = true;
  VexalLISServer server(cfg, q, dir_, o);
  ASSERT_TRUE(server.start().first);
  bool connected = false;
  int fd = open_loopback_client(server.port(), connected);
  ASSERT_TRUE(connected);
  const std::string qbp = "\x0bMSH|^~\\&|BC|MR|LIS|LAB|1||QBP^Q11|61|P|2.3.1\rQPD|Q11^Query|Q61|S1\r\x1c\r";
  ASSERT_EQ(::send(fd, qbp.data(), qbp.size(), MSG_NOSIGNAL), static_cast<ssize_t>(qbp.size()));
  std::string got;
  // TCP may deliver the answer in pieces, so they are gathered until the closing FS CR arrives.
  // Each poll waits at most 10 ms, which lets wait_for check its own limit if the server stays
  // silent.
  ASSERT_TRUE(wait_for([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.ends_with("\x1c\r");
  }));
  ::close(fd);
  server.stop();
  // The same order as in the direct calls, now through the socket: the hgb queued in SetUp comes
  // back as HGB.
  EXPECT_NE(got.find("\rQAK|S1|OK|Q11^Query by parameter^HL7\r"), std::string::npos) << got;
  EXPECT_NE(got.find("\rOBR|1|S1||HGB^HGB\r"), std::string::npos) << got;
}

}  // namespace
