#pragma once
// The program's implementations of the core's time and dialog seams.
#include <QObject>
#include <QTimer>

#include "common/clock.hpp"
#include "common/platform.hpp"

namespace vx {

// One-shot QTimers on the window thread; every callback runs guarded.
class QtScheduler final : public Scheduler {
 public:
  explicit QtScheduler(QObject* owner) : owner_(owner) {}
  TimerPtr after(std::int64_t ms, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;

 private:
  QObject* owner_;
};

// Message boxes when a screen exists; the program log when running headless.
class QtMessageSink final : public MessageSink {
 public:
  void show(Kind kind, const std::string& title, const std::string& text) override;
};

class QtBeeper final : public Beeper {
 public:
  void beep() override;
};

bool running_headless();

}  // namespace vx
