#include <gtest/gtest.h>

#include "common/text.hpp"

TEST(Text, Smoke) { EXPECT_EQ(vx::trim("  x "), "x"); }
