// Messages sent again under a control id already taken, told from the lines of one message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/message_repeats.hpp"

using namespace vx;

namespace {

ojson line(const char* source, const char* control_id, const char* sample, const char* raw) {
  return {{"source_addr", source}, {"message_control_id", control_id}, {"sample_id", sample}, {"raw_line", raw}};
}

// The answers for a stream of lines, as "+" (taken) and "R" (repeat).
std::string answers(const std::vector<ojson>& lines) {
  MessageRepeats repeats;
  std::string out;
  for (const ojson& l : lines) out += repeats.repeated(l) ? 'R' : '+';
  return out;
}

}  // namespace

TEST(MessageRepeats, ASecondSendingOfAMessageIsARepeatAndNothingElseIs) {
  const char* a = "10.0.0.5:700";
  struct Case {
    const char* what;
    std::vector<ojson> lines;
    const char* want;
  };
  const Case cases[] = {
      {"one message's lines", {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C1", "S", "OBX|2|HGB")}, "++"},
      {"sent again at once on the same connection",
       {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C1", "S", "OBX|2|HGB"), line(a, "C1", "S", "OBX|1|WBC"),
        line(a, "C1", "S", "OBX|2|HGB")},
       "++RR"},
      {"sent again over a new connection after another message",
       {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C2", "T", "OBX|1|WBC"), line("10.0.0.5:701", "C1", "S", "OBX|1|WBC")},
       "++R"},
      {"a rerun comes under a new control id", {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C2", "S", "OBX|1|WBC")}, "++"},
      {"a control id again for another sample (a counter that started over)",
       {line(a, "1", "S", "OBX|1|WBC"), line(a, "1", "T", "OBX|1|WBC")}, "++"},
      {"another analyzer with the same control id", {line(a, "C1", "S", "OBX|1|WBC"), line("10.0.0.6:700", "C1", "S", "OBX|1|WBC")},
       "++"},
      {"one message of two samples, their lines mixed",
       {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C1", "T", "OBX|2|WBC"), line(a, "C1", "S", "OBX|3|HGB"),
        line(a, "C1", "T", "OBX|4|HGB")},
       "++++"},
      {"two connections of one address, their messages mixed",
       {line(a, "C1", "S", "OBX|1|WBC"), line("10.0.0.5:701", "C9", "T", "OBX|1|WBC"), line(a, "C1", "S", "OBX|2|HGB")},
       "+++"},
      {"two messages of one connection, their lines mixed",
       {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C2", "T", "OBX|1|WBC"), line(a, "C1", "S", "OBX|2|HGB"),
        line(a, "C2", "T", "OBX|2|HGB")},
       "++++"},
      {"no control id: never a repeat", {line(a, "", "S", "OBX|1|WBC"), line(a, "", "S", "OBX|1|WBC")}, "++"},
  };
  for (const Case& c : cases) EXPECT_EQ(answers(c.lines), c.want) << c.what;
}

TEST(MessageRepeats, TheFirstLineOfARepeatIsToldOnce) {
  MessageRepeats repeats;
  const char* a = "10.0.0.5:700";
  ASSERT_FALSE(repeats.repeated(line(a, "C1", "S", "OBX|1|WBC")));
  ASSERT_TRUE(repeats.repeated(line(a, "C1", "S", "OBX|1|WBC")));
  EXPECT_TRUE(repeats.repeat_began());
  ASSERT_TRUE(repeats.repeated(line(a, "C1", "S", "OBX|2|HGB")));
  EXPECT_FALSE(repeats.repeat_began());
  EXPECT_EQ(repeats.taken_messages(), 1u);
}
