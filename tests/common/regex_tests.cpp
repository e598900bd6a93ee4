/*
 * Checks that patterns and texts are matched as UTF-8 characters, not as bytes, and what a match
 * reports. The cases go from word boundaries and caseless search to groups, repeated matches and
 * replacement. A bad pattern throws while the Regex is built; a bad text is simply searched.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/regex.hpp"

using namespace vx;

TEST(Regex, UnicodeWordsAndCaselessCyrillic) {
  Regex word("(?<!\\w)мод(?!\\w)", Regex::kCaseless);
  EXPECT_TRUE(word.search("Режим: МОД."));
  EXPECT_FALSE(word.search("модуль"));  // a Cyrillic letter follows: not a whole word
  EXPECT_FALSE(Regex("\\bmode\\b").search("ёmode"));
  EXPECT_TRUE(Regex("\\bmode\\b").search("ё-mode"));
  EXPECT_TRUE(Regex("o‘zbek", Regex::kCaseless).search("O‘ZBEK tili"));
  EXPECT_TRUE(Regex("\\w+").full_match("Xoʻjayev"));  // modifier letter turned comma is a letter
}

TEST(Regex, WholeMatchFindAndGroups) {
  // The en dash takes three bytes, so the class matches "4–10" only if it is read as one
  // character.
  Regex range("([0-9]+)\\s*[-–]\\s*([0-9]+)");
  EXPECT_TRUE(range.full_match("4–10"));
  EXPECT_FALSE(range.full_match("4–10 g/L"));
  auto m = range.find("ref 4 - 10 g/L");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 4u);
  EXPECT_EQ(m->str(), "4 - 10");
  EXPECT_EQ(*m->groups[2], "10");
  auto opt = Regex("(a)|(b)").find("b");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->groups[1].has_value());
  EXPECT_EQ(*opt->groups[2], "b");
}

// In "жx" the pattern x* matches three times: empty before ж, then "x", then empty at the end.
TEST(Regex, FindAllAndReplace) {
  auto all = Regex("[0-9]+").find_all("a1 bb22 ççç333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].str(), "333");
  // Empty matches step over whole characters, never into the middle of one.
  EXPECT_EQ(Regex("x*").find_all("жx").size(), 3u);
  EXPECT_EQ(Regex("\\s+").replace_all("a \t b\n\nв", " "), "a b в");
  EXPECT_EQ(Regex("(\\d+)").replace_all("12 и 3", "<$1>"), "<12> и <3>");
  EXPECT_EQ(Regex("z").replace_all(std::string(5000, 'z'), "long replacement"), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "long replacement";
    return s;
  }());
}

TEST(Regex, BadPatternThrowsAndBadTextDoesNot) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  Regex r("abc");
  EXPECT_TRUE(r.search("\xFF\xFE abc"));  // invalid UTF-8 around a match
  // A lone lead byte of a two-byte character gives no match, not an exception.
  EXPECT_FALSE(r.search("\xC3"));
  Regex moved = std::move(r);
  EXPECT_TRUE(moved.search("xabc"));
}
