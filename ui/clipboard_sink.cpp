/*
 * Puts a report or plain text on the desktop clipboard. put_html first takes the document out of
 * its payload and then offers it beside the plain text, so the program that pastes can choose
 * either form. Both methods return false with a short error text when there is no clipboard, and
 * the error pointer may be null.
 */
#include "ui/clipboard_sink.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "reports/clipboard.hpp"

namespace vx {

namespace {
QClipboard* desktop_clipboard(std::string* error) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard && error) *error = "Clipboard band";
  return clipboard;
}
}  // namespace

bool QtClipboardSink::put_html(const std::string& payload, const std::string& plain, std::string* error) {
  // The payload is read before the clipboard is touched, so a refused one leaves the clipboard's
  // content as it was.
  const std::optional<HtmlClipboardContent> content = read_html_clipboard(payload);
  if (!content) {
    if (error) *error = "Clipboard HTML";
    return false;
  }
  QClipboard* clipboard = desktop_clipboard(error);
  if (!clipboard) return false;
  auto* mime = new QMimeData;  // the clipboard takes it
  mime->setHtml(QString::fromUtf8(content->html.data(), static_cast<qsizetype>(content->html.size())));
  mime->setText(QString::fromUtf8(plain.data(), static_cast<qsizetype>(plain.size())));
  clipboard->setMimeData(mime);
  return true;
}

bool QtClipboardSink::put_text(const std::string& text, std::string* error) {
  QClipboard* clipboard = desktop_clipboard(error);
  if (!clipboard) return false;
  clipboard->clear();
  clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return true;
}

}  // namespace vx
