/*
 * Builds labels, tooltips and message boxes that show text literally. Labels and boxes get Qt's
 * plain text format; a tooltip has no such setting, so its text is escaped instead.
 */
#include "ui/plain_text.hpp"

#include <QLabel>
#include <QTextDocument>

namespace vx {

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

QLabel* plain_label(QWidget* parent) { return plain_label(QString(), parent); }

QString plain_tip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // The paragraph tag makes Qt decode the escapes; without it they would show.
  return QStringLiteral("<p style=\"white-space: pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QMessageBox::StandardButton plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace vx
