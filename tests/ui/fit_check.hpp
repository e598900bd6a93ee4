#pragma once
// Window tests: no caption cut. Every check box and every shown button and one-line label is at least its
// size hint wide, and every shown wrapped label tall enough for its lines.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

inline void expect_texts_fit(QWidget* root) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(root)) continue;
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
  }
  for (QCheckBox* c : root->findChildren<QCheckBox*>())
    EXPECT_GE(c->width(), c->sizeHint().width()) << c->text().toStdString();
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root)) continue;
    if (l->wordWrap())
      EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
    else
      EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
  }
}
