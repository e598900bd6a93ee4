// A language switch with one window of every kind open: nothing crashes, nothing open is lost,
// and every window ends in one language: the dashboard's, the registry's and the cards' reopened
// in the new one, the kept windows relabelled whole, the settings windows wholly in their own.
// The rows of the loaded sessions take the new language's names.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_test_access.hpp"
#include "common/catalog.hpp"
#include "common/json_io.hpp"
#include "held_window.hpp"
#include "ui/batch_print_window.hpp"
#include "ui/dashboard.hpp"
#include "ui/notification_window.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/registry_window.hpp"
#include "ui/result_list_widget.hpp"
#include "ui/settings/control_center.hpp"

using namespace vx;

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Every text of every catalog, by the languages that write it.
struct CatalogTexts {
  std::map<std::string, std::set<Lang>> langs_of;
  CatalogTexts() {
    for (std::size_t c = 0; c < kCatalogCount; ++c)
      for (const CatalogEntry& e : catalog_entries(static_cast<CatalogId>(c)))
        for (Lang l : {Lang::uz, Lang::ru, Lang::en})
          if (const char* t = e.text(l)) langs_of[std::string(strip_blanks(t))].insert(l);
  }
  // A catalog text of another language that is no text of `lang`.
  bool foreign(const std::string& text, Lang lang) const {
    // Link field labels the settings windows show in every language, and the full settings
    // window's design cards, named by the template registry in every language.
    static const std::set<std::string> kEveryLanguage = {"Analyzer model", "Protocol", "Analyzer IP", "Clinical Teal",
                                                         "Classic Burgundy"};
    if (kEveryLanguage.count(text)) return false;
    auto it = langs_of.find(text);
    return it != langs_of.end() && !it->second.count(lang);
  }
};

const CatalogTexts& catalog_texts() {
  static const CatalogTexts texts;
  return texts;
}

// The shown texts of a window (labels, buttons, group titles, tabs, list headings, its title)
// that belong to another language than `lang`; a leading sign or a trailing colon does not hide
// one. The classic result list, covered by the dashboard, keeps its start-up headings.
std::vector<std::string> foreign_texts(QWidget* window, Lang lang) {
  std::vector<std::string> out;
  auto check = [&](const QString& shown) {
    std::string t(strip_blanks(shown.toStdString()));
    std::vector<std::string> forms = {t};
    if (!t.empty() && t.back() == ':') forms.emplace_back(strip_blanks(t.substr(0, t.size() - 1)));
    const auto space = t.find(' ');
    if (space != std::string::npos && static_cast<unsigned char>(t[0]) >= 0x80) forms.emplace_back(t.substr(space + 1));
    for (const std::string& f : forms)
      if (catalog_texts().foreign(f, lang)) return out.push_back(t);
  };
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    if (w != window && (w->window() != window || !w->isVisibleTo(window))) continue;  // hidden, or another window's
    if (auto* l = qobject_cast<QLabel*>(w))
      check(l->text());
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      check(b->text());
    else if (auto* g = qobject_cast<QGroupBox*>(w))
      check(g->title());
    else if (auto* bar = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < bar->count(); ++i) check(bar->tabText(i));
    else if (auto* tree = qobject_cast<QTreeWidget*>(w); tree && !qobject_cast<ResultListWidget*>(w))
      for (int i = 0; i < tree->columnCount(); ++i) check(tree->headerItem()->text(i));
  }
  // The window title: the product's name, then a text of its own.
  const QStringList title = window->windowTitle().split(QStringLiteral(" — "));
  check(title.size() > 1 && title[0].contains(QStringLiteral("Uzivaderaz")) ? title[1] : title[0]);
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += "[" + t + "] ";
  return s;
}

struct LanguageSwitchTest : ::testing::Test, test::HeldWindowSeams {
  std::vector<std::string> keys;

  void SetUp() override {
    dir.create();
    build_window();
    window->resize(1366, 768);
    window->show();
    app->load_demo_patients({}, false);
    sched.advance(200);  // the first walk, the dashboard's refresh
    settle();
    for (const auto& e : app->current_sessions()) keys.push_back(e.key);
    ASSERT_GE(keys.size(), 4u);
  }

  // A pick in the dashboard's language box, then every follow-up and reopening.
  void pick(const char* code) {
    QComboBox* box = window->language_box();
    emit box->activated(box->findText(QString::fromLatin1(code)));
    settle();
    for (int i = 0; i < 4; ++i) {
      sched.advance(60);
      settle();
    }
  }

  RegistryWindow* registry() { return window->registry_window(); }
  void select_in_registry(const std::string& key) {
    QTreeWidget* tree = registry()->tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == key)
        tree->setCurrentItem(tree->topLevelItem(i));
  }
  BatchPrintWindow* batch() {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* b = qobject_cast<BatchPrintWindow*>(w); b && b->isVisible()) return b;
    return nullptr;
  }
  QWidget* named_window(const char* name) {
    for (QWidget* w : QApplication::allWidgets())
      if (w->isWindow() && w->isVisible() && w->objectName() == QLatin1String(name)) return w;
    return nullptr;
  }
};

}  // namespace

TEST_F(LanguageSwitchTest, EveryKindOfWindowSurvivesTwoSwitchesAndEndsInOneLanguage) {
  // One window of every kind: cards from the dashboard, the registry and the batch print center
  // (opened from the registry); the advanced editor; the settings windows.
  window->open_patient_card(keys[0], window->dashboard());
  QPointer<PatientEditorWindow> editor = window->open_patient_editor(keys[1], window->dashboard());
  window->shortcuts().dispatch("F7");
  settle();
  ASSERT_NE(registry(), nullptr);
  select_in_registry(keys[2]);
  registry()->open_card();
  registry()->button("registry_batch")->click();
  settle();
  QPointer<BatchPrintWindow> batch_center = batch();
  ASSERT_NE(batch_center, nullptr);
  batch_center->open_card_op(keys[3]);
  window->open_control_center(SettingsTab::design);
  window->shortcuts().dispatch("Ctrl+Shift+D");
  window->open_older_control_center(FullSettingsTab::design);
  settle();
  QPointer<QWidget> control = named_window("ControlCenter");
  QPointer<QWidget> print_settings = named_window("PrintSettings");
  QPointer<QWidget> full_settings = named_window("FullSettingsWindow");
  ASSERT_TRUE(control && print_settings && full_settings);
  ASSERT_NE(editor, nullptr);
  // Typed into the editor and not saved: it keeps its widgets, so the text stays.
  auto* typed = editor->findChild<QLineEdit*>();
  ASSERT_NE(typed, nullptr);
  typed->setText(QStringLiteral("typed, not saved"));
  const int cards[] = {0, 2, 3};
  for (int i : cards) ASSERT_NE(window->card_window(keys[i]), nullptr) << i;

  for (auto [code, lang] : {std::pair{"ru", Lang::ru}, std::pair{"en", Lang::en}}) {
    SCOPED_TRACE(code);
    pick(code);
    EXPECT_EQ(app->language(), code);
    EXPECT_TRUE(foreign_texts(window.get(), lang).empty()) << joined(foreign_texts(window.get(), lang));
    for (int i : cards) {
      PatientCardWindow* card = window->card_window(keys[i]);
      ASSERT_NE(card, nullptr) << "card " << i << " not reopened";
      EXPECT_TRUE(card->isVisible());
      EXPECT_EQ(card->parentWidget(), window.get());
      EXPECT_TRUE(foreign_texts(card, lang).empty()) << i << ": " << joined(foreign_texts(card, lang));
    }
    ASSERT_NE(registry(), nullptr);
    EXPECT_TRUE(foreign_texts(registry(), lang).empty()) << joined(foreign_texts(registry(), lang));
    ASSERT_TRUE(editor) << "the editor went with the old dashboard";
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(typed->text(), QStringLiteral("typed, not saved"));
    EXPECT_TRUE(foreign_texts(editor, lang).empty()) << joined(foreign_texts(editor, lang));
    ASSERT_TRUE(batch_center) << "the batch print center went with the old registry";
    EXPECT_TRUE(batch_center->isVisible());
    EXPECT_EQ(batch_center->parentWidget(), registry());
    EXPECT_TRUE(foreign_texts(batch_center, lang).empty()) << joined(foreign_texts(batch_center, lang));
    // Built in Uzbek, wholly Uzbek still.
    for (QWidget* w : {control.data(), print_settings.data(), full_settings.data()}) {
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(w->isVisible());
      EXPECT_TRUE(foreign_texts(w, Lang::uz).empty())
          << w->objectName().toStdString() << ": " << joined(foreign_texts(w, Lang::uz));
    }
  }
}

TEST_F(LanguageSwitchTest, ABatchCenterOfTheMainWindowAndItsCardKeepThroughASwitch) {
  window->shortcuts().dispatch("Ctrl+Shift+P");
  settle();
  QPointer<BatchPrintWindow> batch_center = batch();
  ASSERT_NE(batch_center, nullptr);
  batch_center->open_card_op(keys[0]);
  pick("ru");
  ASSERT_TRUE(batch_center);
  EXPECT_EQ(batch_center->parentWidget(), window.get());
  EXPECT_TRUE(foreign_texts(batch_center, Lang::ru).empty()) << joined(foreign_texts(batch_center, Lang::ru));
  ASSERT_NE(window->card_window(keys[0]), nullptr);
  EXPECT_TRUE(foreign_texts(window->card_window(keys[0]), Lang::ru).empty());
}

TEST_F(LanguageSwitchTest, AControlCenterPickRebuildsItInThePickedLanguage) {
  window->open_control_center(SettingsTab::analyzer);
  settle();
  auto* box = named_window("ControlCenter")->findChild<QComboBox*>();
  ASSERT_NE(box, nullptr);
  emit box->activated(box->findText(QStringLiteral("ru")));
  for (int i = 0; i < 3; ++i) {
    sched.advance(60);
    settle();
  }
  QWidget* control = named_window("ControlCenter");
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(foreign_texts(control, Lang::ru).empty()) << joined(foreign_texts(control, Lang::ru));
  EXPECT_TRUE(foreign_texts(window.get(), Lang::ru).empty()) << joined(foreign_texts(window.get(), Lang::ru));
}

TEST_F(LanguageSwitchTest, RowsOfEveryLoadedSessionTakeTheNewLanguagesNames) {
  app->add_result(ojson(hl7_result_item("R1", "HGB", "120")));
  app->add_result(ojson(hl7_result_item("R2", "HGB", "130")));
  // The laboratory names the code in each language.
  ojson profiles = ojson::parse(std::ifstream(dir.profiles_file()));
  for (auto& [model, profile] : profiles["profiles"].items()) {
    ojson& hgb = profile["parameters"]["HGB"];
    hgb["name_uz"] = "Gemoglobin";
    hgb["name_ru"] = "Гемоглобин";
    hgb["name_en"] = "Haemoglobin";
  }
  std::ofstream(dir.profiles_file()) << profiles.dump(2);
  auto names_in = [&](const char* key) {
    std::set<std::string> names;
    for (const auto& row : (*app->current_sessions().peek(key))["rows"])
      if (row.value("test_code", "") == "HGB") names.insert(row.value("test_name", ""));
    return names;
  };

  pick("ru");
  EXPECT_EQ(names_in("R1"), (std::set<std::string>{"Гемоглобин"}));
  EXPECT_EQ(names_in("R2"), (std::set<std::string>{"Гемоглобин"}));
  pick("en");
  app->add_result(ojson(hl7_result_item("R1", "HGB", "121")));  // a later line of the same code
  EXPECT_EQ(names_in("R1"), (std::set<std::string>{"Haemoglobin"}));
  EXPECT_EQ(names_in("R2"), (std::set<std::string>{"Haemoglobin"}));
}

TEST_F(LanguageSwitchTest, ACardOpenedFromTheDashboardWordsTheCaptionsOfTheEditorsBelowIt) {
  QPointer<PatientEditorWindow> editor = window->open_patient_editor(keys[0], window->dashboard());
  ASSERT_NE(editor, nullptr);
  auto shows = [&](const char* text) {
    for (QLabel* l : editor->findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(text)) return true;
    return false;
  };
  ASSERT_TRUE(shows("Manzil / Адрес / Address"));
  window->open_patient_card(keys[1], window->dashboard());
  EXPECT_TRUE(shows("Manzil"));
  EXPECT_TRUE(shows("Izoh"));
  EXPECT_FALSE(shows("Manzil / Адрес / Address"));
  // The editor is kept through a switch: its captions' words follow it.
  pick("ru");
  ASSERT_TRUE(editor);
  EXPECT_TRUE(shows("Адрес"));
  EXPECT_TRUE(shows("Комментарий"));
  EXPECT_FALSE(shows("Manzil"));
}

TEST_F(LanguageSwitchTest, ANoticeOpenedWhileTheCardsAreClosedComesOverThemOnceTheyAreBackAndTakesEscape) {
  window->open_patient_card(keys[0], window->dashboard());
  window->shortcuts().dispatch("F7");
  settle();
  ASSERT_NE(registry(), nullptr);
  QComboBox* box = window->language_box();
  emit box->activated(box->findText(QStringLiteral("ru")));
  settle();
  sched.advance(60);  // the follow-up has closed the registry and the card
  settle();
  ASSERT_EQ(registry(), nullptr);
  app->open_notification_center();
  settle();
  EXPECT_FALSE(window->notification_window() && window->notification_window()->isVisible());  // not under them
  for (int i = 0; i < 3; ++i) {
    sched.advance(60);
    settle();
  }
  ASSERT_NE(registry(), nullptr);
  ASSERT_NE(window->card_window(keys[0]), nullptr);
  QPointer<NotificationWindow> notice = window->notification_window();
  ASSERT_FALSE(notice.isNull());
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(QApplication::activeWindow(), notice.data());
  EXPECT_EQ(QApplication::activeModalWidget(), notice.data());

  QWidget* target = QApplication::focusWidget() && QApplication::focusWidget()->window() == notice
                        ? QApplication::focusWidget()
                        : notice.data();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(target, &esc);
  settle();
  EXPECT_TRUE(notice.isNull() || !notice->isVisible());
}
