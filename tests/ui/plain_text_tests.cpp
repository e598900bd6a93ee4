// Text from outside shown as written: a patient name that looks like markup reads literally in
// every window that shows it, an error body that looks like a page reads as its text in its box,
// and a tooltip shows its characters, not their rendering.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "app_test_access.hpp"
#include "held_window.hpp"
#include "ui/dashboard.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/plain_text.hpp"
#include "ui/registry_window.hpp"
#include "ui/window_messages.hpp"

using namespace vx;

namespace {

// Several passes, because handling one event can post another, such as a layout after a show. The
// count is fixed, so a widget that keeps posting events can't hang the test.
void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

const char* const kMarkupNames[] = {
    "<b>Bold</b> <i>x</i>",
    "<font color=red size=7>Aliyev</font> Anvar",
    "<script>alert(1)</script>Karimova",
    "<h1>Big</h1>&amp; <img src=x>",
};

// The shown labels holding `text` in `part` of a window, not in the windows it opened.
std::vector<QLabel*> labels_showing(QWidget* part, const QString& text) {
  std::vector<QLabel*> out;
  // findChildren goes down through child windows too, so comparing window() drops the labels of a
  // window parented inside this part. isVisibleTo asks whether the label would show if the part
  // did, so the part itself need not be on screen.
  for (QLabel* l : part->findChildren<QLabel*>())
    if (l->window() == part->window() && l->isVisibleTo(part) && l->text().contains(text)) out.push_back(l);
  return out;
}

// Labels Qt would draw as markup: none may be left to its guess.
std::vector<std::string> guessed_labels(QWidget* part) {
  std::vector<std::string> out;
  // Nothing is filtered by visibility or window here, so a hidden label or one in a child window
  // counts as well. A label set to rich text on purpose is also reported if its text looks like
  // markup.
  for (QLabel* l : part->findChildren<QLabel*>())
    if (l->textFormat() != Qt::PlainText && Qt::mightBeRichText(l->text())) out.push_back(l->text().toStdString());
  return out;
}

struct MarkupNameTest : ::testing::TestWithParam<const char*>, test::HeldWindowSeams {
  QString name;
  void SetUp() override {
    dir.create();
    build_window();
    window->resize(1366, 768);
    window->show();
    name = QString::fromUtf8(GetParam());
    auto& sessions = AppTestAccess::sessions(*app);
    sessions.emplace("S1", ojson{{"key", "S1"},
                                 {"patient_name", GetParam()},
                                 {"patient_id", "P-1"},
                                 {"sample_id", "S1"},
                                 {"last_timestamp", "2026-01-10 09:00:00"},
                                 {"rows", ojson::array({ojson{{"test_code", "WBC"},
                                                              {"test_name", "WBC"},
                                                              {"value", "5.2"},
                                                              {"unit", "10^9/L"},
                                                              {"reference_range", "4-9"}}})}});
    // The session must be in the map before these two calls, as both work from the stored
    // sessions.
    app->prepare_patient_card("S1");
    app->dashboard_refresh();
    settle();
  }
  void expect_shown_as_written(QWidget* w, const char* which) {
    SCOPED_TRACE(which);
    // A null window ends only this helper, not the test body, so the windows after it are still
    // checked.
    ASSERT_NE(w, nullptr);
    settle();
    const std::vector<QLabel*> showing = labels_showing(w, name);
    // Without this, a window that shows the name nowhere would pass, since the loop below would
    // have nothing to check.
    EXPECT_FALSE(showing.empty()) << "no label shows the name";
    for (QLabel* l : showing) EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    for (const std::string& t : guessed_labels(w)) ADD_FAILURE() << "left to Qt's guess: " << t;
  }
};

}  // namespace

TEST_P(MarkupNameTest, TheResultPanelTheCardTheEditorAndTheRegistryShowTheNameAsWritten) {
  window->dashboard()->list_and_show("S1");
  window->refresh();
  expect_shown_as_written(window->dashboard(), "dashboard");

  PatientCardWindow* card = window->open_card_window("S1", window->dashboard());
  expect_shown_as_written(card, "card");
  PatientEditorWindow* editor = window->open_patient_editor("S1", window->dashboard());
  expect_shown_as_written(editor, "editor");

  window->shortcuts().dispatch("F7");
  settle();
  RegistryWindow* registry = window->registry_window();
  ASSERT_NE(registry, nullptr);
  // The row is found by the session key kept in column 0's user data, so neither the sort order
  // nor the way the name is drawn matters. Making it current fills the detail title checked next.
  for (int i = 0; i < registry->tree()->topLevelItemCount(); ++i)
    if (registry->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == QLatin1String("S1"))
      registry->tree()->setCurrentItem(registry->tree()->topLevelItem(i));
  EXPECT_EQ(registry->detail_title()->text(), name);
  expect_shown_as_written(registry, "registry");
}

INSTANTIATE_TEST_SUITE_P(Names, MarkupNameTest, ::testing::ValuesIn(kMarkupNames));

TEST(PlainText, AnErrorBodyLikeAPageShowsInItsBoxAsWritten) {
  QWidget owner;
  owner.show();
  test::FakeMessageSink fallback;
  WindowMessageSink sink(&owner, fallback);
  const QString body = QStringLiteral("<h1>502 Bad Gateway</h1><hr><center>nginx</center>");
  // Both start at values that fail the checks below, so a box that never appears can't pass.
  // AutoText is also QMessageBox's own default, so a box left at it fails too.
  Qt::TextFormat format = Qt::AutoText;
  QString shown;
  QTimer poll;
  poll.setInterval(5);
  // The box is read from a timer because show() is expected to hold the test in the box's own
  // event loop. A tick that finds no message box leaves the work to the next one, and done() lets
  // show() return.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    format = box->textFormat();
    shown = box->text();
    box->done(QDialog::Rejected);
  });
  poll.start();
  sink.show(MessageSink::Kind::error, "Send", body.toStdString());
  EXPECT_EQ(shown, body);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_TRUE(fallback.boxes.empty());
}

TEST(PlainText, ATooltipShowsItsCharactersAndOrdinaryTextIsLeftAsItIs) {
  struct Case {
    const char* text;
    bool wrapped;
  };
  const Case cases[] = {
      {"Aliyev Anvar", false},
      {"WBC < 4 and > 2", false},  // no tag: Qt shows it plain already
      {"", false},
      {"<b>Bold</b> <i>x</i>", true},
      {"<font color=red size=7>Aliyev</font>", true},
      {"<script>alert(1)</script>", true},
      {"<h1>502</h1>\n  two  spaces &amp; a line", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    const QString tip = plain_tip(text);
    if (!c.wrapped) {
      EXPECT_EQ(tip, text);
      continue;
    }
    ASSERT_TRUE(Qt::mightBeRichText(tip));  // shown as the markup it is, which spells the text
    QTextDocument doc;
    doc.setHtml(tip);
    // Rendering the tip and reading it back must give the input exactly, with its line break,
    // double spaces and literal &amp;. Markup passed through unchanged would fail: "<b>Bold</b>
    // <i>x</i>" would read back as "Bold x".
    EXPECT_EQ(doc.toPlainText(), text);
  }
}
