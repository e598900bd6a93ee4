#pragma once
// Window tests of a settings tab built into a plain frame over a test application: the two, torn
// down frame first, and lookups of the tab's widgets, list rows and the sessions' rows.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QWidget>

#include <memory>
#include <string>

#include "app_fixture.hpp"

namespace vx::test {

struct TabFrame : AppSeams {
  std::unique_ptr<VexalLISApp> app;
  std::unique_ptr<QWidget> frame;

  ~TabFrame() {
    frame.reset();
    app.reset();
  }
  template <class W>
  W* find(const char* name) {
    W* w = frame->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // The list row that stands for the code.
  static QTreeWidgetItem* item_of(QTreeWidget* list, const char* code) {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->data(0, Qt::UserRole).toString() == QString::fromLatin1(code))
        return list->topLevelItem(i);
    return nullptr;
  }
  // The row of the code in the session of the key.
  const ojson* row_of(const std::string& key, const std::string& code) {
    const ojson* s = app->current_sessions().peek(key);
    if (!s) return nullptr;
    for (const ojson& r : (*s)["rows"])
      if (r.value("test_code", "") == code) return &r;
    return nullptr;
  }
};

}  // namespace vx::test
