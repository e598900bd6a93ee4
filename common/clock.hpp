#pragma once
// Time and timers reach the core through these seams; tests use ManualClock/ManualScheduler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;  // for local time stamps
  virtual std::int64_t monotonic_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override;
  std::int64_t monotonic_ms() const override;
};

// The clock behind now_str()/compact_ts(); the system clock unless a test replaces it
// before any thread starts.
const Clock& global_clock();
void set_global_clock(const Clock* clock);  // nullptr restores the system clock

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};
using TimerPtr = std::shared_ptr<TimerHandle>;

// One-shot timers on the window thread. Every callback is wrapped: an exception is logged,
// never propagated into the event loop.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual TimerPtr after(std::int64_t ms, std::function<void()> fn) = 0;
  // Runs fn on the window thread as soon as possible; safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
};

void run_guarded(const std::function<void()>& fn, const char* what) noexcept;

}  // namespace vx
