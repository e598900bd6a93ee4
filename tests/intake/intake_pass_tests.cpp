// The intake pass without the application: what it asks of its host, and when, for a live pass,
// a message sent again, the history replay and the oldest sessions leaving memory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json_text.hpp"
#include "common/manual_clock.hpp"
#include "intake/intake_pass.hpp"
#include "test_support.hpp"

using namespace vx;

namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Writes down each call but the redraw notes, which it counts.
struct RecordingHost final : IntakeHost {
  const IntakePass* pass = nullptr;
  std::vector<std::string> calls;
  int grouped = 0, grouped_replaying = 0;
  std::unordered_set<std::string> held, awaited;
  bool held_known = true;

  void intake_log(std::string_view line) override { calls.push_back("log " + std::string(line)); }
  void result_grouped() override {
    ++grouped;
    if (pass && pass->replaying()) ++grouped_replaying;
  }
  void profile_recalculated(const ojson&) override {}
  void signal_arrival(const ojson& session) override { calls.push_back("signal " + text_field(session, "sample_id")); }
  void results_arrived(std::vector<std::string>& shows) override { calls.push_back("arrived " + joined(shows)); }
  void complete_orders(const std::vector<std::string>& keys) override { calls.push_back("complete " + joined(keys)); }
  void print_later(const std::vector<std::string>& keys) override { calls.push_back("print " + joined(keys)); }
  bool keys_held(std::unordered_set<std::string>& kept) override {
    kept.insert(held.begin(), held.end());
    return held_known;
  }
  bool session_awaited(const std::string& key) override { return awaited.count(key) != 0; }
  void sessions_released(const std::vector<std::string>& keys) override { calls.push_back("released " + joined(keys)); }
};

struct PassRig {
  TempDir tmp;
  DataDir dir{tmp.path / "data"};
  ManualClock clock;
  SettingsModel settings;
  std::string language = "uz";
  SessionMap sessions;
  std::vector<std::string> columns;
  PatientWorkspace workspace{dir.workspace_file()};
  long long count = 0;
  std::string protocol;
  RecordingHost host;
  IntakePass pass;

  explicit PassRig(std::size_t held_rows_bound = 50000)
      : pass(host, IntakeParts{dir, clock, settings, language, sessions, columns, workspace, count, protocol},
             held_rows_bound) {
    dir.create();
    host.pass = &pass;
  }
};

ojson item(const std::string& sample, const std::string& code, int second = 0, const char* protocol = "HL7") {
  ResultItem it = hl7_result_item(sample, code, "5.5");
  it.protocol = protocol;
  it.timestamp = "2026-01-01 10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second);
  it.raw_line = "OBX|1|NM|" + code + "||5.5";
  return ojson(it);
}

}  // namespace

// Signals come once per session, after the steps at the pass's end; shows once per result in
// arrival order; completions once per key; prints once per key whose protocol prints.
TEST(IntakePass, APassTellsTheHostOfEachSessionOnceAtItsEnd) {
  PassRig rig;
  rig.pass.begin_burst();
  for (const ojson& it : {item("S1", "WBC"), item("S2", "WBC"), item("S1", "HGB"), item("S3", "WBC", 0, "DEMO")})
    rig.pass.take_result(ojson(it));
  EXPECT_TRUE(rig.host.calls.empty()) << "nothing but the redraw before the pass's end";
  EXPECT_EQ(rig.host.grouped, 4);
  rig.pass.finish_burst();
  EXPECT_FALSE(rig.pass.in_burst());
  const std::vector<std::string> want = {"signal S1",           "signal S2",         "signal S3",
                                         "arrived S1,S2,S1,S3", "complete S1,S2,S3", "print S1,S2"};
  EXPECT_EQ(rig.host.calls, want);
  ASSERT_NE(rig.sessions.peek("S1"), nullptr);
  EXPECT_EQ((*rig.sessions.peek("S1"))["rows"].size(), 2u);
  EXPECT_EQ(rig.count, 4);
}

TEST(IntakePass, AMessageSentAgainIsLoggedOnceAndReachesNoSessionNorShow) {
  PassRig rig;
  std::vector<ojson> message = {item("S1", "WBC"), item("S1", "HGB")};
  for (ojson& it : message) it["message_control_id"] = "M7";
  rig.pass.begin_burst();
  for (int sending = 0; sending < 2; ++sending)
    for (const ojson& it : message) rig.pass.take_result(ojson(it));
  rig.pass.finish_burst();
  ASSERT_FALSE(rig.host.calls.empty());
  EXPECT_EQ(rig.host.calls[0].rfind("log Takror yuborilgan xabar (M7, 10.0.0.5:7000)", 0), 0u) << rig.host.calls[0];
  const std::vector<std::string> rest(rig.host.calls.begin() + 1, rig.host.calls.end());
  const std::vector<std::string> want = {"signal S1", "arrived S1,S1", "complete S1", "print S1"};
  EXPECT_EQ(rest, want);
  EXPECT_EQ((*rig.sessions.peek("S1"))["rows"].size(), 2u);
}

// The replay groups within replaying() and asks nothing of the window's later steps; it runs once.
TEST(IntakePass, TheHistoryReplayRunsOnceAndTellsTheHostOnlyOfGrouping) {
  PassRig rig;
  {
    std::ofstream out(rig.dir.results_jsonl());
    for (const ojson& it : {item("S1", "WBC", 1), item("S2", "WBC", 2), item("S1", "HGB", 3)}) out << it.dump() << '\n';
  }
  const std::optional<long long> taken = rig.pass.replay_history(1000);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 3);
  EXPECT_FALSE(rig.pass.replaying());
  EXPECT_EQ(rig.host.grouped, 3);
  EXPECT_EQ(rig.host.grouped_replaying, 3);
  EXPECT_TRUE(rig.host.calls.empty());
  EXPECT_EQ(rig.sessions.size(), 2u);
  EXPECT_EQ(rig.pass.replay_oldest(), "2026-01-01 10:00:01");
  EXPECT_FALSE(rig.pass.replay_history(1000).has_value()) << "a second replay";
}

// Over the bound and its margin, the oldest sessions leave but for those of the pass, those the
// window holds and those work waits for; without knowing what the window holds, none leaves.
TEST(IntakePass, TheOldestSessionsLeaveButForThoseSomethingHolds) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "the window's keys known" : "the window's keys unknown");
    PassRig rig(4);
    rig.host.held = {"S1"};
    rig.host.awaited = {"S2"};
    rig.host.held_known = known;
    rig.pass.begin_burst();
    for (int s = 0; s < 5; ++s) rig.pass.take_result(item("S" + std::to_string(s), "WBC", s));
    rig.pass.finish_burst();
    EXPECT_EQ(rig.sessions.size(), 5u) << "the pass's own sessions stay";
    rig.host.calls.clear();
    rig.pass.add_result(item("S5", "WBC", 5));
    if (known) {
      EXPECT_EQ(rig.host.calls.back(), "released S0,S3");
      EXPECT_EQ(rig.pass.held_rows(), 4u);
      EXPECT_FALSE(rig.sessions.contains("S0"));
      EXPECT_TRUE(rig.sessions.contains("S4"));
    } else {
      EXPECT_EQ(rig.host.calls.back().rfind("print", 0), 0u) << rig.host.calls.back();
      EXPECT_EQ(rig.sessions.size(), 6u);
    }
  }
}
