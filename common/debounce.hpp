#pragma once
// A window timer that every request moves to "ms from now". A burst of requests keeps the one
// timer armed; when it fires before the latest deadline it arms itself again for what is left,
// so the action runs exactly once, at the last request's deadline, and costs one timer per
// burst instead of one per request.
#include <cstdint>
#include <functional>

#include "common/clock.hpp"

namespace vx {

class Debounce {
 public:
  Debounce(Scheduler& scheduler, const Clock& clock, std::function<void()> action)
      : scheduler_(scheduler), clock_(clock), action_(std::move(action)) {}
  ~Debounce() { cancel(); }
  Debounce(const Debounce&) = delete;
  Debounce& operator=(const Debounce&) = delete;

  // Cancels the pending run and asks for one ms from now. Throws what the scheduler throws
  // when no timer can be started; nothing is pending then.
  void restart(std::int64_t ms);
  void cancel();
  bool pending() const { return pending_; }

 private:
  void arm(std::int64_t ms);
  void on_timer();

  Scheduler& scheduler_;
  const Clock& clock_;
  std::function<void()> action_;
  TimerPtr timer_;
  std::int64_t due_ = 0;        // the latest request's deadline (monotonic ms)
  std::int64_t armed_for_ = 0;  // when the armed timer fires
  bool pending_ = false;
};

}  // namespace vx
