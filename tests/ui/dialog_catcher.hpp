#pragma once
// Window tests: modal boxes and dialogs closed as soon as they show, each noted with its parent.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <vector>

// Closes every modal dialog as soon as it shows, noting its parent and its text (a box) or kind.
struct DialogCatcher {
  struct Seen {
    QWidget* parent;
    QString what;
  };
  std::vector<Seen> seen;
  QTimer poll;
  DialogCatcher() {
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      auto* box = qobject_cast<QMessageBox*>(d);
      seen.push_back({d->parentWidget(), box ? box->text() : QString::fromLatin1(d->metaObject()->className())});
      d->done(QDialog::Rejected);
    });
    poll.start();
  }
};
