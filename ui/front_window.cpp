/*
 * Keeps top-level windows in the order they last came forward, fed by an event filter on the whole
 * application, and picks one to activate after the active window hides. Show, activation and
 * restacking move a window to the end of order_; a hide queues focus_front(), which asks front()
 * for the target. The filter returns false throughout, so events still reach their receivers.
 */
#include "ui/front_window.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace vx {

namespace {

// Windows of their own that take the keyboard; menus and tips come and go on their own.
QWidget* window_of_interest(QObject* o) {
  if (!o->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(o);
  if (!w->isWindow()) return nullptr;
  const Qt::WindowType type = w->windowType();
  if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop) return nullptr;
  return w;
}

bool shown(const QWidget* w) { return w && w->isVisible() && !w->isMinimized(); }

}  // namespace

FrontWindowFocus::FrontWindowFocus(QObject* parent) : QObject(parent) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (window_of_interest(w) && shown(w)) order_.emplace_back(w);
  qApp->installEventFilter(this);
}

FrontWindowFocus::~FrontWindowFocus() {
  if (qApp) qApp->removeEventFilter(this);
}

void FrontWindowFocus::to_front(QWidget* window) {
  // Entries of destroyed windows go too, and a window already listed is moved, not repeated.
  std::erase_if(order_, [window](const QPointer<QWidget>& w) { return !w || w == window; });
  order_.emplace_back(window);
}

QWidget* FrontWindowFocus::front() const {
  QWidget* found = nullptr;
  for (auto it = order_.rbegin(); it != order_.rend() && !found; ++it)
    if (shown(*it)) found = *it;
  // With A in front and B, owned by A, shown, found goes from A to B, then to a window B owns. A
  // parent may be an inner widget, hence its window().
  while (found) {
    QWidget* over = nullptr;
    for (auto it = order_.rbegin(); it != order_.rend() && !over; ++it) {
      QWidget* w = *it;
      if (w != found && shown(w) && w->parentWidget() && w->parentWidget()->window() == found) over = w;
    }
    if (!over) break;
    found = over;
  }
  return found;
}

void FrontWindowFocus::focus_front() {
  // Cleared before the early return, so the next hide can queue again.
  pending_ = false;
  QWidget* w = front();
  // The closed window's owner is the window manager's own pick.
  if (!w || w == QApplication::activeWindow() || w == closed_owner_) return;
  w->activateWindow();
}

bool FrontWindowFocus::eventFilter(QObject* watched, QEvent* ev) {
  const QEvent::Type type = ev->type();
  if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::WindowActivate && type != QEvent::ZOrderChange)
    return false;
  QWidget* w = window_of_interest(watched);
  if (!w) return false;
  if (type != QEvent::Hide) {
    if (type != QEvent::ZOrderChange || shown(w)) to_front(w);
    return false;
  }
  // Once the hide is through: the window manager's own pick comes in between.
  const QWidget* active = QApplication::activeWindow();
  // Hiding a background window leaves the focus alone. Several hides before the timer runs share
  // one call, and the first one's owner is kept.
  if ((!active || active == w) && !pending_) {
    pending_ = true;
    closed_owner_ = w->parentWidget() ? w->parentWidget()->window() : nullptr;
    QTimer::singleShot(0, this, [this] { focus_front(); });
  }
  return false;
}

}  // namespace vx
