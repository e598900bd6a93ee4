/*
 * Checks the text helpers: time stamps, decoding of received bytes, readable views of raw data,
 * and number parsing. Stamps read a global clock, which one test replaces with a fixed one and
 * then puts back. Most other checks are plain input and output pairs, chosen at the edges where a
 * helper cuts, escapes or refuses.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/clock.hpp"
#include "common/manual_clock.hpp"
#include "common/text.hpp"

using namespace vx;

TEST(TimeStamps, FormatsFollowTheClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-05 07:08:09.004512 UTC
  ManualClock clock(std::chrono::system_clock::from_time_t(1772694489) + std::chrono::microseconds(4512));
  set_global_clock(&clock);
  EXPECT_EQ(now_str(), "2026-03-05 07:08:09");
  EXPECT_EQ(ts14(), "20260305070809");
  std::string a = compact_ts();
  std::string b = compact_ts();  // same instant: still a distinct name
  // The global clock points at a local object, so it is reset before that object goes away.
  set_global_clock(nullptr);
  EXPECT_EQ(a.substr(0, 16), "20260305_070809_");
  // Sixteen characters up to the second underscore, then six more that keep stamps of the same
  // second apart.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
}

TEST(TimeStamps, CompactStampsAreDistinctWithinOneSecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(compact_ts());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SafeDecode, Utf8OrWholeChunkLatin1) {
  EXPECT_EQ(safe_decode("abc"), "abc");
  EXPECT_EQ(safe_decode("\xD0\x90\xD0\xB1"), "\xD0\x90\xD0\xB1");  // Cyrillic stays
  // One invalid byte makes the whole chunk Latin-1: the valid pair is read byte by byte too.
  EXPECT_EQ(safe_decode("\xD0\x90\xFF"), "\xC3\x90\xC2\x90\xC3\xBF");
  EXPECT_EQ(safe_decode("\xC0\xAF"), "\xC3\x80\xC2\xAF");              // overlong form is not UTF-8
  EXPECT_EQ(safe_decode("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");  // surrogate is not UTF-8
}

TEST(Views, HexViewTruncates) {
  // The literal is split because a hex escape would otherwise swallow the "1A" after it.
  EXPECT_EQ(hex_view(std::string("\x02"
                                 "1A",
                                 3)),
            "02 31 41");
  std::string big(8001, 'A');
  std::string v = hex_view(big);
  // Each of the 8000 bytes shown takes two digits and a space, less the last space: 23999
  // characters before the note.
  EXPECT_EQ(v.size(), 8000u * 3 - 1 + std::string(" ... <1 bytes more>").size());
  EXPECT_TRUE(v.ends_with("41 41 ... <1 bytes more>"));
  EXPECT_EQ(hex_view(""), "");
}

TEST(Views, HumanControlNames) {
  EXPECT_EQ(human_control_names(std::string("\x05"
                                            "A\r\xD0",
                                            4)),
            "<ENQ>A<CR><0xD0>");
  // The explicit length is needed because the text starts with a NUL, which would end a C string
  // at once.
  EXPECT_EQ(human_control_names(std::string("\0\x02\x03\x04\x06\n\x0b\x15\x17\x1c\x7f", 11)),
            "<NUL><STX><ETX><EOT><ACK><LF><VT><NAK><ETB><FS><0x7F>");
  EXPECT_EQ(human_control_names("abcdef", 4), "abcd ... <2 bytes more>");
}

TEST(Views, CleanTextForView) {
  // An ASTM frame: number and record on one line, checksum on the next, no trailing break.
  std::string frame =
      "\x02"
      "1H|\\^&\r\x03"
      "A5\r\n";
  EXPECT_EQ(clean_text_for_view(frame), "1H|\\^&\nA5");
  // A run of line breaks shrinks to two, leaving one blank line.
  EXPECT_EQ(clean_text_for_view("a\r\r\r\r\nb"), "a\n\nb");
  EXPECT_EQ(clean_text_for_view(std::string("x\0y", 3)), "xy");
  EXPECT_EQ(clean_text_for_view("abcdef", 3), "abc\n... <3 bytes more>");
}

TEST(Picks, FirstNonEmptyAndEscape) {
  EXPECT_EQ(first_non_empty({"   ", "", "  x  "}), "x");
  EXPECT_EQ(first_non_empty({"", " "}), "");
  EXPECT_EQ(first_non_empty({"0", "y"}), "0");  // the text "0" is a value
  EXPECT_EQ(html_escape(""), "");
  EXPECT_EQ(html_escape("0"), "0");
  EXPECT_EQ(html_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#x27;");
}

TEST(Numbers, LocaleIndependentParsing) {
  EXPECT_EQ(parse_int(" 5000 "), 5000);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_FALSE(parse_int("5.0"));
  EXPECT_FALSE(parse_int(""));
  // Too large for 64 bits: the result is empty, not a clamped or wrapped number.
  EXPECT_FALSE(parse_int("99999999999999999999"));
  EXPECT_DOUBLE_EQ(*parse_double("3.25"), 3.25);
  EXPECT_FALSE(parse_double("inf"));
  EXPECT_FALSE(parse_double("nan"));
  EXPECT_FALSE(parse_double("1,5"));
}
