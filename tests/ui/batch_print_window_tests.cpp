// The batch print center on a real application object with fake platform seams: the listing and
// its order, search and date filters, checks by click, Space, heading and buttons feeding the
// print and PDF actions, and the single open window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <ctime>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "dialog_catcher.hpp"
#include "ui/batch_print_window.hpp"
#include "ui/main_window.hpp"
#include "ui/fitting.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The code given here is more than a label: the search test finds S1 by typing "hgb", which
// appears nowhere else in that session.
ojson row(const char* code, const char* value) {
  return ojson{{"test_code", code}, {"value", value}, {"unit", "g/L"}, {"reference_range", "1-9"}};
}

// Takes ordinary calendar numbers and converts them to what tm expects: years since 1900 and
// months from 0. So (2026, 1, 12, 15) becomes tm_year 126 and tm_mon 0, and mktime reads the
// result in the process's local zone.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  // Minus one has mktime work out whether daylight saving applies on that day. The 0 left by the
  // initializer would claim it does not and give a result an hour off in summer in zones that have
  // it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The fake seams are a base class, so each test gets its own set and can reach messages, clock and
// sched by name. The three vectors record what the window asks for once open() has replaced its
// actions.
struct BatchWindowFixture : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  std::vector<std::vector<std::string>> printed, pdfs;
  std::vector<std::string> cards;

  // The sessions go in out of time order (10, 12 and 11 January, then an unreadable time), so a
  // correct listing has to come from sorting and not from the order of insertion.
  void SetUp() override {
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
    add("S1", "Aliyev Anvar", "2026-01-10 09:00:00", ojson::array({row("WBC", "5.2"), row("HGB", "170")}));
    add("S2", "Иванов Пётр", "2026-01-12 10:30:00", ojson::array({row("WBC", "6")}));
    add("S3", "Karimova Dilnoza", "2026-01-11 08:15:00", ojson::array({row("PLT", "200")}));
    add("S4", "No Time", "garbage", ojson::array());
  }
  // The window was opened on *app and its replaced actions point into this fixture, so it is
  // closed and really deleted before the application goes.
  void TearDown() override {
    close_and_flush();
    app.reset();
  }

  // The phone's last digit is the key without its first character, so "S3" gives "+998 90
  // 000-00-03". The key must not be empty, as substr(1) would throw. Sessions are written straight
  // into the application's store, so call this before opening the window.
  void add(const std::string& key, const std::string& name, const std::string& when, ojson rows) {
    AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                     {"patient_name", name},
                                                     {"patient_id", "P-" + key},
                                                     {"sample_id", key},
                                                     {"phone", "+998 90 000-00-0" + key.substr(1)},
                                                     {"birth_date", "1990-01-02"},
                                                     {"status", "Tayyor"},
                                                     {"last_timestamp", when},
                                                     {"rows", std::move(rows)}});
  }

  // Opens the window with `keys` to be checked, then swaps its print, PDF and card actions for
  // recorders, so the buttons leave lists of keys behind instead of acting. The recorders capture
  // this fixture, so the window must not outlive it. Tests that need the window's own actions call
  // open_batch_print_center directly.
  BatchPrintWindow* open(const std::vector<std::string>& keys = {}) {
    open_batch_print_center(*app, nullptr, keys);
    BatchPrintWindow* w = batch_print_window();
    if (w) {
      w->print_checked_op = [this](const std::vector<std::string>& k) { printed.push_back(k); };
      w->export_checked_pdf_op = [this](const std::vector<std::string>& k) { pdfs.push_back(k); };
      w->open_card_op = [this](const std::string& k) { cards.push_back(k); };
    }
    return w;
  }
  // Qt holds back deleteLater requests until control returns to an event loop, which a test body
  // never does by itself. Sending the DeferredDelete events by hand carries them out now; the null
  // receiver means those of every object.
  static void flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  static void close_and_flush() {
    if (BatchPrintWindow* w = batch_print_window()) w->close();
    flush();
  }

  // Reads the session key kept under UserRole in column 0, from top to bottom, so a comparison
  // checks both which rows are shown and their order.
  static std::vector<std::string> listed(const BatchPrintWindow* w) {
    std::vector<std::string> keys;
    for (int i = 0; i < w->tree()->topLevelItemCount(); ++i)
      keys.push_back(w->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString());
    return keys;
  }
  // Gives null for a key that the current filter hides. Callers use the result unchecked, so they
  // must name a listed session.
  static QTreeWidgetItem* item_of(const BatchPrintWindow* w, const std::string& key) {
    for (int i = 0; i < w->tree()->topLevelItemCount(); ++i)
      if (w->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == key)
        return w->tree()->topLevelItem(i);
    return nullptr;
  }
  // Sends a press and a release to the viewport, which is where an item view receives its mouse
  // events. Both are delivered before this returns, so the effect can be checked on the next line.
  static void click(const BatchPrintWindow* w, const std::string& key, int column) {
    QTreeWidget* t = w->tree();
    const QRect r = t->visualItemRect(item_of(w, key));
    // The middle of the column in viewport coordinates, which already allow for sideways
    // scrolling: a section starting at 40 and 60 wide gives 70. The height comes from the row's
    // own rectangle.
    const int x = t->header()->sectionViewportPosition(column) + t->columnWidth(column) / 2;
    const QPointF at(x, r.center().y());
    QMouseEvent press(QEvent::MouseButtonPress, at, t->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(t->viewport(), &press);
    // By the time of a release the button is no longer held, hence NoButton for the state while
    // LeftButton still names what changed.
    QMouseEvent release(QEvent::MouseButtonRelease, at, t->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(t->viewport(), &release);
  }
  static void key(QWidget* target, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
  }
  // Emits the shortcut's signal directly, because real delivery depends on the window being active
  // and having focus. This checks that the key is registered and what it does. With no match
  // nothing fires, and the expectations after the call have to show it.
  static void fire_shortcut(QWidget* w, const QKeySequence& seq) {
    for (QShortcut* s : w->findChildren<QShortcut*>())
      if (s->key() == seq) emit s->activated();
  }
};

TEST_F(BatchWindowFixture, ListsEverySessionNewestFirstWithItsColumns) {
  BatchPrintWindow* w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isWindow());
  EXPECT_TRUE(w->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(w->windowTitle().toStdString(), batch::t(Lang::uz, "batch_title"));
  EXPECT_EQ(w->minimumSize(), within_screen(w, QSize(980, 640)));  // as far as the screen allows
  // Newest first; the session whose time does not parse comes last.
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S2", "S3", "S1", "S4"}));
  QTreeWidgetItem* s1 = item_of(w, "S1");
  EXPECT_EQ(s1->text(0).toStdString(), "☐");
  EXPECT_EQ(s1->text(2).toStdString(), "Aliyev Anvar");
  EXPECT_EQ(s1->text(7).toStdString(), "2");  // its parameters
  EXPECT_EQ(w->tree()->headerItem()->text(0).toStdString(), "✓");
  EXPECT_EQ(w->tree()->headerItem()->text(2).toStdString(), batch::column_heading(2, Lang::uz));
  // Rows alternate white and #f8fafc while unchecked.
  EXPECT_EQ(item_of(w, "S2")->background(3).color(), QColor("#ffffff"));
  // S2 is the first row and S3 the second, so the two checks cover both colours of the
  // alternation.
  EXPECT_EQ(item_of(w, "S3")->background(3).color(), QColor("#f8fafc"));
  EXPECT_EQ(w->badge()->text().toStdString(), w->model().badge_text(Lang::uz));
  EXPECT_NE(w->badge()->text().toStdString().find("4"), std::string::npos);
}

TEST_F(BatchWindowFixture, SearchNarrowsAtEachChangeAndDatesOnlyOnApply) {
  BatchPrintWindow* w = open();
  w->search_entry()->setText("karimova");
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S3"}));
  w->search_entry()->setText("hgb");  // parameter names belong to the search text
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S1"}));
  w->search_entry()->clear();
  EXPECT_EQ(listed(w).size(), 4u);

  // Typing a date alone does not refresh; apply does, and both named days are included.
  w->from_entry()->setText("2026-01-11");
  // The two entries name the same day, one in ISO form and one day first. S3 is stamped 08:15 on
  // that day, so finding it shows that the end date reaches past midnight.
  w->to_entry()->setText("11.01.2026");
  EXPECT_EQ(listed(w).size(), 4u);
  w->button("apply")->click();
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S3"}));

  // An unreadable date: one error box, the list stays as it was.
  w->from_entry()->setText("yesterday-ish");
  w->button("apply")->click();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, batch::t(Lang::uz, "patients"));
  EXPECT_EQ(messages.last().text, batch::t(Lang::uz, "invalid_date"));
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S3"}));

  // Clearing the dates also brings back S4, whose time cannot be read and so cannot fall within
  // any range.
  w->button("all")->click();
  EXPECT_TRUE(w->from_entry()->text().isEmpty());
  EXPECT_EQ(listed(w).size(), 4u);
}

TEST_F(BatchWindowFixture, QuickDatesWriteIsoDaysFromTheClock) {
  clock.set_wall(local_time(2026, 1, 12, 15));
  BatchPrintWindow* w = open();
  w->button("today")->click();
  EXPECT_EQ(w->from_entry()->text(), "2026-01-12");
  EXPECT_EQ(w->to_entry()->text(), "2026-01-12");
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S2"}));
  // Today counts as one of the seven days, so from 12 January the start is six days back, on 6
  // January.
  w->button("days7")->click();
  EXPECT_EQ(w->from_entry()->text(), "2026-01-06");
  EXPECT_EQ(listed(w), (std::vector<std::string>{"S2", "S3", "S1"}));  // never the one without a time
}

// Being checked and being selected are separate states: the actions below work on checked keys,
// while Space works on the selected rows and the card on the current one.
TEST_F(BatchWindowFixture, ChecksFeedPrintAndPdf) {
  BatchPrintWindow* w = open();
  click(w, "S3", 0);  // the check column toggles, selects and focuses
  EXPECT_EQ(item_of(w, "S3")->text(0).toStdString(), "☑");
  EXPECT_EQ(item_of(w, "S3")->background(2).color(), QColor("#ecfdf5"));
  EXPECT_EQ(w->tree()->currentItem(), item_of(w, "S3"));
  click(w, "S1", 3);  // elsewhere a click only selects
  EXPECT_EQ(item_of(w, "S1")->text(0).toStdString(), "☐");

  // Space toggles the selected rows.
  w->tree()->clearSelection();
  item_of(w, "S2")->setSelected(true);
  item_of(w, "S3")->setSelected(true);
  // Each selected row flips by itself instead of all taking one value: S3 was checked by the click
  // above and loses its check, while S2 gains one. That leaves S2 alone.
  key(w->tree(), Qt::Key_Space);
  EXPECT_EQ(w->model().checked_keys(), (std::vector<std::string>{"S2"}));

  w->button("print_checked")->click();
  w->button("pdf_checked")->click();
  // Ctrl+P goes to the same action as the print button, which is why `printed` holds two entries
  // and `pdfs` one.
  fire_shortcut(w, QKeySequence(Qt::CTRL | Qt::Key_P));
  EXPECT_EQ(printed, (std::vector<std::vector<std::string>>{{"S2"}, {"S2"}}));
  EXPECT_EQ(pdfs, (std::vector<std::vector<std::string>>{{"S2"}}));
  EXPECT_EQ(batch_print_window(), w);  // printing leaves it open with its checks
  EXPECT_TRUE(w->model().is_checked("S2"));

  // Return and double-click open the focused row's card.
  w->tree()->setCurrentItem(item_of(w, "S1"));
  key(w->tree(), Qt::Key_Return);
  // The button uses the same current row as Return, so S1 is recorded a second time.
  w->button("open_card")->click();
  EXPECT_EQ(cards, (std::vector<std::string>{"S1", "S1"}));
}

TEST_F(BatchWindowFixture, BulkChecksAndHeading) {
  BatchPrintWindow* w = open();
  w->search_entry()->setText("aliyev");
  w->button("select_all")->click();  // also the hidden ones, and the badge counts them
  EXPECT_EQ(w->model().checked().size(), 4u);
  EXPECT_EQ(w->badge()->text().toStdString(), w->model().badge_text(Lang::uz));
  // Calling the header's signal stands in for a click on the heading. The search still shows S1
  // alone, so one check of the four is dropped and the hidden three stay.
  w->tree()->header()->sectionClicked(0);  // every visible row checked: unchecks them
  EXPECT_EQ(w->model().checked().size(), 3u);
  EXPECT_FALSE(w->model().is_checked("S1"));
  w->button("invert")->click();
  EXPECT_TRUE(w->model().is_checked("S1"));
  w->button("clear_all")->click();
  EXPECT_TRUE(w->model().checked().empty());
  // The entries leave Ctrl+A to the window's shortcut instead of selecting their text.
  QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_A, Qt::ControlModifier);
  // A new event counts as accepted, so it is reset first; acceptance could then come from the
  // entry alone. A plain line edit accepts this override for Ctrl+A, and the shortcut would then
  // not fire while the user types.
  over.ignore();
  QApplication::sendEvent(w->search_entry(), &over);
  EXPECT_FALSE(over.isAccepted());
  fire_shortcut(w, QKeySequence(Qt::CTRL | Qt::Key_A));  // checks the visible rows
  EXPECT_EQ(w->model().checked_keys(), (std::vector<std::string>{"S1"}));
  w->search_entry()->setText("nobody");
  w->tree()->header()->sectionClicked(0);  // an empty list: nothing changes
  EXPECT_EQ(w->model().checked_keys(), (std::vector<std::string>{"S1"}));
}

TEST_F(BatchWindowFixture, OneWindowAtATime) {
  // The repeated S1 ends up as a single check.
  BatchPrintWindow* w = open({"S1", "S1", "nope"});
  EXPECT_EQ(w->model().checked_keys(), (std::vector<std::string>{"S1"}));  // keys without a session dropped
  w->search_entry()->setText("ivanov");
  open_batch_print_center(*app, nullptr, {"S2"});  // raises the open one, changes nothing
  EXPECT_EQ(batch_print_window(), w);
  EXPECT_EQ(w->model().checked_keys(), (std::vector<std::string>{"S1"}));
  EXPECT_EQ(w->search_entry()->text(), "ivanov");

  // The slot is looked at after the flush, since the closed window's deletion may still be pending
  // until then.
  fire_shortcut(w, QKeySequence(Qt::Key_Escape));  // Escape closes and empties the slot
  flush();
  EXPECT_EQ(batch_print_window(), nullptr);
  BatchPrintWindow* again = open();
  ASSERT_NE(again, nullptr);
  // Checks belong to the window and not to the application: S1 was checked in the closed one and
  // is not here.
  EXPECT_TRUE(again->model().checked().empty());
  again->button("close")->click();
  flush();
  EXPECT_EQ(batch_print_window(), nullptr);
}

TEST_F(BatchWindowFixture, DefaultActionsReachTheApplication) {
  // Bypasses open(), so the window keeps its own actions instead of the recorders.
  open_batch_print_center(*app, nullptr, {"S1"});
  BatchPrintWindow* w = batch_print_window();
  ASSERT_NE(w, nullptr);
  w->button("print_checked")->click();  // no print actions in tests: nothing happens, nothing breaks
  w->button("pdf_checked")->click();
  w->tree()->setCurrentItem(item_of(w, "S1"));
  w->button("open_card")->click();
  // One box in all after three clicks: it comes from the card, so the print and PDF clicks raised
  // none although S1 was checked.
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_NE(messages.last().text.find("not available yet"), std::string::npos);
}

// Runs the job on the calling thread before returning, so a test sees its outcome without waiting.
struct InlineWork : Background {
  void run(std::function<void()> work) override { work(); }
};

TEST_F(BatchWindowFixture, PrintAndPdfBoxesAndTheSaveDialogBelongToTheBatchWindow) {
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  InlineWork work;
  int main_dialog = 0;
  // Real print actions over fake services. The callback is the application's general way to ask
  // for a save path; it counts its calls and answers as if cancelled, so the test can tell whether
  // the batch window used it.
  app->set_printing(std::make_unique<PrintActions>(
                        PrintServices{messages, urls, browsers, runner, sched, work, clock, tmp.path / "pages"}),
                    [&](const SaveFileRequest&) -> std::optional<fs::path> {
                      ++main_dialog;
                      return std::nullopt;
                    });
  open_batch_print_center(*app, nullptr, {});  // the window's own print and PDF
  BatchPrintWindow* w = batch_print_window();
  ASSERT_NE(w, nullptr);
  DialogCatcher dialogs;
  w->button("print_checked")->click();  // nothing checked
  w->button("pdf_checked")->click();
  const QString nothing = QString::fromStdString(tr(CatalogId::batch_print, Lang::uz, "nothing_checked"));
  ASSERT_EQ(dialogs.seen.size(), 2u);
  for (const auto& d : dialogs.seen) {
    EXPECT_EQ(d.parent, w);
    EXPECT_EQ(d.what, nothing);
  }
  // With S1 checked, the PDF button gets past the "nothing checked" box and reaches the save
  // dialog.
  click(w, "S1", 0);
  w->button("pdf_checked")->click();  // the save dialog over the batch window, cancelled
  ASSERT_EQ(dialogs.seen.size(), 3u);
  EXPECT_EQ(dialogs.seen[2].parent, w);
  EXPECT_EQ(dialogs.seen[2].what, QStringLiteral("QFileDialog"));
  EXPECT_EQ(main_dialog, 0);
  EXPECT_TRUE(messages.empty());  // nothing went to the main window's boxes
}

TEST(BatchWindowLook, TitleAndBadgeKeepTheirFontsUnderTheWindowStyleSheet) {
  test::AppSeams seams;
  seams.dir.create();
  auto window = std::make_unique<MainWindow>(std::vector<fs::path>{seams.tmp.path / "program"});
  // A real main window is needed here because its style sheet is set on the whole application, and
  // a sheet's font rules can override a font set on a label.
  auto app = std::make_unique<VexalLISApp>(seams.deps(), [&](VexalLISApp& a) { window->build(a); });
  ASSERT_FALSE(qApp->styleSheet().isEmpty());  // the window's sets are applied
  open_batch_print_center(*app, window.get(), {});
  BatchPrintWindow* w = batch_print_window();
  ASSERT_NE(w, nullptr);
  struct Case {
    QLabel* label;
    int points;
  } cases[] = {{w->title(), 20}, {w->badge(), 12}};
  for (const Case& c : cases) {
    // Style sheet fonts reach a widget when it is polished, so this makes sure the font read next
    // is the final one. QFontInfo then reports the font really used, not the one asked for.
    c.label->ensurePolished();
    const QFontInfo shown(c.label->font());
    EXPECT_EQ(shown.pointSize(), c.points) << c.label->text().toStdString();
    EXPECT_TRUE(shown.bold()) << c.label->text().toStdString();
  }
  // Taken down from the newest to the oldest: the batch window with its pending deletion, then the
  // application, then the main window it was built into.
  w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  app.reset();
  window.reset();
}

TEST_F(BatchWindowFixture, Screenshot) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  if (!out) GTEST_SKIP() << "set VX_SCREENSHOT_DIR to write the picture";
  BatchPrintWindow* w = open({"S3"});
  // The window opens maximized, so it has to leave that state for the fixed size to hold.
  w->showNormal();
  w->resize(1260, 790);
  // Lets the resize and layout events run before the window is painted into the picture.
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->grab().save(QString::fromStdString((fs::path(out) / "batch_print_window.png").string())));
}

}  // namespace
}  // namespace vx
