// The date-range calendar and the birth-date picker as real modal windows: opened from the
// dashboard's button and by a double click in From, days clicked, the texts written back and the
// list refreshed; every text readable in each language (pictured with VX_SCREENSHOT_DIR set).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "tz_guard.hpp"
#include "ui/calendars.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Runs `act` on the first modal dialog of type D that shows, then closes it if `act` did not;
// true when one showed.
template <class D>
struct OnModal {
  // Both the result for the test and a guard: it is set before `act` runs, so a tick during nested
  // event handling cannot run `act` twice.
  bool seen = false;
  QTimer poll;
  // A modal dialog blocks its opener in an event loop of its own, so the test can reach it only
  // from a timer that fires inside that loop. Create this object before the call that opens the
  // dialog, and keep it alive until that call returns, as the handler captures `this`.
  explicit OnModal(std::function<void(D*)> act) {
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this, act] {
      // The cast gives null both when no modal window is up and when it is of another type;
      // polling then simply goes on.
      auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
      if (!d || seen) return;
      seen = true;
      poll.stop();
      // Handles the events still waiting from the dialog's opening, so `act` finds it laid out.
      QApplication::processEvents();
      act(d);
      // A dialog left open would keep its opener blocked and the test would never end.
      if (d->isVisible()) d->reject();
    });
    poll.start();
  }
};

// No label or button of the window is narrower or lower than its text needs.
void expect_nothing_cut(QWidget* window) {
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || !(qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w))) continue;
    // The smallest size at which Qt considers the text and its margins to fit. Anything less in
    // either direction means a cut caption.
    const QSize need = w->minimumSizeHint();
    EXPECT_GE(w->width(), need.width()) << w->objectName().toStdString() << " "
                                        << (qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text()
                                                                     : qobject_cast<QPushButton*>(w)->text())
                                               .toStdString();
    EXPECT_GE(w->height(), need.height()) << w->objectName().toStdString();
    // A widget can be large enough and still stick out of the window: one at x 400 and 90 wide
    // ends beyond a window 470 wide. Its corner is mapped to window coordinates to catch that.
    EXPECT_TRUE(window->rect().contains(QRect(w->mapTo(window, QPoint(0, 0)), w->size())))
        << w->objectName().toStdString();
  }
}

struct CalendarFixture : ::testing::Test, test::AppSeams {
  // Pinned before SetUp runs and, being declared first, put back after the window and application
  // members are gone. "Today" is then the same on every machine.
  TzGuard tz{kPlusFive};
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    dir.create();
    clock.set_wall(std::chrono::system_clock::from_time_t(1768384800));  // 2026-01-14 10:00 UTC, 15:00 here
    build("uz");
  }
  // Can be called again to start over in another language. The old application goes before the
  // window it was built into, and the preferences are written before the new application is made,
  // so that it starts in `lang`.
  void build(const char* lang) {
    app.reset();
    window.reset();
    write_json_atomic(dir.prefs_file(), ojson{{"language", lang}});
    window = std::make_unique<MainWindow>(std::vector<fs::path>{tmp.path / "program"});
    app = std::make_unique<VexalLISApp>(deps(), [this](VexalLISApp& a) { window->build(a); });
    window->resize(1366, 768);
    for (auto [key, name, when] : {std::tuple{"S1", "Aliyev Anvar", "2026-01-10 09:00:00"},
                                   std::tuple{"S2", "Иванов Пётр", "2026-01-12 10:30:00"},
                                   std::tuple{"S3", "Karimova Dilnoza", "2026-01-11 08:15:00"}})
      AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                       {"patient_name", name},
                                                       {"sample_id", key},
                                                       {"last_timestamp", when},
                                                       {"rows", ojson::array()}});
    // The sessions were put straight into the store, so the list has to be told to read them.
    app->dashboard_refresh();
  }
  void TearDown() override {
    app.reset();
    window.reset();
  }
  PatientDashboard* dash() { return window->dashboard(); }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    QTreeWidget* t = dash()->patient_tree();
    for (int i = 0; i < t->topLevelItemCount(); ++i) out.push_back(t->topLevelItem(i)->text(1).toStdString());
    return out;
  }
  // Finds the button by its caption in the dashboard's current language, so it also works after a
  // rebuild in another one; null when no caption matches.
  QPushButton* calendar_button() {
    for (QPushButton* b : dash()->findChildren<QPushButton*>())
      if (b->text() == QString::fromStdString(tr(CatalogId::calendar_contact, dash()->lang(), "calendar"))) return b;
    return nullptr;
  }
};

TEST_F(CalendarFixture, ButtonOpensTheCalendarOverTheDashboardAndApplyFiltersAtOnce) {
  ASSERT_NE(calendar_button(), nullptr);
  // This body does not run here but during the click further down, which returns once the calendar
  // has closed. Expectations about the dialog therefore belong inside it, and those about the
  // dashboard after the click.
  OnModal<RangeCalendarDialog> modal([&](RangeCalendarDialog* cal) {
    EXPECT_EQ(cal->parentWidget(), dash());
    EXPECT_EQ(cal->windowTitle(), QStringLiteral("Vaqt oralig‘ini tanlash"));
    EXPECT_EQ(cal->title_label()->text(), QStringLiteral("Yanvar 2026"));                   // today's month
    EXPECT_EQ(cal->day_button(14)->styleSheet().contains(QLatin1String("#EAF1F4")), true);  // today
    cal->day_button(11)->click();
    // The second day clicked is earlier than the first, yet the range reads from 10 to 11: the
    // calendar puts the two ends in order.
    cal->day_button(10)->click();
    EXPECT_EQ(cal->status_label()->text(), QStringLiteral("Oraliq: 2026-01-10  →  2026-01-11"));
    EXPECT_TRUE(cal->day_button(10)->styleSheet().contains(QLatin1String("#167D7F")));
    cal->findChild<QPushButton*>(QStringLiteral("apply"))->click();
    EXPECT_FALSE(cal->isVisible());
  });
  calendar_button()->click();
  ASSERT_TRUE(modal.seen);
  EXPECT_EQ(dash()->from_entry()->text(), QStringLiteral("2026-01-10"));
  EXPECT_EQ(dash()->to_entry()->text(), QStringLiteral("2026-01-11"));
  // Listed at once, before the debounced refresh is due.
  EXPECT_EQ(listed(), (std::vector<std::string>{"Karimova Dilnoza", "Aliyev Anvar"}));
}

TEST_F(CalendarFixture, DoubleClickInFromOpensAtItsMonthCancelKeepsClearEmpties) {
  dash()->from_entry()->setText(QStringLiteral("2025-12-20"));
  // Text that is no date counts as no end at all, so the calendar opens with a start and asks for
  // the end.
  dash()->to_entry()->setText(QStringLiteral("typo"));
  auto double_click = [&] {
    QMouseEvent ev(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
    QApplication::sendEvent(dash()->from_entry(), &ev);
  };
  {
    OnModal<RangeCalendarDialog> modal([&](RangeCalendarDialog* cal) {
      EXPECT_EQ(cal->title_label()->text(), QStringLiteral("Dekabr 2025"));
      EXPECT_EQ(cal->status_label()->text(),
                QStringLiteral("2025-12-20  ·  ") +
                    QString::fromStdString(tr(CatalogId::calendar_contact, Lang::uz, "choose_end")));
      cal->findChild<QPushButton*>(QStringLiteral("next_month"))->click();
      EXPECT_EQ(cal->title_label()->text(), QStringLiteral("Yanvar 2026"));
      // A day is picked before cancelling, so the unchanged entries below show that the choice was
      // dropped, not that there was none.
      cal->day_button(3)->click();
      cal->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    });
    double_click();
    ASSERT_TRUE(modal.seen);
  }
  EXPECT_EQ(dash()->from_entry()->text(), QStringLiteral("2025-12-20"));
  EXPECT_EQ(dash()->to_entry()->text(), QStringLiteral("typo"));
  {
    OnModal<RangeCalendarDialog> modal(
        [&](RangeCalendarDialog* cal) { cal->findChild<QPushButton*>(QStringLiteral("clear"))->click(); });
    double_click();
    ASSERT_TRUE(modal.seen);
  }
  // Clear empties the unreadable text along with the date, and without limits all three sessions
  // are listed again.
  EXPECT_EQ(dash()->from_entry()->text(), QString());
  EXPECT_EQ(dash()->to_entry()->text(), QString());
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(CalendarFixture, QuickRangeInTheCalendarIsAppliedOnlyWithApply) {
  OnModal<RangeCalendarDialog> modal([&](RangeCalendarDialog* cal) {
    cal->findChild<QPushButton*>(QStringLiteral("days7"))->click();
    // Seven days including today: 14 January less six is the 8th. The range lives in the dialog
    // for now, as the dashboard's empty entry on the next line shows.
    EXPECT_EQ(cal->status_label()->text(), QStringLiteral("Oraliq: 2026-01-08  →  2026-01-14"));
    EXPECT_EQ(dash()->from_entry()->text(), QString());
    cal->findChild<QPushButton*>(QStringLiteral("apply"))->click();
  });
  calendar_button()->click();
  ASSERT_TRUE(modal.seen);
  EXPECT_EQ(dash()->from_entry()->text(), QStringLiteral("2026-01-08"));
  EXPECT_EQ(dash()->to_entry()->text(), QStringLiteral("2026-01-14"));
}

TEST_F(CalendarFixture, BirthDatePickerWritesTheClickedDayAndItsCloseBoxWritesNothing) {
  QLineEdit entry(QStringLiteral("15.04.1990"));
  OnModal<BirthDatePickerDialog> modal([&](BirthDatePickerDialog* picker) {
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Дата рождения"));
    EXPECT_EQ(picker->title_label()->text(), QStringLiteral("April 1990"));
    EXPECT_EQ(picker->heading(0)->text(), QStringLiteral("Пн"));
    // One click both chooses and closes; there is no apply step. The day is written in ISO form
    // although the entry held it day first, so 15.04.1990 becomes 1990-04-03.
    picker->day_button(3)->click();
    EXPECT_FALSE(picker->isVisible());
  });
  open_birth_date_picker(dash(), &entry, Lang::ru, clock);
  ASSERT_TRUE(modal.seen);
  EXPECT_EQ(entry.text(), QStringLiteral("1990-04-03"));

  entry.setText(QStringLiteral("unreadable"));
  // With no readable date to start from, the picker falls back to the clock's month. The earlier
  // `modal` still exists but stopped polling once it had seen its dialog, so it does not
  // interfere.
  OnModal<BirthDatePickerDialog> closed([&](BirthDatePickerDialog* picker) {
    EXPECT_EQ(picker->title_label()->text(), QStringLiteral("January 2026"));
    picker->close();
  });
  open_birth_date_picker(dash(), &entry, Lang::en, clock);
  ASSERT_TRUE(closed.seen);
  EXPECT_EQ(entry.text(), QStringLiteral("unreadable"));
}

// Both windows at their size with a range set, in each language: nothing cut; with
// VX_SCREENSHOT_DIR set, pictured.
TEST_F(CalendarFixture, WindowsFitTheirTextsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    build(lang);
    window->show();
    const QString base =
        out ? QString::fromUtf8(out) + QStringLiteral("/calendar_") + QString::fromLatin1(lang) : QString();
    auto check = [&](QDialog* d, QSize designed, const QString& file) {
      // The window may reach its size a little after it shows. wait_for merely sleeps between
      // tries, so the condition itself has to process events. After half a second it gives up, and
      // the expectations below report what is wrong.
      wait_for(
          [&] {
            QApplication::processEvents();
            return d->isVisible() && d->width() >= designed.width();
          },
          std::chrono::milliseconds(500));
      // The designed size is a lower bound, so a dialog that grows to fit longer texts still
      // passes.
      EXPECT_GE(d->width(), designed.width());
      EXPECT_GE(d->height(), designed.height());
      EXPECT_EQ(d->minimumSize(), d->maximumSize());  // not resizable
      expect_nothing_cut(d);
      if (out) {
        EXPECT_TRUE(d->grab().save(file));
      }
    };
    dash()->from_entry()->setText(QStringLiteral("2026-01-05"));
    dash()->to_entry()->setText(QStringLiteral("2026-01-12"));
    OnModal<RangeCalendarDialog> range([&](RangeCalendarDialog* cal) {
      check(cal, {470, 505}, base + QStringLiteral("_range.png"));
      // With a range already complete, another click starts a new one, which leaves a start
      // without an end.
      cal->day_button(20)->click();  // the start-only status, the longest
      check(cal, {470, 505}, base + QStringLiteral("_start.png"));
    });
    calendar_button()->click();
    ASSERT_TRUE(range.seen);
    QLineEdit entry(QStringLiteral("1990-09-15"));
    OnModal<BirthDatePickerDialog> picker([&](BirthDatePickerDialog* p) {
      check(p, {390, 430}, base + QStringLiteral("_picker.png"));
    });
    // The picker is handed its language directly, while the calendar above was opened through the
    // dashboard rebuilt in `lang`.
    open_birth_date_picker(dash(), &entry, language_of(lang), clock);
    ASSERT_TRUE(picker.seen);
  }
}

}  // namespace
}  // namespace vx
