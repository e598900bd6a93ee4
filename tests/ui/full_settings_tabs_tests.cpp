// The full settings window's design and formula tabs in a plain frame over a test application:
// the registry cards and their sketches, the colours they start from, the logo arrows, the
// empty-sections box a save writes as it stands, the single definition name that replaces three,
// and every text whole in each language; pictured with VX_SCREENSHOT_DIR set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>
#include <set>

#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "dialog_catcher.hpp"
#include "fit_check.hpp"
#include "reports/templates.hpp"
#include "tab_frame.hpp"
#include "ui/settings/full_design_tab.hpp"
#include "ui/settings/full_formula_tab.hpp"
#include "ui/settings/settings_widgets.hpp"

using namespace vx;

namespace {

struct FullTabs : ::testing::Test, test::TabFrame {
  void SetUp() override {
    set_log_echo(false);
    dir.create();
  }
  // A fresh application over the preferences, with two patients' results.
  void start(ojson prefs) {
    frame.reset();
    app.reset();
    write_json_atomic(dir.prefs_file(), prefs);
    app = std::make_unique<VexalLISApp>(deps());
    for (auto [s, c, v] : {std::tuple{"S1", "WBC", "6.0"},
                           {"S1", "NEU", "3.0"},
                           {"S1", "LYM", "2.0"},
                           {"S1", "PLT", "250"},
                           {"S2", "NEU", "4.0"},
                           {"S2", "LYM", "1.0"}})
      app->add_result(ojson(hl7_result_item(s, c, v)));
  }
  void open(bool formulas, QSize size = {1366, 768}) {
    frame = std::make_unique<QWidget>();
    frame->resize(size);
    if (formulas)
      build_full_formula_tab(frame.get(), *app);
    else
      build_full_design_tab(frame.get(), *app, frame.get());
    frame->show();
    QApplication::processEvents();
  }
  ojson prefs() { return read_prefs(dir); }
  // The design tab at `size`: the window's minimum gives way to a low screen, so the tab may be
  // narrower than its layout asks.
  void open_design_at(QSize size) {
    open(false);
    frame->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    frame->setMinimumSize(0, 0);
    frame->resize(size);
    QApplication::processEvents();
  }
  // The design tab's two scrolling columns: the template gallery and the clinic form.
  struct Columns {
    QScrollArea* gallery = nullptr;
    QScrollArea* form = nullptr;
  };
  Columns design_columns() {
    QWidget* form = find<QLineEdit>("design_clinic_name");
    QWidget* card =
        frame->findChild<QWidget*>(QStringLiteral("design_card_") + QString::fromStdString(curated_template_keys()[2]));
    Columns out;
    for (QScrollArea* a : frame->findChildren<QScrollArea*>()) {
      if (card && a->isAncestorOf(card)) out.gallery = a;
      if (form && a->isAncestorOf(form)) out.form = a;
    }
    return out;
  }
};

}  // namespace

// On a tab narrower than the gallery and the form side by side (900 px) the form goes under the
// gallery: it never lies over the gallery's cards or its help line, and the
// tab scrolls down, not sideways.
TEST_F(FullTabs, TheDesignTabPutsTheFormUnderTheGalleryRatherThanOverIt) {
  for (const char* code : {"uz", "ru", "en"}) {
    SCOPED_TRACE(code);
    start({{"language", code}});
    open_design_at({900, 560});
    ASSERT_EQ(frame->width(), 900);
    const auto [gallery, column] = design_columns();
    ASSERT_NE(gallery, nullptr);
    ASSERT_NE(column, nullptr);
    ASSERT_NE(gallery, column);
    const auto in_frame = [&](QWidget* w) { return QRect(w->mapTo(frame.get(), QPoint(0, 0)), w->size()); };
    // The gallery's third card stays in its column and the form's column starts under it.
    EXPECT_GE(gallery->viewport()->width(), gallery->widget()->minimumSizeHint().width());
    EXPECT_LE(in_frame(gallery).bottom(), in_frame(column).top());
    EXPECT_GE(column->viewport()->width(), column->widget()->minimumSizeHint().width());
    auto* page = frame->findChild<QScrollArea*>(QStringLiteral("design_tab_scroll"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(page->verticalScrollBar()->maximum(), 0);
  }
}

// On a 1366 x 768 desktop at scale 1.25 (the window 1092 px wide) the gallery and the form stand
// side by side in every language: a long caption does not push the clinic fields under the cards.
TEST_F(FullTabs, TheDesignTabKeepsTwoColumnsOnAScaledDesktopInEachLanguage) {
  for (const char* code : {"uz", "ru", "en"}) {
    SCOPED_TRACE(code);
    start({{"language", code}});
    open_design_at({1092, 614});
    const auto [gallery, column] = design_columns();
    ASSERT_NE(gallery, nullptr);
    ASSERT_NE(column, nullptr);
    const auto in_frame = [&](QWidget* w) { return QRect(w->mapTo(frame.get(), QPoint(0, 0)), w->size()); };
    EXPECT_GT(in_frame(column).left(), in_frame(gallery).right());
    EXPECT_EQ(in_frame(column).top(), in_frame(gallery).top());
    // Neither column is narrower than its contents need.
    EXPECT_GE(gallery->viewport()->width(), gallery->widget()->minimumSizeHint().width());
    EXPECT_GE(column->viewport()->width(), column->widget()->minimumSizeHint().width());
    auto* page = frame->findChild<QScrollArea*>(QStringLiteral("design_tab_scroll"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0);
  }
}

TEST_F(FullTabs, TheDesignTabStartsFromTheRegistryAndItsSaveKeepsTheEmptySectionsBoxAsSet) {
  start({{"language", "en"}, {"preset", "cbc_signal"}, {"print_hide_empty_sections", false}, {"show_stamp", false}});
  open(false);
  EXPECT_EQ(find<QLineEdit>("design_custom_accent")->text(), QStringLiteral("#7C3AED"));
  EXPECT_EQ(find<QLineEdit>("design_custom_soft")->text(), QStringLiteral("#F5F3FF"));
  EXPECT_EQ(find<QLineEdit>("design_document_title")->text(), QStringLiteral("Laboratoriya natijalari"));
  EXPECT_EQ(frame->findChild<QWidget*>(QStringLiteral("margin_top")), nullptr);  // no page margins box
  EXPECT_EQ(find<QPushButton>("design_clear_logo")->text(), QStringLiteral("Clear"));
  EXPECT_TRUE(find<QCheckBox>("design_print_hide_empty_sections")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("design_show_stamp")->isChecked());
  // The texts that stay Uzbek in every language.
  EXPECT_EQ(find<QCheckBox>("design_hide_empty_results")->text(),
            QStringLiteral("Natijasi bo‘sh qatorlarni printda yashirish"));
  std::set<QString> titles;
  for (QGroupBox* g : frame->findChildren<QGroupBox*>()) titles.insert(g->title());
  EXPECT_EQ(titles, (std::set<QString>{QStringLiteral("Clinic and medical report"), QStringLiteral("Rang va o‘lcham"),
                                       QStringLiteral("Print qoidalari")}));
  // Each card: the registry's name and its description.
  EXPECT_EQ(find<QLabel>("design_about_cbc_signal")->text(),
            QString::fromStdString(find_template("cbc_signal")->description));

  // The logo arrows stop at the report's own bounds.
  for (auto [name, high] : {std::pair{"design_print_logo_width", 320}, {"design_print_logo_height", 160}}) {
    auto* spin = find<ArrowSpin>(name);
    spin->set_value_text(QString::number(high - 3));
    for (int i = 0; i < 5; ++i) spin->stepBy(1);
    EXPECT_EQ(spin->value_text(), QString::number(high)) << name;
  }

  find<QCheckBox>("design_print_hide_empty_sections")->setChecked(false);
  DialogCatcher dialogs;
  find<QPushButton>("design_save")->click();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].parent, frame.get());
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Settings saved."));
  const ojson p = prefs();
  EXPECT_EQ(p["print_hide_empty_sections"], false);
  EXPECT_EQ(p["print_compact"], true);
  EXPECT_EQ(p["hide_empty_images"], true);
  EXPECT_EQ(p["print_logo_width"], 320);
  EXPECT_EQ(p["print_logo_height"], 160);
  EXPECT_EQ(p["custom_accent"], "#7C3AED");
  EXPECT_EQ(p["preset"], "cbc_signal");
  EXPECT_EQ(p["show_stamp"], false);

  // A colour that is not #RGB or #RRGGBB is refused with the control center's reason.
  const std::string before = read_text(dir.prefs_file());
  find<QLineEdit>("design_custom_soft")->setText(QStringLiteral("lavender"));
  find<QPushButton>("design_save")->click();
  ASSERT_EQ(dialogs.seen.size(), 2u);
  EXPECT_TRUE(dialogs.seen[1].what.contains(QStringLiteral("#RRGGBB")));
  EXPECT_EQ(read_text(dir.prefs_file()), before);

  // Preview without patients says so, after saving.
  find<QLineEdit>("design_custom_soft")->setText(QStringLiteral("#eee"));
  AppTestAccess::sessions(*app).clear();
  find<QPushButton>("design_preview")->click();
  ASSERT_EQ(dialogs.seen.size(), 3u);
  EXPECT_EQ(dialogs.seen[2].what, QStringLiteral("Select a patient first."));
  EXPECT_EQ(prefs()["custom_soft"], "#eee");
}

TEST_F(FullTabs, AThumbnailDiffersPerTemplateAndLayoutAndMarksTheChosenCard) {
  const auto& keys = curated_template_keys();
  std::set<QByteArray> drawn;
  for (const std::string& key : keys) {
    const QImage img = draw_template_thumb(key, false);
    ASSERT_EQ(img.size(), QSize(kThumbnailWidth, kThumbnailHeight));
    drawn.insert(QByteArray(reinterpret_cast<const char*>(img.constBits()), img.sizeInBytes()));
    EXPECT_NE(draw_template_thumb(key, true), img) << key;
  }
  EXPECT_EQ(drawn.size(), keys.size());

  // The header by layout, in the accent colour: a band, a centred rule, a rule at the left
  // beside a box at the right, else a box at the left and a rule beside it.
  struct Case {
    const char* layout;
    QPoint accent_at;
  };
  for (Case c :
       {Case{"band", {100, 30}}, Case{"center", {90, 44}}, Case{"right", {60, 20}}, Case{"split", {100, 21}}}) {
    SCOPED_TRACE(c.layout);
    std::string key;
    for (const std::string& k : keys)
      if (template_spec(k).layout == c.layout) key = k;
    ASSERT_FALSE(key.empty());
    const QImage img = draw_template_thumb(key, false);
    EXPECT_EQ(img.pixelColor(c.accent_at), QColor(QString::fromStdString(find_template(key)->accent)));
  }
  // The foot by the card's place: a framed curve, a ring, bars.
  const QColor page(Qt::white);
  const QImage first = draw_template_thumb(keys[0], false), second = draw_template_thumb(keys[1], false),
               third = draw_template_thumb(keys[2], false);
  EXPECT_EQ(first.pixelColor(22, 185), QColor(QString::fromStdString(find_template(keys[0])->soft)));
  EXPECT_EQ(second.pixelColor(22, 185), page);
  EXPECT_EQ(second.pixelColor(132, 183), QColor(QString::fromStdString(find_template(keys[1])->accent)));
  EXPECT_EQ(third.pixelColor(147, 200), QColor(QString::fromStdString(find_template(keys[2])->accent)));
  EXPECT_EQ(third.pixelColor(147, 185), page);
}

TEST_F(FullTabs, ADefinitionSavedHereKeepsOnlyTheTypedNameWhichEveryLanguageShows) {
  start({{"language", "ru"}});
  ojson& defs = AppTestAccess::workspace(*app).data()["definitions"];
  defs["NOTE"] = {{"code", "NOTE"},    {"name_uz", "Izoh"}, {"name_ru", "Заметка"}, {"name_en", "Note"},
                  {"name", "Заметка"}, {"mode", "manual"},  {"order", 4},           {"default_value", "-"}};
  app->refresh_all_sessions();
  open(true);
  auto* list = find<QTreeWidget>("formula_list");
  ASSERT_NE(item_of(list, "NOTE"), nullptr);
  EXPECT_EQ(item_of(list, "NOTE")->text(2), QStringLiteral("manual"));  // the stored word
  list->setCurrentItem(item_of(list, "NOTE"));
  EXPECT_EQ(find<QLineEdit>("formula_name")->text(), QStringLiteral("Заметка"));
  EXPECT_EQ(frame->findChild<QLineEdit*>(QStringLiteral("formula_name_uz")), nullptr);
  find<QLineEdit>("formula_name")->setText(QStringLiteral(" Izoh qatori "));
  find<QPushButton>("formula_save")->click();

  const ojson& note = AppTestAccess::workspace(*app).data()["definitions"]["NOTE"];
  EXPECT_EQ(note, (ojson{{"code", "NOTE"},
                         {"name", "Izoh qatori"},
                         {"mode", "manual"},
                         {"formula", ""},
                         {"unit", ""},
                         {"reference", ""},
                         {"decimals", 2},
                         {"enabled", true},
                         {"order", 4},
                         {"default_value", "-"}}));
  EXPECT_EQ((*row_of("S1", "NOTE"))["test_name"], "Izoh qatori");
  EXPECT_EQ(item_of(list, "NOTE")->text(1), QStringLiteral("Izoh qatori"));
  // The file holds the same record.
  const ojson stored = read_json_file(dir.workspace_file()).value.value();
  EXPECT_FALSE(stored["definitions"]["NOTE"].contains("name_ru"));
}

TEST_F(FullTabs, TheReadyFormulasAreNamedInUzbekAndTheErrorsStayUzbek) {
  start({{"language", "en"}});
  open(true);
  auto* ready = find<QTreeWidget>("formula_ready");
  ASSERT_EQ(ready->topLevelItemCount(), 6);
  EXPECT_EQ(ready->topLevelItem(3)->text(1), QStringLiteral("Neytrofil/Limfotsit nisbati"));
  find<QPushButton>("formula_add_all")->click();
  auto* list = find<QTreeWidget>("formula_list");
  ASSERT_EQ(list->topLevelItemCount(), 6);
  EXPECT_EQ(item_of(list, "NLR")->text(1), QStringLiteral("Neytrofil/Limfotsit nisbati"));
  EXPECT_EQ(item_of(list, "NLR")->text(2), QStringLiteral("formula"));
  const ojson& nlr = AppTestAccess::workspace(*app).data()["definitions"]["NLR"];
  EXPECT_FALSE(nlr.contains("name_en"));
  EXPECT_EQ(nlr["order"], 4);
  EXPECT_EQ((*row_of("S1", "NLR"))["value"], "1.50");
  EXPECT_EQ((*row_of("S1", "NLR"))["test_name"], "Neytrofil/Limfotsit nisbati");
  EXPECT_EQ(find<QLineEdit>("formula_name")->text(), QStringLiteral("Monotsit/Limfotsit nisbati"));  // MONO_LYM

  DialogCatcher boxes;
  find<QPushButton>("formula_new")->click();
  find<QPushButton>("formula_save")->click();
  find<QLineEdit>("formula_code")->setText(QStringLiteral("x"));
  find<QComboBox>("formula_mode")->setCurrentIndex(1);
  find<QPushButton>("formula_save")->click();
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Kod kiriting."));
  EXPECT_EQ(boxes.seen[1].what, QStringLiteral("Formula kiriting."));
  EXPECT_EQ(list->topLevelItemCount(), 6);
}

// Every caption whole in each language, at 1366x768 and larger, with data; with
// VX_SCREENSHOT_DIR set, each tab pictured.
TEST_F(FullTabs, EveryTextFitsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    for (bool formulas : {false, true}) {
      for (QSize size : {QSize(1366, 768), QSize(1680, 1000)}) {
        SCOPED_TRACE(std::string(lang) + (formulas ? " formulas " : " design ") + std::to_string(size.width()));
        start({{"language", lang},
               {"clinic_name", "Shifo Diagnostika Markazi"},
               {"clinic_info", "Toshkent, Navoiy 12 · +998 71 200 00 00"},
               {"preset", "royal_blue"}});
        std::vector<const FormulaPreset*> some{&FORMULA_PRESETS[0], &FORMULA_PRESETS[3]};
        app->add_formula_presets(some, NameForm::single);
        open(formulas, size);
        if (formulas) {
          auto* list = find<QTreeWidget>("formula_list");
          list->setCurrentItem(item_of(list, "NLR"));
        }
        QApplication::processEvents();
        expect_texts_fit(frame.get());
        if (out) {
          const QString name = QStringLiteral("%1/full_%2_tab_%3_%4.png")
                                   .arg(QString::fromUtf8(out), formulas ? "formula" : "design",
                                        QString::fromLatin1(lang), QString::number(size.width()));
          EXPECT_TRUE(frame->grab().save(name));
        }
      }
    }
  }
}
