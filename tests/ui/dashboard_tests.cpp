// The patient dashboard on a real main window and application object, with fake platform seams
// and a hand-driven scheduler: the list refresh and its debounce, search, checks and batch actions,
// the result card, hiding rows, the link text, stacking, the settings windows and the visual.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QHelpEvent>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/catalog.hpp"
#include "common/json_io.hpp"
#include "app_fixture.hpp"
#include "rebuild.hpp"
#include "show_at.hpp"
#include "app_test_access.hpp"
#include "dialog_catcher.hpp"
#include "fake_analyzer.hpp"
#include "ui/dashboard.hpp"
#include "ui/fitting.hpp"
#include "ui/main_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "link/worklist_store.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

ojson row(const char* code, const char* value, const char* unit, const char* ref, const char* flag = "") {
  return ojson{
      {"test_code", code}, {"value", value}, {"unit", unit}, {"reference_range", ref}, {"abnormal_flag", flag}};
}

struct DashboardFixture : ::testing::Test, test::AppSeams {
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;
  std::vector<std::vector<std::string>> printed;
  bool answer = true;

  void SetUp() override {
    dir.create();
    build();
  }
  void build() {
    window = std::make_unique<MainWindow>(std::vector<fs::path>{tmp.path / "program"});
    window->print_checked_op = [this](const std::vector<std::string>& keys) { printed.push_back(keys); };
    window->confirm_op = [this](const std::string&, const std::string&) { return answer; };
    app = std::make_unique<VexalLISApp>(deps(), [this](VexalLISApp& a) { window->build(a); });
    window->resize(1400, 860);
  }
  void TearDown() override {
    app.reset();
    window.reset();
  }

  PatientDashboard* dash() { return window->dashboard(); }

  void add_session(const std::string& key, const std::string& name, const std::string& when, ojson rows,
                   const std::string& phone = "") {
    AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                     {"patient_name", name},
                                                     {"patient_id", "P-" + key},
                                                     {"sample_id", key},
                                                     {"phone", phone},
                                                     {"birth_date", "1990-01-02"},
                                                     {"last_timestamp", when},
                                                     {"rows", std::move(rows)}});
  }
  void add_three() {
    add_session("S1", "Aliyev Anvar", "2026-01-10 09:00:00",
                ojson::array({row("WBC", "5.2", "10^9/L", "4-10"), row("HGB", "170", "g/L", "120-160")}));
    add_session("S2", "Иванов Пётр", "2026-01-12 10:30:00", ojson::array({row("WBC", "6", "10^9/L", "4-10")}),
                "+998 90 123-45-67");
    add_session("S3", "Karimova Dilnoza", "2026-01-11 08:15:00", ojson::array({row("NOTE", "Positive", "", "")}));
  }

  // Patients of long Uzbek and Russian names, each with `rows` results.
  void add_long_named(int patients, int rows) {
    const char* names[] = {"Никифоровский-Задунайский Всеволод Святославович",
                           "Абдурахмонова-Хўжаева Гулчеҳра Муҳаммадализода", "Qo‘chqorov O‘tkirbek G‘ayratovich"};
    ojson results = ojson::array();
    for (int k = 0; k < rows; ++k)
      results.push_back(row(("PAR" + std::to_string(k)).c_str(), "12.5", "10^9/L", "4.0-10.0", k % 7 == 0 ? "H" : ""));
    for (int i = 0; i < patients; ++i) {
      char when[32];
      std::snprintf(when, sizeof when, "2026-01-10 %02d:%02d:00", 8 + i / 60, i % 60);
      add_session("L" + std::to_string(i), std::string(names[i % 3]) + " " + std::to_string(i), when, results,
                  "+998 90 123-45-" + std::to_string(10 + i));
    }
  }
  // The rows whose text (one line, or two where a cell does not fit its column) is in the list's
  // viewport: a row cut only in the padding under its text still reads whole.
  static int whole_rows(QTreeWidget* tree) {
    int n = 0;
    const QFontMetrics fm = tree->fontMetrics();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = tree->topLevelItem(i);
      bool two = false;
      for (int c = 0; c < tree->columnCount(); ++c)
        two = two || fm.horizontalAdvance(item->text(c)) + 8 > tree->columnWidth(c);
      const QRect r = tree->visualItemRect(item);
      if (r.isValid() && r.top() >= 0 &&
          r.center().y() + (two ? 2 : 1) * fm.lineSpacing() / 2 < tree->viewport()->height())
        ++n;
    }
    return n;
  }

  std::vector<std::string> listed(int column = 1) {
    std::vector<std::string> out;
    QTreeWidget* t = dash()->patient_tree();
    for (int i = 0; i < t->topLevelItemCount(); ++i) out.push_back(t->topLevelItem(i)->text(column).toStdString());
    return out;
  }

  void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, QWidget* target = nullptr) {
    QKeyEvent ev(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(target ? target : window.get(), &ev);
    QApplication::processEvents();
  }
};

// After each change the list shows the model's rows exactly (texts, key, colours, the focused
// row), and a row the change did not touch keeps its item: the refresh moved or set only the
// rows that changed.
TEST_F(DashboardFixture, EachRefreshShowsTheModelsRowsAndKeepsUntouchedItems) {
  for (int i = 0; i < 30; ++i)
    add_session("K" + std::to_string(i), "Patient " + std::to_string(i),
                "2026-01-10 09:" + std::to_string(10 + i) + ":00",
                ojson::array({row("WBC", i % 3 ? "5" : "15", "10^9/L", "4-10")}));
  app->dashboard_refresh();
  auto& sessions = AppTestAccess::sessions(*app);
  QTreeWidget* t = dash()->patient_tree();
  auto item_of = [&](const std::string& key) -> QTreeWidgetItem* {
    for (int i = 0; i < t->topLevelItemCount(); ++i)
      if (t->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == key) return t->topLevelItem(i);
    return nullptr;
  };
  auto expect_shows_model = [&](const char* what) {
    const auto& rows = dash()->model().rows();
    ASSERT_EQ(t->topLevelItemCount(), static_cast<int>(rows.size())) << what;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const dashboard::PatientRow& r = rows[i];
      QTreeWidgetItem* item = t->topLevelItem(static_cast<int>(i));
      const std::string shown[] = {r.check, r.name, r.birth, r.phone, r.edit, r.results, r.date};
      for (int c = 0; c < 7; ++c)
        EXPECT_EQ(item->text(c).toStdString(), shown[c]) << what << " row " << i << " column " << c;
      EXPECT_EQ(item->data(0, Qt::UserRole).toString().toStdString(), r.key) << what;
      EXPECT_EQ(item->background(1).color(), QColor(QString::fromUtf8(r.background.data(), r.background.size())))
          << what << " row " << i;
      const std::string_view fg = dashboard::patient_mark_colour(r.mark);
      if (fg.empty()) {
        EXPECT_EQ(item->data(1, Qt::ForegroundRole), QVariant()) << what << " row " << i;
      } else {
        EXPECT_EQ(item->foreground(1).color(), QColor(QString::fromUtf8(fg.data(), fg.size()))) << what << " row " << i;
      }
    }
    const auto& focus = dash()->model().focused_key();
    EXPECT_EQ(t->currentItem(), focus ? item_of(*focus) : nullptr) << what;
  };
  expect_shows_model("at first");
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* untouched;  // a key whose item stays the same object
  };
  const Step steps[] = {
      {"a result for a held patient",
       [&] {
         ojson& s = *sessions.find("K3");
         s["rows"].push_back(row("HGB", "190", "g/L", "120-160"));
         s["last_timestamp"] = "2026-01-11 08:00:00";
       },
       "K10"},
      {"a new patient",
       [&] { add_session("N1", "Nodira", "2026-01-12 08:00:00", ojson::array({row("NOTE", "Positive", "", "")})); },
       "K3"},
      {"a name edited in place", [&] { (*sessions.find("K20"))["patient_name"] = "Renamed"; }, "N1"},
      {"a patient gone", [&] { sessions.erase("K5"); }, "K6"},
      {"a check", [&] { dash()->model().toggle_checked(sessions, {"K7"}, true); }, "K8"},
      {"a search", [&] { dash()->model().search_text = "patient 1"; }, "K12"},
      {"the search cleared", [&] { dash()->model().search_text.clear(); }, nullptr},
  };
  for (const Step& step : steps) {
    QTreeWidgetItem* before = step.untouched ? item_of(step.untouched) : nullptr;
    step.change();
    app->dashboard_refresh();
    expect_shows_model(step.what);
    if (step.untouched) {
      EXPECT_EQ(item_of(step.untouched), before) << step.what;
    }
  }
  EXPECT_EQ(t->topLevelItem(0)->text(1).toStdString(), "Nodira");
}

TEST_F(DashboardFixture, BuildsOverTheWindowAndTicksTheLinkText) {
  ASSERT_NE(dash(), nullptr);
  window->show();
  QApplication::processEvents();
  EXPECT_EQ(dash()->geometry(), window->centralWidget()->rect());
  EXPECT_EQ(dash()->patient_tree()->columnCount(), 7);
  EXPECT_EQ(dash()->result_tree()->columnCount(), 8);
  EXPECT_EQ(dash()->patient_tree()->headerItem()->text(3), QStringLiteral("☎ Telefon"));
  EXPECT_EQ(dash()->patient_title()->text(), QStringLiteral("Natijalarni ko‘rish uchun bemorni tanlang."));
  // No listener running and no packet yet: the red state with the status text, packet count 0.
  EXPECT_EQ(dash()->link_label()->text(),
            QString::fromStdString("🔴 " + link_texts(app->link_status()).status + "  ·  Paket: 0"));
  AppTestAccess::comm(*app).packets = 3;
  AppTestAccess::comm(*app).last_packet = dashboard::epoch_seconds(clock.wall_now()) - 5;
  sched.advance(1000);
  EXPECT_TRUE(dash()->link_label()->text().startsWith(QStringLiteral("🟢 Aloqa faol  ·  Paket: 3")));
}

TEST_F(DashboardFixture, RefreshListsNewestFirstWithCountsMarksAndShowsTheNewest) {
  add_three();
  app->dashboard_refresh();
  EXPECT_EQ(listed(), (std::vector<std::string>{"Иванов Пётр", "Karimova Dilnoza", "Aliyev Anvar"}));
  EXPECT_EQ(listed(5), (std::vector<std::string>{"1  ›", "1  ›", "2  ›"}));
  EXPECT_EQ(listed(0), (std::vector<std::string>{"☐", "☐", "☐"}));
  EXPECT_EQ(dash()->count_label()->text(), QStringLiteral("Ko‘rinmoqda: 3   ·   Belgilangan: 0"));
  QTreeWidget* t = dash()->patient_tree();
  EXPECT_EQ(t->topLevelItem(0)->foreground(1).color(), QColor("#166534"));  // normal
  EXPECT_EQ(t->topLevelItem(1)->foreground(1).color(), QColor("#334155"));  // text only
  EXPECT_EQ(t->topLevelItem(2)->foreground(1).color(), QColor("#9F1239"));  // abnormal
  EXPECT_EQ(t->topLevelItem(0)->background(1).color(), QColor("#F8FAFC"));
  EXPECT_EQ(t->currentItem(), t->topLevelItem(0));
  EXPECT_EQ(app->selected_patient_key(), "S2");
  EXPECT_EQ(dash()->patient_title()->text(), QStringLiteral("Иванов Пётр"));

  // A refresh keeps the focused row; the refill does not re-show the session per row.
  t->setCurrentItem(t->topLevelItem(2));
  EXPECT_EQ(app->selected_patient_key(), "S1");
  add_session("S4", "Late Comer", "2026-01-13 07:00:00", ojson::array());
  app->dashboard_refresh();
  EXPECT_EQ(listed().front(), "Late Comer");
  EXPECT_EQ(app->selected_patient_key(), "S1");
  EXPECT_EQ(t->currentItem()->text(1), QStringLiteral("Aliyev Anvar"));
}

TEST_F(DashboardFixture, SearchAndDatesRefreshOnceAfterTheTypingDelay) {
  add_three();
  app->dashboard_refresh();
  const long long before = app->dashboard_refreshes();
  dash()->search_entry()->setText(QStringLiteral("ива"));
  dash()->search_entry()->setText(QStringLiteral("ivanov"));
  sched.advance(139);
  EXPECT_EQ(listed().size(), 3u);
  sched.advance(1);
  EXPECT_EQ(app->dashboard_refreshes(), before + 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Иванов Пётр"}));
  // Cyrillic query, Latin name; a phone typed with other punctuation.
  dash()->search_entry()->setText(QStringLiteral("анвар"));
  sched.advance(140);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Aliyev Anvar"}));
  dash()->search_entry()->setText(QStringLiteral("90 1234567"));
  sched.advance(140);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Иванов Пётр"}));
  dash()->search_entry()->clear();
  dash()->from_entry()->setText(QStringLiteral("2026-01-11"));
  dash()->to_entry()->setText(QStringLiteral("2026-01-11"));
  sched.advance(140);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Karimova Dilnoza"}));
  // An unreadable date leaves the list as it was.
  dash()->from_entry()->setText(QStringLiteral("2026-02-30"));
  sched.advance(140);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Karimova Dilnoza"}));
}

TEST_F(DashboardFixture, ResultCardShowsRowsWithStatesAndMeta) {
  add_session("S1", "Aliyev Anvar", "2026-01-10 09:00:00",
              ojson::array({row("WBC", "12", "10^9/L", "4-10"), row("HGB", "100", "g/L", "120-160"),
                            row("PLT", "5,2", "", "4 – 10"), row("NOTE", "Positive", "", ""),
                            row("RBC", "4.0", "", "4-5", "HH")}));
  app->show_session("S1");
  QTreeWidget* r = dash()->result_tree();
  ASSERT_EQ(r->topLevelItemCount(), 5);
  std::vector<std::string> marks;
  for (int i = 0; i < 5; ++i) marks.push_back(r->topLevelItem(i)->text(0).toStdString());
  EXPECT_EQ(marks, (std::vector<std::string>{"▲", "▼", "●", "•", "▲"}));
  EXPECT_EQ(r->topLevelItem(0)->text(1), QStringLiteral("WBC"));
  EXPECT_EQ(r->topLevelItem(0)->text(3), QStringLiteral("12"));
  EXPECT_EQ(r->topLevelItem(0)->text(7), QStringLiteral("Analyzer"));
  EXPECT_EQ(r->topLevelItem(0)->foreground(0).color(), QColor("#BE123C"));
  EXPECT_EQ(r->topLevelItem(0)->background(0).color(), QColor("#FFF7F8"));
  EXPECT_EQ(r->topLevelItem(1)->foreground(0).color(), QColor("#1D4ED8"));
  EXPECT_EQ(dash()->patient_title()->text(), QStringLiteral("Aliyev Anvar"));
  EXPECT_EQ(
      dash()->patient_meta()->text(),
      QStringLiteral(
          "1990-01-02\u00A0\u00A0\u00A0·   ID:\u00A0P-S1\u00A0\u00A0\u00A0·   Sample:\u00A0S1\u00A0\u00A0\u00A0·   "
          "2026-01-10\u00A009:00:00"));
  app->show_session("nope");
  EXPECT_EQ(r->topLevelItemCount(), 0);
  EXPECT_EQ(app->selected_patient_key(), "");
}

TEST_F(DashboardFixture, AFormulaThatCannotBeComputedSaysWhyInTheResultPanelAndTheEditor) {
  add_session("S1", "Aliyev Anvar", "2026-01-10 09:00:00",
              ojson::array({row("WBC", "5.2", "10^9/L", "4-10"), row("ZERO", "0", "", "")}));
  ojson& defs = AppTestAccess::workspace(*app).data()["definitions"];
  defs["RATIO"] = {{"code", "RATIO"}, {"name", "Ratio"}, {"mode", "formula"}, {"formula", "{WBC} / {ZERO}"},
                   {"decimals", 2},   {"enabled", true}};
  defs["DOUBLE"] = {{"code", "DOUBLE"},       {"name", "Double"}, {"mode", "formula"},
                    {"formula", "{WBC} * 2"}, {"decimals", 1},    {"enabled", true}};
  ASSERT_NE(app->prepare_patient_card("S1"), nullptr);  // lays the definitions over the session
  std::string why;
  for (const ojson& r : app->current_sessions().peek("S1")->at("rows"))
    if (r.value("test_code", "") == "RATIO") why = r.value("_v65_formula_error", "");
  ASSERT_FALSE(why.empty());

  struct Where {
    const char* what;
    QTreeWidget* tree;
    int code_column;
  };
  app->show_session("S1");
  PatientEditorWindow* editor = window->open_patient_editor("S1", dash());
  ASSERT_NE(editor, nullptr);
  for (const Where& w : {Where{"result panel", dash()->result_tree(), 1}, Where{"editor", editor->results(), 0}}) {
    SCOPED_TRACE(w.what);
    int seen = 0;
    for (int i = 0; i < w.tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = w.tree->topLevelItem(i);
      const QString code = item->text(w.code_column);
      if (code != QStringLiteral("RATIO") && code != QStringLiteral("DOUBLE")) continue;
      ++seen;
      // The failed row tells why on every cell; a row that computed carries no such note.
      for (int c = 0; c < w.tree->columnCount(); ++c)
        EXPECT_EQ(item->toolTip(c), code == QStringLiteral("RATIO") ? QString::fromStdString(why) : QString())
            << code.toStdString() << " column " << c;
    }
    EXPECT_EQ(seen, 2);
  }
  editor->close();
}

TEST_F(DashboardFixture, HideAndRestoreRowsThroughTheWorkspace) {
  add_session("S1", "A", "2026-01-10 09:00:00",
              ojson::array({row("WBC", "5", "", "4-10"), row("HGB", "130", "", "120-160"), row("PLT", "200", "", "")}));
  app->dashboard_refresh();
  QTreeWidget* r = dash()->result_tree();
  ASSERT_EQ(r->topLevelItemCount(), 3);
  r->topLevelItem(0)->setSelected(true);
  r->topLevelItem(2)->setSelected(true);
  dash()->hide_result();
  ASSERT_EQ(r->topLevelItemCount(), 1);
  EXPECT_EQ(r->topLevelItem(0)->text(1), QStringLiteral("HGB"));
  sched.advance(200);  // the list refresh the rebuild schedules
  EXPECT_EQ(listed(5), (std::vector<std::string>{"1  ›"}));
  dash()->restore_results();
  EXPECT_EQ(r->topLevelItemCount(), 3);
}

TEST_F(DashboardFixture, AHideThatCannotBeSavedIsShownAsAnErrorInTheCurrentLanguage) {
  add_session("S1", "A", "2026-01-10 09:00:00", ojson::array({row("WBC", "5", "", "4-10"), row("HGB", "130", "", "")}));
  app->dashboard_refresh();
  fs::remove(dir.workspace_file());
  fs::create_directories(dir.workspace_file() / "taken");  // the file cannot be put in its place
  QTreeWidget* r = dash()->result_tree();
  r->topLevelItem(0)->setSelected(true);
  dash()->hide_result();
  EXPECT_EQ(r->topLevelItemCount(), 1);  // the change stays on screen
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().text, "Ma’lumotlar saqlanmadi.");
  const std::size_t shown = messages.boxes.size();
  fs::remove_all(dir.workspace_file());
  dash()->restore_results();  // saved again: nothing to say
  EXPECT_EQ(r->topLevelItemCount(), 2);
  EXPECT_EQ(messages.boxes.size(), shown);
}

TEST_F(DashboardFixture, ChecksAndBatchActionsActOnCheckedElseCurrent) {
  add_three();
  app->dashboard_refresh();
  // No keys at all: the select_one box.
  AppTestAccess::sessions(*app).clear();
  app->dashboard_refresh();
  messages.boxes.clear();
  press(Qt::Key_P, Qt::ControlModifier);
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "Avval bemorni tanlang.");
  EXPECT_TRUE(printed.empty());

  add_three();
  app->dashboard_refresh();
  for (int i = 0; i < 3; ++i) window->rebuild_dashboard();
  QApplication::processEvents();          // the old dashboards go
  press(Qt::Key_P, Qt::ControlModifier);  // nothing checked: the current patient, once
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], (std::vector<std::string>{"S2"}));

  // Space flips the selected row; a checked patient filtered out stays checked and is printed.
  dash()->patient_tree()->setFocus();
  press(Qt::Key_Space, Qt::NoModifier, dash()->patient_tree());
  EXPECT_EQ(listed(0).front(), "☑");
  dash()->search_entry()->setText(QStringLiteral("karimova"));
  sched.advance(140);
  EXPECT_EQ(dash()->count_label()->text(), QStringLiteral("Ko‘rinmoqda: 1   ·   Belgilangan: 1"));
  dash()->model().invert_visible(app->current_sessions());
  dash()->refresh();
  printed.clear();
  dash()->print_selected();
  ASSERT_EQ(printed.size(), 1u);
  std::vector<std::string> keys = printed[0];
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"S2", "S3"}));

  // The PDF action reports until the export exists.
  messages.boxes.clear();
  dash()->pdf_selected();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_NE(messages.last().text.find("not available yet"), std::string::npos);
}

// The list's highlighted row, the panel and every action name one patient: a result's delayed
// show takes the highlight with it, also when the user had picked another row; an arriving
// patient the filter hides leaves no row highlighted.
TEST_F(DashboardFixture, AResultsDelayedShowTakesTheListsHighlightWithThePanel) {
  add_three();
  app->dashboard_refresh();
  QTreeWidget* t = dash()->patient_tree();
  auto highlighted = [&] {
    std::vector<std::string> keys;
    for (QTreeWidgetItem* item : t->selectedItems())
      keys.push_back(item->data(0, Qt::UserRole).toString().toStdString());
    if (QTreeWidgetItem* item = t->currentItem())
      keys.push_back("current:" + item->data(0, Qt::UserRole).toString().toStdString());
    return keys;
  };
  struct Case {
    const char* search;
    const char* picked;  // the row the user selects before the result comes
    std::vector<std::string> highlight_after;
  };
  const Case cases[] = {
      {"", "S3", {"S1", "current:S1"}}, {"karimova", "S3", {}},  // the arriving patient is not listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    dash()->search_entry()->setText(QString::fromUtf8(c.search));
    sched.advance(140);
    for (int i = 0; i < t->topLevelItemCount(); ++i)
      if (t->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == c.picked)
        t->setCurrentItem(t->topLevelItem(i));  // as a click or an arrow key does
    ASSERT_EQ(app->selected_patient_key(), c.picked);

    std::vector<UiEvent> events{result_event(ojson(hl7_result_item("S1", "WBC", "7.5")))};
    app->ui_queue().put_all(events);
    app->process_ui_queue();
    sched.advance(890);  // the list rebuilds and the dashboard refreshes keep the pick
    EXPECT_EQ(highlighted(), (std::vector<std::string>{c.picked, std::string("current:") + c.picked}));
    EXPECT_EQ(app->selected_patient_key(), c.picked);
    sched.advance(10);  // the show, 900 ms after the result
    EXPECT_EQ(dash()->patient_title()->text(), QStringLiteral("Aliyev Anvar"));
    EXPECT_EQ(highlighted(), c.highlight_after);
    EXPECT_EQ(app->selected_patient_key(), "S1");
    printed.clear();
    press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(printed, (std::vector<std::vector<std::string>>{{"S1"}}));
    // The next refresh keeps them together.
    app->dashboard_refresh();
    const std::string shown = app->selected_patient_key();
    EXPECT_TRUE(c.highlight_after.empty() || shown == "S1");
    if (QTreeWidgetItem* item = t->currentItem()) {
      EXPECT_EQ(item->data(0, Qt::UserRole).toString().toStdString(), shown);
    }
  }
}

TEST_F(DashboardFixture, DeleteAsksMovesToTrashAndShowsTheNewestRemaining) {
  add_three();
  app->dashboard_refresh();
  answer = false;
  dash()->delete_selected();
  EXPECT_EQ(app->current_sessions().size(), 3u);
  answer = true;
  messages.boxes.clear();
  dash()->delete_selected();  // the current patient S2
  EXPECT_FALSE(app->current_sessions().contains("S2"));
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "Bemorlar o‘chirish savatiga ko‘chirildi. (1)");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Karimova Dilnoza", "Aliyev Anvar"}));
  EXPECT_EQ(app->selected_patient_key(), "S3");
}

// The question names what goes: the one patient, or how many checked patients; a delete whose
// workspace write failed says the data was not saved instead of reporting success.
TEST_F(DashboardFixture, DeleteNamesWhatGoesAndSaysWhenItWasNotSaved) {
  struct Case {
    const char* lang;
    std::string one, two;
  };
  const Case cases[] = {
      {"uz", "Tanlangan bemorlarni o‘chirish savatiga ko‘chirasizmi?\n\nИванов Пётр",
       "Tanlangan bemorlarni o‘chirish savatiga ko‘chirasizmi? (2)"},
      {"ru", "Переместить выбранных пациентов в корзину?\n\nИванов Пётр",
       "Переместить выбранных пациентов в корзину? (2)"},
      {"en", "Move selected patients to the trash?\n\nИванов Пётр", "Move selected patients to the trash? (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    test::rebuild_with_prefs(*this, ojson{{"language", c.lang}});
    std::vector<std::string> asked;
    window->confirm_op = [&](const std::string&, const std::string& text) {
      asked.push_back(text);
      return false;
    };
    add_three();
    app->dashboard_refresh();
    dash()->delete_selected();  // the current patient, S2
    dash()->model().toggle_checked(app->current_sessions(), {"S1", "S3"}, true);
    dash()->delete_selected();
    EXPECT_EQ(asked, (std::vector<std::string>{c.one, c.two}));
    EXPECT_EQ(app->current_sessions().size(), 3u);
  }
  window->confirm_op = [](const std::string&, const std::string&) { return true; };
  fs::remove(dir.workspace_file());
  fs::create_directories(dir.workspace_file() / "held");
  messages.boxes.clear();
  dash()->delete_selected();
  EXPECT_EQ(app->current_sessions().size(), 1u);
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().text, "Data was not saved.");
}

// The header keeps one layout whatever the link and connection say: nothing under it moves when
// the state turns from waiting to online with a last result, or the connection text grows.
TEST_F(DashboardFixture, TheHeaderKeepsItsPlaceWhenTheStatusTextsGrow) {
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    test::rebuild_with_prefs(*this, ojson{{"language", lang}});
    add_three();
    app->dashboard_refresh();
    test::show_at(*window, QSize(1366, 768));
    QApplication::processEvents();
    auto place = [&] {
      QApplication::processEvents();
      return std::make_pair(dash()->header()->height(), dash()->patient_tree()->mapTo(dash(), QPoint(0, 0)).y());
    };
    const auto before = place();
    AppTestAccess::comm(*app).packets = 123456;
    AppTestAccess::comm(*app).last_packet = dashboard::epoch_seconds(clock.wall_now()) - 1;
    AppTestAccess::comm(*app).last_result = dashboard::epoch_seconds(clock.wall_now()) - 1;
    sched.advance(1000);
    ASSERT_GT(dash()->link_label()->text().size(), 40);
    EXPECT_EQ(place(), before);
    dash()->set_connection_text(tr(CatalogId::control_center, language_of(lang), "results_not_stored"));
    EXPECT_EQ(place(), before);
    dash()->set_connection_text("");
    EXPECT_EQ(place(), before);
  }
}

// Below 1,080 px stacked, from 1,080 px side by side, whatever the lists hold: long names are
// shortened in their cells, the layout never gives way to them.
TEST_F(DashboardFixture, PanelsStackBelowTenEightyPixelsWhateverTheListsHold) {
  add_long_named(30, 30);
  app->dashboard_refresh();
  window->setWindowState(Qt::WindowNoState);
  window->show();
  for (int w : {1079, 1080, 1200, 1079}) {
    SCOPED_TRACE(w);
    dash()->resize(w, 700);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(dash()->stacked(), w < 1080);
  }
}

// The first screen at common desktops, a 1366 x 768 one at scale 1.25 (1092 x 614) among them, in
// each language, with 30 patients of long Uzbek and Russian names and 30 rows each: the lists side
// by side, as many whole rows as the demo patients show, no result column reached by scrolling,
// rows one line high where their cells fit one, and a shortened name whole in its tooltip.
TEST_F(DashboardFixture, LongNamesKeepBothListsSideBySideWithRowsToRead) {
  struct Size {
    int width, height, patients, results;
  };
  const Size sizes[] = {{1366, 768, 9, 6}, {1920, 1080, 15, 12}, {1092, 614, 6, 4}};
  for (const char* lang : {"uz", "ru", "en"}) {
    test::rebuild_with_prefs(*this, ojson{{"language", lang}});
    add_long_named(30, 30);
    app->dashboard_refresh();
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      // The dashboard covers the maximised window, under a title bar of 18 px. The offscreen screen
      // is smaller than these, so the dashboard is sized, not the window.
      window->show();
      for (int i = 0; i < 3; ++i) QApplication::processEvents();
      dash()->resize(size.width, size.height - 18);
      for (int i = 0; i < 6; ++i) QApplication::processEvents();
      ASSERT_EQ(dash()->width(), size.width);
      ASSERT_FALSE(dash()->stacked());
      QTreeWidget* p = dash()->patient_tree();
      QTreeWidget* r = dash()->result_tree();
      EXPECT_GE(whole_rows(p), size.patients);
      EXPECT_GE(whole_rows(r), size.results);
      if (std::getenv("VX_ROWS"))
        std::printf("%s %dx%d: %d patient rows, %d result rows\n", lang, size.width, size.height, whole_rows(p),
                    whole_rows(r));
      if (const char* shots = std::getenv("VX_SCREENSHOT_DIR"))
        dash()->grab().save(QStringLiteral("%1/dash_long_%2_%3.png").arg(shots).arg(lang).arg(size.width));
      EXPECT_EQ(r->horizontalScrollBar()->maximum(), 0);
      EXPECT_EQ(dash()->body_scroll()->horizontalScrollBar()->maximum(), 0);
      // The result cells fit one line: every result row is one line high.
      const int one_line = r->visualItemRect(r->topLevelItem(0)).height();
      for (int i = 1; i < r->topLevelItemCount(); ++i)
        ASSERT_EQ(r->visualItemRect(r->topLevelItem(i)).height(), one_line) << i;
      // A row is higher than one line only where one of its cells does not fit its column on one.
      int least = one_line;
      for (int i = 0; i < p->topLevelItemCount(); ++i)
        least = std::min(least, p->visualItemRect(p->topLevelItem(i)).height());
      for (int i = 0; i < 12; ++i) {
        QTreeWidgetItem* item = p->topLevelItem(i);
        bool all_fit = true;
        for (int c = 0; c < p->columnCount(); ++c)
          all_fit = all_fit && p->fontMetrics().horizontalAdvance(item->text(c)) + 8 <= p->columnWidth(c);
        if (all_fit) {
          EXPECT_EQ(p->visualItemRect(item).height(), least) << i;
        }
      }
      // A name the list shortened shows itself whole as the cell's tooltip; a whole one has none.
      for (int i = 0; i < 3; ++i) {
        QTreeWidgetItem* item = p->topLevelItem(i);
        const QRect cell =
            p->visualItemRect(item).intersected(QRect(p->columnViewportPosition(1), 0, p->columnWidth(1), 1 << 20));
        QHelpEvent help(QEvent::ToolTip, cell.center(), p->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(p->viewport(), &help);
        const QRect drawn =
            p->fontMetrics().boundingRect(QRect(0, 0, cell.width() - 8, 1000), Qt::TextWordWrap, item->text(1));
        const bool whole = drawn.height() <= 2 * p->fontMetrics().lineSpacing() && drawn.width() <= cell.width() - 8;
        EXPECT_EQ(help.isAccepted(), !whole) << i;
        if (help.isAccepted()) {
          EXPECT_EQ(QToolTip::text(), item->text(1));
        }
      }
    }
  }
}

// Another patient shown starts at its first row, wherever the list was scrolled for the one
// before; the same patient shown again (an edit, a hidden row) keeps its place.
TEST_F(DashboardFixture, AnotherPatientShownStartsAtItsFirstRow) {
  add_long_named(2, 30);
  app->dashboard_refresh();
  window->show();
  dash()->resize(1366, 750);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QScrollBar* bar = dash()->result_tree()->verticalScrollBar();
  dash()->show_session("L0");
  QApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  dash()->show_session("L0");
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());
  dash()->show_session("L1");
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(dash()->result_tree()->itemAt(QPoint(4, 4)), dash()->result_tree()->topLevelItem(0));
}

// Stacked on a low window the result list keeps five whole rows and the live visual its full
// height; the body scrolls to reach what is below, and side by side it never needs to.
TEST_F(DashboardFixture, StackedOnALowWindowTheResultsAndTheVisualStayWhole) {
  ojson rows = ojson::array();
  for (int i = 0; i < 9; ++i) rows.push_back(row(("P" + std::to_string(i)).c_str(), "5", "u", "4-10"));
  add_session("S1", "Aliyev Anvar", "2026-01-10 09:00:00", rows);
  app->dashboard_refresh();
  window->setWindowState(Qt::WindowNoState);
  struct Case {
    int width, height;
    bool stacked;
  };
  for (const Case c : {Case{1079, 760, true}, Case{900, 650, true}, Case{1366, 768, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    window->resize(c.width, c.height);
    window->show();
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
    ASSERT_EQ(dash()->stacked(), c.stacked);
    QTreeWidget* r = dash()->result_tree();
    ASSERT_GE(r->topLevelItemCount(), 5);
    EXPECT_LE(r->visualItemRect(r->topLevelItem(4)).bottom(), r->viewport()->height());
    EXPECT_EQ(dash()->canvas()->height(), 122);
    QScrollBar* bar = dash()->body_scroll()->verticalScrollBar();
    if (!c.stacked) {
      EXPECT_EQ(bar->maximum(), 0);
    }
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    const int canvas_bottom = dash()->canvas()->mapTo(dash()->body_scroll()->viewport(), QPoint(0, 122)).y();
    EXPECT_LE(canvas_bottom, dash()->body_scroll()->viewport()->height());
    bar->setValue(0);
  }
}

TEST_F(DashboardFixture, SettingsKeysOpenPlaceholderWindowsOnceAndRaiseThem) {
  press(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(window->older_control_center_window(), nullptr);
  ASSERT_NE(window->control_center_window(), nullptr);
  QWidget* cc = window->control_center_window();
  press(Qt::Key_Comma, Qt::ControlModifier);
  press(Qt::Key_F8);
  EXPECT_EQ(window->control_center_window(), cc);
  EXPECT_EQ(window->older_control_center_window()->windowTitle(),
            QStringLiteral("RE ROZ Uzivaderaz 6.9 — To‘liq sozlamalar"));
  EXPECT_TRUE(messages.empty());
  // Ctrl+F puts the focus in the search field.
  window->older_control_center_window()->close();
  QApplication::processEvents();
  window->show();
  window->activateWindow();
  QApplication::processEvents();
  // As typed: to the widget that has the focus once the settings windows were in front.
  press(Qt::Key_F, Qt::ControlModifier, QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget(), dash()->search_entry());
}

TEST_F(DashboardFixture, PhoneCellWithoutPhoneShowsTheMissingBox) {
  add_three();
  app->dashboard_refresh();
  window->open_phone_popup("S1", QPoint(400, 300));
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "Telefon raqamini kiriting.");
  EXPECT_EQ(window->phone_popup(), nullptr);
  window->open_phone_popup("S2", QPoint(400, 300));
  ASSERT_NE(window->phone_popup(), nullptr);
  EXPECT_EQ(window->phone_popup()->pos(), QPoint(220, 324));
}

TEST_F(DashboardFixture, VisualPaintsAtSeveralSizesWithCardsOn) {
  write_json_atomic(dir.prefs_file(), ojson{{"graph_extra_indicators", true}});
  add_session("S1", "Aliyev Anvar", "2026-01-10 09:00:00",
              ojson::array({row("WBC", "12", "10^9/L", "4-10"), row("RBC", "4.5", "10^12/L", "4-5"),
                            row("HGB", "100", "g/L", "120-160"), row("HCT", "40", "%", "36-48"),
                            row("MCV", "88", "fL", "80-100"), row("MCH", "30", "pg", "27-33"),
                            row("PLT", "250", "10^9/L", "150-400")}));
  window->show();
  app->dashboard_refresh();
  sched.advance(0);  // the idle redraw
  VisualCanvas* canvas = dash()->canvas();
  for (int w : {200, 640, 1600}) {
    canvas->resize(w, 122);
    QImage img = canvas->grab().toImage();
    EXPECT_EQ(img.width(), w);
    EXPECT_EQ(canvas->layout_shown().cards.size(), 6u);
  }
  if (const char* shots = std::getenv("VX_DASHBOARD_SHOTS")) {
    window->setWindowState(Qt::WindowNoState);
    window->resize(1500, 900);
    QApplication::processEvents();
    window->grab().save(QString::fromUtf8(shots) + QStringLiteral("/dashboard.png"));
    window->resize(1000, 800);
    QApplication::processEvents();
    EXPECT_TRUE(dash()->stacked());
    window->grab().save(QString::fromUtf8(shots) + QStringLiteral("/dashboard_stacked.png"));
  }
  // Off by default: the passive notice, also without a patient.
  write_json_atomic(dir.prefs_file(), ojson::object());
  app->show_session("");
  EXPECT_TRUE(canvas->layout_shown().notice.has_value());
  EXPECT_TRUE(canvas->layout_shown().cards.empty());
  canvas->grab();
}

// The send button pushes the shown patient and tells the outcome over the dashboard, in the
// window's language; a second press while nobody is shown asks for a patient.
TEST_F(DashboardFixture, SendButtonPushesTheShownPatientAndShowsTheOutcomeOverTheDashboard) {
  test::FakeAnalyzer analyzer(test::FakeAnalyzer::answering("MSA|AA|1\r"));
  AppTestAccess::vars(*app).analyzer_ip = "127.0.0.1";
  AppTestAccess::vars(*app).analyzer_port = std::to_string(analyzer.port());
  AppTestAccess::push_timeouts(*app) = {0.3, 0.3};
  add_three();
  app->dashboard_refresh();
  window->show();
  QApplication::processEvents();
  const std::string shown = dash()->model().selected_patient_key(app->current_sessions()).value_or("");
  ASSERT_FALSE(shown.empty());
  auto* send = dash()->findChild<QPushButton*>(QStringLiteral("dash_send"));
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->text(), QStringLiteral("Apparatga yuborish"));
  DialogCatcher dialogs;
  send->click();
  EXPECT_TRUE(app->order_being_pushed(shown));
  ASSERT_TRUE(wait_for([&] {
    sched.run_due();
    QApplication::processEvents();
    return !dialogs.seen.empty();
  }));
  EXPECT_EQ(dialogs.seen[0].parent, dash());
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Bemor ma\u2019lumoti apparatga yuborildi.\nMSA|AA|1\r"));
  EXPECT_TRUE(messages.empty());  // not behind the dashboard on the main window's sink
  EXPECT_EQ(app->worklist().lookup(shown).value()["status"], "sent");
  EXPECT_NE(analyzer.received().find("\rORC|NW|" + shown + "\r"), std::string::npos);
}

// The dashboard and the send outcome's box at 1366x768 in each language, for a person to look at.
TEST_F(DashboardFixture, SendOutcomeScreenshots) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  if (!out) GTEST_SKIP() << "set VX_SCREENSHOT_DIR to write the pictures";
  test::FakeAnalyzer analyzer(test::FakeAnalyzer::answering(""));
  for (const char* lang : {"uz", "ru", "en"}) {
    test::rebuild_with_prefs(*this, ojson{{"language", lang}, {"worklist_protocol", "HL7_MLLP"}});
    add_three();
    AppTestAccess::vars(*app).analyzer_ip = "";  // the longest outcome: waiting, no address
    test::show_at(*window, QSize(1366, 768));
    app->dashboard_refresh();
    wait_for([&] {
      QApplication::processEvents();
      return window->size() == QSize(1366, 768);
    });
    const QString base = QString::fromUtf8(out) + QStringLiteral("/dashboard_send_") + QString::fromLatin1(lang);
    EXPECT_TRUE(window->grab().save(base + QStringLiteral(".png")));
    bool grabbed = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      QApplication::processEvents();
      grabbed = box->grab().save(base + QStringLiteral("_box.png"));
      box->done(QDialog::Accepted);
    });
    poll.start();
    dash()->findChild<QPushButton*>(QStringLiteral("dash_send"))->click();
    ASSERT_TRUE(wait_for([&] {
      sched.run_due();
      QApplication::processEvents();
      return grabbed;
    }));
  }
}

// The watchdog's passes write the link status into the header: at 1,000 ms the listener is not
// running yet; once the restart started it and a packet came, the analyzer active with the
// packet's time; then the longest text, that results cannot be stored. At 1366x768 (under Xvfb with a screen of that
// size; the offscreen screen is smaller) it is read whole in each language; with VX_SCREENSHOT_DIR set, pictured.
TEST_F(DashboardFixture, ConnectionStatusInTheHeader) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    test::rebuild_with_prefs(*this, ojson{{"language", lang}, {"auto_retry_worklist", false}});
    add_three();
    test::show_at(*window, QSize(1366, 768));
    app->dashboard_refresh();
    const bool full_size = wait_for(
        [&] {
          QApplication::processEvents();
          return dash()->width() == 1366;
        },
        std::chrono::milliseconds(500));
    auto shown = [&](const std::string& text) {
      for (ElidedLabel* l : dash()->header()->findChildren<ElidedLabel*>())
        if (l->text().toStdString() == text) return l;
      return static_cast<ElidedLabel*>(nullptr);
    };
    const std::string restarting = tr(CatalogId::control_center, language_of(lang), "listener_restart");
    sched.advance(999);
    EXPECT_EQ(shown(restarting), nullptr);
    sched.advance(1);
    EXPECT_NE(shown(restarting), nullptr);
    sched.advance(50);
    ASSERT_TRUE(app->server_running());
    AppTestAccess::comm(*app).last_packet = std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
    sched.advance(1950);
    const std::string active = app->connection_status_text();
    EXPECT_EQ(active.rfind(tr(CatalogId::control_center, language_of(lang), "device_online"), 0), 0u) << active;
    // The text is in the header, read whole at full size, and pictured when asked.
    auto read_whole = [&](const std::string& text, const char* picture) {
      ElidedLabel* label = shown(text);
      ASSERT_NE(label, nullptr) << text;
      QApplication::processEvents();
      if (full_size) {
        EXPECT_FALSE(label->elided()) << text;
      }
      if (out) {
        EXPECT_TRUE(window->grab().save(QString::fromUtf8(out) + QStringLiteral("/") + QString::fromLatin1(picture) +
                                        QStringLiteral("_") + QString::fromLatin1(lang) + QStringLiteral(".png")));
      }
    };
    read_whole(active, "connection_status");
    // The listener says it cannot store results: the header says so at the window's next pass.
    app->ui_queue().put(StorageEvent{true});
    sched.advance(160);  // the pump's longest pause
    const std::string held = tr(CatalogId::control_center, language_of(lang), "results_not_stored");
    EXPECT_EQ(app->connection_status_text(), held);
    read_whole(held, "results_not_stored");
  }
}

}  // namespace
}  // namespace vx
