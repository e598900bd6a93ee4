// The patient registry and the advanced editor in the real main window: F7 opens the registry,
// a patient opens from it in the card and from the card in the editor, and what the editor saves
// shows in the dashboard; the inline cell edit committed and cancelled; the bad-date box once; the
// registry reopened by a language switch; every window pictured in each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QScrollBar>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWindow>

#include <cstdlib>
#include <fstream>

#include "app_test_access.hpp"
#include "rebuild.hpp"
#include "common/json_io.hpp"
#include "dialog_catcher.hpp"
#include "held_window.hpp"
#include "ui/cell_editor.hpp"
#include "ui/dashboard.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/registry_window.hpp"
#include "ui/settings/print_settings_window.hpp"

using namespace vx;

namespace {

ojson row(const char* code, const char* value) {
  return ojson{{"test_code", code}, {"test_name", code}, {"value", value}, {"unit", "g/L"}, {"reference_range", "1-9"}};
}

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void press(QWidget* w, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &down);
}

int row_of(QTreeWidget* tree, const QString& first_cell) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == first_cell) return i;
  return -1;
}

struct RegistryWindowTest : ::testing::Test, test::HeldWindowSeams {
  void SetUp() override {
    dir.create();
    build();
  }
  void build() {
    build_window();
    window->resize(1400, 860);
    auto& sessions = AppTestAccess::sessions(*app);
    sessions.emplace("S1", ojson{{"key", "S1"},
                                 {"patient_name", "Aliyev Anvar"},
                                 {"patient_id", "P-1"},
                                 {"sample_id", "S1"},
                                 {"phone", "+998901234567"},
                                 {"last_timestamp", "2026-01-10 09:00:00"},
                                 {"rows", ojson::array({row("WBC", "5.2"), row("HGB", "150")})}});
    sessions.emplace("S2", ojson{{"key", "S2"},
                                 {"patient_name", "Karimova Dilnoza"},
                                 {"sample_id", "S2"},
                                 {"last_timestamp", "2026-01-11 10:00:00"},
                                 {"rows", ojson::array({row("PLT", "210")})}});
    // As the intake leaves them: the workspace laid over, each row with its id.
    for (const char* key : {"S1", "S2"}) app->prepare_patient_card(key);
    app->dashboard_refresh();
  }
  RegistryWindow* open_registry() {
    window->shortcuts().dispatch("F7");
    settle();
    return window->registry_window();
  }
  void select(RegistryWindow* r, const char* key) {
    for (int i = 0; i < r->tree()->topLevelItemCount(); ++i)
      if (r->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == QLatin1String(key))
        r->tree()->setCurrentItem(r->tree()->topLevelItem(i));
  }
  ojson file() const { return ojson::parse(std::ifstream(dir.workspace_file())); }
};

}  // namespace

TEST_F(RegistryWindowTest, F7OpensItAPatientOpensInTheCardAndTheEditorAndEditsShowInTheDashboard) {
  window->show();
  window->activateWindow();
  settle();
  // The key itself, as the main window's key router takes it.
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
  QKeyEvent f7(QEvent::KeyPress, Qt::Key_F7, Qt::NoModifier);
  QApplication::sendEvent(target, &f7);
  ASSERT_TRUE(wait_for([&] {
    QApplication::processEvents();
    return window->registry_window() != nullptr;
  }));
  RegistryWindow* registry = window->registry_window();
  EXPECT_EQ(open_registry(), registry);  // raised, not rebuilt
  EXPECT_EQ(registry->counter("total")->text(), QStringLiteral("2"));
  EXPECT_EQ(registry->tree()->topLevelItem(0)->text(1), QStringLiteral("Karimova Dilnoza"));  // newest first
  select(registry, "S1");
  EXPECT_EQ(registry->detail_title()->text(), QStringLiteral("Aliyev Anvar"));

  registry->button("registry_open")->click();
  PatientCardWindow* card = window->card_window("S1");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->parentWidget(), registry);
  card->tabs()->setCurrentIndex(2);
  card->findChild<QPushButton*>(QStringLiteral("card_open_advanced"))->click();
  auto* editor = card->findChild<PatientEditorWindow*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->entry("patient_name")->text(), QStringLiteral("Aliyev Anvar"));
  EXPECT_EQ(editor->results()->topLevelItemCount(), 2);

  DialogCatcher boxes;
  editor->entry("patient_name")->setText(QStringLiteral("  Aliyev Anvar Valiyevich "));
  editor->entry("doctor")->setText(QStringLiteral("Dr. K"));
  editor->button("editor_save")->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Ma’lumotlar saqlandi."));
  EXPECT_EQ(file()["patients"]["S1"]["fields"]["patient_name"], "Aliyev Anvar Valiyevich");
  EXPECT_EQ(editor->title_label()->text(), QStringLiteral("Aliyev Anvar Valiyevich"));
  // The registry follows at once, the dashboard after its refresh delay.
  EXPECT_EQ(registry->tree()->topLevelItem(1)->text(1), QStringLiteral("Aliyev Anvar Valiyevich"));
  sched.advance(200);
  bool listed = false;
  for (const auto& r : window->dashboard()->model().rows()) listed = listed || r.name == "Aliyev Anvar Valiyevich";
  EXPECT_TRUE(listed);

  // A value typed into a cell reaches the dashboard's panel.
  const int hgb = row_of(editor->results(), QStringLiteral("HGB"));
  ASSERT_GE(hgb, 0);
  CellEditor* cell = editor->edit_cell(hgb, 2);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->text(), QStringLiteral("150"));
  EXPECT_EQ(cell->selectedText(), QStringLiteral("150"));
  cell->setText(QStringLiteral(" 13.5 "));
  press(cell, Qt::Key_Return);
  settle();
  EXPECT_EQ(editor->results()->topLevelItem(row_of(editor->results(), QStringLiteral("HGB")))->text(2),
            QStringLiteral("13.5"));
  EXPECT_EQ(file()["patients"]["S1"]["result_overrides"]["HGB#0"]["value"], "13.5");
  window->dashboard()->list_and_show("S1");
  bool shown = false;
  for (const auto& r : window->dashboard()->model().panel().rows)
    shown = shown || (r.code == "HGB" && r.value == "13.5");
  EXPECT_TRUE(shown);
}

// The templates button opens the print settings over the registry: transient for it and closed
// with it. One already open stays where it is and comes to the front.
TEST_F(RegistryWindowTest, TheTemplatesButtonOpensThePrintSettingsOverTheRegistry) {
  window->show();
  RegistryWindow* registry = open_registry();
  ASSERT_NE(registry, nullptr);
  registry->button("registry_templates")->click();
  settle();
  QPointer<PrintSettingsWindow> ps = print_settings_window();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->parentWidget(), registry);
  ASSERT_TRUE(ps->windowHandle() && registry->windowHandle());
  EXPECT_EQ(ps->windowHandle()->transientParent(), registry->windowHandle());
  // Only a dialog-type window is announced to the X11 window manager as transient for its parent.
  EXPECT_EQ(ps->windowType(), Qt::Dialog);
  registry->close();
  settle();
  EXPECT_TRUE(ps.isNull());

  window->shortcuts().dispatch("Ctrl+Shift+D");  // over the main window
  settle();
  ps = print_settings_window();
  ASSERT_TRUE(ps);
  registry = open_registry();
  registry->button("registry_templates")->click();
  settle();
  EXPECT_EQ(print_settings_window(), ps);
  EXPECT_EQ(ps->parentWidget(), window.get());
  ps->close();
  settle();
}

TEST_F(RegistryWindowTest, ACellEditCancelledByEscapeChangesNothingAndOnlyTheFirstEndCounts) {
  window->show();
  window->dashboard()->list_and_show("S1");
  QTreeWidget* panel = window->dashboard()->result_tree();
  ASSERT_EQ(panel->topLevelItemCount(), 2);
  // The state, code and source columns are not edited.
  EXPECT_EQ(window->dashboard()->edit_result(panel->topLevelItem(0), 1), nullptr);
  EXPECT_EQ(window->dashboard()->edit_result(panel->topLevelItem(0), 7), nullptr);
  CellEditor* cell = window->dashboard()->edit_result(panel->topLevelItem(0), 3);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->text(), QStringLiteral("5.2"));
  cell->setText(QStringLiteral("99"));
  press(cell, Qt::Key_Escape);
  cell->commit();  // the focus leaving after Escape counts no more
  settle();
  EXPECT_EQ((*app->current_sessions().peek("S1"))["rows"][0]["value"], "5.2");
  EXPECT_FALSE(std::filesystem::exists(dir.workspace_file()) &&
               file()["patients"]["S1"]["result_overrides"].contains("WBC#0"));

  // Committed: the unit of WBC, then the panel shows the patient again.
  cell = window->dashboard()->edit_result(window->dashboard()->result_tree()->topLevelItem(0), 4);
  ASSERT_NE(cell, nullptr);
  cell->setText(QStringLiteral("10^9/L"));
  cell->commit();
  settle();
  EXPECT_EQ(file()["patients"]["S1"]["result_overrides"]["WBC#0"]["unit"], "10^9/L");
  EXPECT_EQ(window->dashboard()->result_tree()->topLevelItem(0)->text(4), QStringLiteral("10^9/L"));
}

TEST_F(RegistryWindowTest, ABadDateIsReportedOnceWhileTheSearchIsTyped) {
  window->show();
  RegistryWindow* registry = open_registry();
  ASSERT_NE(registry, nullptr);
  DialogCatcher boxes;
  registry->from_entry()->setText(QStringLiteral("2026-13-45"));
  for (const char* typed : {"a", "al", "ali"}) registry->search_entry()->setText(QString::fromLatin1(typed));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Sana formati noto‘g‘ri. YYYY-MM-DD yoki DD.MM.YYYY kiriting."));
  EXPECT_EQ(boxes.seen[0].parent, registry);
  EXPECT_EQ(registry->tree()->topLevelItemCount(), 2);  // the list as it was
  registry->button("registry_apply")->click();          // asked again: told again
  EXPECT_EQ(boxes.seen.size(), 2u);
  // A reversed range lists both named days.
  registry->from_entry()->setText(QStringLiteral("2026-01-11"));
  registry->to_entry()->setText(QStringLiteral("10.01.2026"));
  registry->search_entry()->clear();
  EXPECT_EQ(registry->tree()->topLevelItemCount(), 2);
  EXPECT_EQ(boxes.seen.size(), 2u);
  // Without a selection the detail actions say so.
  registry->tree()->clearSelection();
  registry->tree()->setCurrentItem(nullptr);
  registry->button("registry_send")->click();
  ASSERT_EQ(boxes.seen.size(), 3u);
  EXPECT_EQ(boxes.seen[2].what, QStringLiteral("Avval bemorni tanlang."));
}

TEST_F(RegistryWindowTest, ThePhoneColumnOpensTheContactMenu) {
  window->show();
  RegistryWindow* registry = open_registry();
  ASSERT_NE(registry, nullptr);
  select(registry, "S1");
  registry->activate(registry->tree()->currentItem(), static_cast<int>(registry::kPhoneColumn));
  ASSERT_NE(registry->phone_menu(), nullptr);
  const auto actions = registry->phone_menu()->actions();
  ASSERT_EQ(actions.size(), 6);  // five entries and the separator
  actions[0]->trigger();
  held.run_all();
  ASSERT_EQ(urls->opened.size(), 1u);
  EXPECT_EQ(urls->opened[0], "tg://resolve?phone=998901234567");
  EXPECT_EQ(window->card_window("S1"), nullptr);  // the phone column opens no card
}

TEST_F(RegistryWindowTest, ALanguageSwitchReopensAnOpenRegistryOnly) {
  window->show();
  QPointer<RegistryWindow> first = open_registry();
  ASSERT_TRUE(first);
  window->language()->set_language("ru");
  sched.advance(300);
  settle();
  RegistryWindow* second = window->registry_window();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first.isNull() || first.data() != second);
  EXPECT_TRUE(second->windowTitle().endsWith(QStringLiteral("Управление пациентами")));
  // Closed by its header: F7 builds a new one, and a switch opens none.
  QPointer<RegistryWindow> gone(second);
  second->button("registry_close")->click();
  settle();
  EXPECT_EQ(window->registry_window(), nullptr);
  EXPECT_EQ(app->registry_refresh, nullptr);
  window->language()->set_language("en");
  sched.advance(300);
  settle();
  EXPECT_EQ(window->registry_window(), nullptr);
  RegistryWindow* third = open_registry();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->windowTitle().endsWith(QStringLiteral("Patient management")));
}

// The editor's definitions: a save and a delete with an odd code, through the buttons.
TEST_F(RegistryWindowTest, TheEditorSavesAndDeletesADefinitionTypedWithBlanks) {
  window->show();
  PatientEditorWindow* editor = window->open_patient_editor("S1", window->dashboard());
  ASSERT_NE(editor, nullptr);
  DialogCatcher boxes;
  editor->button("form_save")->click();  // no code
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].what, QStringLiteral("Kod"));
  editor->form_entry("code")->setText(QStringLiteral("mch calc"));
  editor->form_entry("value")->setText(QStringLiteral("31"));
  editor->button("form_save")->click();
  ASSERT_EQ(editor->definitions()->topLevelItemCount(), 1);
  EXPECT_EQ(editor->definitions()->topLevelItem(0)->text(0), QStringLiteral("MCH_CALC"));
  EXPECT_TRUE(editor->definitions()->topLevelItem(0)->isSelected());
  EXPECT_EQ(editor->definitions()->topLevelItem(0)->text(3), QStringLiteral("31"));
  EXPECT_GE(row_of(editor->results(), QStringLiteral("MCH_CALC")), 0);
  editor->button("form_add")->click();
  EXPECT_EQ(editor->form_entry("code")->text(), QString());
  EXPECT_EQ(editor->form_entry("decimals")->text(), QStringLiteral("2"));
  editor->form_entry("code")->setText(QStringLiteral(" mch  calc "));
  editor->button("form_delete")->click();
  EXPECT_EQ(editor->definitions()->topLevelItemCount(), 0);
  EXPECT_FALSE(file()["definitions"].contains("MCH_CALC"));
  EXPECT_EQ(boxes.seen.size(), 1u);
  // Hiding two rows and restoring them asks nothing.
  editor->results()->topLevelItem(0)->setSelected(true);
  editor->results()->topLevelItem(1)->setSelected(true);
  editor->button("editor_hide")->click();
  EXPECT_EQ(editor->results()->topLevelItemCount(), 0);
  editor->button("editor_restore")->click();
  EXPECT_EQ(editor->results()->topLevelItemCount(), 2);
  EXPECT_EQ(boxes.seen.size(), 1u);
}

// Every caption whole in each language at 1366x768 and at 1920x1080, with the demo patients'
// data; with VX_SCREENSHOT_DIR set, the registry and each tab of the editor pictured.
TEST_F(RegistryWindowTest, EveryTextFitsInEachLanguage) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  auto check_fit = [](QWidget* w) {
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
      if (!b->isVisible()) continue;
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    }
    for (QLabel* l : w->findChildren<QLabel*>()) {
      if (!l->isVisible()) continue;
      if (l->wordWrap()) {
        EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
      } else {
        EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
      }
    }
  };
  auto shot = [out](QWidget* w, const QString& name) {
    if (!out) return;
    EXPECT_TRUE(w->grab().save(QString::fromUtf8(out) + QStringLiteral("/") + name + QStringLiteral(".png")));
  };
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    test::rebuild_with_prefs(*this, ojson{{"language", lang}});
    app->load_demo_patients({}, false);
    window->show();
    RegistryWindow* registry = open_registry();
    ASSERT_NE(registry, nullptr);
    const QString l = QString::fromLatin1(lang);
    // 1092 x 614 is a 1366 x 768 desktop at scale 1.25.
    for (QSize size : {QSize(1366, 768), QSize(1920, 1080), QSize(1092, 614)}) {
      registry->setWindowState(Qt::WindowNoState);
      registry->setMinimumSize(0, 0);
      registry->resize(size);
      ASSERT_TRUE(wait_for([&] {
        QApplication::processEvents();
        return registry->size() == size;
      }));
      check_fit(registry);
      settle();
      // The whole list in view, every cell whole: the phone numbers, the dates, the statuses; on the
      // scaled screen a date or a name may take a second line of its row.
      QTreeWidget* list = registry->tree();
      EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << size.width();
      // The actions under the details stay in view; the details give way.
      for (const char* name : {"registry_open", "registry_send", "registry_print", "registry_pdf"}) {
        QPushButton* b = registry->button(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_TRUE(registry->rect().contains(QRect(b->mapTo(registry, QPoint(0, 0)), b->size())))
            << name << " " << size.width();
      }
      // More than three and a half rows read whole (both lines of a row's text in view), even on the
      // scaled screen; twice that on a 1366 x 768 one.
      int rows_in_view = 0;
      for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const QRect row = list->visualItemRect(list->topLevelItem(r));
        if (row.center().y() + list->fontMetrics().lineSpacing() < list->viewport()->height()) ++rows_in_view;
      }
      EXPECT_GE(rows_in_view, std::min(size.width() < 1366 ? 4 : 8, list->topLevelItemCount())) << size.width();
      const QFontMetrics fm(list->font());
      for (int r = 0; r < list->topLevelItemCount(); ++r)
        for (int c = 0; c < list->columnCount(); ++c) {
          const QString text = list->topLevelItem(r)->text(c);
          const QRect drawn = fm.boundingRect(QRect(0, 0, list->columnWidth(c) - 1, 1000), Qt::TextWordWrap, text);
          EXPECT_LT(drawn.width(), list->columnWidth(c))
              << size.width() << " column " << c << " " << text.toStdString();
          EXPECT_LE(drawn.height(), (size.width() < 1366 ? 2 : 1) * fm.lineSpacing())
              << size.width() << " column " << c << " " << text.toStdString();
        }
      shot(registry, QStringLiteral("registry_%1_%2").arg(l).arg(size.width()));
    }
    select(registry, registry->tree()->topLevelItem(0)->data(0, Qt::UserRole).toString().toStdString().c_str());
    const std::string key = registry->selected_key().value_or("");
    PatientEditorWindow* editor = window->open_patient_editor(key, registry);
    ASSERT_NE(editor, nullptr);
    for (QSize size : {QSize(1366, 768), QSize(1920, 1080)}) {
      editor->setWindowState(Qt::WindowNoState);
      editor->resize(size);
      ASSERT_TRUE(wait_for([&] {
        QApplication::processEvents();
        return editor->size() == size;
      }));
      for (int tab = 0; tab < 3; ++tab) {
        editor->tabs()->setCurrentIndex(tab);
        if (tab == 2 && editor->definitions()->topLevelItemCount() > 0)
          editor->definitions()->setCurrentItem(editor->definitions()->topLevelItem(0));
        settle();
        check_fit(editor);
        shot(editor, QStringLiteral("editor_%1_%2_%3").arg(l).arg(size.width()).arg(tab));
      }
    }
  }
}
