// Texts fit in a font wider than the one the widths were made for: at 1366 x 768, in each language,
// every list column of the dashboard and of the batch print center is at least as wide as its
// heading and no button is narrower than its text; the tool rows move under their titles rather
// than squeeze; a label that still cannot fit ends in "…" and shows its whole text as a tooltip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QScrollArea>
#include <QTreeWidget>

#include <functional>
#include <string_view>

#include "app/vexal_app.hpp"
#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "show_at.hpp"
#include "common/json_io.hpp"
#include "common/manual_clock.hpp"
#include "fakes.hpp"
#include "test_support.hpp"
#include "ui/batch_print_window.hpp"
#include "ui/dashboard.hpp"
#include "ui/fitting.hpp"
#include "ui/main_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/style_manager.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

void settle() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// Each column at least its heading: the section's own size from its text in the header's font
// and padding, and never less than the bare text.
void expect_headings_fit(QTreeWidget* tree, const std::string& where) {
  QHeaderView* h = tree->header();
  const QFontMetrics fm(h->font());
  for (int c = 0; c < tree->columnCount(); ++c) {
    const QString heading = tree->headerItem()->text(c);
    EXPECT_GE(tree->columnWidth(c), h->sectionSizeHint(c)) << where << " column " << c << " " << heading.toStdString();
    EXPECT_GT(tree->columnWidth(c), fm.size(0, heading).width()) << where << " column " << c;  // its wider line
  }
}

void expect_buttons_fit(QWidget* root, const std::string& where) {
  int seen = 0;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(root)) continue;
    ++seen;
    EXPECT_GE(b->width(), b->sizeHint().width()) << where << " " << b->text().toStdString();
  }
  EXPECT_GT(seen, 5) << where;
}

struct WideFont : ::testing::Test {
  QFont before = QApplication::font();
  void SetUp() override {
    // Wider than the face the widths were made for; the style sheet takes it as the fallback family.
    QFont wide(QStringLiteral("DejaVu Sans Mono"));
    wide.setPointSize(11);
    QApplication::setFont(wide);
    StyleManager::set_narrow_stand_in(false);
  }
  void TearDown() override {
    QApplication::setFont(before);
    StyleManager::set_narrow_stand_in(true);
  }
};

TEST_F(WideFont, HeadingsAndButtonsFitAt1366InEachLanguage) {
  for (const char* code : {"uz", "ru", "en"}) {
    SCOPED_TRACE(code);
    test::AppSeams seams;
    seams.dir.create();
    write_json_atomic(seams.dir.prefs_file(), ojson{{"language", code}});
    auto window = std::make_unique<MainWindow>(std::vector<fs::path>{seams.tmp.path / "program"});
    auto app = std::make_unique<VexalLISApp>(seams.deps(), [&](VexalLISApp& a) { window->build(a); });
    const ojson rows =
        ojson::array({ojson{{"test_code", "WBC"}, {"value", "5.2"}, {"unit", "10^9/L"}, {"reference_range", "4-10"}}});
    const char* names[] = {"KARIMOV ABDULLAZIZXON BAXTIYOROVICH", "ИВАНОВ-ПЕТРОВСКИЙ КОНСТАНТИН АЛЕКСАНДРОВИЧ",
                           "XUDOYBERDIYEVA MUXLISA NURMUHAMMADOVNA"};
    for (int i = 0; i < 3; ++i) {
      const std::string key = "S" + std::to_string(i);
      AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                       {"patient_name", names[i]},
                                                       {"patient_id", "P-" + key},
                                                       {"sample_id", key},
                                                       {"phone", "+998 90 123-45-67"},
                                                       {"birth_date", "1990-01-02"},
                                                       {"last_timestamp", "2026-01-10 09:00:00"},
                                                       {"rows", rows}});
    }
    app->dashboard_refresh();
    test::show_at(*window, QSize(1366, 768));
    settle();
    PatientDashboard* dash = window->dashboard();
    ASSERT_NE(dash, nullptr);
    ASSERT_EQ(dash->width(), 1366);
    ASSERT_EQ(dash->patient_tree()->topLevelItemCount(), 3);
    expect_headings_fit(dash->patient_tree(), std::string(code) + " patients");
    expect_headings_fit(dash->result_tree(), std::string(code) + " results");
    expect_buttons_fit(dash, std::string(code) + " dashboard");
    // The header's texts are read whole at this width: the title, the subtitle and the status.
    for (ElidedLabel* l : dash->header()->findChildren<ElidedLabel*>()) {
      EXPECT_FALSE(l->elided()) << l->text().toStdString();
      EXPECT_EQ(l->toolTip(), QString()) << l->text().toStdString();
    }

    // The date fields show a whole date, first digit included.
    for (CharsLineEdit* e :
         {static_cast<CharsLineEdit*>(dash->from_entry()), static_cast<CharsLineEdit*>(dash->to_entry())})
      EXPECT_TRUE(e->fits(QStringLiteral("2026-12-17"))) << e->objectName().toStdString() << " " << e->width();
    // The result panel's help is read whole, its tools under it when both do not fit.
    for (ElidedLabel* l : dash->findChildren<ElidedLabel*>()) {
      if (l->text() == QString::fromStdString(tr(CatalogId::dashboard, language_of(code), "result_help"))) {
        EXPECT_FALSE(l->elided()) << l->text().toStdString();
      }
    }

    open_batch_print_center(*app, window.get(), {});
    BatchPrintWindow* batch = batch_print_window();
    ASSERT_NE(batch, nullptr);
    // Its designed minimum gives way to a lower screen (the test screen is lower than that
    // minimum, as a 1366 x 768 desktop is at scale 1.25), so its buttons stay on it.
    const QRect room = batch->screen()->availableGeometry();
    EXPECT_LT(batch->minimumHeight(), room.height());
    EXPECT_LT(batch->minimumWidth(), room.width());
    batch->setWindowState(Qt::WindowNoState);
    batch->resize(1366, 768);
    settle();
    expect_headings_fit(batch->tree(), std::string(code) + " batch");
    for (CharsLineEdit* e : batch->findChildren<CharsLineEdit*>())
      EXPECT_TRUE(e->fits(QStringLiteral("2026-12-17"))) << "batch " << e->width();
    expect_buttons_fit(batch, std::string(code) + " batch");
    batch->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.reset();
    window.reset();
  }
}

TEST(ToolRow, ToolsMoveUnderTheLeadOnlyWhenItWouldBeLeftTooLittle) {
  QWidget host;
  auto* row = new ToolRow(&host);
  row->setSpacing(6);
  auto* lead = new ElidedLabel(QStringLiteral("A title that is long enough to need some room"));
  row->set_lead(lead, 200);
  std::vector<QPushButton*> tools;
  for (const char* t : {"First tool", "Second tool", "Third"}) {
    tools.push_back(new QPushButton(QString::fromLatin1(t)));
    row->add_tool(tools.back());
  }
  int tools_width = -6;
  for (QPushButton* b : tools) tools_width += b->sizeHint().width() + 6;
  const int one_row = 200 + 6 + tools_width;
  struct Case {
    int width;
    int rows;
  } cases[] = {{one_row, 1}, {one_row + 300, 1}, {one_row - 1, 2}, {tools_width, 2}, {tools_width - 1, 3}};
  for (const Case& c : cases) {
    row->setGeometry(QRect(0, 0, c.width, row->heightForWidth(c.width)));
    EXPECT_EQ(row->rows(), c.rows) << c.width;
    for (QPushButton* b : tools) {
      EXPECT_EQ(b->width(), b->sizeHint().width()) << c.width;
      EXPECT_LE(b->geometry().right(), c.width - 1) << c.width;
    }
    if (c.rows == 1) {
      EXPECT_EQ(lead->width(), c.width - 6 - tools_width);
      EXPECT_EQ(tools.back()->geometry().right(), c.width - 1);  // the tools keep to the right end
    } else {
      EXPECT_EQ(lead->width(), c.width);
      EXPECT_GT(tools.front()->y(), lead->geometry().bottom());
    }
  }
}

// Stretching columns that were designed wider than the room give up that designed room before any
// cell is cut, and then the widest text gives way first: the first of equal columns is not the one
// squeezed to its heading. A list that scrolls anyway cuts nothing.
TEST(ColumnFitter, DesignedRoomGoesBeforeCellsAndTheWidestTextGivesWayFirst) {
  QTreeWidget tree;
  tree.setColumnCount(3);
  tree.setHeaderLabels({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
  tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* row = new QTreeWidgetItem(&tree, {QStringLiteral("Leykotsitlar"), QStringLiteral("HGB / RBC indeksi"),
                                          QStringLiteral("A much longer laboratory note text")});
  (void)row;
  ColumnFitter fitter(&tree, {{300, true}, {300, true}, {300, true}}, false);
  tree.show();
  settle();  // measured in the font the style gives the tree
  int content[3];
  for (int c = 0; c < 3; ++c) content[c] = fitter.content_width(c);
  const int all = content[0] + content[1] + content[2];
  struct Case {
    int viewport;
    bool all_whole;
  } cases[] = {{all + 40, true}, {all, true}, {all - 30, false}, {40, true}};
  for (const Case& k : cases) {
    tree.show();
    tree.resize(k.viewport + 2 * tree.frameWidth(), 200);
    settle();
    tree.resize(tree.width() + k.viewport - tree.viewport()->width(), 200);  // whatever frame the style draws
    settle();
    ASSERT_EQ(tree.viewport()->width(), k.viewport);
    fitter.fit();
    int sum = 0;
    for (int c = 0; c < 3; ++c) sum += tree.columnWidth(c);
    // Too narrow for even the headings: the cells stay whole and the list scrolls.
    if (k.viewport < 3 * tree.header()->minimumSectionSize())
      EXPECT_EQ(sum, all);
    else
      EXPECT_EQ(sum, k.viewport);
    // The two shorter texts stay whole; only the widest, when nothing else is left, is cut.
    EXPECT_GE(tree.columnWidth(0), content[0]) << k.viewport;
    EXPECT_GE(tree.columnWidth(1), content[1]) << k.viewport;
    EXPECT_EQ(tree.columnWidth(2) >= content[2], k.all_whole) << k.viewport;
  }
}

// The widths a fitter keeps from one measure to the next follow the cells that changed and the
// font: at every step they equal what a fitter that never measured before finds.
TEST(ColumnFitter, KeptWidthsFollowChangedCellsAndTheFont) {
  QTreeWidget tree;
  tree.setWordWrap(true);
  tree.setColumnCount(2);
  tree.setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Phone")});
  auto* a = new QTreeWidgetItem(&tree, {QStringLiteral("Ali Valiyev"), QStringLiteral("+998 90 1")});
  new QTreeWidgetItem(&tree, {QStringLiteral("Bo Li"), QStringLiteral("+998 91")});
  ColumnFitter kept(&tree, {{40, true, true}, {40, false}}, false);
  auto expect_as_fresh = [&](const char* what) {
    ColumnFitter fresh(&tree, {{40, true, true}, {40, false}}, false);
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(kept.content_width(c), fresh.content_width(c)) << what << " column " << c;
      EXPECT_EQ(kept.two_line_width(c), fresh.two_line_width(c)) << what << " column " << c;
    }
  };
  expect_as_fresh("at first");
  const int first = kept.content_width(0);
  const struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a longer name", [&] { a->setText(0, QStringLiteral("Aliyeva Malika Karimovna Yusupova")); }},
      {"the name shorter again", [&] { a->setText(0, QStringLiteral("Ali Valiyev")); }},
      {"a larger font",
       [&] {
         QFont f = tree.font();
         f.setPointSize(f.pointSize() + 6);
         tree.setFont(f);
       }},
      {"a row gone", [&] { delete a; }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_as_fresh(step.what);
    if (std::string_view(step.what) == "the name shorter again") {
      EXPECT_EQ(kept.content_width(0), first);
    }
  }
}

// Short of room, a wrapping column's cells and heading take a second line before anything is cut,
// the column that gains most from it first (a long name before a date that would break on every
// row); with room, both are one line again.
TEST(ColumnFitter, WrappingColumnsTakeASecondLineBeforeAnyCellIsCut) {
  QTreeWidget tree;
  tree.setWordWrap(true);
  tree.setColumnCount(3);
  tree.setHeaderLabels({QStringLiteral("Patient full name"), QStringLiteral("Phone"), QStringLiteral("Date")});
  tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  new QTreeWidgetItem(&tree, {QStringLiteral("Malika Yusupova Karimovna"), QStringLiteral("+998902223344"),
                              QStringLiteral("2026-12-17 11:41:46")});
  ColumnFitter fitter(&tree, {{40, true, true}, {40, false}, {40, true, true}}, false);
  tree.show();
  settle();
  const int one[] = {fitter.content_width(0), fitter.content_width(1), fitter.content_width(2)};
  const int two[] = {fitter.two_line_width(0), fitter.two_line_width(1), fitter.two_line_width(2)};
  ASSERT_LT(two[0], one[0]);
  ASSERT_EQ(two[1], one[1]);  // no space: one line only
  ASSERT_LT(two[2], one[2]);
  ASSERT_GT(one[0] - two[0], one[2] - two[2]);  // the name gains more from a second line
  struct Case {
    int viewport;
    bool name_wraps, date_wraps;
  } cases[] = {{one[0] + one[1] + one[2] + 30, false, false},
               {one[0] + one[1] + two[2], true, false},
               {two[0] + one[1] + two[2], true, true}};
  for (const Case& k : cases) {
    tree.resize(tree.width() + k.viewport - tree.viewport()->width(), 200);
    settle();
    ASSERT_EQ(tree.viewport()->width(), k.viewport);
    fitter.fit();
    settle();
    EXPECT_GE(tree.columnWidth(1), one[1]) << k.viewport;  // a phone number never breaks
    EXPECT_GE(tree.columnWidth(0), k.name_wraps ? two[0] : one[0]) << k.viewport;
    EXPECT_GE(tree.columnWidth(2), k.date_wraps ? two[2] : one[2]) << k.viewport;
    EXPECT_EQ(tree.columnWidth(2) < one[2], k.date_wraps) << k.viewport;
    // A heading wider than its column is broken at a space, and whole again with room.
    const QString name_heading = tree.headerItem()->text(0);
    EXPECT_EQ(name_heading.contains(QLatin1Char('\n')), tree.columnWidth(0) < fitter.heading_width(0)) << k.viewport;
    EXPECT_EQ(name_heading.simplified(), QStringLiteral("Patient full name"));
    EXPECT_EQ(fitter.least_width() - fitter.needed_width(), two[0] + two[2] - one[0] - one[2]);
  }
  // Back to room to spare: every heading one line again.
  tree.resize(tree.width() + 400, 200);
  settle();
  fitter.fit();
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(tree.headerItem()->text(c).contains(QLatin1Char('\n'))) << c;
}

// A main window in the language with the demo patients loaded.
struct DemoWindow {
  test::AppSeams seams;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;
  explicit DemoWindow(const char* code) {
    seams.dir.create();
    write_json_atomic(seams.dir.prefs_file(), ojson{{"language", code}});
    window = std::make_unique<MainWindow>(std::vector<fs::path>{seams.tmp.path / "program"});
    app = std::make_unique<VexalLISApp>(seams.deps(), [this](VexalLISApp& a) { window->build(a); });
    app->load_demo_patients({}, false);
    app->dashboard_refresh();
  }
  ~DemoWindow() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.reset();
    window.reset();
  }
};

// No sideways scroll, and every cell's text within its column on at most `lines` lines.
void expect_cells_whole(QTreeWidget* tree, int lines) {
  const std::string where = tree->objectName().toStdString();
  EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0) << where;
  const QFontMetrics fm(tree->font());
  for (int c = 0; c < tree->columnCount(); ++c) {
    const QRect column(0, 0, tree->columnWidth(c) - 6, 1000);
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
      const QString text = tree->topLevelItem(r)->text(c);
      if (text.isEmpty()) continue;
      const QRect drawn = fm.boundingRect(column, Qt::TextWordWrap, text);
      EXPECT_LE(drawn.width(), column.width()) << where << " " << c << " " << text.toStdString();
      EXPECT_LE(drawn.height(), lines * fm.lineSpacing()) << where << " " << c << " " << text.toStdString();
    }
  }
}

// The dashboard at 1366 x 768 with the demo patients shows both lists whole side by side in each
// language: no list scrolls sideways and every cell fits its column on the lines it may take.
TEST(DashboardFit, DemoPatientsShowWholeSideBySideAt1366InEachLanguage) {
  for (const char* code : {"uz", "ru", "en"}) {
    SCOPED_TRACE(code);
    DemoWindow demo(code);
    test::show_at(*demo.window, QSize(1366, 768));
    for (int i = 0; i < 4; ++i) settle();
    PatientDashboard* dash = demo.window->dashboard();
    ASSERT_NE(dash, nullptr);
    EXPECT_FALSE(dash->stacked());
    ASSERT_GT(dash->patient_tree()->topLevelItemCount(), 5);
    ASSERT_GT(dash->result_tree()->topLevelItemCount(), 5);
    expect_cells_whole(dash->patient_tree(), 2);
    expect_cells_whole(dash->result_tree(), 2);
  }
}

// The advanced editor on a 1366 x 768 desktop at scale 1.25 (1092 x 614 logical): each page scrolls
// down when it must but never sideways, its buttons keep their height and the definitions list
// shows every cell whole beside the form.
TEST(EditorFit, PagesScrollDownButNeverSidewaysOnAScaledScreen) {
  for (const char* code : {"uz", "ru", "en"}) {
    SCOPED_TRACE(code);
    DemoWindow demo(code);
    // The demo's own definitions are not the laboratory's: the list shows the ready formulas.
    std::vector<const FormulaPreset*> ready;
    for (const FormulaPreset& p : FORMULA_PRESETS) ready.push_back(&p);
    ASSERT_TRUE(demo.app->add_formula_presets(ready));
    const std::string key = demo.app->current_sessions().begin()->key;
    PatientEditorWindow* editor = demo.window->open_patient_editor(key, nullptr);
    ASSERT_NE(editor, nullptr);
    editor->setMinimumSize(0, 0);
    editor->setWindowState(Qt::WindowNoState);
    editor->resize(1092, 580);
    editor->show();
    for (int t = 0; t < editor->tabs()->count(); ++t) {
      editor->tabs()->setCurrentIndex(t);
      for (int i = 0; i < 4; ++i) settle();
      auto* page = qobject_cast<QScrollArea*>(editor->tabs()->widget(t));
      ASSERT_NE(page, nullptr) << t;
      EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0) << "tab " << t;
      for (QPushButton* b : page->widget()->findChildren<QPushButton*>())
        if (b->isVisibleTo(page)) {
          EXPECT_GE(b->height(), b->sizeHint().height()) << b->text().toStdString();
        }
    }
    ASSERT_GT(editor->definitions()->topLevelItemCount(), 0);
    expect_cells_whole(editor->definitions(), 2);
    editor->close();
  }
}

// A list that asks for room for its cells grows to it at once; the columns are then shared out
// over the width it grew to, not the narrower one it had before, so no cell is cut while there is room.
TEST(ColumnFitter, ColumnsFillTheWidthTheListGrowsToForItsCells) {
  QWidget host;
  auto* row = new QHBoxLayout(&host);
  row->setContentsMargins(0, 0, 0, 0);
  auto* tree = new QTreeWidget;
  tree->setColumnCount(3);
  tree->setHeaderLabels({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  new QTreeWidgetItem(
      tree, {QStringLiteral("Leykotsitlar"), QStringLiteral("+998901112233"), QStringLiteral("2026-12-17 13:39:00")});
  row->addWidget(tree, 1);
  row->addWidget(new QWidget, 5);
  ColumnFitter fitter(tree, {{40, true}, {40, false}, {40, true}}, false);
  host.resize(1000, 300);
  host.show();
  settle();
  int cells = 0;
  for (int c = 0; c < 3; ++c) cells += fitter.content_width(c);
  // A little narrower than its cells before it asks: the widest cell is cut.
  tree->setMinimumWidth(cells - 20 + 2 * tree->frameWidth());
  settle();
  ASSERT_EQ(tree->viewport()->width(), cells - 20);
  fitter.keep_headings_in_view(900);
  settle();
  ASSERT_GE(tree->viewport()->width(), cells);
  int sum = 0;
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(tree->columnWidth(c), fitter.content_width(c)) << c;
    sum += tree->columnWidth(c);
  }
  EXPECT_EQ(sum, tree->viewport()->width());
}

TEST(ElidedLabel, CutsAtTheEndAndShowsTheWholeTextAsTooltip) {
  ElidedLabel label(QStringLiteral("Yashirilgan qatorlarni tiklash"));
  label.set_shortest(40);
  EXPECT_EQ(label.minimumSizeHint().width(), 40);
  label.resize(label.sizeHint());
  label.grab();
  EXPECT_FALSE(label.elided());
  EXPECT_TRUE(label.toolTip().isEmpty());
  label.resize(80, label.sizeHint().height());
  label.grab();
  EXPECT_TRUE(label.elided());
  EXPECT_EQ(label.toolTip(), label.text());
  EXPECT_EQ(label.text(), QStringLiteral("Yashirilgan qatorlarni tiklash"));  // the text itself stays whole
  label.set_shortest(-1);
  EXPECT_EQ(label.minimumSizeHint().width(), label.sizeHint().width());
}

}  // namespace
}  // namespace vx
