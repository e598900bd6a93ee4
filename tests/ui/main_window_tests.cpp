// The main window built on a real application object with fake platform seams and a hand-driven
// scheduler: build step order, the shortcut table and its rebuild, the language switch, styles,
// branding, and the result list settings file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "common/json_io.hpp"
#include "common/prefs.hpp"
#include "app_fixture.hpp"
#include "dialog_catcher.hpp"
#include "app_test_access.hpp"
#include "reports/print_actions.hpp"
#include "ui/clipboard_sink.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/result_list_widget.hpp"
#include "ui/style_manager.hpp"
#include "ui/fitting.hpp"
#include "test_support.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Each test calls build() itself, because several of them must first write preferences, a list
// settings file or icons that the window is to start with. The seams come in as a base class, so
// they are destroyed after the window and the application object held here.
struct WindowFixture : ::testing::Test, test::AppSeams {
  // Nothing creates this folder until add_icon() is called, so a window built before that finds no
  // icon or brand image.
  fs::path assets = tmp.path / "program";
  std::unique_ptr<MainWindow> window;  // outlives the application object
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override { dir.create(); }
  // The application object was given the window while it was built, so it goes first. Tests that
  // have already reset both pass through here unharmed, since resetting an empty pointer does
  // nothing.
  void TearDown() override {
    app.reset();
    window.reset();
  }

  // The window must exist before the application object, whose constructor runs the callback that
  // fills it. The member app is not assigned yet at that moment, hence the parameter. To build a
  // second time in one test, reset app and then window first; otherwise assigning the new window
  // would destroy the old one under a living application object.
  void build() {
    window = std::make_unique<MainWindow>(std::vector<fs::path>{assets});
    app = std::make_unique<VexalLISApp>(deps(), [this](VexalLISApp& a) { window->build(a); });
  }

  // Delivers the key press straight to the focused widget, without the desktop's event queue, so
  // the widget's own handling is over when sendEvent returns. Only then are queued events run.
  void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent ev(QEvent::KeyPress, key, mods);
    // Without keyboard focus the window itself takes the key, so shortcut tests also work on a
    // platform that gives none.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QApplication::sendEvent(target, &ev);
    QApplication::processEvents();  // the handlers run right after the widget's own part
  }

  // A text field in the window with the keyboard focus and its text selected; none where the
  // platform gives no keyboard focus.
  QLineEdit* focused_text_field(const QString& text) {
    // The table card owns the field, so the test must not delete it; it goes with the window.
    auto* field = new QLineEdit(text, window->table_card());
    window->show();
    window->activateWindow();
    field->setFocus();
    QApplication::processEvents();
    // Callers skip the rest of their test on null, because without focus press() would send the
    // key elsewhere and prove nothing about the field.
    if (QApplication::focusWidget() != field) return nullptr;
    field->selectAll();
    return field;
  }

  // Writes a one-colour 32 by 32 PNG where the window looks for its images. Call it before
  // build(). The ASSERT in it ends only this helper, not the calling test, though the test still
  // counts as failed.
  void add_icon(const std::string& name, QColor colour) {
    fs::create_directories(assets / "assets" / "icons");
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(colour);
    ASSERT_TRUE(img.save(QString::fromStdString((assets / "assets" / "icons" / (name + ".png")).string())));
  }
};

// The list keeps its items between rebuilds: what it shows must still be exactly the rows given.
TEST(ResultListRows, ARebuildShowsExactlyTheNewRowsAndDropsTheSelection) {
  // The two fills differ in what could leak through a reused item: order, number of rows, number
  // of values and alignment.
  ResultListWidget list;
  auto column = [](std::string id, bool left) {
    ResultColumn c;
    c.id = std::move(id);
    c.heading = c.id;
    c.align_left = left;
    return c;
  };
  list.set_columns({column("patient_name", true), column("WBC", false), column("HGB", false)});
  list.set_rows({{"A", {"Ann", "5.1", "140"}}, {"B", {"Bob", "6.0", "131"}}, {"C", {"Cid", "7.2", "120"}}});
  ASSERT_TRUE(list.select_key("B"));
  ASSERT_EQ(list.selected_keys(), std::vector<std::string>{"B"});

  // A new session on top, one gone, a row with fewer values, the name column centred now.
  list.set_columns({column("patient_name", false), column("WBC", false), column("HGB", false)});
  // Ann now has two values for three columns. A reused item would still hold an HGB value from the
  // first fill, such as 140, unless the list blanks the cell, so the wanted third text is empty.
  list.set_rows({{"D", {"Dan", "4.4", "150"}}, {"A", {"Ann", "5.1"}}});
  ASSERT_EQ(list.topLevelItemCount(), 2);
  EXPECT_TRUE(list.selected_keys().empty());
  EXPECT_EQ(list.currentItem(), nullptr);
  const std::vector<std::vector<QString>> want = {{"Dan", "4.4", "150"}, {"Ann", "5.1", ""}};
  for (int r = 0; r < 2; ++r) {
    QTreeWidgetItem* item = list.topLevelItem(r);
    // Column 0 carries the session key under UserRole + 1, apart from the shown text.
    EXPECT_EQ(item->data(0, Qt::UserRole + 1).toString(), r == 0 ? "D" : "A");
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(item->text(c), want[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]) << r << "," << c;
      EXPECT_EQ(item->textAlignment(c), int(Qt::AlignCenter)) << r << "," << c;
    }
  }
  EXPECT_TRUE(list.select_key("A"));
  // B left with the second fill, so selecting it must report failure instead of finding an item
  // left over from the first.
  EXPECT_FALSE(list.select_key("B"));

  list.set_rows({});
  EXPECT_EQ(list.topLevelItemCount(), 0);
  // Filling again after an empty list must bring back all cells, also the last column.
  list.set_rows({{"E", {"Eve", "1", "2"}}});
  EXPECT_EQ(list.topLevelItem(0)->text(2), "2");
}

// Rows given with versions, as the window's rebuild gives them: whatever moved, came, went or
// changed, the list shows exactly the rows in their order, and a session's item stays its own.
TEST(ResultListRows, RowsWithVersionsShowExactlyTheRowsGivenThroughEveryKindOfChange) {
  ResultListWidget list;
  ResultColumn name, wbc;
  name.id = "patient_name";
  wbc.id = "WBC";
  list.set_columns({name, wbc});
  // The list is given pointers into this map. A std::map does not move its entries when others are
  // added, so pointers taken in an earlier step stay good.
  std::map<std::string, ResultListRow> rows;
  std::uint64_t versions = 0;
  // A put gives the row a new version, and a row not put keeps its old one. A, B and C start with
  // 1, 2 and 3, D and E get 4 and 5, F and G get 6 and 7, and the changed B gets 8.
  auto put = [&](const std::string& key, const std::string& value) {
    rows[key] = ResultListRow{key, {"N-" + key, value}, ++versions};
  };
  for (const char* k : {"A", "B", "C"}) put(k, "1");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> order;
  };
  // Each step first changes rows, then names the keys to show from top to bottom. A key left out
  // of the order only leaves the list, not the map: A disappears in the fourth step and is still
  // there to be shown after the loop.
  const std::vector<Step> steps = {
      {"first", [] {}, {"A", "B", "C"}},
      {"new rows on top",
       [&] {
         put("D", "2");
         put("E", "2");
       },
       {"E", "D", "A", "B", "C"}},
      {"new rows in two places",
       [&] {
         put("F", "3");
         put("G", "3");
       },
       {"F", "E", "D", "A", "G", "B", "C"}},
      {"one gone, one changed", [&] { put("B", "9"); }, {"F", "E", "D", "G", "B", "C"}},
      {"the same again", [] {}, {"F", "E", "D", "G", "B", "C"}},
      {"another order", [] {}, {"C", "B", "G", "D", "E", "F"}},
      {"a key twice", [] {}, {"C", "C", "B"}},
      {"after the key twice", [] {}, {"B", "C"}},
      {"many new and many gone",
       [&] {
         for (const char* k : {"H", "I", "J", "K", "L", "M", "N", "O", "P", "Q"}) put(k, "4");
       },
       {"Q", "C", "P", "O", "N", "M", "L", "K", "J", "I", "H"}},
  };
  // The item that showed each key in the step just before, used to prove that a session keeps its
  // item.
  std::map<std::string, QTreeWidgetItem*> items;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<const ResultListRow*> given;
    for (const auto& k : step.order) given.push_back(&rows[k]);
    list.set_row_refs(given);
    ASSERT_EQ(list.topLevelItemCount(), static_cast<int>(step.order.size()));
    std::map<std::string, QTreeWidgetItem*> now;
    for (int r = 0; r < list.topLevelItemCount(); ++r) {
      QTreeWidgetItem* item = list.topLevelItem(r);
      const std::string key = step.order[static_cast<std::size_t>(r)];
      EXPECT_EQ(item->data(0, Qt::UserRole + 1).toString().toStdString(), key);
      EXPECT_EQ(item->text(0).toStdString(), rows[key].values[0]);
      EXPECT_EQ(item->text(1).toStdString(), rows[key].values[1]) << key;
      // With C given twice there are two items for one key. Only the upper one is compared and
      // remembered, and it is the one that must carry on into the next step.
      if (now.count(key)) continue;
      now[key] = item;
      // Only keys shown in the previous step are held to the same item; one that newly comes in
      // may get any.
      if (auto had = items.find(key); had != items.end()) {
        EXPECT_EQ(had->second, item) << key;
      }
    }
    // Replaced, not merged: the item of a key that has left may be gone, so its pointer must not
    // be kept for comparison.
    items = now;
  }
  // Items taken away behind the list's back do not confuse it.
  list.clear();
  // A comes with version 1, which the list has already shown once. Its cells must be filled all
  // the same, because clear() took the items away.
  list.set_row_refs({&rows["A"]});
  ASSERT_EQ(list.topLevelItemCount(), 1);
  EXPECT_EQ(list.topLevelItem(0)->text(1), "1");
}

TEST(ToolkitScaling, TheStoredScaleTimesTheDesktopsFactorBecomesQtsScaleFactor) {
  struct Case {
    const char* stored;   // the display preferences file, or none
    const char* desktop;  // QT_SCALE_FACTOR before, or unset
    const char* want;     // after, or unset
  };
  // A stored 0.8 comes out as 0.85 and a stored 2 as 1.45. With a desktop factor of 2, a stored
  // 1.25 gives 1.25 x 2 = 2.5. A desktop value that is no number is passed over, and a stored
  // scale that cannot be read leaves the variable as it was.
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {R"({"ui_scale": 1.25})", nullptr, "1.25"},
      {R"({"ui_scale": 0.8})", nullptr, "0.85"},
      {R"({"ui_scale": 2})", nullptr, "1.45"},
      {R"({"ui_scale": "big"})", nullptr, nullptr},
      {R"({"ui_scale": 1.0, "theme": "dark"})", "2", "2"},
      {R"({"ui_scale": 1.25})", "2", "2.5"},
      {R"({"ui_scale": 1.25})", "x", "1.25"},
      {"[1.25]", nullptr, nullptr},
  };
  // The environment belongs to the whole process, so the old state is put back at the end. The
  // separate flag is needed because qgetenv gives an empty array both for an unset variable and
  // for an empty one.
  const QByteArray saved = qgetenv("QT_SCALE_FACTOR");
  const bool had = qEnvironmentVariableIsSet("QT_SCALE_FACTOR");
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no file");
    const fs::path file = tmp.path / "vexal_v24_ui_prefs.json";
    // Without this the cases with no file would read the file of the case before.
    fs::remove(file);
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is loaded below.
    if (c.stored) std::ofstream(file) << c.stored;
    if (c.desktop)
      qputenv("QT_SCALE_FACTOR", c.desktop);
    else
      qunsetenv("QT_SCALE_FACTOR");
    set_toolkit_scaling(load_ui_prefs(file));
    if (c.want)
      EXPECT_EQ(qgetenv("QT_SCALE_FACTOR").toStdString(), c.want);
    else
      EXPECT_FALSE(qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) << qgetenv("QT_SCALE_FACTOR").toStdString();
  }
  if (had)
    qputenv("QT_SCALE_FACTOR", saved);
  else
    qunsetenv("QT_SCALE_FACTOR");
}

// Ending every event loop leaves the toolkit quitting for the rest of the process, so the stop runs
// in a child process of its own; it exits 0 only when the box's loop and the program's both ended.
TEST_F(WindowFixture, AStopWithAModalBoxOpenClosesTheWindowAndEndsEveryLoop) {
  // In this style the child starts the test program anew and runs this test from its beginning,
  // instead of going on from a fork of a process that already has Qt running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs only in the child. A zero timer opens the box once the program's loop is running, so the
  // box's own loop is nested inside it; a second zero timer then fires within the box's loop and
  // calls stop() with both loops active.
  auto scenario = [this] {
    build();
    int closes = 0;
    window->close_requested = [&closes] { ++closes; };
    window->show();
    bool box_shown = false, box_returned = false;
    QTimer::singleShot(0, window.get(), [&] {
      QMessageBox box(QMessageBox::Information, "PDF", "saved", QMessageBox::Ok, window.get());
      QTimer::singleShot(0, &box, [&] {
        box_shown = box.isVisible();
        window->stop();
      });
      box.exec();
      box_returned = true;
    });
    // Without the end of every loop the box would keep the program waiting: give up after 10 s.
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 2 makes rc differ from 0, so a run ended by the guard fails the check below.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(10000);
    const int rc = QApplication::exec();
    // All five must hold: the program's loop ended with 0, the box was really up when stop() ran,
    // its exec() returned, the close was asked for exactly once, and the window is gone from the
    // screen.
    const bool ended = rc == 0 && box_shown && box_returned && closes == 1 && !window->isVisible();
    std::fprintf(stderr, "rc=%d shown=%d returned=%d closes=%d\n", rc, box_shown, box_returned, closes);
    // Leaves at once, without destructors or exit handlers, so nothing in the teardown can change
    // the exit code. The line above still arrives because stderr is not buffered.
    std::_Exit(ended ? 0 : 3);
  };
  // Both the exit code and the printed line must match, so a failure shows which of the values was
  // off.
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "rc=0 shown=1 returned=1 closes=1");
}

TEST_F(WindowFixture, BuildRunsTheEighteenStepsInTheirOrderOnce) {
  build();
  // Nineteen entries for eighteen steps: patient_workspace is logged twice, as the part before and
  // the part after the ten steps it encloses.
  const std::vector<std::string> expected = {"patient_workspace.before",
                                             "classic_build",
                                             "classic_list_open",
                                             "result_list_tools",
                                             "import",
                                             "appearance",
                                             "columns",
                                             "result_list_layer",
                                             "notification",
                                             "retitle",
                                             "connection_shell",
                                             "patient_workspace.after",
                                             "batch_print",
                                             "registry",
                                             "patient_card",
                                             "print_settings",
                                             "dashboard",
                                             "worklist",
                                             "control_center"};
  EXPECT_EQ(window->build_log(), expected);
  std::vector<std::string> chain;
  // The declared chain is compared with the same list as the log, so a step that is declared but
  // not run, or run out of its place, fails one of the two checks. A new step must be added here
  // too.
  for (const auto& s : MainWindow::build_chain()) chain.emplace_back(s.name);
  EXPECT_EQ(chain, expected);
  window->build(*app);  // a second call does nothing
  EXPECT_EQ(window->build_log().size(), expected.size());

  // The style sets in the order of their moments, ending with the soft set, on the flat base.
  EXPECT_EQ(window->styles().table().applied_sets(),
            (std::vector<std::string>{"classic", "result_list", "theme", "plain_table_34", "plain_table_32",
                                      "patient_table", "batch_table", "registry", "patient_card", "soft"}));
  EXPECT_EQ(StyleManager::base_style_name(), QStringLiteral("fusion"));
  EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("[vxStyle=\"Dashboard.Header.Frame\"]")));

  // Only the table card of the classic layout stays, under the connection shell.
  ASSERT_NE(window->table_card(), nullptr);
  EXPECT_FALSE(window->table_card()->isHidden());
  EXPECT_FALSE(window->connection_shell()->isHidden());
  // The expected size goes through the same within_screen() as the window's, since the test screen
  // may have no room for 900 by 650.
  EXPECT_EQ(window->minimumSize(), within_screen(window.get(), QSize(900, 650)));
  EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.10 — Bemorlar va laboratoriya javoblari"));
  EXPECT_TRUE(window->log_view()->isHidden() || !window->log_view()->isVisible());
}

TEST_F(WindowFixture, ShortcutTableRunsEachHandlerOncePerPressAlsoAfterRebuilds) {
  build();
  ShortcutDispatcher& keys = window->shortcuts();
  // The order of the names counts: features sharing a key are listed in the order given here.
  EXPECT_EQ(keys.features_of("F7"), (std::vector<std::string>{"registry", "dashboard"}));
  EXPECT_EQ(keys.features_of("Ctrl+,"), (std::vector<std::string>{"worklist", "control_center"}));
  for (const char* k : {"Ctrl+C", "F11", "Ctrl+Shift+P", "F6", "Ctrl+Shift+D", "Ctrl+F", "Ctrl+P", "F8", "Ctrl+N"})
    EXPECT_EQ(keys.features_of(k).size(), 1u) << k;

  // A dashboard rebuild must replace its handlers, not add to them. If they piled up, one press
  // after these three rebuilds would run a dashboard handler four times.
  const std::size_t handlers = keys.handler_count();
  for (int i = 0; i < 3; ++i) window->rebuild_dashboard();
  EXPECT_EQ(keys.handler_count(), handlers);

  {
    // The block ends the catcher before the next key press, whose windows are to stay open and be
    // checked.
    DialogCatcher dialogs;  // the new patient dialog, closed as it shows
    press(Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("vx::NewPatientDialog"));
  }
  messages.boxes.clear();
  press(Qt::Key_Comma, Qt::ControlModifier);  // the older control center, then the control center
  EXPECT_NE(window->older_control_center_window(), nullptr);
  EXPECT_NE(window->control_center_window(), nullptr);
  EXPECT_TRUE(messages.empty());
  messages.boxes.clear();
  press(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);  // not bound
  EXPECT_TRUE(messages.empty());
}

TEST_F(WindowFixture, F6LoadsTheDemoPatientsIntoTheDashboard) {
  build();
  window->show();
  // The catcher must be in place before the key press, because loading the demo patients ends with
  // a message box. For a message box the catcher notes its text, for another dialog its class
  // name.
  DialogCatcher dialogs;
  press(Qt::Key_F6);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("10 ta demo bemor ro‘yxatga qo‘shildi."));
  EXPECT_EQ(app->current_sessions().size(), 10u);
  app->dashboard_refresh();
  EXPECT_EQ(window->dashboard()->model().rows().size(), 10u);
}

// F6 beside a real patient: the dashboard's result card of the real patient lists only its own
// rows, at its next result and after a restart; a demo patient's card has the index and the note.
TEST_F(WindowFixture, F6PutsNoDemoRowOnARealPatientsResultCard) {
  // Shows the session on the dashboard, then reads the codes from column 1 of the result tree from
  // top to bottom, so the order of the rows is checked as well.
  auto codes_on_card = [&](const std::string& key) {
    app->show_session(key);
    std::vector<std::string> codes;
    QTreeWidget* r = window->dashboard()->result_tree();
    for (int i = 0; i < r->topLevelItemCount(); ++i) codes.push_back(r->topLevelItem(i)->text(1).toStdString());
    return codes;
  };
  build();
  window->show();
  app->add_result(ojson(hl7_result_item("S1", "HGB", "130")));
  DialogCatcher dialogs;
  press(Qt::Key_F6);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  // This result arrives after the demo patients were loaded, the moment at which a demo row could
  // slip into the real patient's card.
  app->add_result(ojson(hl7_result_item("S1", "RBC", "4.5")));
  EXPECT_EQ(codes_on_card("S1"), (std::vector<std::string>{"HGB", "RBC"}));
  // Any session but S1 is a demo patient; the loop ends with the last one.
  std::string demo_key;
  for (const auto& entry : app->current_sessions())
    if (entry.key != "S1") demo_key = entry.key;
  const auto demo_codes = codes_on_card(demo_key);
  EXPECT_NE(std::find(demo_codes.begin(), demo_codes.end(), "HGB_RBC_INDEX"), demo_codes.end());
  EXPECT_NE(std::find(demo_codes.begin(), demo_codes.end(), "LAB_NOTE"), demo_codes.end());

  // Stands for a restart: both objects go, but the data folder stays, so the second start finds
  // whatever loading the demo patients wrote there.
  app.reset();
  window.reset();
  build();
  window->show();
  app->add_result(ojson(hl7_result_item("S1", "HGB", "130")));
  app->add_result(ojson(hl7_result_item("S1", "RBC", "4.5")));
  EXPECT_EQ(codes_on_card("S1"), (std::vector<std::string>{"HGB", "RBC"}));
}

TEST_F(WindowFixture, CopyKeyActsOnlyWhenTheClassicListHasASelection) {
  build();
  // Put straight into the sessions, past add_result(), so the list shows it only after the rebuild
  // on the next line.
  AppTestAccess::sessions(*app).emplace("S1", ojson{{"key", "S1"}, {"sample_id", "S1"}, {"last_timestamp", "t"}});
  app->rebuild_result_tree();
  messages.boxes.clear();
  press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(window->result_list()->select_key("S1"));
  EXPECT_EQ(window->result_list()->selected_keys(), (std::vector<std::string>{"S1"}));
  press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(messages.boxes.size(), 1u);
  // A rebuild empties the selection, after which Ctrl+C copies nothing.
  app->rebuild_result_tree();
  messages.boxes.clear();
  press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(messages.empty());
}

TEST_F(WindowFixture, CtrlCPutsTheDesignedReportOnTheDesktopClipboard) {
  build();
  // From here on copies go to Qt's clipboard, which the checks below read.
  app->set_clipboard(std::make_shared<QtClipboardSink>());
  // The second patient's name holds an ampersand, so in HTML it would stand as "Ali &amp; Vali".
  // That is the form searched for below to prove that the patient is not in the copy.
  for (const auto& [sample, name] : {std::pair{"S1", "Иванов Иван"}, std::pair{"S2", "Ali & Vali"}}) {
    ResultItem it = hl7_result_item(sample, "WBC", "5.1");
    it.patient_name = name;
    app->add_result(ojson(it));
  }
  app->rebuild_result_tree();
  ASSERT_TRUE(window->result_list()->select_key("S1"));
  // Emptied first, so that text left by an earlier copy cannot satisfy the checks.
  QApplication::clipboard()->clear();
  messages.boxes.clear();
  press(Qt::Key_C, Qt::ControlModifier);
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "Saqlandi");
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  ASSERT_TRUE(mime->hasHtml());
  const std::string html = mime->html().toStdString();
  EXPECT_NE(html.find("Иванов Иван"), std::string::npos);
  EXPECT_NE(html.find("<!--StartFragment-->"), std::string::npos);
  EXPECT_EQ(html.find("class='toolbar'"), std::string::npos);
  EXPECT_EQ(html.find("Ali &amp; Vali"), std::string::npos);  // only the selected patient
  const std::string text = mime->text().toStdString();
  EXPECT_NE(text.find("Иванов Иван"), std::string::npos);
  // No angle bracket at all: the plain text form must carry no HTML tags.
  EXPECT_EQ(text.find('<'), std::string::npos);

  // From a text field with a selection: the field copies first, then the report takes the clipboard.
  if (!focused_text_field(QStringLiteral("typed text"))) GTEST_SKIP() << "no keyboard focus on this platform";
  QApplication::clipboard()->clear();
  press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_NE(QApplication::clipboard()->text().toStdString().find("Иванов Иван"), std::string::npos);
  EXPECT_TRUE(QApplication::clipboard()->mimeData()->hasHtml());
}

TEST_F(WindowFixture, AutomaticPrintingPrintsEachSampleWithTheWindowUp) {
  // Written before build(), so the application object starts with automatic printing on and a
  // delay of 800 ms.
  update_prefs(dir.prefs_file(), [](ojson& p) {
    p["auto_print_results"] = true;
    p["auto_print_delay_ms"] = 800;
  });
  build();
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  test::HeldTasks work;
  TempDir pages;
  app->set_printing(
      std::make_unique<PrintActions>(PrintServices{messages, urls, browsers, runner, sched, work, clock, pages.path}),
      {});
  std::vector<UiEvent> events;
  // Three results for two samples: S1 comes twice within one batch and must still give one session
  // and one printed page, so two of each are expected.
  for (const char* sample : {"S1", "S2", "S1"})
    events.push_back(result_event(ojson(hl7_result_item(sample, "WBC", "5"))));
  app->ui_queue().put_all(events);
  sched.advance(200);  // one pump pass takes them
  ASSERT_EQ(app->current_sessions().size(), 2u);
  // 1000 ms takes the scheduler past the 800 ms delay. The held work then runs when told to, and
  // run_due() takes what has become due after it, without any real waiting.
  sched.advance(1000);
  work.run_all();
  sched.run_due();
  ASSERT_EQ(urls.opened.size(), 2u);
  for (const std::string& uri : urls.opened) {
    const std::string page = read_text(uri.substr(std::string("file://").size()));
    EXPECT_NE(page.find("vexal-auto-print"), std::string::npos);
  }
  app.reset();  // before the seams of this test go
}

TEST_F(WindowFixture, LanguagePickRebuildsAtOnceAndWalksSixtyMillisecondsLater) {
  build();
  // Done before the counter is read, so the start-up follow-ups do not count among those of the
  // pick.
  sched.advance(200);  // the first walk
  QComboBox* box = window->language_box();
  ASSERT_NE(box, nullptr);
  auto* sidebar_start = window->findChild<QPushButton*>(QStringLiteral("sidebar_start"));
  ASSERT_NE(sidebar_start, nullptr);
  const long long runs_before = window->language()->follow_ups_run;

  // Qt sends activated only for a user's choice, not when code sets the index, so the test sends
  // it by hand.
  emit box->activated(box->findText(QStringLiteral("ru")));
  EXPECT_EQ(app->language(), "ru");
  EXPECT_EQ(read_prefs(dir).value("language", ""), "ru");
  EXPECT_EQ(window->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.10 — Пациенты и лабораторные результаты"));
  // The title changes at once but the sidebar button waits for the walk. Keeping its text here
  // lets the check below prove that the walk changed it.
  const QString before_walk = sidebar_start->text();
  sched.advance(60);
  EXPECT_EQ(window->language()->follow_ups_run - runs_before, 2);  // the box's write and the switch's
  EXPECT_NE(sidebar_start->text(), before_walk);
  EXPECT_EQ(sidebar_start->text(), QStringLiteral("Запустить сервер"));
}

TEST_F(WindowFixture, QtDialogTextsFollowTheLanguageSwitch) {
  const QtTranslations probe;
  const QString ru_file = probe.file_for(Lang::ru);
  if (!QFileInfo(ru_file).isFile())
    GTEST_SKIP() << "no Qt translation " << ru_file.toStdString() << " (package qt6-translations-l10n)";
  // Makes a new box at each call, so its text shows the translation in force right now. The box
  // opened below covers the other way, a dialog that must be reworded while it is open.
  auto yes_text = [] {
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box.button(QMessageBox::Yes)->text();
  };
  // Taken before the window is built and its translation loaded, so these are the texts to expect
  // whenever no translation applies.
  const QString english_yes = yes_text();
  QDialogButtonBox open_box(QDialogButtonBox::Cancel);  // open across the switches
  const QString english_cancel = open_box.button(QDialogButtonBox::Cancel)->text();
  save_prefs(dir, ojson{{"language", "ru"}});
  build();
  QComboBox* box = window->language_box();
  ASSERT_NE(box, nullptr);
  auto pick = [&](const char* code) {
    emit box->activated(box->findText(QString::fromLatin1(code)));
    QApplication::processEvents();  // the language change reaches the open dialog
  };
  auto expect_russian = [&] {
    EXPECT_EQ(yes_text(), QStringLiteral("&Да"));
    EXPECT_EQ(open_box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
  };

  // An open dialog learns of a new language through an event, so its button keeps the old text
  // until the events have run.
  QApplication::processEvents();
  expect_russian();  // the stored language, from the start
  pick("en");
  EXPECT_EQ(yes_text(), english_yes);
  EXPECT_EQ(open_box.button(QDialogButtonBox::Cancel)->text(), english_cancel);
  pick("ru");
  expect_russian();
  pick("uz");
  if (!QFileInfo(probe.file_for(Lang::uz)).isFile()) {  // no Uzbek file: Qt's English
    EXPECT_EQ(yes_text(), english_yes);
    EXPECT_EQ(open_box.button(QDialogButtonBox::Cancel)->text(), english_cancel);
  }
  app.reset();
  window.reset();  // the window's translation goes with it
  EXPECT_EQ(yes_text(), english_yes);
}

TEST_F(WindowFixture, StoredUnknownLanguageIsShownAndReadAsUzbek) {
  // The unknown code stays visible in the language box as it was stored, while the texts fall back
  // to Uzbek.
  save_prefs(dir, ojson{{"language", "de"}});
  build();
  EXPECT_EQ(window->language_box()->currentText(), QStringLiteral("de"));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.10 — Bemorlar va laboratoriya javoblari"));
}

TEST_F(WindowFixture, BrandingFallsBackToTextAndUsesTheImagesWhenPresent) {
  build();
  auto brand_of = [&] {
    for (QObject* o : window->connection_shell()->children())
      if (auto* l = qobject_cast<QLabel*>(o)) return l;
    // The cast gives both returns the same type; with a bare nullptr the lambda's return type
    // could not be deduced.
    return static_cast<QLabel*>(nullptr);
  };
  ASSERT_NE(brand_of(), nullptr);
  EXPECT_EQ(brand_of()->text(), QStringLiteral("TQ"));
  app.reset();
  window.reset();

  add_icon("tavelo_brand", Qt::darkCyan);
  add_icon("tavelo_app", Qt::red);
  // The application icon is shared by the whole process. Emptied here so the check below cannot
  // pass on an older one, and again at the end so later tests do not inherit it.
  QApplication::setWindowIcon(QIcon());
  build();
  EXPECT_TRUE(brand_of()->text().isEmpty());
  EXPECT_FALSE(brand_of()->pixmap().isNull());
  EXPECT_FALSE(window->windowIcon().isNull());
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  // Each image was read once, and a missing icon stays missing without a second look.
  EXPECT_EQ(window->images().loads(), 2);
  EXPECT_EQ(window->icons().get("nothing_here"), nullptr);
  EXPECT_EQ(window->icons().get("nothing_here"), nullptr);
  // A lookup that finds no file does not count as a load, so the count stays 0 after two requests.
  EXPECT_EQ(window->icons().loads(), 0);
  QApplication::setWindowIcon(QIcon());
}

TEST_F(WindowFixture, SettingsSaveWritesResultUiConfigEvenWhenTheSettingsAreRefused) {
  std::ofstream(dir.result_ui_config_file()) << R"({"sort_col": "patient_name", "sort_reverse": false})";
  build();
  EXPECT_EQ(window->result_list_layout().sort_col, "patient_name");
  AppTestAccess::param_columns(*app) = {"WBC"};
  app->rebuild_result_tree();
  // Removed after it was read, so the file found below can only come from the save, and its sort
  // settings from what the window holds in memory.
  fs::remove(dir.result_ui_config_file());

  // A port that is no number makes the settings be refused; the list's layout must be written all
  // the same.
  AppTestAccess::vars(*app).port = "not a port";
  window->save_settings();
  EXPECT_FALSE(messages.empty());  // the refusal was reported
  auto saved = read_json_file(dir.result_ui_config_file());
  ASSERT_TRUE(saved.value) << saved.error;
  EXPECT_EQ((*saved.value)["sort_col"], "patient_name");
  EXPECT_EQ((*saved.value)["sort_reverse"], false);
  EXPECT_EQ((*saved.value)["widths"]["WBC"].is_number(), true);
  EXPECT_EQ((*saved.value)["headings"]["source_addr"], "Manba");
}

TEST_F(WindowFixture, ResultListShowsSessionsSortedWithTheirValues) {
  build();
  AppTestAccess::param_columns(*app) = {"WBC", "HGB"};
  // The older session goes in first, so Vali on top proves the sorting rather than the order of
  // insertion.
  AppTestAccess::sessions(*app).emplace("A", ojson{{"key", "A"},
                                                   {"sample_id", "A"},
                                                   {"patient_name", "Ali"},
                                                   {"last_timestamp", "2026-01-01 10:00:00"},
                                                   {"params", {{"WBC", "6.1"}}}});
  AppTestAccess::sessions(*app).emplace("B", ojson{{"key", "B"},
                                                   {"sample_id", "B"},
                                                   {"patient_name", "Vali"},
                                                   {"last_timestamp", "2026-01-02 10:00:00"},
                                                   {"params", {{"HGB", "140"}}}});
  app->rebuild_result_tree();
  ResultListWidget* list = window->result_list();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->column_ids(), (std::vector<std::string>{"timestamp", "patient_name", "birth_date", "patient_id",
                                                          "sample_id", "WBC", "HGB"}));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("Vali"));  // newest first
  // Five fixed columns take the places 0 to 4, so WBC, the first parameter column, is number 5.
  EXPECT_EQ(list->topLevelItem(1)->text(5), QStringLiteral("6.1"));
  EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Vaqt"));
  EXPECT_EQ(list->headerItem()->text(4), QStringLiteral("Namuna ID"));
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST_F(WindowFixture, CtrlCInATextFieldCopiesTheFieldThenRunsTheWindowHandler) {
  build();
  AppTestAccess::sessions(*app).emplace("S1", ojson{{"key", "S1"}, {"sample_id", "S1"}, {"last_timestamp", "t"}});
  app->rebuild_result_tree();
  ASSERT_TRUE(window->result_list()->select_key("S1"));
  QLineEdit* field = focused_text_field(QStringLiteral("typed text"));
  if (!field) GTEST_SKIP() << "no keyboard focus on this platform";
  QApplication::clipboard()->clear();
  messages.boxes.clear();

  press(Qt::Key_C, Qt::ControlModifier);
  // This test does not set the Qt clipboard sink, so the window's copy does not land here and the
  // field's text stays to be checked.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("typed text"));  // the field's own copy
  EXPECT_EQ(messages.boxes.size(), 1u);                                        // then the window's handler
  // The key press must not have typed into the field or replaced its selected text.
  EXPECT_EQ(field->text(), QStringLiteral("typed text"));
  // A key the field does not use reaches the window's handler once, not once per parent.
  DialogCatcher dialogs;
  // Qt hands a key that a widget ignores on to its parents one by one, so a handler reacting at
  // each of them would open several dialogs.
  press(Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(dialogs.seen.size(), 1u);
}

}  // namespace
}  // namespace vx
