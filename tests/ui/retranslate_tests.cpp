// The re-translation walk over a small widget tree: keyed widgets follow their key, unkeyed
// labels, buttons, group boxes and tabs follow the walk catalogs, typed text is never touched,
// and a text with two translations takes the one of the walk's lookup.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>

#include "ui/retranslate.hpp"

namespace vx {
namespace {

struct Tree {
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  QLabel* keyed_close = nullptr;
  QPushButton* keyed_title = nullptr;
  QLabel* keyed_phone = nullptr;
  QLabel* keyed_print = nullptr;
  QLabel* spaced = nullptr;
  QPushButton* phone = nullptr;
  QLineEdit* edit = nullptr;
  QComboBox* combo = nullptr;
  QPlainTextEdit* notes = nullptr;
  QLabel* two_ways = nullptr;
  QLabel* dashboard_only = nullptr;
  QLabel* bound = nullptr;
  QGroupBox* group = nullptr;
  QTabWidget* tabs = nullptr;
  QLabel* deep = nullptr;

  Tree() {
    QWidget* r = root.get();
    keyed_close = keyed(new QLabel(r), CatalogId::result_list, "close", Lang::uz);
    keyed_title = keyed(new QPushButton(r), CatalogId::control_center, "app_title", Lang::uz);
    keyed_phone =
        keyed(new QLabel(r), CatalogId::control_center, "phone", Lang::uz, QStringLiteral("☎ "), QStringLiteral(":"));
    // A keyed widget whose text alone would read as another key's ("Печать" is print too).
    keyed_print = keyed(new QLabel(r), CatalogId::result_list, "clinic_stamp", Lang::ru);
    spaced = new QLabel(QStringLiteral("  Yopish  "), r);
    phone = new QPushButton(QStringLiteral("☎ Telefon"), r);
    edit = new QLineEdit(QStringLiteral("Yopish"), r);
    combo = new QComboBox(r);
    combo->setEditable(true);
    combo->addItem(QStringLiteral("Telefon"));
    combo->setEditText(QStringLiteral("Yopish"));
    notes = new QPlainTextEdit(QStringLiteral("Yopish"), r);
    two_ways = new QLabel(QStringLiteral("Печать"), r);
    dashboard_only = new QLabel(QStringLiteral("Blanka dizayni"), r);
    bound = new QLabel(QStringLiteral("Yopish"), r);
    bound->setProperty(kBoundProperty, true);
    group = new QGroupBox(QStringLiteral("Yopish"), r);
    tabs = new QTabWidget(r);
    tabs->addTab(new QWidget(), QStringLiteral("Telefon"));
    tabs->addTab(new QWidget(), QString());
    set_catalog_tab_text(tabs, 1, CatalogId::control_center, "language", Lang::uz);
    auto* nest = new QFrame(group);
    deep = new QLabel(QStringLiteral("Telefon"), nest);
  }
};

TEST(Retranslate, KeyedByKeyUnkeyedByTextTypedTextUntouched) {
  Tree t;
  WalkStats stats = translate_widget_tree(t.root.get(), Lang::ru);

  EXPECT_EQ(t.keyed_close->text(), QStringLiteral("Закрыть"));
  EXPECT_EQ(t.keyed_title->text(), QStringLiteral("Пациенты и лабораторные результаты"));  // not a walk catalog
  EXPECT_EQ(t.keyed_phone->text(), QStringLiteral("☎ Телефон:"));
  EXPECT_EQ(t.spaced->text(), QStringLiteral("  Закрыть  "));
  EXPECT_EQ(t.phone->text(), QStringLiteral("☎ Телефон"));
  EXPECT_EQ(t.group->title(), QStringLiteral("Закрыть"));
  EXPECT_EQ(t.deep->text(), QStringLiteral("Телефон"));
  EXPECT_EQ(t.tabs->tabText(0), QStringLiteral("Телефон"));
  EXPECT_EQ(t.tabs->tabText(1), QStringLiteral("Язык программы"));

  EXPECT_EQ(t.edit->text(), QStringLiteral("Yopish"));
  EXPECT_EQ(t.combo->currentText(), QStringLiteral("Yopish"));
  EXPECT_EQ(t.combo->itemText(0), QStringLiteral("Telefon"));
  EXPECT_EQ(t.notes->toPlainText(), QStringLiteral("Yopish"));
  EXPECT_EQ(t.bound->text(), QStringLiteral("Yopish"));
  EXPECT_EQ(t.dashboard_only->text(), QStringLiteral("Blanka dizayni"));
  EXPECT_EQ(stats.by_key, 5);

  // To English: the text "Печать" is both the print and the stamp text; the walk takes print,
  // and a keyed one follows its key.
  translate_widget_tree(t.root.get(), Lang::en);
  EXPECT_EQ(t.two_ways->text(), QStringLiteral("Print"));
  EXPECT_EQ(t.keyed_print->text(), QStringLiteral("Stamp"));
  EXPECT_EQ(t.phone->text(), QStringLiteral("☎ Phone"));
  EXPECT_EQ(t.keyed_phone->text(), QStringLiteral("☎ Phone:"));
  EXPECT_EQ(t.spaced->text(), QStringLiteral("  Close  "));
  EXPECT_EQ(t.edit->text(), QStringLiteral("Yopish"));

  // And back: an unknown code reads as Uzbek.
  translate_widget_tree(t.root.get(), language_of("de"));
  EXPECT_EQ(t.keyed_close->text(), QStringLiteral("Yopish"));
  EXPECT_EQ(t.group->title(), QStringLiteral("Yopish"));
}

TEST(Retranslate, AllWindowsTakesOtherOpenWindowsAndLeavesClosedOnes) {
  QWidget main;
  auto* in_main = new QLabel(QStringLiteral("Yopish"), &main);
  QWidget open_window;
  auto* in_open = new QLabel(QStringLiteral("Yopish"), &open_window);
  open_window.show();
  QWidget closed_window;
  auto* in_closed = new QLabel(QStringLiteral("Yopish"), &closed_window);
  translate_all_windows(&main, Lang::en);
  EXPECT_EQ(in_main->text(), QStringLiteral("Close"));
  EXPECT_EQ(in_open->text(), QStringLiteral("Close"));
  EXPECT_EQ(in_closed->text(), QStringLiteral("Yopish"));
}

}  // namespace
}  // namespace vx
