#pragma once
// When the active window closes, the keyboard goes to the window the user sees in front. The
// window manager hands it to the closed window's owner (the main window, for most), which may lie
// behind another window it owns: a key or Alt+F4 would then act on the covered main window.
#include <QObject>
#include <QPointer>

#include <vector>

class QWidget;

namespace vx {

class FrontWindowFocus : public QObject {
 public:
  explicit FrontWindowFocus(QObject* parent);
  ~FrontWindowFocus() override;

  // The shown window most lately shown, raised or activated, or else a window it owns shown over
  // it (owned windows stay above their owner), and so on; null when none is shown.
  QWidget* front() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  void to_front(QWidget* window);
  void focus_front();

  std::vector<QPointer<QWidget>> order_;  // the most lately in front last
  bool pending_ = false;
  QPointer<QWidget> closed_owner_;
};

}  // namespace vx
