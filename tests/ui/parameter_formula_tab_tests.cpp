// The parameter and formula tabs in a plain frame over a test application: their widgets drive
// the profile and the workspace, and the loaded sessions and the next result follow; pictured in
// each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "dialog_catcher.hpp"
#include "fit_check.hpp"
#include "patients/profiles.hpp"
#include "tab_frame.hpp"
#include "ui/settings/formula_tab.hpp"
#include "ui/settings/parameter_tab.hpp"

using namespace vx;

namespace {

// Builds a tab over a real application and checks that what is typed and clicked there reaches the
// loaded sessions, the stored preferences and the next result. SetUp makes the directory, and
// start builds the application on it with sessions S1 and S2. A test then calls open to put one of
// the two tabs into a plain frame, finds widgets by object name and reads the outcome back with
// row_of. The tabs work on the application by reference, so the frame has to go before the
// application does.
struct Tabs : ::testing::Test, test::TabFrame {
  void SetUp() override {
    set_log_echo(false);
    dir.create();
    start();
  }
  void start() {
    // The frame goes first: its widgets were built over the old application, which the next line
    // destroys.
    frame.reset();
    app = std::make_unique<VexalLISApp>(deps());
    // Only the first entry spells out std::tuple; the element type is deduced from it and the
    // braced entries convert to it. The numbers give easy ratios: NEU / LYM is 3.0 / 2.0 in S1 and
    // 4.0 / 1.0 in S2.
    for (auto [s, c, v] : {std::tuple{"S1", "WBC", "6.0"},
                           {"S1", "NEU", "3.0"},
                           {"S1", "LYM", "2.0"},
                           {"S1", "MON", "0.5"},
                           {"S2", "WBC", "8.0"},
                           {"S2", "NEU", "4.0"},
                           {"S2", "LYM", "1.0"}})
      receive(s, c, v);
  }
  void receive(const std::string& sample, const std::string& code, const std::string& value) {
    app->add_result(ojson(hl7_result_item(sample, code, value)));
  }
  void open(bool formulas, int width = 1366, int height = 768) {
    // A second open destroys the earlier frame, so widget pointers taken from it must not be used
    // afterwards.
    frame = std::make_unique<QWidget>();
    frame->resize(width, height);
    if (formulas)
      build_formula_tab(frame.get(), *app);
    else
      build_parameter_tab(frame.get(), *app, frame.get());
    frame->show();
    QApplication::processEvents();
  }
  void choose(QTreeWidget* list, const char* code) {
    QTreeWidgetItem* item = item_of(list, code);
    // A fatal assertion leaves only this helper; the calling test runs on with its old selection.
    ASSERT_NE(item, nullptr) << code;
    list->setCurrentItem(item);
  }
  void settle(DialogCatcher& boxes, std::size_t count) {
    // Ends at the first moment enough boxes were seen, or when the wait gives up. The outcome is
    // not passed on, so callers assert the count themselves.
    wait_for([&] {
      QApplication::processEvents();
      return boxes.seen.size() >= count;
    });
  }
};

}  // namespace

TEST_F(Tabs, OpeningImportsTheSessionsCodesAndARenameReachesTheSessionsAndTheNextResult) {
  // Put straight into the sessions, past add_result, and before the tab opens: CRP can then only
  // come from the import, as the fifth code after the four of start.
  AppTestAccess::sessions(*app).emplace("S9", test_session("S9", "Ali", "2026-01-01 10:00:00", {"CRP"}));
  open(false);
  auto* list = find<QTreeWidget>("param_list");
  ASSERT_EQ(list->topLevelItemCount(), 5);
  EXPECT_EQ(list->topLevelItem(4)->text(1), QStringLiteral("CRP"));
  choose(list, "WBC");
  EXPECT_EQ(find<QLineEdit>("param_code")->text(), QStringLiteral("WBC"));
  EXPECT_TRUE(find<QLineEdit>("param_code")->isReadOnly());
  EXPECT_EQ(find<QLineEdit>("param_order")->text(), QStringLiteral("1"));
  find<QLineEdit>("param_name_uz")->setText(QStringLiteral("Leykotsitlar"));
  // A negative order does not stop the save; the confirmation still comes.
  find<QLineEdit>("param_order")->setText(QStringLiteral("-3"));
  // Has to exist before the click, so that a box shown during the save is already watched.
  DialogCatcher boxes;
  find<QPushButton>("param_save")->click();
  settle(boxes, 1);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].parent, frame.get());
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Sozlamalar saqlandi."));
  EXPECT_EQ((*row_of("S1", "WBC"))["test_name"], "Leykotsitlar");
  EXPECT_EQ((*row_of("S2", "WBC"))["test_name"], "Leykotsitlar");
  // The selection outlives the save; the check also guards the front() below.
  ASSERT_FALSE(list->selectedItems().isEmpty());
  EXPECT_EQ(list->selectedItems().front()->text(2), QStringLiteral("Leykotsitlar"));
  // S3 did not exist at the time of the save, so its name must come from the stored profile and
  // not from a renamed row.
  receive("S3", "WBC", "4.4");
  EXPECT_EQ((*row_of("S3", "WBC"))["test_name"], "Leykotsitlar");
}

TEST_F(Tabs, ADoubleClickDisablesACodeEverywhereAndTheSearchNarrowsTheList) {
  open(false);
  auto* list = find<QTreeWidget>("param_list");
  choose(list, "LYM");
  // The signal is raised by hand, so no mouse position or visible row is needed.
  emit list->itemDoubleClicked(list->currentItem(), 0);
  // Looked up again, because a refresh of the list may have replaced its items.
  QTreeWidgetItem* lym = item_of(list, "LYM");
  ASSERT_NE(lym, nullptr);
  EXPECT_EQ(lym->text(0), QStringLiteral("\u2014"));
  EXPECT_EQ(lym->foreground(0).color(), QColor(QStringLiteral("#94A3B8")));
  EXPECT_FALSE(find<QCheckBox>("param_active")->isChecked());
  EXPECT_EQ(row_of("S1", "LYM"), nullptr);
  // S2 lost its LYM row as well, and a new result for a disabled code does not bring it back.
  receive("S2", "LYM", "1.1");
  EXPECT_EQ(row_of("S2", "LYM"), nullptr);
  // Enable all marks it active; the rows taken away stay away.
  find<QPushButton>("param_enable_all")->click();
  EXPECT_EQ(item_of(list, "LYM")->text(0), QStringLiteral("\u2713"));
  EXPECT_EQ(row_of("S1", "LYM"), nullptr);
  // Lower case finds NEU, so the search ignores case.
  find<QLineEdit>("param_search")->setText(QStringLiteral("ne"));
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("NEU"));
  EXPECT_TRUE(list->selectedItems().isEmpty());
}

TEST_F(Tabs, TheGraphBoxSavesItsCodesAndConfirms) {
  open(false);
  find<QCheckBox>("graph_indicators")->setChecked(true);
  EXPECT_EQ(find<QLineEdit>("graph_curve_codes")->text(), QStringLiteral("WBC,RBC,PLT"));
  // Typed in lower case with a semicolon and a blank; stored as "CRP,WBC", while the field keeps
  // the text as typed.
  find<QLineEdit>("graph_indicator_codes")->setText(QStringLiteral("crp; wbc"));
  DialogCatcher boxes;
  find<QPushButton>("graph_save")->click();
  settle(boxes, 1);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Saqlandi"));
  const ojson prefs = read_json_file(dir.prefs_file()).value.value();
  EXPECT_EQ(prefs["graph_indicator_codes"], "CRP,WBC");
  EXPECT_EQ(prefs["graph_extra_indicators"], true);
  EXPECT_EQ(find<QLineEdit>("graph_indicator_codes")->text(), QStringLiteral("crp; wbc"));
}

TEST_F(Tabs, AddAllAndAFormulaTypedInTheFormComputeInEverySession) {
  open(true);
  auto* list = find<QTreeWidget>("formula_list");
  EXPECT_EQ(find<QTreeWidget>("formula_ready")->topLevelItemCount(), 6);
  find<QPushButton>("formula_add_all")->click();
  ASSERT_EQ(list->topLevelItemCount(), 6);
  ASSERT_FALSE(list->selectedItems().isEmpty());
  EXPECT_EQ(list->selectedItems().front()->text(0), QStringLiteral("MONO_LYM"));
  EXPECT_EQ(find<QComboBox>("formula_mode")->currentText(), QStringLiteral("formula"));
  // 3.0 / 2.0 with two decimals.
  EXPECT_EQ((*row_of("S1", "NLR"))["value"], "1.50");
  EXPECT_EQ((*row_of("S2", "NLR"))["value"], "4.00");

  find<QPushButton>("formula_new")->click();
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_EQ(find<QLineEdit>("formula_decimals")->text(), QStringLiteral("2"));
  // Becomes NEU_X2: upper case, with the two blanks turned into one underscore.
  find<QLineEdit>("formula_code")->setText(QStringLiteral("neu  x2"));
  // Index 1 is the formula mode, which is why the save with an empty formula is refused and stores
  // no definition.
  find<QComboBox>("formula_mode")->setCurrentIndex(1);
  DialogCatcher boxes;
  find<QPushButton>("formula_save")->click();
  settle(boxes, 1);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Formula kiriting."));
  EXPECT_FALSE(app->patient_workspace().data()["definitions"].contains("NEU_X2"));
  find<QLineEdit>("formula_text")->setText(QStringLiteral("{NEU} * 2"));
  // More than the limit: 12 is cut to 8 decimals, so 3.0 * 2 reads "6.00000000".
  find<QLineEdit>("formula_decimals")->setText(QStringLiteral("12"));
  find<QPushButton>("formula_save")->click();
  EXPECT_EQ((*row_of("S1", "NEU_X2"))["value"], "6.00000000");
  EXPECT_EQ((*row_of("S2", "NEU_X2"))["value"], "8.00000000");
  EXPECT_EQ(list->selectedItems().front()->text(0), QStringLiteral("NEU_X2"));
  // The next result of a session takes the formula too.
  receive("S2", "NEU", "5.0");
  // The new NEU of 5.0 replaces 4.0, and the dependent row follows: 5.0 * 2.
  EXPECT_EQ((*row_of("S2", "NEU_X2"))["value"], "10.00000000");

  // Delete takes the code field; the rows go from every session.
  find<QPushButton>("formula_delete")->click();
  EXPECT_EQ(row_of("S1", "NEU_X2"), nullptr);
  EXPECT_EQ(row_of("S2", "NEU_X2"), nullptr);
  // The six ready formulas remain.
  EXPECT_EQ(list->topLevelItemCount(), 6);
  EXPECT_TRUE(find<QLineEdit>("formula_code")->text().isEmpty());
}

TEST_F(Tabs, APlainRowStoresTheShownPatientsValueAndRecalculateRereadsTheSessions) {
  // The typed value belongs to the shown patient alone: S1 gets "ok", trimmed, while S2 gets the
  // row with an empty value.
  app->note_shown_patient("S1", "");
  open(true);
  find<QLineEdit>("formula_code")->setText(QStringLiteral("note"));
  find<QLineEdit>("formula_value")->setText(QStringLiteral(" ok "));
  find<QPushButton>("formula_save")->click();
  EXPECT_EQ((*row_of("S1", "NOTE"))["value"], "ok");
  EXPECT_EQ((*row_of("S2", "NOTE"))["value"], "");
  // Empties the form first, so the fields checked below are filled by the selection and not left
  // over from typing.
  find<QPushButton>("formula_new")->click();
  auto* list = find<QTreeWidget>("formula_list");
  choose(list, "NOTE");
  EXPECT_EQ(find<QLineEdit>("formula_value")->text(), QStringLiteral("ok"));
  // The Russian name was never typed; the code stands in for it.
  EXPECT_EQ(find<QLineEdit>("formula_name_ru")->text(), QStringLiteral("NOTE"));
  // Recalculate: a formula stored behind the tab's back computes without a save.
  AppTestAccess::workspace(*app).data()["definitions"]["TWICE"] = {
      {"code", "TWICE"}, {"mode", "formula"}, {"formula", "{WBC} * 2"}, {"decimals", 0}};
  find<QPushButton>("formula_recalc")->click();
  // 8.0 * 2 with no decimals.
  EXPECT_EQ((*row_of("S2", "TWICE"))["value"], "16");
  EXPECT_EQ(list->topLevelItemCount(), 2);
  EXPECT_TRUE(list->selectedItems().isEmpty());
}

// Every caption whole in each language, at 1366x768 and larger; with VX_SCREENSHOT_DIR set, each
// tab pictured with data.
TEST_F(Tabs, EveryTextFitsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    for (bool formulas : {false, true}) {
      for (QSize size : {QSize(1366, 768), QSize(1680, 1000)}) {
        SCOPED_TRACE(std::string(lang) + (formulas ? " formulas " : " parameters ") + std::to_string(size.width()));
        // Written before start, since the application built there has to find the language in its
        // preferences.
        write_json_atomic(dir.prefs_file(), ojson{{"language", lang}});
        start();
        // NLR must be among these two, as the formula round selects it below.
        std::vector<const FormulaPreset*> some{&FORMULA_PRESETS[0], &FORMULA_PRESETS[3]};
        app->add_formula_presets(some);
        open(formulas, size.width(), size.height());
        if (formulas)
          choose(find<QTreeWidget>("formula_list"), "NLR");
        else
          choose(find<QTreeWidget>("param_list"), "NEU");
        // Lets the filled form settle its layout before the texts are measured.
        QApplication::processEvents();
        expect_texts_fit(frame.get());
        if (out) {
          const QString name = QStringLiteral("%1/%2_tab_%3_%4.png")
                                   .arg(QString::fromUtf8(out), formulas ? "formula" : "parameter",
                                        QString::fromLatin1(lang), QString::number(size.width()));
          // save returns false when the folder does not exist, which fails the test.
          EXPECT_TRUE(frame->grab().save(name));
        }
      }
    }
  }
}
