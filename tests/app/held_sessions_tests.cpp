// What a running workstation holds in memory is bounded as a start-up's replay is: the sessions
// of the newest rows stay, older ones leave memory (their lines stay in the history files), and
// what the user works with never leaves. A small bound keeps the tests fast.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/log.hpp"
#include "heap_in_use.hpp"

using namespace vx;

namespace {

constexpr std::size_t kBound = 100;  // rows held
constexpr int kRowsPerSample = 10;   // so ten samples fill the bound
constexpr std::size_t kSamplesHeld = kBound / kRowsPerSample;

std::string sample(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "S%03d", n);
  return buf;
}

// Arrivals a minute apart, so last arrival order is the order they are fed in.
std::string minute_stamp(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01 %02d:%02d:00", 8 + minute / 60, minute % 60);
  return buf;
}

struct HeldSessions : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  int minute = 0;

  void SetUp() override {
    set_log_echo(false);
    dir.create();
    AppDeps d = deps();
    d.held_result_rows = kBound;
    app = std::make_unique<VexalLISApp>(d);
  }
  void TearDown() override { app.reset(); }

  // One queue pass bringing a whole sample; the next comes 300 ms later, after its web sync wait.
  void arrive(const std::string& key, int rows = kRowsPerSample) {
    std::vector<ojson> items;
    const std::string at = minute_stamp(minute++);
    for (int r = 0; r < rows; ++r) {
      ResultItem it = hl7_result_item(key, "P" + std::to_string(r), std::to_string(r));
      it.timestamp = at;
      items.push_back(ojson(it));
    }
    app->ui_queue().put(results_event(items));
    app->process_ui_queue();
    sched.advance(300);
  }
  void arrive_samples(int from, int to) {
    for (int n = from; n < to; ++n) arrive(sample(n));
  }
  bool held(const std::string& key) const { return app->current_sessions().contains(key); }
  std::vector<std::string> held_keys() const {
    std::vector<std::string> keys;
    for (const auto& e : app->current_sessions()) keys.push_back(e.key);
    return keys;
  }
};

TEST_F(HeldSessions, OldestArrivalsLeaveOncePastTheBoundAndItsMarginNotPerResult) {
  arrive_samples(0, 10);  // the bound exactly
  arrive(sample(0), 5);   // S000 arrives again, now the newest arrival: 105 rows
  ASSERT_EQ(app->held_rows(), 105u);
  ASSERT_EQ(app->current_sessions().size(), 10u) << "over the bound, within its margin: nothing leaves";
  const long long rebuilds = app->list_rebuilds();
  arrive(sample(10));  // 115 rows: down to the bound, the oldest arrivals first
  EXPECT_EQ(app->held_rows(), 95u);
  EXPECT_FALSE(held(sample(1)));
  EXPECT_FALSE(held(sample(2)));
  EXPECT_TRUE(held(sample(0))) << "it arrived after S001 to S009";
  EXPECT_TRUE(held(sample(3)));
  EXPECT_TRUE(held(sample(10)));
  EXPECT_EQ(app->current_sessions().size(), 9u);
  EXPECT_GT(app->list_rebuilds(), rebuilds) << "the list shows what left";
  // Only whole sessions leave: the one kept has all its rows.
  EXPECT_EQ(app->current_sessions().peek(sample(0))->at("rows").size(), 15u);

  // Within the margin nothing leaves; past it, the next oldest.
  arrive(sample(11));
  EXPECT_EQ(app->current_sessions().size(), 10u);
  EXPECT_TRUE(held(sample(3)));
  arrive(sample(12));
  EXPECT_EQ(app->current_sessions().size(), 9u);
  EXPECT_FALSE(held(sample(3)));
  EXPECT_FALSE(held(sample(4)));
  EXPECT_TRUE(held(sample(5)));
  EXPECT_EQ(app->held_rows(), 95u);

  // A late result of a sample that left makes a session of its own again.
  arrive(sample(1), 1);
  EXPECT_TRUE(held(sample(1)));
  EXPECT_EQ(app->current_sessions().peek(sample(1))->at("rows").size(), 1u);
}

TEST_F(HeldSessions, ASteadyFlowLevelsOffAtTheBound) {
  for (int n = 0; n < 200; ++n) {
    arrive(sample(n));
    ASSERT_LE(app->held_rows(), kBound + kBound / 10) << "after " << sample(n);
    ASSERT_LE(app->current_sessions().size(), kSamplesHeld + 1);
  }
  // The newest ten are the ones held, in their order.
  std::vector<std::string> newest;
  for (int n = 200 - static_cast<int>(app->current_sessions().size()); n < 200; ++n) newest.push_back(sample(n));
  EXPECT_EQ(held_keys(), newest);
}

// Whatever holds on to the oldest session keeps it; the next oldest leave in its place.
struct HoldCase {
  const char* what;
  std::function<void(VexalLISApp&)> hold;  // holds on to S000 just before the flow passes the bound
};

struct HeldSessionsKept : HeldSessions, ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldSessionsKept, TheOldestStaysAndTheNextOldestLeave) {
  arrive_samples(0, 11);
  GetParam().hold(*app);
  arrive(sample(11));
  EXPECT_TRUE(held(sample(0)));
  EXPECT_FALSE(held(sample(1)));
  EXPECT_FALSE(held(sample(2)));
  EXPECT_TRUE(held(sample(3)));
  EXPECT_TRUE(held(sample(11)));
}

INSTANTIATE_TEST_SUITE_P(
    WhatTheUserWorksWith, HeldSessionsKept,
    ::testing::Values(
        HoldCase{"shown", [](VexalLISApp& a) { a.note_shown_patient(sample(0), "title"); }},
        HoldCase{"selected",
                 [](VexalLISApp& a) { a.selected_keys_op = [] { return std::vector<std::string>{sample(0)}; }; }},
        HoldCase{"checked_or_in_a_card",
                 [](VexalLISApp& a) { a.kept_keys_op = [] {
                                        return std::vector<std::string>{"X", sample(0)};
                                      }; }},
        HoldCase{"web_sync_waiting",
                 [](VexalLISApp& a) { AppTestAccess::web(a).debounces.at(sample(0))->restart(60000); }}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.what); });

// Sessions without results that the workstation made itself stay: an order waiting for its
// sample and the demo patients. The window's hook failing keeps everything for the pass.
TEST_F(HeldSessions, PendingOrdersAndDemoPatientsStayAndAFailingHookKeepsAll) {
  AppTestAccess::sessions(*app).emplace("ORDER1", ojson{{"key", "ORDER1"},
                                                        {"sample_id", "ORDER1"},
                                                        {"pending_order", true},
                                                        {"last_timestamp", "2025-12-31 08:00:00"},
                                                        {"rows", ojson::array()}});
  AppTestAccess::sessions(*app).emplace("DEMO1",
                                        ojson{{"key", "DEMO1"},
                                              {"_v67_demo", true},
                                              {"last_timestamp", "2025-12-31 08:00:00"},
                                              {"rows", test_session("DEMO1", "D", nullptr, {"WBC", "RBC"})["rows"]}});
  bool failing = true;
  app->kept_keys_op = [&failing]() -> std::vector<std::string> {
    if (failing) throw std::runtime_error("window gone");
    return {};
  };
  arrive_samples(0, 12);
  EXPECT_EQ(app->current_sessions().size(), 14u) << "nothing left while the hook failed";
  failing = false;
  arrive(sample(12));
  EXPECT_TRUE(held("ORDER1"));
  EXPECT_TRUE(held("DEMO1"));
  EXPECT_FALSE(held(sample(0)));
  EXPECT_TRUE(held(sample(12)));
  EXPECT_LE(app->held_rows(), kBound);
}

TEST_F(HeldSessions, NothingElseKeepsTheKeysThatLeft) {
  arrive_samples(0, 40);
  sched.advance(5000);  // every timer of the flow has run
  const std::set<std::string> beside = AppTestAccess::keys_kept_beside_sessions(*app);
  for (const std::string& key : beside) EXPECT_TRUE(held(key)) << key << " is kept beside no session";
  EXPECT_FALSE(held(sample(0)));
  EXPECT_LE(beside.size(), app->current_sessions().size());
  // The user's delete lets go of them too.
  const std::string newest = sample(39);
  app->delete_patients({newest});
  EXPECT_EQ(AppTestAccess::keys_kept_beside_sessions(*app).count(newest), 0u);
}

}  // namespace

// Once sessions leave, the heap stops growing with the results: what stays of a session that left
// is its patient workspace record, a few hundred bytes against the tens of kilobytes of its rows.
TEST(HeldSessionsHeap, LevelsOffOnceSessionsLeave) {
  if (vx::test::kSanitizerHeap) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  struct Seams : test::AppSeams {
    Seams() : AppSeams("vexal_lis_data") { dir.create(); }
  } seams;
  set_log_echo(false);
  AppDeps d = seams.deps();
  d.held_result_rows = 1500;
  VexalLISApp app(d);
  int minute = 0;
  auto arrive = [&](int n) {
    std::vector<ojson> items;
    for (int r = 0; r < 30; ++r) {
      ResultItem it = hl7_result_item("H" + std::to_string(n), "P" + std::to_string(r), std::to_string(r));
      it.timestamp = minute_stamp(minute++ % 600);
      items.push_back(ojson(it));
    }
    app.ui_queue().put(results_event(items));
    app.process_ui_queue();
    seams.sched.advance(300);
  };
  for (int n = 0; n < 150; ++n) arrive(n);  // three times the bound: the caches and tables are full
  const std::size_t heap0 = test::heap_in_use();
  const int more = 600;
  for (int n = 150; n < 150 + more; ++n) arrive(n);
  const std::size_t heap1 = test::heap_in_use();
  ASSERT_LE(app.current_sessions().size(), 1650u / 30u);
  const double per_session = (static_cast<double>(heap1) - static_cast<double>(heap0)) / more;
  std::printf("heap per session that came and left: %.0f bytes\n", per_session);
  EXPECT_LT(per_session, 1500.0);
}
