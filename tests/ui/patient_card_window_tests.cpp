// The patient card in the real main window: opened from the dashboard, its fields, a save that
// reaches the workspace file, hide and restore, the gender marks, one card per key; pictured in
// each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>

#include <QScrollBar>

#include "held_window.hpp"
#include "app_test_access.hpp"
#include "rebuild.hpp"
#include "common/json_io.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Message boxes noted and closed as they show.
struct Boxes {
  std::vector<QString> texts;
  QTimer poll;
  Boxes() {
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text());
        box->done(QMessageBox::Ok);
      }
    });
    poll.start();
  }
};

ojson row(const char* code, const char* value, const char* uid) {
  return ojson{{"test_code", code}, {"test_name", code},        {"value", value},
               {"unit", "g/L"},     {"reference_range", "1-9"}, {"_v65_uid", uid}};
}

struct CardWindow : ::testing::Test, test::HeldWindowSeams {
  void SetUp() override {
    dir.create();
    build();
  }
  void build() {
    build_window();
    window->resize(1400, 860);
    AppTestAccess::sessions(*app).emplace(
        "S1", ojson{{"key", "S1"},
                    {"patient_name", "Aliyev Anvar"},
                    {"patient_id", "P-1"},
                    {"sample_id", "S1"},
                    {"birth_date", "1990-05-07"},
                    {"gender", "Boshqa"},
                    {"phone", "+998901234567"},
                    {"last_timestamp", "2026-01-10 09:00:00"},
                    {"rows", ojson::array({row("WBC", "5.2", "WBC#1"), row("HGB", "150", "HGB#1"),
                                           row("PLT", "210", "PLT#1")})}});
    app->dashboard_refresh();
  }
  PatientCardWindow* open_from_dashboard() {
    auto* edit = window->dashboard()->findChild<QPushButton*>(QStringLiteral("dash_edit"));
    EXPECT_NE(edit, nullptr);
    if (!edit) return nullptr;
    window->dashboard()->list_and_show("S1");
    edit->click();
    return window->card_window("S1");
  }
  // 20 ms after the build the gender list gives way to the two marks.
  static bool marks_shown(PatientCardWindow* card) {
    return wait_for([&] {
      QApplication::processEvents();
      return card->gender_marks();
    });
  }
};

}  // namespace

TEST_F(CardWindow, OpensFromTheDashboardWithTheStoredDetailsAndOneCardPerKey) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title_label()->text(), QStringLiteral("Aliyev Anvar"));
  EXPECT_EQ(card->day_box()->currentText(), QStringLiteral("07"));
  EXPECT_EQ(card->month_box()->currentText(), QStringLiteral("05"));
  EXPECT_EQ(card->year_box()->currentText(), QStringLiteral("1990"));
  EXPECT_EQ(card->gender_box()->currentText(), QStringLiteral("Boshqa"));
  EXPECT_EQ(card->results()->topLevelItemCount(), 3);
  // 20 ms later the list gives way to two marks; "other" shows neither.
  ASSERT_TRUE(marks_shown(card));
  EXPECT_FALSE(card->male_box()->isChecked());
  EXPECT_FALSE(card->female_box()->isChecked());
  // The same key raises the open card; after the header's close a new one is built.
  window->open_patient_card("S1", window->dashboard());
  EXPECT_EQ(window->card_window("S1"), card);
  QPointer<PatientCardWindow> gone(card);
  card->close_button()->click();
  wait_for([&] {
    QApplication::processEvents();
    return gone.isNull();
  });
  EXPECT_EQ(window->card_window("S1"), nullptr);
  PatientCardWindow* again = open_from_dashboard();
  ASSERT_NE(again, nullptr);
  // An unknown key opens nothing and says so.
  Boxes boxes;
  window->open_patient_card("nobody", window->dashboard());
  wait_for([&] {
    QApplication::processEvents();
    return !boxes.texts.empty();
  });
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("Bemor topilmadi."));
}

TEST_F(CardWindow, ASaveReachesTheWorkspaceFileAndKeepsWhatWasNotTouched) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(marks_shown(card));
  card->entry("patient_name")->setText(QStringLiteral("  Aliyev Anvar Valiyevich "));
  card->entry("doctor")->setText(QStringLiteral("Dr. K"));
  card->comment()->setPlainText(QStringLiteral("first visit"));
  Boxes boxes;
  card->save_button()->click();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("Bemor ma\u2019lumotlari saqlandi."));
  EXPECT_EQ(card->title_label()->text(), QStringLiteral("Aliyev Anvar Valiyevich"));
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  const ojson& f = file["patients"]["S1"]["fields"];
  EXPECT_EQ(f["patient_name"], "Aliyev Anvar Valiyevich");
  EXPECT_EQ(f["birth_date"], "07.05.1990");
  EXPECT_EQ(f["gender"], "");  // the marks showed neither: what the card shows is saved
  EXPECT_EQ(f["doctor"], "Dr. K");
  EXPECT_EQ(f["comment"], "first visit");
  EXPECT_EQ((*app->current_sessions().peek("S1"))["doctor"], "Dr. K");

  // Ticking a mark changes the gender; an impossible date saves nothing.
  card->female_box()->setChecked(true);
  card->day_box()->setCurrentText(QStringLiteral("31"));
  card->month_box()->setCurrentText(QStringLiteral("02"));
  boxes.texts.clear();
  card->save_button()->click();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("Tug\u2018ilgan sana noto\u2018g\u2018ri."));
  card->day_box()->setCurrentText(QStringLiteral("07"));
  card->month_box()->setCurrentText(QStringLiteral("05"));
  card->save_button()->click();
  EXPECT_EQ(ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"]["gender"], "female");

  // A workspace that cannot be written says so.
  fs::remove(dir.workspace_file());
  fs::create_directories(dir.workspace_file() / "held");
  boxes.texts.clear();
  card->save_button()->click();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("Ma’lumotlar saqlanmadi."));
}

// A stored birth date whose year the list lacks opens with the year empty; saving the card
// untouched succeeds, keeps that date and saves the other fields.
TEST_F(CardWindow, ABirthDateTheYearListCannotShowIsKeptBySavingTheCard) {
  window->show();
  for (const char* stored : {"1899-12-31", "2031-01-01"}) {
    SCOPED_TRACE(stored);
    (*AppTestAccess::sessions(*app).find("S1"))["birth_date"] = stored;
    AppTestAccess::workspace(*app).patient_record("S1")["fields"] = ojson{{"birth_date", stored}};
    PatientCardWindow* card = open_from_dashboard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->year_box()->currentText(), QString());
    const QString doctor = QStringLiteral("Dr. K ") + QString::fromLatin1(stored);  // a change in each round
    card->entry("doctor")->setText(doctor);
    Boxes boxes;
    card->save_button()->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Bemor ma’lumotlari saqlandi."));
    card->save_button()->click();  // and again, after the first save
    const ojson f = ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"];
    EXPECT_EQ(f["birth_date"], stored);
    EXPECT_EQ(f["doctor"], doctor.toStdString());
    QPointer<PatientCardWindow> gone(card);
    card->close_button()->click();
    wait_for([&] {
      QApplication::processEvents();
      return gone.isNull();
    });
  }
}

// The card saves what it shows, not what the record holds meanwhile, and Ctrl+S saves from any
// of its fields, a drop-down list with the focus included.
TEST_F(CardWindow, CtrlSFromAnyFieldSavesWhatTheCardShows) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(marks_shown(card));
  ASSERT_FALSE(card->male_box()->isChecked() || card->female_box()->isChecked());
  // Another window writes the record while the card is open.
  AppTestAccess::workspace(*app).patient_record("S1")["fields"]["gender"] = "female";
  QWidget* fields[] = {card->year_box(), card->entry("doctor"), card->comment()};
  const char* doctors[] = {"Dr. A", "Dr. B", "Dr. C"};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(fields[i]->objectName().toStdString());
    card->activateWindow();  // the user works in the card (the last box may have taken it)
    if (!wait_for([&] {
          QApplication::processEvents();
          return card->isActiveWindow();
        }))
      GTEST_SKIP() << "no active window on this platform";
    card->entry("doctor")->setText(QString::fromLatin1(doctors[i]));
    fields[i]->setFocus();
    QApplication::processEvents();
    Boxes boxes;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, QStringLiteral("\x13"));
    QApplication::sendEvent(fields[i], &press);
    QApplication::processEvents();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Bemor ma\u2019lumotlari saqlandi."));
    const ojson f = ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"];
    EXPECT_EQ(f["doctor"], doctors[i]);
    EXPECT_EQ(f["gender"], "");
    EXPECT_EQ(f["birth_date"], "07.05.1990");
  }
}

TEST_F(CardWindow, TheContactButtonsUseThePhoneAsTypedBeforeItIsSaved) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  card->entry("phone")->setText(QStringLiteral(" 93 555 44 33 "));
  card->contact_button("telegram")->click();
  held.run_all();
  ASSERT_FALSE(urls->opened.empty());
  EXPECT_EQ(urls->opened[0], "tg://resolve?phone=998935554433");
  EXPECT_EQ((*app->current_sessions().peek("S1"))["phone"], "+998901234567");  // nothing saved
}

TEST_F(CardWindow, HiddenRowsLeaveTheListAndComeBackOnRestore) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  QTreeWidget* list = card->results();
  list->topLevelItem(0)->setSelected(true);
  list->topLevelItem(2)->setSelected(true);
  card->findChild<QPushButton*>(QStringLiteral("card_hide"))->click();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("HGB"));
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  EXPECT_EQ(file["patients"]["S1"]["hidden_rows"], (ojson{"WBC#1", "PLT#1"}));
  card->findChild<QPushButton*>(QStringLiteral("card_restore"))->click();
  EXPECT_EQ(list->topLevelItemCount(), 3);
}

// Every caption of the card whole in each language at 1366x768; with VX_SCREENSHOT_DIR set, its
// two first tabs pictured.
TEST_F(CardWindow, EveryTextFitsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    test::rebuild_with_prefs(*this, ojson{{"language", lang}});
    window->show();
    PatientCardWindow* card = open_from_dashboard();
    ASSERT_NE(card, nullptr);
    card->setWindowState(Qt::WindowNoState);
    card->resize(1366, 768);
    ASSERT_TRUE(wait_for([&] {
      QApplication::processEvents();
      return card->gender_marks() && card->width() == 1366;
    }));
    for (int tab = 0; tab < 3; ++tab) {
      card->tabs()->setCurrentIndex(tab);
      QApplication::processEvents();
      for (QPushButton* b : card->findChildren<QPushButton*>()) {
        if (!b->isVisible()) continue;
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      }
      for (QLabel* l : card->findChildren<QLabel*>()) {
        if (!l->isVisible()) continue;
        if (l->wordWrap())
          EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
        else
          EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
      }
      if (out) {
        EXPECT_TRUE(card->grab().save(QString::fromUtf8(out) + QStringLiteral("/patient_card_") +
                                      QString::fromLatin1(lang) + QStringLiteral("_") + QString::number(tab) +
                                      QStringLiteral(".png")));
      }
    }
  }
}

// A card and an advanced editor open on one patient before either saved: the doctor saved in the
// card survives the status saved in the editor afterwards, and the card's next save keeps the
// editor's status.
TEST_F(CardWindow, TwoWindowsOnOnePatientKeepEachOthersSaves) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(marks_shown(card));
  PatientEditorWindow* editor = window->open_patient_editor("S1", card);
  ASSERT_NE(editor, nullptr);
  auto* editor_save = editor->findChild<QPushButton*>(QStringLiteral("editor_save"));
  ASSERT_NE(editor_save, nullptr);
  Boxes boxes;
  card->entry("doctor")->setText(QStringLiteral("Dr. Card"));
  card->save_button()->click();
  editor->entry("status")->setText(QStringLiteral("ready"));
  editor_save->click();
  auto fields = [&] { return ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"]; };
  EXPECT_EQ(fields()["doctor"], "Dr. Card");
  EXPECT_EQ(fields()["status"], "ready");
  card->entry("patient_name")->setText(QStringLiteral("Aliyev Anvar V."));
  card->save_button()->click();
  const ojson f = fields();
  EXPECT_EQ(f["patient_name"], "Aliyev Anvar V.");
  EXPECT_EQ(f["status"], "ready");
  EXPECT_EQ(f["doctor"], "Dr. Card");
  EXPECT_EQ((*app->current_sessions().peek("S1"))["status"], "ready");
  EXPECT_EQ(boxes.texts.size(), 3u);  // each save said it saved
}

// A result that arrives while the card is open shows in its results tab, the selection kept.
TEST_F(CardWindow, AResultArrivingWhileTheCardIsOpenShowsInItsResults) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->results()->topLevelItemCount(), 3);
  card->results()->topLevelItem(1)->setSelected(true);
  app->add_result(ojson(hl7_result_item("S1", "RBC", "4.5")));
  app->dashboard_refresh();
  ASSERT_EQ(card->results()->topLevelItemCount(), 4);
  QStringList codes;
  for (int i = 0; i < 4; ++i) codes << card->results()->topLevelItem(i)->text(0);
  EXPECT_TRUE(codes.contains(QStringLiteral("RBC"))) << codes.join(',').toStdString();
  ASSERT_EQ(card->results()->selectedItems().size(), 1);
  EXPECT_EQ(card->results()->selectedItems()[0]->text(0), QStringLiteral("HGB"));
}

// A patient deleted while its card is open: Save says so, writes nothing and the card closes.
TEST_F(CardWindow, ASaveAfterThePatientWasDeletedSaysSoAndWritesNothing) {
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  QPointer<PatientCardWindow> open(card);
  ASSERT_EQ(app->delete_patients({"S1"}), 1u);
  card->entry("doctor")->setText(QStringLiteral("Dr. Late"));
  Boxes boxes;
  card->save_button()->click();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0],
            QStringLiteral("Bemor o\u2018chirish savatiga ko\u2018chirilgan: o\u2018zgarishlar saqlanmadi."));
  EXPECT_TRUE(wait_for([&] {
    QApplication::processEvents();
    return open.isNull();
  }));
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  EXPECT_FALSE(file["patients"].contains("S1") && file["patients"]["S1"]["fields"].contains("doctor"));
  EXPECT_TRUE(file["trash"].contains("S1"));
  EXPECT_FALSE(app->current_sessions().contains("S1"));
}

// On a 1366 x 768 desktop at scale 1.25 (1092 x 614) a long text value does not widen its column
// past its designed width: the range, flag and source stay in view without a sideways scroll, the
// value takes two lines of its row and then ends in "…"; and a card opens at its first result row.
TEST_F(CardWindow, ALongTextValueKeepsEveryResultColumnInView) {
  ojson rows = ojson::array();
  rows.push_back(
      row("NOTE", "Platelet clumps seen on the smear, count repeated from a citrate sample, see comment", "N#1"));
  for (int i = 0; i < 30; ++i)
    rows.push_back(row(("P" + std::to_string(i)).c_str(), "5.2", ("P#" + std::to_string(i)).c_str()));
  (*AppTestAccess::sessions(*app).find("S1"))["rows"] = rows;
  app->dashboard_refresh();
  window->show();
  PatientCardWindow* card = open_from_dashboard();
  ASSERT_NE(card, nullptr);
  card->setWindowState(Qt::WindowNoState);
  card->setMinimumSize(0, 0);
  card->resize(1092, 614);
  card->tabs()->setCurrentIndex(1);
  QTreeWidget* list = card->results();
  ASSERT_TRUE(wait_for([&] {
    QApplication::processEvents();
    return card->size() == QSize(1092, 614) && list->isVisible();
  }));
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  EXPECT_LE(list->columnWidth(2), 145);
  EXPECT_GT(list->columnWidth(4), list->columnWidth(2));  // the spare width goes to name and range
  const int one = list->visualItemRect(list->topLevelItem(1)).height();
  EXPECT_GT(list->visualItemRect(list->topLevelItem(0)).height(), one);  // two lines for the note
  EXPECT_LT(list->visualItemRect(list->topLevelItem(0)).height(), 3 * one);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}
