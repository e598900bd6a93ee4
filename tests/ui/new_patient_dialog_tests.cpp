// The new patient dialog in the real main window: opened from the dashboard, filled, saved (and
// sent to a fake analyzer on loopback), refused without a name; pictured in each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <regex>

#include "app_fixture.hpp"
#include "rebuild.hpp"
#include "show_at.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "fake_analyzer.hpp"
#include "ui/calendars.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/new_patient_dialog.hpp"
#include "link/worklist_store.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Works the modal windows as they show: each step runs once on the dialog it names; boxes are
// noted and closed.
struct ModalDriver {
  // Each step is moved out with std::exchange before it is scheduled, so later ticks find it empty
  // and do not run it again while the same dialog is still active. A step that leaves its dialog
  // open has to be followed by something that closes it, or the click that opened it never
  // returns.
  std::function<void(NewPatientDialog&)> on_dialog;
  std::function<void(BirthDatePickerDialog&)> on_picker;
  // The parent and text of each message box, in the order they were closed; the parent tells which
  // window the box was raised over.
  std::vector<std::pair<QWidget*, QString>> boxes;
  QTimer poll;
  ModalDriver() {
    poll.setInterval(5);
    // The slot captures this, but the timer is a member and the connection ends with it, so no
    // tick can reach a destroyed driver.
    QObject::connect(&poll, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        boxes.emplace_back(box->parentWidget(), box->text());
        // Ends the box's own event loop, so the code that showed it carries on; without this the
        // test would hang there.
        box->done(QMessageBox::Ok);
      } else if (auto* p = qobject_cast<BirthDatePickerDialog*>(w); p && on_picker) {
        later(p, std::exchange(on_picker, nullptr));
      } else if (auto* d = qobject_cast<NewPatientDialog*>(w); d && on_dialog) {
        later(d, std::exchange(on_dialog, nullptr));
      }
    });
    poll.start();
  }
  // Outside this timer's slot: a window the step opens runs its own loop, in which the timer must
  // fire again.
  template <class D>
  static void later(D* dialog, std::function<void(D&)> step) {
    // The dialog is the context object, so a step still waiting is dropped if its dialog is
    // destroyed first. The lambda owns the step, since the member it came from is already empty.
    QTimer::singleShot(0, dialog, [dialog, step = std::move(step)] { step(*dialog); });
  }
};

struct NewPatientWindow : ::testing::Test, test::AppSeams {
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    dir.create();
    build();
  }
  void build() {
    window = std::make_unique<MainWindow>(std::vector<fs::path>{tmp.path / "program"});
    // The window has to exist before the app is constructed, because the callback given to the app
    // builds its contents through window.
    app = std::make_unique<VexalLISApp>(deps(), [this](VexalLISApp& a) { window->build(a); });
    window->resize(1400, 860);
  }
  void TearDown() override {
    // The reverse of build(): the app goes while its window still exists.
    app.reset();
    window.reset();
  }
  PatientDashboard* dash() { return window->dashboard(); }
  // Found by object name, so it is null when the dashboard has no such button.
  QPushButton* new_patient_button() { return dash()->findChild<QPushButton*>(QStringLiteral("dash_new_patient")); }
};

}  // namespace

TEST_F(NewPatientWindow, APatientSavedFromTheDashboardIsListedAndShown) {
  window->show();
  ModalDriver driver;
  std::string prefilled, patient_id, test_code;
  driver.on_picker = [](BirthDatePickerDialog& p) { p.pick(3); };
  driver.on_dialog = [&](NewPatientDialog& d) {
    // The values the dialog opened with are copied here, before the step types over them; they are
    // checked once the dialog has closed.
    prefilled = d.entry("sample_id")->text().toStdString();
    patient_id = d.entry("patient_id")->text().toStdString();
    test_code = d.entry("test_code")->text().toStdString();
    // The spaces around the name are typed on purpose: the session must hold "Aliyev Anvar".
    d.entry("patient_name")->setText(QStringLiteral("  Aliyev Anvar "));
    d.entry("sample_id")->setText(QStringLiteral("S-NEW"));
    // With the patient ID left empty the sample ID stands in for it, so the saved patient_id is
    // "S-NEW".
    d.entry("patient_id")->clear();
    // Typed day first, saved year first: 15.04.1990 sets the picker's month, picking 3 changes the
    // day, and the session holds 1990-04-03.
    d.entry("birth_date")->setText(QStringLiteral("15.04.1990"));
    d.birth_date_button()->click();  // the picker opens on April 1990; the 3rd is picked
    d.male_box()->setChecked(true);
    // The two boxes exclude each other: ticking the second clears the first, and "female" is what
    // gets saved.
    d.female_box()->setChecked(true);
    EXPECT_FALSE(d.male_box()->isChecked());
    d.save_button()->click();
  };
  ASSERT_NE(new_patient_button(), nullptr);
  new_patient_button()->click();  // returns when the dialog has closed

  EXPECT_TRUE(std::regex_match(prefilled, std::regex("LIS[0-9]{17}"))) << prefilled;
  EXPECT_EQ(patient_id, prefilled);
  EXPECT_EQ(test_code, "CBC");
  // Asserted rather than expected, because the next line indexes the first box.
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_EQ(driver.boxes[0].second, QStringLiteral("Yangi bemor saqlandi."));
  const ojson* s = app->current_sessions().peek("S-NEW");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["patient_name"], "Aliyev Anvar");
  EXPECT_EQ((*s)["patient_id"], "S-NEW");
  EXPECT_EQ((*s)["birth_date"], "1990-04-03");
  EXPECT_EQ((*s)["gender"], "female");
  // Saving also selects the new patient on the dashboard, not only adds it to the sessions.
  EXPECT_EQ(dash()->model().selected_patient_key(app->current_sessions()).value_or(""), "S-NEW");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(NewPatientWindow, WithoutANameTheNoteShowsAndTheDialogStaysOpen) {
  window->show();
  ModalDriver driver;
  QString note;
  bool open_after = false;
  driver.on_dialog = [&](NewPatientDialog& d) {
    // A name of nothing but spaces counts as missing.
    d.entry("patient_name")->setText(QStringLiteral("   "));
    d.save_send_button()->click();
    // Note and visibility are read inside the step, while the dialog is still up; the reject()
    // after them is what lets the opening click return.
    note = d.note()->text();
    open_after = d.isVisible();
    d.reject();
  };
  new_patient_button()->click();
  EXPECT_EQ(note, QStringLiteral("Ism va namuna ID majburiy."));
  EXPECT_TRUE(open_after);
  // The refusal is told on the dialog's note line alone: no box appears and no session is stored.
  EXPECT_TRUE(driver.boxes.empty());
  EXPECT_EQ(app->current_sessions().size(), 0u);
}

TEST_F(NewPatientWindow, SaveAndSendReachesTheAnalyzerWithCbcForAnEmptyTestCode) {
  // AA in MSA-1 is the HL7 code for an accepted message, which is what lets the worklist entry
  // become "sent".
  test::FakeAnalyzer analyzer(test::FakeAnalyzer::answering("MSA|AA|1\r"));
  AppTestAccess::vars(*app).analyzer_ip = "127.0.0.1";
  // The fake listens on a port known only at run time, so the app's settings are pointed at it
  // before the dialog sends; the port is kept as text.
  AppTestAccess::vars(*app).analyzer_port = std::to_string(analyzer.port());
  AppTestAccess::push_timeouts(*app) = {0.3, 0.3};
  window->show();
  ModalDriver driver;
  driver.on_dialog = [&](NewPatientDialog& d) {
    d.entry("patient_name")->setText(QStringLiteral("Vali"));
    d.entry("sample_id")->setText(QStringLiteral("S-77"));
    d.entry("test_code")->clear();
    d.save_send_button()->click();
  };
  new_patient_button()->click();
  // The send finishes after the click has returned, so scheduled work and Qt events are both
  // driven here until its outcome box has been noted.
  ASSERT_TRUE(wait_for([&] {
    sched.run_due();
    QApplication::processEvents();
    return !driver.boxes.empty();
  }));
  EXPECT_EQ(driver.boxes[0].first, dash());  // the push's outcome, over the dialog's owner
  EXPECT_EQ(app->worklist().lookup("S-77").value()["status"], "sent");
  EXPECT_EQ(app->worklist().lookup("S-77").value()["test_code"], "CBC");
  // The carriage returns on both sides make this match the whole ORC segment: a new order (NW)
  // carrying the sample ID.
  EXPECT_NE(analyzer.received().find("\rORC|NW|S-77\r"), std::string::npos);
}

// A birth date typed without leading zeros, as the card reads it, is the order's PID-7.
TEST_F(NewPatientWindow, ABirthDateTypedWithoutLeadingZerosReachesTheOrder) {
  AppTestAccess::push_timeouts(*app) = {0.3, 0.3};
  window->show();
  int n = 0;
  for (const char* typed : {"5.6.1990", "1990-6-5"}) {
    SCOPED_TRACE(typed);
    // A fresh analyzer for each date, so received() holds this round's order only.
    test::FakeAnalyzer analyzer(test::FakeAnalyzer::answering("MSA|AA|1\r"));
    AppTestAccess::vars(*app).analyzer_ip = "127.0.0.1";
    AppTestAccess::vars(*app).analyzer_port = std::to_string(analyzer.port());
    // Both rounds share one app, so each needs its own sample ID: S-81, then S-82.
    const QString sample = QStringLiteral("S-8%1").arg(++n);
    ModalDriver driver;
    driver.on_dialog = [&](NewPatientDialog& d) {
      d.entry("patient_name")->setText(QStringLiteral("Vali Aliyev"));
      d.entry("sample_id")->setText(sample);
      d.entry("patient_id")->setText(sample);
      d.entry("birth_date")->setText(QString::fromUtf8(typed));
      d.save_send_button()->click();
    };
    new_patient_button()->click();
    ASSERT_TRUE(wait_for([&] {
      sched.run_due();
      QApplication::processEvents();
      return !driver.boxes.empty();
    }));
    // 5.6.1990 is read as day, month, year and 1990-6-5 as year, month, day, so both give
    // 19900605. The name typed as "Vali Aliyev" goes out family name first, as Aliyev^Vali.
    EXPECT_NE(analyzer.received().find("\rPID|1||" + sample.toStdString() + "||Aliyev^Vali||19900605|\r"),
              std::string::npos)
        << analyzer.received();
  }
}

// Every text of the dialog whole in each language at its opening size; with VX_SCREENSHOT_DIR set,
// pictured over the dashboard at 1366x768.
TEST_F(NewPatientWindow, EveryTextFitsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    // The window and app are made anew for each language, so the dialog is measured as it first
    // opens in it.
    test::rebuild_with_prefs(*this, ojson{{"language", lang}});
    test::show_at(*window, QSize(1366, 768));
    ModalDriver driver;
    driver.on_dialog = [&](NewPatientDialog& d) {
      d.entry("patient_name")->setText(QStringLiteral("Aliyev Anvar Valiyevich"));
      d.entry("birth_date")->setText(QStringLiteral("1990-04-03"));
      d.entry("phone")->setText(QStringLiteral("+998 90 123 45 67"));
      d.entry("doctor")->setText(QStringLiteral("Karimova D."));
      d.female_box()->setChecked(true);
      d.entry("sample_id")->clear();
      d.save_button()->click();  // refused: the note line shows
      // Sizes mean something only once the dialog is shown and laid out at its opening width, so
      // events are run until then.
      wait_for([&] {
        QApplication::processEvents();
        return d.isVisible() && d.width() >= 760;
      });
      // A widget narrower than its size hint would cut its text, so the hint is the least width
      // allowed.
      for (QPushButton* b : d.findChildren<QPushButton*>())
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      for (QCheckBox* b : d.findChildren<QCheckBox*>())
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      for (QLabel* l : d.findChildren<QLabel*>()) {
        // A wrapping label may be narrower than its hint, since its text runs on to further lines.
        if (l->wordWrap()) continue;
        EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
      }
      if (out) {
        const QString base = QString::fromUtf8(out) + QStringLiteral("/new_patient_") + QString::fromLatin1(lang);
        EXPECT_TRUE(d.grab().save(base + QStringLiteral(".png")));
        // The first picture is the dialog alone; this one takes the whole screen, with the window
        // behind it.
        EXPECT_TRUE(window->screen()->grabWindow(0).save(base + QStringLiteral("_screen.png")));
      }
      // Closes the dialog so the click below returns and the next language can start.
      d.reject();
    };
    new_patient_button()->click();
  }
}
