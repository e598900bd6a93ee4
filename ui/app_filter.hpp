#pragma once
// An event filter over the whole application, installed once however often it is asked for: a
// later call, or one after a test made a new application, finds it by its name.
#include <QCoreApplication>
#include <QString>

namespace vx {

template <class Filter>
void install_app_filter_once(const char* name) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->findChild<Filter*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly)) return;
  auto* filter = new Filter(app);
  filter->setObjectName(QString::fromLatin1(name));
  app->installEventFilter(filter);
}

}  // namespace vx
