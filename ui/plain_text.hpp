#pragma once
// Text from the analyzer, a file, the platform or the user shown as written. A QLabel, a message
// box and a tooltip read text that looks like markup as rich text: a name "<b>x</b>" would show
// bold, a "<script>" one blank, an error page as a page. These show every character as it is.
#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

namespace vx {

// A label whose text is never read as markup.
QLabel* plain_label(const QString& text, QWidget* parent);
QLabel* plain_label(QWidget* parent);

// A tooltip that shows `text` literally: unchanged when Qt would show it as plain text anyway,
// else escaped inside a paragraph that keeps its line breaks and spaces.
QString plain_tip(const QString& text);

// A modal message box with its text as written; the button pressed.
QMessageBox::StandardButton plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace vx
