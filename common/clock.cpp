/*
 * Supplies the time from the standard clocks, a replaceable process-wide clock, and a clock and
 * scheduler driven by hand. ManualScheduler keeps timers keyed by due time on its ManualClock, and
 * posted tasks in a separate locked list. run_due alternates between the two until nothing is due,
 * and advance moves the clock from one due time to the next.
 */
#include "common/clock.hpp"

#include <atomic>
#include <exception>

#include "common/log.hpp"
#include "common/manual_clock.hpp"

namespace vx {

std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

std::int64_t SystemClock::monotonic_ms() const {
  // steady_clock starts at an arbitrary point, so only differences between two readings mean
  // anything.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
SystemClock g_system_clock;
// Null stands for the system clock. The pointer is not owned: a replacement must outlive its use
// here.
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

const Clock& global_clock() {
  // Pairs with the release store in set_global_clock, so a thread that sees the pointer also sees
  // the finished clock behind it.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_system_clock;
}

void set_global_clock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void run_guarded(const std::function<void()>& fn, const char* what) noexcept {
  try {
    if (fn) fn();
  } catch (...) {
    log_caught({what, " failed: "});
  }
}

// ---- manual clock ----

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
std::int64_t ManualClock::monotonic_ms() const {
  std::lock_guard lk(mu_);
  return mono_;
}
void ManualClock::advance_ms(std::int64_t ms) {
  std::lock_guard lk(mu_);
  mono_ += ms;
  wall_ += std::chrono::milliseconds(ms);
}
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  // Only the wall time jumps; timers compare against mono_ and keep their due times.
  wall_ = t;
}

struct ManualScheduler::Entry final : TimerHandle {
  std::function<void()> fn;
  bool live = true;
  // Cancelling only marks the entry; it stays in the map until the scheduler reaches it.
  void cancel() override { live = false; }
  bool active() const override { return live; }
};

TimerPtr ManualScheduler::after(std::int64_t ms, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  // The sequence number separates timers due in the same millisecond, and a negative delay counts
  // as zero.
  timers_.emplace(std::make_pair(clock_.monotonic_ms() + (ms < 0 ? 0 : ms), seq_++), e);
  return e;
}

void ManualScheduler::post(std::function<void()> fn) {
  // Only posted_ is locked; timers_ is not, so the timer methods belong to one thread.
  std::lock_guard lk(post_mu_);
  posted_.push_back(std::move(fn));
}

void ManualScheduler::run_due() {
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(post_mu_);
      // Swapped out so that tasks run without the lock and may themselves call post.
      tasks.swap(posted_);
    }
    for (auto& t : tasks) run_guarded(t, "posted task");
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > clock_.monotonic_ms()) {
      std::lock_guard lk(post_mu_);
      // Tasks posted since the swap still have to run before returning.
      if (posted_.empty()) return;
      continue;
    }
    // The copy keeps the entry alive after the erase, while its callback runs.
    auto e = it->second;
    timers_.erase(it);
    if (!e->live) continue;
    e->live = false;
    run_guarded(e->fn, "timer");
  }
}

void ManualScheduler::advance(std::int64_t ms) {
  // With a timer due at 30 that rearms itself for 30 more, advancing 100 from 0 fires it at 30, 60
  // and 90, then stops at 100.
  const std::int64_t target = clock_.monotonic_ms() + ms;
  run_due();
  for (;;) {
    auto it = timers_.begin();
    while (it != timers_.end() && !it->second->live) it = timers_.erase(it);
    if (it == timers_.end() || it->first.first > target) break;
    const std::int64_t step = it->first.first - clock_.monotonic_ms();
    if (step > 0) clock_.advance_ms(step);
    run_due();
  }
  const std::int64_t rest = target - clock_.monotonic_ms();
  if (rest > 0) clock_.advance_ms(rest);
  run_due();
}

void ManualScheduler::clear() {
  for (auto& [k, e] : timers_) e->live = false;
  timers_.clear();
  std::lock_guard lk(post_mu_);
  posted_.clear();
}

std::size_t ManualScheduler::pending() const {
  std::size_t n = 0;
  for (auto& [k, e] : timers_) n += e->live ? 1 : 0;
  return n;
}

std::int64_t ManualScheduler::next_due_in() const {
  for (auto& [k, e] : timers_)
    if (e->live) return k.first - clock_.monotonic_ms();
  return -1;
}

}  // namespace vx
