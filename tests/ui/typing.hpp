#pragma once
// Window tests: text typed into a field as a user does, key by key.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

// The field's text replaced by `text`; the field sees each key (and says it was edited).
inline void type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(edit, &del);
  for (QChar c : text) {
    QKeyEvent ev(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(edit, &ev);
  }
}
