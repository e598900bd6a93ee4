/*
 * Shows boxes and a save dialog over a window that may close before they are needed. Both hold it
 * in a QPointer, which turns null once the widget is destroyed, so the parent is looked up at each
 * call.
 */
#include "ui/window_messages.hpp"

#include <QFileDialog>
#include <QMessageBox>

#include "ui/plain_text.hpp"

namespace vx {

void WindowMessageSink::show(Kind kind, const std::string& title, const std::string& text) {
  QWidget* parent = window_.data();
  // The fallback is held by reference and has to outlive this sink.
  if (!parent) return fallback_.show(kind, title, text);
  const QString t = QString::fromStdString(title), m = QString::fromStdString(text);
  switch (kind) {
    case Kind::info: plain_box(parent, QMessageBox::Information, t, m); break;
    case Kind::warning: plain_box(parent, QMessageBox::Warning, t, m); break;
    case Kind::error: plain_box(parent, QMessageBox::Critical, t, m); break;
  }
}

SaveFileDialog save_file_dialog_over(QWidget* parent) {
  QPointer<QWidget> over(parent);
  return [over](const SaveFileRequest& req) -> std::optional<std::filesystem::path> {
    const QString name = QFileDialog::getSaveFileName(
        over.data(), QString::fromStdString(req.title), QString::fromStdString(req.proposed_name),
        QString::fromStdString(req.filter_name + " (" + req.filter_pattern + ")"));
    // A cancelled dialog returns an empty name, which becomes no path.
    if (name.isEmpty()) return std::nullopt;
    std::filesystem::path path = name.toStdString();
    // "report" gains the suffix; "report.pdf" stays as typed.
    if (path.extension().empty()) path += req.default_suffix;
    return path;
  };
}

}  // namespace vx
