#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/framing.hpp"
#include "link/stream_test_util.hpp"

using vx::ParserEvent;
using vx::StreamProtocolParser;
using vxtest::astm_frame;
using vxtest::describe_all;
using vxtest::mllp;
using Events = std::vector<std::string>;

namespace {

// The end of a stream: a held plain message is released, an unfinished unit is dropped.
void end_of_stream(StreamProtocolParser& p, Events& out) {
  std::vector<ParserEvent> last;
  p.release_plain(last);
  p.drop_pending(last);
  for (auto& e : describe_all(last)) out.push_back(e);
}

// The events of a whole stream: its chunks, then its end.
Events feed_once(const std::string& data, const std::string& mode = "AUTO", bool strict = false) {
  StreamProtocolParser p(strict, mode);
  Events out = describe_all(p.feed(data));
  end_of_stream(p, out);
  return out;
}

Events feed_chunks(const std::vector<std::string>& chunks, const std::string& mode = "AUTO") {
  StreamProtocolParser p(false, mode);
  Events out;
  for (const auto& c : chunks) {
    auto ev = describe_all(p.feed(c));
    out.insert(out.end(), ev.begin(), ev.end());
  }
  end_of_stream(p, out);
  return out;
}

// Every way of cutting `data` into two chunks, and one byte at a time, gives `expected`.
void expect_split_invariant(const std::string& data, const Events& expected, const std::string& mode = "AUTO") {
  for (std::size_t cut = 0; cut <= data.size(); ++cut)
    ASSERT_EQ(feed_chunks({data.substr(0, cut), data.substr(cut)}, mode), expected) << "cut at " << cut;
  std::vector<std::string> bytes;
  for (char c : data) bytes.emplace_back(1, c);
  ASSERT_EQ(feed_chunks(bytes, mode), expected) << "byte by byte";
}

const std::string kOru =
    "MSH|^~\\&|BC-5000|MINDRAY|||20260101||ORU^R01|42|P|2.3.1\rPID|1||P7||DOE^JOHN\rOBR|1||S100\r"
    "OBX|1|NM|6690-2^WBC^LN||7.5|10*3/uL|4-10|N|||F\r";

}  // namespace

// A stray byte costs only itself: a unit that reaches the start of another unit before its end
// can never be whole and gives way to it; a block ended FS LF or FS straight before the next
// unit ends there; a byte order mark before a message is not part of it.
TEST(Framing, StrayBytesGiveWayToTheUnitsAfterThem) {
  const std::string frame = astm_frame('1', "R|1|^^^WBC|6.1\r");
  const std::string m1 = "MSH|^~\\&|A||||20260101||ORU^R01|7|P|2.3.1\rOBX|1|NM|WBC||5\r";
  const std::string m2 = "MSH|^~\\&|A||||20260101||ORU^R01|8|P|2.3.1\rOBX|1|NM|RBC||4\r";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string F = "astm_frame:1|R|1|^^^WBC|6.1<CR>|ETX|" +
                        StreamProtocolParser::calc_astm_checksum(frame.substr(1, frame.size() - 5)) + "/" +
                        StreamProtocolParser::calc_astm_checksum(frame.substr(1, frame.size() - 5)) + "|cs|ok|" +
                        vx::human_control_names(frame);
  const std::string M1 = "hl7_mllp_message:" + vx::human_control_names(m1);
  const std::string M2 = "hl7_mllp_message:" + vx::human_control_names(m2);
  const std::string P1 = "hl7_plain_message:" + vx::human_control_names(m1);
  const std::string P2 = "hl7_plain_message:" + vx::human_control_names(m2);
  struct Case {
    const char* name;
    std::string mode, data;
    Events expected;
  };
  const Case cases[] = {
      {"stray STX before a block", "AUTO", "\x02" + mllp(m1), {"noise:<STX>", M1}},
      {"aborted frame before a block",
       "AUTO",
       "\x02"
       "1R|1|^^^W" +
           mllp(m1),
       {"noise:<STX>1R|1|^^^W", M1}},
      {"stray STX before ENQ", "AUTO", "\x02\x05" + frame + "\x04", {"noise:<STX>", "enq", F, "eot"}},
      {"stray STX before EOT", "ASTM", "\x02\x04", {"noise:<STX>", "eot"}},
      {"two frame starts", "AUTO", "\x02" + frame, {"noise:<STX>", F}},
      {"frame cut by ENQ",
       "ASTM",
       "\x02"
       "1R|1|^^^WB\x05" +
           frame,
       {"noise:<STX>1R|1|^^^WB", "enq", F}},
      {"frame cut by VT in ASTM mode",
       "ASTM",
       "\x02"
       "1R|\x0b" +
           frame,
       {"noise:<STX>1R|", "noise:<VT>", F}},
      {"frame cut by a block",
       "AUTO",
       "\x02"
       "1R|" +
           mllp(m1),
       {"noise:<STX>1R|", M1}},
      {"stray VT before ENQ", "AUTO", "\x0b\x05" + frame + "\x04", {"noise:<VT>", "enq", F, "eot"}},
      {"stray VT before a frame", "AUTO", "\x0b" + frame, {"noise:<VT>", F}},
      {"block cut by another block", "AUTO", "\x0bMSH|^~\\&|A|cut" + mllp(m1), {"noise:<VT>MSH|^~\\&|A|cut", M1}},
      {"block cut by EOT", "AUTO", "\x0bMSH|x\x04", {"noise:<VT>MSH|x", "eot"}},
      {"block cut by STX in MLLP mode", "HL7_MLLP", "\x0bMSH|x\x02" + mllp(m1), {"noise:<VT>MSH|x", "noise:<STX>", M1}},
      {"block cut by STX in plain mode", "HL7_PLAIN", "\x0bMSH|x\x02" + m1, {"noise:<VT>MSH|x", "noise:<STX>", P1}},
      {"FS LF", "AUTO", "\x0b" + m1 + "\x1c\n" + mllp(m2), {M1, M2}},
      {"FS then the next block", "HL7_MLLP", "\x0b" + m1 + "\x1c" + mllp(m2), {M1, M2}},
      {"FS then ENQ", "AUTO", "\x0b" + m1 + "\x1c\x05", {M1, "enq"}},
      {"FS then STX", "AUTO", "\x0b" + m1 + "\x1c" + frame, {M1, F}},
      {"FS CR LF", "AUTO", mllp(m1) + "\n" + mllp(m2), {M1, "noise:<LF>", M2}},
      {"FS FS CR", "AUTO", "\x0b" + m1 + "\x1c\x1c\r", {"hl7_mllp_message:" + vx::human_control_names(m1) + "<FS>"}},
      {"FS NUL keeps the block open",
       "AUTO",
       "\x0b" + m1 + std::string("\x1c\0", 2) + "\x1c\r",
       {"hl7_mllp_message:" + vx::human_control_names(m1) + "<FS><NUL>"}},
      {"BOM in a block", "AUTO", mllp(bom + m1) + mllp(bom + m2), {M1, M2}},
      {"BOM inside a block stays", "AUTO", mllp("MSH|" + bom), {"hl7_mllp_message:MSH|<0xEF><0xBB><0xBF>"}},
      {"BOM before plain messages", "AUTO", bom + m1 + bom + m2, {P1, P2}},
      {"BOM before plain in plain mode", "HL7_PLAIN", bom + m1 + m2, {P1, P2}},
      {"BOM without a message", "AUTO", bom + "X", {"noise:<0xEF>", "noise:<0xBB>", "noise:<0xBF>", "noise:X"}},
      {"BOM in MLLP mode", "HL7_MLLP", bom + "M", {"noise:<0xEF>", "noise:<0xBB>", "noise:<0xBF>", "noise:M"}},
      {"frame start left open",
       "AUTO",
       mllp(m1) + "\x02"
                  "1R|1",
       {M1, "noise:<STX>1R|1"}},
      {"block left open", "AUTO", "\x05\x0bMSH|x\r", {"enq", "noise:<VT>MSH|x<CR>"}},
      {"MSH prefix left open", "AUTO", "\x04MS", {"eot", "noise:MS"}},
      {"BOM prefix left open", "AUTO", "\x04" + bom + "MSH", {"eot", "noise:<0xEF><0xBB><0xBF>MSH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_once(c.data, c.mode), c.expected);
    expect_split_invariant(c.data, c.expected, c.mode);
  }
}

// A unit still unfinished when its sender has gone quiet comes out whole as one noise event, and
// the parser reads the next unit afresh.
TEST(Framing, APendingUnitIsDroppedWholeAndTheNextUnitIsReadAfresh) {
  const std::string frame = astm_frame('2', "R|2|^^^PLT|250\r");
  const std::string started[] = {
      "\x02"
      "2R|2|^^^PLT|2",  // frame without its terminator
      "\x02"
      "2R|2\x03"
      "A",                                                     // terminator without checksum and line end
      "\x0bMSH|^~\\&|A\rOBX|1\x1c",                            // block without its CR
      "MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rOBX|1|NM",  // plain message without its line end
      "M",
      "\xEF\xBB",
  };
  for (const std::string& s : started) {
    SCOPED_TRACE(vx::human_control_names(s));
    for (std::size_t cut : {std::size_t{1}, s.size()}) {
      StreamProtocolParser p;
      EXPECT_FALSE(p.unit_pending());
      EXPECT_TRUE(p.feed(s.substr(0, cut)).empty());
      EXPECT_TRUE(p.feed(s.substr(cut)).empty());
      EXPECT_TRUE(p.unit_pending());
      EXPECT_FALSE(p.plain_held());
      std::vector<ParserEvent> dropped;
      p.drop_pending(dropped);
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].kind, ParserEvent::Kind::noise);
      EXPECT_EQ(dropped[0].payload, s);
      EXPECT_FALSE(p.unit_pending());
      EXPECT_EQ(p.buffered(), 0u);
      p.drop_pending(dropped);
      EXPECT_EQ(dropped.size(), 1u);  // nothing more
      // Whatever the searches had seen of the dropped bytes, the next units are found.
      EXPECT_EQ(describe_all(p.feed(frame + "\x04" + mllp("MSH|n"))),
                describe_all(StreamProtocolParser().feed(frame + "\x04" + mllp("MSH|n"))));
    }
  }
  // A held plain message is pending too; released, nothing is left to drop.
  StreamProtocolParser p;
  EXPECT_TRUE(p.feed(kOru).empty());
  EXPECT_TRUE(p.plain_held());
  EXPECT_TRUE(p.unit_pending());
  EXPECT_EQ(p.release_plain().size(), 1u);
  EXPECT_FALSE(p.unit_pending());
}

TEST(Framing, ChecksumIsTheByteSumAsTwoUpperHexDigits) {
  EXPECT_EQ(StreamProtocolParser::calc_astm_checksum(std::string("\x0a", 1)), "0A");
  EXPECT_EQ(StreamProtocolParser::calc_astm_checksum("1H|\\^&\r\x03"), "E5");
  EXPECT_EQ(StreamProtocolParser::calc_astm_checksum(std::string(2, '\xF0')), "E0");
  EXPECT_EQ(StreamProtocolParser::calc_astm_checksum(""), "00");
}

TEST(Framing, ModeIsNormalised) {
  EXPECT_EQ(StreamProtocolParser(false, " hl7_mllp ").protocol_mode(), "HL7_MLLP");
  EXPECT_EQ(StreamProtocolParser(false, "serial").protocol_mode(), "AUTO");
  EXPECT_EQ(StreamProtocolParser(false, "").protocol_mode(), "AUTO");
}

TEST(Framing, EachModeAcceptsItsOwnUnitsAndDiscardsTheRest) {
  const std::string frame = astm_frame('1', "H|\\^&\r");
  const std::string plain = "MSH|^~\\&|A||||||ACK|9|P|2.3.1\rMSA|AA|9\r";
  struct Case {
    std::string mode, data;
    Events expected;
  };
  auto noise_of = [](const std::string& bytes) {
    Events e;
    for (char c : bytes) e.push_back("noise:" + vx::human_control_names(std::string(1, c)));
    return e;
  };
  const Case cases[] = {
      {"AUTO", "\x05", {"enq"}},
      {"ASTM", "\x04", {"eot"}},
      {"HL7_MLLP", "\x05\x04", {"noise:<ENQ>", "noise:<EOT>"}},
      {"HL7_PLAIN", "\x05\x04", {"noise:<ENQ>", "noise:<EOT>"}},
      {"HL7_MLLP", frame, noise_of(frame)},
      {"ASTM", mllp("MSH|x"), noise_of(mllp("MSH|x"))},
      {"HL7_MLLP", plain, noise_of(plain)},
      {"ASTM", plain, noise_of(plain)},
      {"HL7_PLAIN", mllp("MSH|x"), {"hl7_mllp_message:MSH|x"}},
      {"HL7_PLAIN", plain, {"hl7_plain_message:" + vx::human_control_names(plain)}},
      {"AUTO", "\r\n", {"noise:<CR>", "noise:<LF>"}},
      {"AUTO", std::string("\0x", 2), {"noise:<NUL>", "noise:x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_once(c.data, c.mode), c.expected) << c.mode << " " << c.data;
}

TEST(Framing, MllpMessageWaitsForFsCrAndSplitsNeverChangeTheResult) {
  const std::string data = mllp(kOru) + mllp("MSH|second\rOBX|1\r");
  const Events expected = {"hl7_mllp_message:" + vx::human_control_names(kOru),
                           "hl7_mllp_message:MSH|second<CR>OBX|1<CR>"};
  EXPECT_EQ(feed_once(data), expected);
  expect_split_invariant(data, expected);

  StreamProtocolParser p;
  EXPECT_TRUE(p.feed("\x0bMSH|a\x1c").empty());  // FS alone does not close it
  EXPECT_TRUE(p.feed("x\x1c").empty());
  EXPECT_EQ(describe_all(p.feed("\r")), Events{"hl7_mllp_message:MSH|a<FS>x"});
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(Framing, MllpPayloadIsDecodedTolerantly) {
  auto ev = StreamProtocolParser().feed(mllp("PID|\xC0\xFF"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, "PID|\xC3\x80\xC3\xBF");  // Latin-1 read of invalid UTF-8
  ev = StreamProtocolParser().feed(mllp("PID|\xD0\x90"));
  EXPECT_EQ(ev[0].payload, "PID|\xD0\x90");
}

TEST(Framing, AstmFrameWaitsForChecksumAndLineEnd) {
  const std::string f = astm_frame('1', "R|1|^^^WBC|6.1\r");
  StreamProtocolParser p;
  std::size_t term = f.find('\x03');
  EXPECT_TRUE(p.feed(f.substr(0, term + 1)).empty());
  EXPECT_TRUE(p.feed(f.substr(term + 1, 3)).empty());
  auto ev = p.feed(f.substr(term + 4));
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].kind, ParserEvent::Kind::astm_frame);
  const auto& fr = ev[0].frame;
  EXPECT_EQ(fr.frame_no, "1");
  EXPECT_EQ(fr.text, "R|1|^^^WBC|6.1\r");
  EXPECT_EQ(fr.terminator, "ETX");
  EXPECT_TRUE(fr.checksum_ok);
  EXPECT_TRUE(fr.ok);
  EXPECT_EQ(fr.reason, "");
  EXPECT_EQ(fr.raw, f);
  EXPECT_EQ(fr.received_checksum, fr.calculated_checksum);
  expect_split_invariant(f + "\x04", describe_all(StreamProtocolParser().feed(f + "\x04")));
}

TEST(Framing, WrongChecksumIsReportedAndOnlyRefusedWhenStrict) {
  const std::string body = "2R|2\r\x17";
  const std::string good = StreamProtocolParser::calc_astm_checksum(body);
  const std::string f = astm_frame('2', "R|2\r", vx::ETB, "zz");
  for (bool strict : {false, true}) {
    auto ev = StreamProtocolParser(strict).feed(f);
    ASSERT_EQ(ev.size(), 1u);
    const auto& fr = ev[0].frame;
    EXPECT_EQ(fr.terminator, "ETB");
    EXPECT_FALSE(fr.checksum_ok);
    EXPECT_EQ(fr.ok, !strict);
    EXPECT_EQ(fr.received_checksum, "ZZ");
    EXPECT_EQ(fr.reason, "Checksum mismatch: received=ZZ, calculated=" + good);
  }
  // Lower-case hex digits are upper-cased before comparing.
  const std::string cs = vx::lower_ascii(StreamProtocolParser::calc_astm_checksum("1L|1\r\x03"));
  ASSERT_NE(cs, vx::upper_ascii(cs));
  auto ev = StreamProtocolParser(true).feed(astm_frame('1', "L|1\r", vx::ETX, cs));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].frame.checksum_ok);
  EXPECT_TRUE(ev[0].frame.ok);
}

TEST(Framing, ShortFrameBodiesGiveEmptyText) {
  std::string two = std::string("\x02") + "1\x03" + StreamProtocolParser::calc_astm_checksum("1\x03") + "\r\n";
  auto ev = StreamProtocolParser().feed(two);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].frame.frame_no, "1");
  EXPECT_EQ(ev[0].frame.text, "");
  std::string three = std::string("\x02") + "1A\x03" + StreamProtocolParser::calc_astm_checksum("1A\x03") + "\r\n";
  EXPECT_EQ(StreamProtocolParser().feed(three)[0].frame.text, "A");
}

TEST(Framing, FrameWithoutCrLfFallsApartIntoNoise) {
  std::string body = "1L|1\x03";
  std::string bad = "\x02" + body + StreamProtocolParser::calc_astm_checksum(body) + "\n";
  StreamProtocolParser p;
  EXPECT_TRUE(p.feed(bad).empty());  // one byte short of a whole frame
  auto ev = describe_all(p.feed("\x05"));
  Events expected = {"noise:<STX>", "noise:1", "noise:L", "noise:|", "noise:1", "noise:<ETX>"};
  for (char c : StreamProtocolParser::calc_astm_checksum(body)) expected.push_back(std::string("noise:") + c);
  expected.push_back("noise:<LF>");
  expected.push_back("enq");
  EXPECT_EQ(ev, expected);
}

TEST(Framing, LoneStxGivesWayToTheNextUnitInsteadOfReachingForItsTerminator) {
  // A stray STX no longer takes the ENQ and the next frame into one frame of its own.
  const std::string frame = astm_frame('1', "R|1\r");
  auto ev = StreamProtocolParser().feed("\x02\x05" + frame);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(vxtest::describe(ev[0]), "noise:<STX>");
  EXPECT_EQ(ev[1].kind, ParserEvent::Kind::enq);
  ASSERT_EQ(ev[2].kind, ParserEvent::Kind::astm_frame);
  EXPECT_EQ(ev[2].frame.raw, frame);
  EXPECT_TRUE(ev[2].frame.checksum_ok);
}

TEST(Framing, PlainMessagesEndAtTheNextMshOrWhenComplete) {
  const std::string first = "MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rPID|1||P1\r";
  const std::string second = kOru;
  // Two in one chunk: the first ends with its CR, the second is complete and ends in CR.
  EXPECT_EQ(feed_once(first + second), (Events{"hl7_plain_message:" + vx::human_control_names(first),
                                               "hl7_plain_message:" + vx::human_control_names(second)}));
  // LF line ends work the same, and the LF stays with the message.
  std::string lf_first = vx::replace_all(first, "\r", "\n");
  EXPECT_EQ(feed_once(lf_first + second)[0], "hl7_plain_message:" + vx::human_control_names(lf_first));

  // Without OBX, MSA or a query it waits until a later MSH arrives behind it.
  StreamProtocolParser p;
  EXPECT_TRUE(p.feed(first).empty());
  EXPECT_TRUE(p.feed("MSH").empty());
  EXPECT_EQ(describe_all(p.feed("|")), Events{"hl7_plain_message:" + vx::human_control_names(first)});
  EXPECT_EQ(p.buffered(), 4u);
}

// A piece that ends after a CR looks like a whole message: whatever the cut, the message is held
// whole until the next "MSH|", the sender's quiet time or the end of the stream.
TEST(Framing, PlainMessageIsHeldWholeWhereverAPieceEndsAfterALineEnd) {
  const std::string msg =
      "MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rPID|1||P1\rOBR|1||S1\rOBX|1|NM|WBC||5\r"
      "OBX|2|NM|RBC||4.1\rOBX|3|NM|HGB||130\rOBX|4|NM|HCT||40\r";
  const Events whole = {"hl7_plain_message:" + vx::human_control_names(msg)};
  std::vector<std::size_t> line_ends;
  for (std::size_t i = 0; i < msg.size(); ++i)
    if (msg[i] == '\r') line_ends.push_back(i + 1);
  ASSERT_EQ(line_ends.size(), 7u);

  for (std::size_t cut : line_ends) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    const std::string head = msg.substr(0, cut);
    StreamProtocolParser p(false, "HL7_PLAIN");
    EXPECT_TRUE(p.feed(head).empty());
    EXPECT_TRUE(p.plain_held());
    EXPECT_TRUE(p.feed(msg.substr(cut)).empty());
    EXPECT_TRUE(p.plain_held());
    EXPECT_EQ(describe_all(p.release_plain()), whole);
    EXPECT_FALSE(p.plain_held());
    EXPECT_EQ(p.buffered(), 0u);
    EXPECT_TRUE(p.release_plain().empty());  // released once
  }

  // One segment per write, in both modes that read plain HL7.
  for (const char* mode : {"HL7_PLAIN", "AUTO"}) {
    StreamProtocolParser p(false, mode);
    std::size_t from = 0;
    for (std::size_t cut : line_ends) {
      EXPECT_TRUE(p.feed(msg.substr(from, cut - from)).empty()) << mode << " segment ending at " << cut;
      from = cut;
    }
    EXPECT_EQ(describe_all(p.release_plain()), whole) << mode;
    // The parser goes on afresh: the next message ends at the one after it.
    EXPECT_TRUE(p.feed(msg).empty());
    EXPECT_EQ(describe_all(p.feed("MSH|")), whole) << mode;
    EXPECT_FALSE(p.plain_held());
  }

  // The next "MSH|" still ends a message at once; the one behind it is held.
  StreamProtocolParser p;
  EXPECT_EQ(describe_all(p.feed(msg + msg)), whole);
  EXPECT_TRUE(p.plain_held());
  // More bytes without a line end at the end: not whole yet, whatever the quiet.
  EXPECT_TRUE(p.feed("OBX|5|NM|PLT||2").empty());
  EXPECT_FALSE(p.plain_held());
  EXPECT_TRUE(p.release_plain().empty());
  EXPECT_TRUE(p.feed("50\r").empty());
  EXPECT_EQ(describe_all(p.release_plain()),
            Events{"hl7_plain_message:" + vx::human_control_names(msg + "OBX|5|NM|PLT||250\r")});
}

TEST(Framing, HeldPlainMessagesAreThoseEndingWithALineEnd) {
  struct Case {
    std::string data;
    bool held;
  };
  const Case cases[] = {
      {"MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rOBX|1|NM|WBC||5\r", true},
      {"MSH|^~\\&|A||||20260101||ACK|1|P|2.3.1\rMSA|AA|1\r", true},
      {"MSH|^~\\&|A||||20260101||QRY^Q02|7|P|2.3.1\r", true},
      {"MSH|^~\\&|A||||20260101||XXX|7|P|2.3.1\n  QRD|1|R\n", true},
      {"MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rOBX|1|NM|WBC||5", false},  // no line end yet
      {"MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rPID|1||P1\r", true},       // no result: held all the same
      {"MSH|^~\\&|A||||20260101||ADT^A01|3|P|2.3.1\nPID|1||P1\nPV1|1|O\n", true},
      {"MSH|^~\\&|A||||20260101||ADT^A01|3|P|2.3.1\rPID|1||P1", false},  // no line end yet
      {"MSH|^~\\&|A||||20260101||ADT^A01|3|P|2.3.1\rM", false},          // the next one may be starting
  };
  for (const auto& c : cases) {
    StreamProtocolParser p;
    EXPECT_TRUE(p.feed(c.data).empty()) << c.data;
    EXPECT_EQ(p.plain_held(), c.held) << c.data;
    EXPECT_EQ(describe_all(p.release_plain()),
              c.held ? Events{"hl7_plain_message:" + vx::human_control_names(c.data)} : Events{})
        << c.data;
  }
}

TEST(Framing, MshPrefixWaitsInsteadOfTurningIntoNoise) {
  const std::string data = "\x05" + kOru;
  const Events expected = {"enq", "hl7_plain_message:" + vx::human_control_names(kOru)};
  expect_split_invariant(data, expected);
  Events plain_mode = expected;
  plain_mode[0] = "noise:<ENQ>";
  expect_split_invariant(data, plain_mode, "HL7_PLAIN");
  StreamProtocolParser p;
  EXPECT_TRUE(p.feed("MS").empty());
  EXPECT_EQ(p.buffered(), 2u);
  // Not a prefix any more: the bytes are noise.
  EXPECT_EQ(describe_all(p.feed("X")), (Events{"noise:M", "noise:S", "noise:X"}));
  // In the modes that do not read plain HL7, "M" is noise at once.
  EXPECT_EQ(feed_once("M", "ASTM"), Events{"noise:M"});
  EXPECT_EQ(feed_once("M", "HL7_MLLP"), Events{"noise:M"});
}

TEST(Framing, ManyUnitsInOneChunkComeOutInOneCall) {
  std::string data;
  Events expected;
  for (int i = 0; i < 200; ++i) {
    data += "\x05" + astm_frame(static_cast<char>('0' + i % 8), "R|" + std::to_string(i) + "\r") + "\x04";
    data += mllp("MSH|" + std::to_string(i));
  }
  StreamProtocolParser p;
  auto ev = p.feed(data);
  EXPECT_EQ(ev.size(), 800u);
  EXPECT_EQ(p.buffered(), 0u);
  std::vector<ParserEvent> reused;
  StreamProtocolParser q;
  q.feed(data.substr(0, 1000), reused);
  q.feed(data.substr(1000), reused);
  EXPECT_EQ(describe_all(reused), describe_all(ev));
}

TEST(Framing, LargeMllpMessageInSmallChunksIsSearchedOnce) {
  // 8 MiB in 64-byte chunks (bench_parse prints how long it takes).
  std::string big(8u << 20, 'x');
  for (std::size_t i = 100; i < big.size(); i += 4096) big[i] = '\x1c';  // FS without CR does not close it
  // A block that ends, a block and a frame that give way at the end: each searched once, or
  // the test runs for hours.
  const std::pair<std::string, Events> cases[] = {
      {"\x0b" + big + "\x1c\r" + "\x05", {"hl7_mllp_message", "enq"}},
      {"\x0b" + big + "\x04", {"noise", "eot"}},
      {"\x02" + big + mllp("MSH|x"), {"noise", "hl7_mllp_message"}},
  };
  for (const auto& [data, kinds] : cases) {
    StreamProtocolParser p;
    std::vector<ParserEvent> events;
    for (std::size_t off = 0; off < data.size(); off += 64) p.feed(std::string_view(data).substr(off, 64), events);
    Events got;
    for (const auto& e : events) got.push_back(ParserEvent::kind_name(e.kind));
    EXPECT_EQ(got, kinds);
    EXPECT_EQ(p.buffered(), 0u);
  }
}

TEST(Framing, OverflowStopsTheParserAndKeepsWhatWasEmitted) {
  StreamProtocolParser p;
  auto ev = describe_all(p.feed("\x05" + mllp("MSH|a") + "\x0b"));
  EXPECT_EQ(ev, (Events{"enq", "hl7_mllp_message:MSH|a"}));
  const std::string chunk(8u << 20, 'y');
  // Exactly the bound still waits.
  std::size_t fed = 1;
  while (fed + chunk.size() <= StreamProtocolParser::kMaxBuffered) {
    EXPECT_TRUE(p.feed(chunk).empty());
    fed += chunk.size();
  }
  EXPECT_TRUE(p.feed(chunk.substr(0, StreamProtocolParser::kMaxBuffered - fed)).empty());
  EXPECT_FALSE(p.overflowed());
  EXPECT_EQ(p.buffered(), StreamProtocolParser::kMaxBuffered);
  EXPECT_TRUE(p.feed("z").empty());
  EXPECT_TRUE(p.overflowed());
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_TRUE(p.feed("\x1c\r\x05").empty());  // nothing more comes out

  // One huge chunk with complete units first: those still come out.
  StreamProtocolParser q;
  std::string huge = "\x05\x02" + std::string(StreamProtocolParser::kMaxBuffered, 'q');
  auto ev2 = q.feed(huge);
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(ev2[0].kind, ParserEvent::Kind::enq);
  EXPECT_TRUE(q.overflowed());
}
