#include "common/debounce.hpp"

#include "common/log.hpp"

namespace vx {

void Debounce::restart(std::int64_t ms) {
  const std::int64_t now = clock_.monotonic_ms();
  due_ = now + ms;
  pending_ = true;
  // An armed timer that fires no later than the new deadline re-arms itself when it fires.
  if (timer_ && timer_->active() && armed_for_ <= due_) return;
  if (timer_) timer_->cancel();
  arm(ms);
}

void Debounce::cancel() {
  pending_ = false;
  if (timer_) timer_->cancel();
  timer_.reset();
}

void Debounce::arm(std::int64_t ms) {
  try {
    armed_for_ = clock_.monotonic_ms() + ms;
    timer_ = scheduler_.after(ms, [this] { on_timer(); });
  } catch (...) {
    pending_ = false;
    timer_.reset();
    throw;
  }
}

void Debounce::on_timer() {
  if (!pending_) return;
  const std::int64_t left = due_ - clock_.monotonic_ms();
  if (left > 0) {
    arm(left);  // a failure reaches the scheduler's guard, which logs it
    return;
  }
  pending_ = false;
  // The action may destroy this object (a per-key timer that forgets itself): run a copy and
  // touch nothing afterwards.
  std::function<void()> action = action_;
  action();
}

}  // namespace vx
