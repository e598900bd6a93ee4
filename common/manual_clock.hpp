#pragma once
// A clock and scheduler driven by hand: tests advance time and due timers fire in order.
#include <map>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace vx {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point start = std::chrono::system_clock::from_time_t(1767225600));
  std::chrono::system_clock::time_point wall_now() const override;
  std::int64_t monotonic_ms() const override;
  void advance_ms(std::int64_t ms);
  void set_wall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::int64_t mono_ = 0;
};

class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}
  TimerPtr after(std::int64_t ms, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;
  // Moves time forward by ms, firing every timer that falls due, in due order.
  void advance(std::int64_t ms);
  // Fires what is due now (and posted tasks) without moving time.
  void run_due();
  std::size_t pending() const;
  // Drops every timer and posted task, as the end of a program's event loop does; a test that
  // makes a new application on the same scheduler calls it after the old one is gone.
  void clear();
  // Milliseconds until the next armed timer, or -1.
  std::int64_t next_due_in() const;

 private:
  struct Entry;
  ManualClock& clock_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> timers_;
  std::vector<std::function<void()>> posted_;
  mutable std::mutex post_mu_;
};

}  // namespace vx
