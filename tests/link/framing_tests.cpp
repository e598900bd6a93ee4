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

// The events of a whole stream: its chunks, then its end (which releases a held plain message).
Events feed_once(const std::string& data, const std::string& mode = "AUTO", bool strict = false) {
  StreamProtocolParser p(strict, mode);
  Events out = describe_all(p.feed(data));
  for (auto& e : describe_all(p.release_plain())) out.push_back(e);
  return out;
}

Events feed_chunks(const std::vector<std::string>& chunks, const std::string& mode = "AUTO") {
  StreamProtocolParser p(false, mode);
  Events out;
  for (const auto& c : chunks) {
    auto ev = describe_all(p.feed(c));
    out.insert(out.end(), ev.begin(), ev.end());
  }
  for (auto& e : describe_all(p.release_plain())) out.push_back(e);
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

TEST(Framing, LoneStxReachesForTheNextTerminator) {
  // A stray STX takes everything up to the next frame's terminator as one frame.
  const std::string data = "\x02\x05" + astm_frame('1', "R|1\r");
  auto ev = StreamProtocolParser().feed(data);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].frame.frame_no, "\x05");
  EXPECT_EQ(ev[0].frame.raw, data);
  EXPECT_FALSE(ev[0].frame.checksum_ok);
}

TEST(Framing, PlainMessagesEndAtTheNextMshOrWhenComplete) {
  const std::string first = "MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rPID|1||P1\r";
  const std::string second = kOru;
  // Two in one chunk: the first ends with its CR, the second is complete and ends in CR.
  EXPECT_EQ(feed_once(first + second),
            (Events{"hl7_plain_message:" + vx::human_control_names(first),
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
    EXPECT_EQ(p.plain_held(), head.find("OBX|") != std::string::npos);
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

TEST(Framing, HeldPlainMessagesAreThoseWithAResultReplyOrQuery) {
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
      {"MSH|^~\\&|A||||20260101||ORU^R01|1|P|2.3.1\rPID|1||P1\r", false},      // waits for the next MSH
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
  StreamProtocolParser p;
  std::size_t events = 0;
  std::string data = "\x0b" + big + "\x1c\r" + "\x05";
  for (std::size_t off = 0; off < data.size(); off += 64) events += p.feed(data.substr(off, 64)).size();
  EXPECT_EQ(events, 2u);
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
