/*
 * Runs delayed and queued callbacks through Qt's event loop on the owner object's thread, each
 * wrapped by run_guarded, and shows messages as boxes or, headless, as log lines.
 */
#include "program/qt_platform.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>

#include "common/log.hpp"
#include "ui/plain_text.hpp"

namespace vx {
namespace {

class QtTimerHandle final : public TimerHandle {
 public:
  // The timer owns itself: dropping the handle neither stops nor deletes it.
  explicit QtTimerHandle(QTimer* t) : timer_(t) {}
  void cancel() override {
    if (timer_) {
      timer_->stop();
      timer_->deleteLater();
    }
  }
  bool active() const override { return timer_ && timer_->isActive(); }

 private:
  // Becomes null when the timer is deleted, so cancel() and active() stay valid on a handle kept
  // after the timer fired.
  QPointer<QTimer> timer_;
};

}  // namespace

TimerPtr QtScheduler::after(std::int64_t ms, std::function<void()> fn) {
  auto* timer = new QTimer(owner_);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
    // The deletion waits for the event loop, so the timer and the callback it holds outlive the
    // call below.
    timer->deleteLater();
    run_guarded(fn, "timer");
  });
  // A negative delay counts as 0, which still fires from the event loop and not inside this call.
  timer->start(static_cast<int>(ms < 0 ? 0 : ms));
  return std::make_shared<QtTimerHandle>(timer);
}

void QtScheduler::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      owner_, [fn = std::move(fn)] { run_guarded(fn, "posted task"); }, Qt::QueuedConnection);
}

bool running_headless() {
  return QGuiApplication::platformName() == QLatin1String("offscreen") ||
         QGuiApplication::platformName() == QLatin1String("minimal");
}

void QtMessageSink::show(Kind kind, const std::string& title, const std::string& text) {
  // Without a screen nobody could see or close a box, so the message goes to the log at the level
  // of its kind.
  if (running_headless()) {
    std::string line = title + ": " + text;
    if (kind == Kind::error)
      log_error(line);
    else if (kind == Kind::warning)
      log_warning(line);
    else
      log_info(line);
    return;
  }
  QWidget* parent = QApplication::activeWindow();
  QString t = QString::fromStdString(title), m = QString::fromStdString(text);
  switch (kind) {
    case Kind::info: plain_box(parent, QMessageBox::Information, t, m); break;
    case Kind::warning: plain_box(parent, QMessageBox::Warning, t, m); break;
    case Kind::error: plain_box(parent, QMessageBox::Critical, t, m); break;
  }
}

void QtBeeper::beep() { QApplication::beep(); }

}  // namespace vx
