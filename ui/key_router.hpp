#pragma once
// Routes key presses anywhere in one main window to its ShortcutDispatcher. No QShortcut is used
// (two on one key never fire); the press first reaches the focused widget as usual, so a text
// field's own Ctrl+C copies, and the window's handlers run right after it.
#include <QObject>
#include <QString>

#include <string>

#include "ui_model/shortcuts.hpp"

class QKeyEvent;
class QWidget;

namespace vx {

// "Ctrl+Shift+P", "F11", "Ctrl+," for a key event; empty for a lone modifier.
std::string shortcut_of(const QKeyEvent& event);

class KeyRouter : public QObject {
  Q_OBJECT
 public:
  KeyRouter(QWidget* window, ShortcutDispatcher& dispatcher);
  ~KeyRouter() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  ShortcutDispatcher& dispatcher_;
};

}  // namespace vx
