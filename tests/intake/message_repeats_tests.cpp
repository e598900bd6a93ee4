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
      {"a rerun comes under a new control id",
       {line(a, "C1", "S", "OBX|1|WBC"), line(a, "C2", "S", "OBX|1|WBC")},
       "++"},
      {"a control id again for another sample (a counter that started over)",
       {line(a, "1", "S", "OBX|1|WBC"), line(a, "1", "T", "OBX|1|WBC")},
       "++"},
      {"another analyzer with the same control id",
       {line(a, "C1", "S", "OBX|1|WBC"), line("10.0.0.6:700", "C1", "S", "OBX|1|WBC")},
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

// A resend comes within minutes of its message. The same pair of control id and sample an hour or
// more later is a new message (an analyzer whose counters both started again), and what is
// remembered stays bounded however long the program runs.
TEST(MessageRepeats, OnlyAMessageTakenWithinTheHourIsRepeatedAndTheMemoryIsBounded) {
  const char* a = "10.0.0.5:700";
  auto at = [&](const char* stamp, const char* control, const char* sample) {
    ojson l = line(a, control, sample, "OBX|1|WBC");
    l["timestamp"] = stamp;
    return l;
  };
  struct Case {
    const char* what;
    const char* first;
    const char* again;
    bool repeat;
  };
  const Case cases[] = {
      {"a minute later", "2026-12-18 09:00:00", "2026-12-18 09:01:00", true},
      {"just within the hour", "2026-12-18 09:00:00", "2026-12-18 10:00:00", true},
      {"just past the hour", "2026-12-18 09:00:00", "2026-12-18 10:00:01", false},
      {"the next day", "2026-12-31 23:30:00", "2027-01-01 23:30:00", false},
      {"the clock set back", "2026-12-18 09:00:00", "2026-12-18 08:59:00", true},
      {"no readable time", "-", "-", true},
  };
  for (const Case& c : cases) {
    MessageRepeats repeats;
    ASSERT_FALSE(repeats.repeated(at(c.first, "1", "5"))) << c.what;
    EXPECT_EQ(repeats.repeated(at(c.again, "1", "5")), c.repeat) << c.what;
  }
  // An old message behind a newer one (the clock went back meanwhile) is not a repeat either.
  MessageRepeats back;
  ASSERT_FALSE(back.repeated(at("2026-12-18 09:00:00", "1", "5")));
  ASSERT_FALSE(back.repeated(at("2026-12-18 12:00:00", "2", "6")));
  ASSERT_FALSE(back.repeated(at("2026-12-18 08:00:00", "3", "7")));  // set back
  EXPECT_FALSE(back.repeated(at("2026-12-18 12:30:00", "1", "5")));

  MessageRepeats many;
  for (std::size_t i = 0; i < MessageRepeats::kTakenMessages + 500; ++i)
    many.repeated(at("2026-12-18 09:00:00", std::to_string(i).c_str(), "S"));
  EXPECT_EQ(many.taken_messages(), MessageRepeats::kTakenMessages);
  EXPECT_TRUE(many.repeated(at("2026-12-18 09:00:05", std::to_string(MessageRepeats::kTakenMessages).c_str(), "S")));
  // The next message pushes the oldest out.
  many.repeated(at("2026-12-18 09:00:06", "new", "S"));
  EXPECT_LE(many.taken_messages(), MessageRepeats::kTakenMessages);
  // The oldest, forgotten, is taken as a new message.
  EXPECT_FALSE(many.repeated(at("2026-12-18 09:00:07", "0", "S")));
}
