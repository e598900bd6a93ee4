// The notification window on a real main window: opened only through the center, on the notice
// asked for, its rows, meta line and body, the read mark, links opened off the window thread, and
// the empty list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBrowser>
#include <QTreeWidget>

#include <functional>
#include <memory>

#include "common/prefs.hpp"
#include "fake_web_server.hpp"
#include "fit_check.hpp"
#include "held_window.hpp"
#include "ui/main_window.hpp"
#include "ui/notification_window.hpp"
#include "ui_model/notice_body.hpp"
#include "patients/notification_client.hpp"

namespace vx {
namespace {

// The notices reach the window as they would at start-up: written to the cache file, then loaded
// by the center.
struct NotificationWindowTest : ::testing::Test, test::HeldWindowSeams {
  void SetUp() override {
    dir.create();
    build_window();
  }
  // Saves the notices in the order given and starts the center on them. With synced false
  // last_sync is left unset, which the window shows as the offline label. A failed save ends this
  // helper before the center starts, though not the test that called it.
  void cache(const std::vector<ojson>& notices, bool synced = true) {
    NotificationCache c;
    // The result is dereferenced unchecked, so each notice given here must be one that
    // clean_notice accepts.
    for (const ojson& n : notices) c.items.push_back(*clean_notice(n));
    if (synced) c.last_sync = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_notification_cache(dir.notifications_file(), c));
    app->start_notification_center();
  }
};

// Has no read_at, so the notice counts as unread; a test that needs a read one adds the field
// itself.
ojson notice(std::int64_t id, const std::string& title, const std::string& published, const std::string& html,
             const std::string& priority = "info") {
  return ojson{{"id", id}, {"title", title}, {"html", html}, {"priority", priority}, {"published_at", published}};
}

TEST_F(NotificationWindowTest, OpensOnTheAskedNoticeWithItsRowsMetaAndBody) {
  // Without a title the row falls back to the number, "#1".
  ojson read = notice(1, "", "2026-01-01T10:00:00", "<p>old</p>");
  read["read_at"] = "2026-01-02T00:00:00Z";
  // The rows come newest first, not in the order given: notice 2 (5 January), notice 3 (4
  // January), notice 1 (1 January).
  cache({read, notice(2, "Yangi versiya", "2026-01-05T08:30:00", "<p>Body</p><li>one</li>", "urgent"),
         notice(3, "Texnik ishlar", "2026-01-04T09:00:00", "<b>x</b>", "critical")});
  EXPECT_EQ(window->notification_window(), nullptr);  // nothing opens it but the center
  app->open_notification_center(3);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowModality(), Qt::WindowModal);
  EXPECT_EQ(w->parentWidget(), window.get());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Bildirishnomalar"));
  EXPECT_EQ(w->sync_label()->text(), QStringLiteral("Server bilan sinxronlangan"));

  QTreeWidget* list = w->list();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  const char* titles[] = {"Yangi versiya", "Texnik ishlar", "#1"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->topLevelItem(i)->text(0), QString::fromUtf8(titles[i]));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("Yangi"));
  EXPECT_EQ(list->topLevelItem(2)->text(1), QString::fromUtf8("O‘qilgan"));
  // The row shows the date alone; the time appears only in the meta line.
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("2026-01-05"));
  // Row 0 is unread and row 2 is read, and their title colours differ.
  EXPECT_EQ(list->topLevelItem(0)->foreground(0).color(), QColor("#b91c1c"));
  EXPECT_EQ(list->topLevelItem(2)->foreground(0).color(), QColor("#475569"));

  EXPECT_EQ(w->shown_id(), 3);
  // The notice asked for is selected even though a newer one stands above it.
  EXPECT_EQ(list->currentItem(), list->topLevelItem(1));
  // 2026-01-04T09:00:00 is shown without the T and the seconds. A "critical" notice is labelled
  // "Muhim", while the "urgent" one below gets "Ma’lumot".
  EXPECT_EQ(w->meta_label()->text(), QString::fromUtf8("Muhim  •  Yuborilgan: 2026-01-04 09:00"));

  list->setCurrentItem(list->topLevelItem(0));
  EXPECT_EQ(w->title_label()->text(), QStringLiteral("Yangi versiya"));
  EXPECT_EQ(w->meta_label()->text(), QString::fromUtf8("Ma’lumot  •  Yuborilgan: 2026-01-05 08:30"));
  // The paragraph stands on a line of its own and the list item becomes an indented bullet, even
  // without a ul around it.
  EXPECT_EQ(w->body()->toPlainText(), QString::fromUtf8("\nBody\n  •  one\n"));
  EXPECT_TRUE(w->body()->isReadOnly());

  app->open_notification_center(1);  // an open window is raised and keeps its selection
  EXPECT_EQ(window->notification_window(), w);
  // Notice 2 was chosen by hand above, so asking for notice 1 must not move the selection.
  EXPECT_EQ(w->shown_id(), 2);

  w->close_button()->click();
  EXPECT_FALSE(app->notification_window.is_open());
}

// A long notice opens at its heading and first paragraph, and again after the list is filled anew
// (a mark or a refresh) or another notice is chosen, however far the body was scrolled.
TEST_F(NotificationWindowTest, TheBodyOpensAtItsTop) {
  std::string html = "<h1>Heading</h1><p>First paragraph.</p>";
  // Enough lines to overflow the view; a body that fits could not show whether it was scrolled
  // back.
  for (int i = 0; i < 80; ++i) html += "<p>Line " + std::to_string(i) + "</p>";
  cache({notice(1, "Long", "2026-01-05T08:30:00", html), notice(2, "Also long", "2026-01-04T08:30:00", html)});
  app->open_notification_center(1);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  QScrollBar* bar = w->body()->verticalScrollBar();
  // Several rounds of events let layout and any late scrolling settle first. The check on
  // maximum() keeps a body with nothing to scroll from passing, and the cursor is checked because
  // a view scrolls to keep it in sight.
  auto at_top = [&] {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return bar->maximum() > 0 && bar->value() == 0 && w->body()->textCursor().position() == 0;
  };
  EXPECT_TRUE(at_top());
  bar->setValue(bar->maximum());
  w->list()->setCurrentItem(w->list()->topLevelItem(1));
  EXPECT_TRUE(at_top());
  // Scrolled down again, so that the mark itself has to bring the body back to its top.
  bar->setValue(bar->maximum());
  w->mark_read_button()->click();
  EXPECT_TRUE(at_top());
}

TEST_F(NotificationWindowTest, MarkReadKeepsTheNoticeSelectedAndSendsNothingOnTheWindowThread) {
  cache({notice(4, "A", "2026-01-04T00:00:00Z", "a"), notice(5, "B", "2026-01-05T00:00:00Z", "b")});
  app->open_notification_center(4);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  w->mark_read_button()->click();
  // Notice 4 is the older one, in the second row, so a refill that fell back to the first row
  // would show 5 here.
  EXPECT_EQ(w->shown_id(), 4);
  EXPECT_EQ(w->list()->currentItem()->text(1), QString::fromUtf8("O‘qilgan"));
  EXPECT_FALSE(find_notice(app->notification_cache(), 4)->read_at.empty());
  // The mark is in the file as well as in memory. The file keeps the order the notices were given
  // in, so notice 4 is its first item although the list shows it second.
  EXPECT_FALSE(load_notification_cache(dir.notifications_file()).items[0].read_at.empty());
}

TEST_F(NotificationWindowTest, OnlyWebAndMailLinksOpenAndOffTheWindowThread) {
  cache({notice(1, "L", "2026-01-01T00:00:00Z", "<a href=\" https://vexal.uz/x \">go</a>")});
  app->open_notification_center(1);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  // The signal is emitted by hand, as a click on a link would do. The file link must leave no
  // trace: after the held work has run, only the https one has been opened.
  emit w->body()->anchorClicked(QUrl("file:///etc/passwd"));
  emit w->body()->anchorClicked(QUrl("https://vexal.uz/x"));
  EXPECT_TRUE(urls->opened.empty());  // not yet: the opener runs on the background runner
  // Runs the held background work, then whatever it handed back to the scheduler.
  held.run_all();
  sched.run_due();
  EXPECT_EQ(urls->opened, (std::vector<std::string>{"https://vexal.uz/x"}));
}

TEST_F(NotificationWindowTest, AnEmptyListShowsTheEmptyTextAndTheOfflineLabel) {
  cache({}, false);
  app->set_language("en");
  sched.advance(200);
  app->open_notification_center();
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->list()->topLevelItemCount(), 0);
  // The empty text takes the place of both title and body, and the meta line stays blank.
  EXPECT_EQ(w->title_label()->text(), QStringLiteral("There are no notifications yet."));
  EXPECT_TRUE(w->meta_label()->text().isEmpty());
  EXPECT_EQ(w->body()->toPlainText(), QStringLiteral("\nThere are no notifications yet.\n"));
  EXPECT_EQ(w->sync_label()->text(), QStringLiteral("Offline cache"));
  EXPECT_EQ(w->mark_read_button()->text(), QStringLiteral("Mark as read"));
  w->close();  // the frame's close acts like the button
  EXPECT_FALSE(app->notification_window.is_open());
}

TEST_F(NotificationWindowTest, TitlesWithMarkupAreShownAsTheirText) {
  // Markup that a rich text view would render, with an image path it would try to load.
  const std::string title = "<b>Yangi</b> <u>versiya</u> <img src=\"" + (tmp.path / "x.png").string() + "\">";
  cache({notice(7, title, "2026-01-07T00:00:00Z", "<p>b</p>")});
  app->open_notification_center(7);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title_label()->text().toStdString(), title);
  // A QLabel left on its default format guesses from the text and would render such a title as
  // rich text, so each label in the window must be set to plain.
  for (QLabel* label : w->findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  QTreeWidgetItem* row = w->list()->topLevelItem(0);
  EXPECT_EQ(row->text(0).toStdString(), title);
  // Qt also guesses the format of a tooltip, and an item has no setting for it, so there the title
  // has to be escaped: "<img" becomes "&lt;img".
  const QString tip = row->toolTip(0);
  EXPECT_FALSE(tip.contains("<img")) << tip.toStdString();
  EXPECT_TRUE(tip.contains("&lt;img")) << tip.toStdString();
}

TEST_F(NotificationWindowTest, LongTitlesWrapInTheirColumnAndBesideTheBody) {
  // With no space to break at, this title can only wrap inside the word; the other long one can
  // wrap between words.
  const std::string unbroken(200, 'W');
  const std::string words = "Laboratoriya tizimining yangi versiyasi chiqdi: natijalar tezroq saqlanadi va ko‘rinadi";
  cache({notice(1, unbroken, "2026-01-02T00:00:00Z", "a"), notice(2, words, "2026-01-01T00:00:00Z", "b"),
         notice(3, "Qisqa", "2026-01-03T00:00:00Z", "c")});
  app->open_notification_center(1);
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  w->resize(1080, 720);  // as on a desktop wider than the test screen
  QApplication::processEvents();
  QTreeWidget* list = w->list();
  EXPECT_GE(list->columnWidth(0), NotificationWindow::kTitleColumn);
  const int column = list->columnWidth(0);
  const QFontMetrics fm(list->font());
  // The short title gives the height of a one-line row, which both longer ones must exceed.
  const int one_line = list->visualItemRect(list->topLevelItem(0)).height();  // "Qisqa", newest
  for (int i = 1; i < 3; ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    SCOPED_TRACE(item->text(0).toStdString());
    // Text width over column width, rounded up: 1000 pixels in a column of 300 give (1000 + 299) /
    // 300 = 4 lines. It is a lower bound, since breaking between words can only take more.
    const int lines = (fm.horizontalAdvance(item->text(0)) + column - 1) / column;
    EXPECT_GE(list->visualItemRect(item).height(), lines * fm.lineSpacing());
    EXPECT_GT(list->visualItemRect(item).height(), one_line);
  }
  // The divider dragged to the left: a narrower column, taller rows.
  const int before = list->visualItemRect(list->topLevelItem(1)).height();
  auto* split = w->findChild<QSplitter*>();
  ASSERT_NE(split, nullptr);
  // The sum of both panes is kept, so setSizes only moves the divider. The list gets the least
  // width it allows, and its rows must grow to match.
  const int total = split->sizes()[0] + split->sizes()[1];
  split->setSizes({list->minimumWidth(), total - list->minimumWidth()});
  QApplication::processEvents();
  EXPECT_LT(list->columnWidth(0), column);
  EXPECT_GT(list->visualItemRect(list->topLevelItem(1)).height(), before);

  // Row 1 is the title of 200 letters, the hardest case for the label beside the body.
  list->setCurrentItem(list->topLevelItem(1));
  QLabel* title = w->title_label();
  EXPECT_LE(title->width(), 650);
  // The label must be as tall as its text needs at its present width. The next check, more than
  // two lines' height, shows that the title really wrapped.
  EXPECT_GE(title->height(), title->heightForWidth(title->width()));
  EXPECT_GT(title->heightForWidth(title->width()), 2 * QFontMetrics(title->font()).lineSpacing());
  expect_texts_fit(w);
}

// The start-up's client against a service of the test's own: one unread pop-up notice opens the
// window by itself after the first poll.
TEST_F(NotificationWindowTest, AServiceInThePreferencesOpensTheWindowOnANewPopup) {
  // A request to the read path gets an empty list of read IDs; a request to any other path gets
  // the one unread notice.
  test::FakeWebServer service([](const test::FakeWebServer::Request& r) {
    if (r.target == kNotificationsReadPath) return test::FakeWebServer::Reply{200, R"({"read_ids": []})", false};
    return test::FakeWebServer::Reply{
        200,
        ojson{{"notifications", {notice(11, "<b>Yangilanish</b>", "2026-02-01T08:00:00Z", "<p>Matn &rarr; 2</p>")}}}
            .dump(),
        false};
  });
  // The address has to be in the preferences before the client is attached, as that is where it is
  // taken from.
  update_prefs(dir.prefs_file(), [&](ojson& p) { p[kNotificationServiceUrlKey] = service.url(""); });
  app->attach_notification_client();
  app->start_notification_center();
  // The first poll is due at 800 on the test clock: at 799 nothing has been asked, and one step
  // more makes it due.
  sched.advance(799);
  EXPECT_EQ(service.count(), 0u);
  sched.advance(1);
  held.run_all();   // the fetch
  sched.run_due();  // its hand-overs
  EXPECT_EQ(service.count(), 1u);
  // No test line asked for the window: the fetched notice opened it and is the one shown.
  NotificationWindow* w = window->notification_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->shown_id(), 11);
  EXPECT_EQ(w->title_label()->text(), QStringLiteral("<b>Yangilanish</b>"));
  // The entity in the body is decoded to an arrow, while the markup in the title stays as typed.
  EXPECT_EQ(w->body()->toPlainText(), QString::fromUtf8("\nMatn → 2\n"));
}

// The same HTML goes through two paths, straight into a text view and into a rendered body turned
// to plain text, and both must give the same text. The samples cover headings, bold, a rule, lists
// and an image with alt text.
TEST(NoticeBodyView, TheViewHoldsTheRenderedText) {
  const char* bodies[] = {"<h1>T</h1><p>a <b>b</b></p><hr>c", "<ul><li>x</li></ul><img alt=\"Logo\">"};
  for (const char* html : bodies) {
    QTextBrowser view;
    render_notice_into(&view, html);
    EXPECT_EQ(view.toPlainText().toStdString(), body_plain_text(render_notice_body(html)));
  }
}

}  // namespace
}  // namespace vx
