/*
 * Turns key presses in one window into text such as "Ctrl+P" and hands the bound ones to the
 * dispatcher. The filter sits on the application, so it sees a press before the widget does; it
 * queues the dispatch and lets the event go on.
 */
#include "ui/key_router.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace vx {

std::string shortcut_of(const QKeyEvent& event) {
  const int key = event.key();
  switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_unknown: return {};
    default: break;
  }
  const Qt::KeyboardModifiers mods = event.modifiers();
  std::string out;
  // The modifier order is fixed, so Shift and Ctrl held with P give "Ctrl+Shift+P" whichever went
  // down first.
  if (mods & Qt::ControlModifier) out += "Ctrl+";
  if (mods & Qt::AltModifier) out += "Alt+";
  if (mods & Qt::ShiftModifier) out += "Shift+";
  if (mods & Qt::MetaModifier) out += "Meta+";
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    out += static_cast<char>('A' + (key - Qt::Key_A));
  else if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
    out += "F" + std::to_string(key - Qt::Key_F1 + 1);
  else if (key == Qt::Key_Comma)
    out += ",";
  else
    out += QKeySequence(key).toString(QKeySequence::PortableText).toStdString();
  return out;
}

KeyRouter::KeyRouter(QWidget* window, ShortcutDispatcher& dispatcher)
    : QObject(window), window_(window), dispatcher_(dispatcher) {
  qApp->installEventFilter(this);
}

KeyRouter::~KeyRouter() {
  if (qApp) qApp->removeEventFilter(this);
}

bool KeyRouter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto* target = static_cast<QWidget*>(watched);
  // A dialog owned by window_ is its own window(), so keys typed there are not routed.
  if (target->window() != window_) return false;
  // An unhandled press travels up to the parents; only its first receiver counts.
  QWidget* focus = QApplication::focusWidget();
  // With no focus widget the window itself counts as first receiver.
  if (focus ? target != focus : target != window_) return false;
  std::string key = shortcut_of(*static_cast<QKeyEvent*>(event));
  if (key.empty() || !dispatcher_.bound(key)) return false;
  // After the focused widget has done its own part (a text field's copy).
  QPointer<QWidget> alive(window_);
  // The key text is copied because the event is gone when the timer fires; window_ as context
  // drops the call if the window is destroyed first.
  QTimer::singleShot(0, window_, [this, alive, key] {
    if (alive) dispatcher_.dispatch(key);
  });
  return false;
}

}  // namespace vx
