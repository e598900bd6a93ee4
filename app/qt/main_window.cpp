/*
 * Shows an application's status line above a read-only log. An application must be attached first,
 * since a refresh does nothing without one; after that each refresh copies changed state into the
 * widgets, and closing the window runs the close handler at most once.
 */
#include "app/qt/main_window.hpp"

#include <QCloseEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/vexal_app.hpp"

namespace vx {

PlainMainWindow::PlainMainWindow() {
  auto* central = new QWidget(this);
  auto* lay = new QVBoxLayout(central);
  status_ = new QLabel(central);
  log_ = new QPlainTextEdit(central);
  log_->setReadOnly(true);
  lay->addWidget(status_);
  lay->addWidget(log_, 1);
  setCentralWidget(central);
}

void PlainMainWindow::attach(VexalLISApp* app) {
  app_ = app;
  setWindowTitle(QString::fromStdString(app->title));
  resize(1480, 940);
  setMinimumSize(1180, 740);
  refresh();
}

void PlainMainWindow::refresh() {
  if (!app_) return;
  QString status = QString::fromStdString(app_->status_var + "  |  " + app_->client_var + "  |  " +
                                          app_->protocol_var + "  |  " + app_->count_var);
  if (status_->text() != status) status_->setText(status);
  // An unchanged revision skips the refill, which would also move the reader's scroll position to
  // the bottom.
  if (app_->log_text.revision() != shown_revision_) {
    shown_revision_ = app_->log_text.revision();
    log_->setPlainText(QString::fromStdString(app_->log_text.text()));
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  }
}

void PlainMainWindow::closeEvent(QCloseEvent* ev) {
  if (!closing_) {
    // Set before the call, so a handler that closes the window again is not run a second time.
    closing_ = true;
    if (close_requested) close_requested();
  }
  ev->accept();
}

}  // namespace vx
