// The demo patients' rows and sessions for a fixed time.
#include <gtest/gtest.h>

#include "patients/demo.hpp"
#include "tz_guard.hpp"

using namespace vx;

// The values are texts without padding zeros, such as "4.4" and "6", and "value" and "result" must
// hold the same text. The cases take the first, the middle and the last patient.
TEST(DemoPatients, RowsCarryTheirValuesWrittenAsTheyShow) {
  const std::pair<int, std::vector<std::string>> cases[] = {
      {1, {"4.98", "4.12", "121", "36.1", "213", "6"}},
      {10, {"6.6", "4.75", "148", "44.2", "285", "15"}},
      {5, {"5.7", "4.4", "133", "39.7", "245", "10"}},
  };
  for (const auto& [i, values] : cases) {
    const ojson rows = make_demo_rows(i);
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(rows[k]["value"], values[k]) << i << " " << rows[k]["test_code"];
      EXPECT_EQ(rows[k]["result"], values[k]);
    }
    EXPECT_EQ(rows[2]["test_code"], "HGB");
    EXPECT_EQ(rows[2]["abnormal_flag"], "");
    EXPECT_EQ(rows[2]["norma"], "120 - 160");
    EXPECT_EQ(rows[5]["status"], "F");
  }
}

TEST(DemoPatients, SessionsAreKeyedByTheDatesOfTheirOwnTimes) {
  // Must stand before the sessions are built: the timestamps are local times, so the machine's own
  // zone would change them.
  TzGuard tz(kPlusFive);
  // 2026-03-10 02:00 at UTC+5: the first patient's time, three hours back, is the day before.
  const auto now = std::chrono::system_clock::from_time_t(1773090000);
  const auto demo = build_demo_sessions(now);
  ASSERT_EQ(demo.size(), 10u);
  EXPECT_EQ(demo[0].first, "DEMO-20260309-01");
  EXPECT_EQ(demo[0].second["timestamp"], "2026-03-09 23:00:00");
  EXPECT_EQ(demo[0].second["sample_id"], "S-0309-101");
  EXPECT_EQ(demo[0].second["patient_id"], "P-2401");
  EXPECT_EQ(demo[0].second["gender"], "Erkak");
  EXPECT_EQ(demo[1].second["gender"], "Ayol");
  EXPECT_EQ(demo[3].second["status"], "Tekshiruvda");
  // From 02:00 on 10 March, one day and 15 hours back is 11:00 on 8 March.
  EXPECT_EQ(demo[4].second["status"], "Tayyor");
  // Index 5: 15 hours and one day back; index 10: 30 hours and two days back.
  EXPECT_EQ(demo[4].second["last_timestamp"], "2026-03-08 11:00:00");
  // Two days and 30 hours back is 20:00 on 6 March, so the key carries 20260306 while its last
  // part is the patient's index.
  EXPECT_EQ(demo[9].first, "DEMO-20260306-10");
  EXPECT_EQ(demo[9].second["params"]["HGB"], "148");
  EXPECT_EQ(demo[9].second["_v67_demo"], true);
  for (const auto& [key, s] : demo) {
    // Thirteen characters is the length of a plus sign and twelve digits; only the length is
    // checked here.
    EXPECT_EQ(s["phone"].get<std::string>().size(), 13u) << key;
    EXPECT_EQ(s["source_addr"], "DEMO");
  }
}
