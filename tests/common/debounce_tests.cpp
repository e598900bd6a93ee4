#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/debounce.hpp"
#include "common/manual_clock.hpp"

using namespace vx;

namespace {
struct DebounceFixture : ::testing::Test {
  ManualClock clock;
  ManualScheduler sched{clock};
  std::vector<std::int64_t> fired;  // monotonic ms of each run
  Debounce d{sched, clock, [this] { fired.push_back(clock.monotonic_ms()); }};
};

// A scheduler that cannot start timers (the window is gone).
struct NoTimers : Scheduler {
  TimerPtr after(std::int64_t, std::function<void()>) override { throw std::runtime_error("no timers"); }
  void post(std::function<void()>) override {}
};
}  // namespace

TEST_F(DebounceFixture, RunsOnceAtTheLastRequestsDeadline) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> requests;  // (at, delay)
    std::vector<std::int64_t> runs;
  };
  const Case cases[] = {
      {{{0, 120}}, {120}},
      {{{0, 120}, {90, 120}}, {210}},    // a later request moves it on
      {{{0, 140}, {10, 70}}, {80}},      // an earlier deadline replaces a later one
      {{{0, 70}, {70, 70}}, {70, 140}},  // a request at the very moment it ran starts anew
      {{{0, 100}, {30, 100}, {60, 100}, {500, 100}}, {160, 600}},
  };
  for (const auto& c : cases) {
    fired.clear();
    const std::int64_t base = clock.monotonic_ms();
    for (auto [at, delay] : c.requests) {
      sched.advance(base + at - clock.monotonic_ms());
      d.restart(delay);
    }
    sched.advance(2000);
    std::vector<std::int64_t> runs;
    for (auto t : fired) runs.push_back(t - base);
    EXPECT_EQ(runs, c.runs);
    EXPECT_FALSE(d.pending());
  }
}

TEST_F(DebounceFixture, CancelAndAnActionThatDestroysItsTimer) {
  d.restart(50);
  d.cancel();
  sched.advance(100);
  EXPECT_TRUE(fired.empty());
  std::unique_ptr<Debounce> self;
  int runs = 0;
  self = std::make_unique<Debounce>(sched, clock, [&] {
    self.reset();  // forgets itself while it runs
    ++runs;
  });
  self->restart(10);
  self->restart(20);
  sched.advance(100);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
}

TEST(Debounce, NoTimerMeansNothingPending) {
  ManualClock clock;
  NoTimers none;
  Debounce d(none, clock, [] {});
  EXPECT_THROW(d.restart(10), std::runtime_error);
  EXPECT_FALSE(d.pending());
}
