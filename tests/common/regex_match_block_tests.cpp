// Matching reuses one match block per thread for every pattern; groups must still be the
// pattern's own, whatever ran before, and threads must not see each other's matches.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/regex.hpp"

using namespace vx;

TEST(RegexMatchBlock, GroupsBelongToTheCurrentPattern) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "(x)?";
  many += "(y)";
  Regex wide(many);  // more groups than the block first holds
  Regex one("(a)(b)?");
  Regex none("abc");

  auto m1 = one.find("xa");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->groups.size(), 3u);
  EXPECT_FALSE(m1->groups[2].has_value());

  auto m2 = wide.find("xxy");
  ASSERT_TRUE(m2);
  ASSERT_EQ(m2->groups.size(), 42u);
  EXPECT_EQ(*m2->groups[1], "x");
  EXPECT_EQ(*m2->groups[2], "x");
  EXPECT_FALSE(m2->groups[3].has_value());
  EXPECT_EQ(*m2->groups[41], "y");

  // A smaller pattern after the wide one: no group of the wide match shows through.
  auto m3 = one.find("ab");
  ASSERT_TRUE(m3);
  ASSERT_EQ(m3->groups.size(), 3u);
  EXPECT_EQ(*m3->groups[2], "b");
  auto m4 = none.find("zabc");
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->groups.size(), 1u);
  EXPECT_EQ(m4->begin, 1u);

  EXPECT_TRUE(one.search("a"));
  EXPECT_FALSE(one.search("b"));
  EXPECT_TRUE(one.full_match("ab"));
  EXPECT_FALSE(one.full_match("abc"));
  EXPECT_EQ(Regex("(\\d)").find_all("1 2 3").size(), 3u);

  Regex moved(std::move(wide));
  EXPECT_EQ(moved.find("y")->groups.size(), 42u);
}

TEST(RegexMatchBlock, ThreadsMatchIndependently) {
  Regex digits("([0-9]+)-([0-9]+)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string a = std::to_string(t * 100000 + i), b = std::to_string(i * 7 + t);
        std::string text = "ref " + a + "-" + b + " g/L";
        auto m = digits.find(text);
        if (!m || *m->groups[1] != a || *m->groups[2] != b || !digits.search(text)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
