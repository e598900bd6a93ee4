// The control center and the print settings window in the real main window: the ways in, one
// window at a time, the tab clamp, the language switch that rebuilds on the same tab, the design
// tab's gallery, choosers, saves and margins, the print window's live preview, restore and saves,
// and that what they save shows in the next report. Pictured in each language with
// VX_SCREENSHOT_DIR set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>

#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/prefs.hpp"
#include "dialog_catcher.hpp"
#include "held_window.hpp"
#include "reports/print_design.hpp"
#include "reports/templates.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/settings/control_center.hpp"
#include "ui/settings/print_settings_window.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui/fitting.hpp"
#include "ui_model/design_settings.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Handling one event can post another, such as a layout request or a zero timer, so several passes
// are made. Deferred deletes are not delivered by these passes, which is why tests that expect a
// window to be gone send them separately.
void settle() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// Searches the whole tree below root by object name and type. A null root or a missing child
// records a failure but still returns null, so a caller that needs the widget for more than one
// step asserts on it before using it.
template <class W>
W* child(QWidget* root, const QString& name) {
  W* w = root ? root->findChild<W*>(name) : nullptr;
  EXPECT_NE(w, nullptr) << name.toStdString();
  return w;
}

// One result row with the same text as code and name, so a test has to give only what it cares
// about.
ojson row(const char* code, const char* value) {
  return ojson{{"test_code", code}, {"test_name", code}, {"value", value}, {"unit", "g/L"}, {"reference_range", "1-9"}};
}

// Does the work on the calling thread before run returns, so a test can look at the finished page
// right after the click, without waiting for a thread.
struct InlineWork : Background {
  void run(std::function<void()> work) override { work(); }
};

// The base of most tests here: a held main window plus replaced file and colour choosers. The real
// choosers are copied while the fixture is constructed, before SetUp puts its own in their place.
struct Settings : ::testing::Test, test::HeldWindowSeams {
  SettingsDialogs real_dialogs = settings_dialogs();
  int image_asks = 0, colour_asks = 0;
  // The colour the chooser was last opened with, kept so a test can compare it with the field it
  // was opened from.
  QColor colour_start;

  void SetUp() override {
    // The folder has to exist before build or a test writes the preferences file into it.
    dir.create();
    // The choosers answer at once.
    settings_dialogs().open_image = [this](QWidget*, const QString&) {
      ++image_asks;
      return QStringLiteral("/srv/images/logo.png");
    };
    // The colour is given in capitals on purpose: the fields show it as #1a2b3c, since QColor
    // writes its name in lower case.
    settings_dialogs().choose_color = [this](QWidget*, const QColor& start) {
      ++colour_asks;
      colour_start = start;
      return QColor(QStringLiteral("#1A2B3C"));
    };
  }
  // The replaced choosers hold a pointer to this fixture, so they must be taken out before it is
  // destroyed or a later test would call into a dead object.
  void TearDown() override { settings_dialogs() = real_dialogs; }

  // Writes the language first and builds the window after it, so the window starts in that
  // language. With with_patients false the app has no session at all, which the empty preview case
  // needs.
  void build(const char* language = "uz", bool with_patients = true) {
    write_json_atomic(dir.prefs_file(), ojson{{"language", language}});
    build_window();
    if (with_patients) {
      const char* names[] = {"KARIMOV ABDULLAZIZXON BAXTIYOROVICH", "ИВАНОВА МАРИЯ", "SMITH JOHN"};
      for (int i = 0; i < 3; ++i) {
        // The keys run S1, S2, S3 and the patient ids follow them as P-S1, P-S2, P-S3.
        const std::string key = "S" + std::to_string(i + 1);
        AppTestAccess::sessions(*app).emplace(key,
                                              ojson{{"key", key},
                                                    {"patient_name", names[i]},
                                                    {"patient_id", "P-" + key},
                                                    {"sample_id", key},
                                                    {"last_timestamp", "2026-01-10 09:00:00"},
                                                    {"rows", ojson::array({row("WBC", "5.2"), row("HGB", "150")})}});
      }
      // The sessions were put straight into the app's map, so the dashboard has to be told to show
      // them.
      app->dashboard_refresh();
    }
    window->show();
    settle();
  }

  // The event goes straight to the main window, whichever window is active, so the result does not
  // hang on the platform's focus handling.
  void press(int key, Qt::KeyboardModifiers mods) {
    QKeyEvent ev(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(window.get(), &ev);
    settle();
  }
  // Asked anew at each use, because the window can be closed and rebuilt within one test; null
  // while none is open.
  ControlCenterWindow* center() { return control_center_window(); }
  // A tab's title as set; a narrow window shows it on two lines.
  QString title(int tab) { return center()->tabs()->tabText(tab).replace(QLatin1Char('\n'), QLatin1Char(' ')); }
  // The design page is the tab at index 0; null while the control center is closed.
  QWidget* design() { return center() ? center()->tabs()->widget(0) : nullptr; }
  // Read again at each call, so a check sees what was saved and not what a form holds.
  ojson prefs() { return read_prefs(dir); }
};

}  // namespace

// Each way in is tried twice: with the window open, where it must keep the same object and its
// tab, and with it closed, where it must build a new one on the tab that belongs to that way in.
TEST_F(Settings, TheDashboardAndTheKeysOpenOneControlCenterOnTheirTabs) {
  build();
  child<QPushButton>(window->dashboard(), QStringLiteral("dash_templates"))->click();
  settle();
  ControlCenterWindow* cc = center();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->tabs()->currentIndex(), 0);
  EXPECT_EQ(cc->tabs()->count(), 5);
  EXPECT_EQ(cc->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.10 — To‘liq sozlamalar"));
  EXPECT_EQ(cc->minimumSize(), within_screen(cc, QSize(1020, 700)));  // as far as the screen allows
  EXPECT_EQ(window->control_center_window(), cc);

  // Open on tab 3: Ctrl+comma and the formulas button bring it forward and leave the tab.
  cc->tabs()->setCurrentIndex(3);
  // A new window opens on tab 0 for this key and on tab 2 for the formulas button, so staying on 3
  // shows that an open window ignores the requested tab.
  press(Qt::Key_Comma, Qt::ControlModifier);
  child<QPushButton>(window->dashboard(), QStringLiteral("dash_formulas"))->click();
  app->open_parameter_settings();
  EXPECT_EQ(center(), cc);
  EXPECT_EQ(cc->tabs()->currentIndex(), 3);

  // After the header's Close, the next Ctrl+comma builds a fresh one on tab 0; the formulas
  // button opens on tab 2.
  QPointer<ControlCenterWindow> gone(cc);
  // Closing only schedules the deletion. The guarded pointer turns null once the object is really
  // destroyed, which the next steps bring about and check.
  cc->close_button()->click();
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(center(), nullptr);
  press(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(center(), nullptr);
  EXPECT_EQ(center()->tabs()->currentIndex(), 0);
  EXPECT_NE(window->older_control_center_window(), nullptr);  // the same key opens both
  // Closed again because the formulas button could show its own start tab only on a new window.
  center()->close();
  settle();
  child<QPushButton>(window->dashboard(), QStringLiteral("dash_formulas"))->click();
  ASSERT_NE(center(), nullptr);
  EXPECT_EQ(center()->tabs()->currentIndex(), 2);

  // Escape anywhere in it closes it and empties the slot; the key comes once it is the active
  // window (until then the older settings window in front takes it).
  center()->activateWindow();
  settle();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Sent to the page inside tab 2 and not to the window itself, so the key has to work from a
  // child as well.
  QApplication::sendEvent(center()->tabs()->widget(2), &esc);
  settle();
  EXPECT_EQ(center(), nullptr);

  // The start tab is held to the five tabs.
  for (auto [asked, shown] : {std::pair{7, 4}, std::pair{-2, 0}}) {
    // The cast lets numbers outside the five tabs through: 7 has to end on the last index, 4, and
    // -2 on the first, 0.
    app->open_control_center(static_cast<SettingsTab>(asked));
    ASSERT_NE(center(), nullptr);
    EXPECT_EQ(center()->tabs()->currentIndex(), shown) << asked;
    // Each round needs a fresh window, since an open one would keep its tab and hide the clamp.
    center()->close();
    settle();
  }
}

// The scheduler is moved by hand, so the delay is checked to the millisecond: nothing at 79, the
// new window at 80. The old window must be destroyed before that, not merely hidden.
TEST_F(Settings, ALanguagePickRebuildsTheWindowEightyMillisecondsLaterOnTheSameTab) {
  build();
  app->open_control_center(SettingsTab::formulas);
  ControlCenterWindow* cc = center();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->language_box()->currentText(), QStringLiteral("uz"));
  QPointer<ControlCenterWindow> old(cc);
  const int index = cc->language_box()->findText(QStringLiteral("ru"));
  cc->language_box()->setCurrentIndex(index);
  // Setting the index from code does not emit activated, which Qt keeps for a choice made by the
  // user, so the test emits it itself.
  emit cc->language_box()->activated(index);
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(center(), nullptr);
  // The dashboard is Russian already; the window comes back after 80 ms.
  EXPECT_EQ(app->language(), "ru");
  EXPECT_EQ(prefs()["language"], "ru");
  sched.advance(79);
  EXPECT_EQ(center(), nullptr);
  sched.advance(1);
  settle();
  ASSERT_NE(center(), nullptr);
  // The window was opened on the formulas tab, index 2, and the rebuilt one has to come back there
  // and not on the first tab.
  EXPECT_EQ(center()->tabs()->currentIndex(), 2);
  EXPECT_EQ(title(2), QStringLiteral("Формулы и обычные строки"));
  EXPECT_EQ(center()->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.10 — Полные настройки"));
  EXPECT_EQ(center()->language_box()->currentText(), QStringLiteral("ru"));

  // The language that is current already still rebuilds.
  old = center();
  const int ru = center()->language_box()->currentIndex();
  // The index does not change here, so a handler tied to a changed index would stay silent;
  // activated is what makes the rebuild happen for the same language too.
  emit center()->language_box()->activated(ru);
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  sched.advance(80);
  settle();
  ASSERT_NE(center(), nullptr);
  EXPECT_NE(center(), old.data());

  // A switch from the dashboard's own selector leaves an open control center as it was.
  ControlCenterWindow* still = center();
  app->set_language("en");
  // Well past the 80 ms, so a rebuild started by the dashboard's switch would have shown by now.
  sched.advance(200);
  settle();
  EXPECT_EQ(center(), still);
  // Still the Russian title although the app is now in English: the titles are set when the window
  // is built.
  EXPECT_EQ(title(2), QStringLiteral("Формулы и обычные строки"));
}

TEST_F(Settings, TheGalleryShowsFifteenCardsDrawnPerTemplateAndAClickChoosesOne) {
  build("en");
  app->open_print_settings();
  QWidget* tab = design();
  ASSERT_NE(tab, nullptr);
  const auto& keys = curated_template_keys();
  ASSERT_EQ(keys.size(), 15u);
  for (const std::string& key : keys) {
    QWidget* card = child<QWidget>(tab, QString::fromStdString("design_card_" + key));
    ASSERT_NE(card, nullptr);
    // No preset is stored here, so the mark has to be on clinical_teal and on no other card.
    EXPECT_EQ(card->property("selected").toBool(), key == "clinical_teal") << key;
    // The card's name in the current language.
    bool named = false;
    // The name is looked for among all labels of the card, so the check does not depend on their
    // order.
    for (QLabel* l : card->findChildren<QLabel*>())
      named |= l->text() == QString::fromStdString(template_display_name(key, "en"));
    EXPECT_TRUE(named) << key;
  }
  // Each template draws its own thumbnail; the selected mark changes the drawing too.
  const ojson p = prefs();
  // The picture the others are compared with: unmarked, with the stored preferences as they are.
  // QImage compares by pixels, so a difference means a different drawing.
  const QImage teal = render_thumbnail("clinical_teal", false, p, Lang::en);
  EXPECT_EQ(teal.size(), QSize(178, 224));
  for (const std::string& key : keys) {
    if (key != "clinical_teal") {
      // Each template is compared with clinical_teal only, not with every other one.
      EXPECT_NE(render_thumbnail(key, false, p, Lang::en), teal) << key;
    }
  }
  EXPECT_NE(render_thumbnail("clinical_teal", true, p, Lang::en), teal);
  // Custom colours recolour every card.
  ojson custom = p;
  // One custom colour is enough to change a template that has nothing to do with it.
  custom["custom_accent"] = "#FF0000";
  EXPECT_NE(render_thumbnail("royal_blue", false, custom, Lang::en),
            render_thumbnail("royal_blue", false, p, Lang::en));

  // A click on a card's name chooses it and leaves the colour fields alone.
  QLineEdit* accent = child<QLineEdit>(tab, QStringLiteral("design_custom_accent"));
  ASSERT_NE(accent, nullptr);
  const QString accent_before = accent->text();
  QWidget* violet = child<QWidget>(tab, QStringLiteral("design_card_violet"));
  // The label and not the card gets the press, because a user hits the picture or the text; the
  // card has to react to presses on its children. The last label found is taken as the name.
  QLabel* name = violet->findChildren<QLabel*>().back();
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(3, 3), name->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(name, &click);
  EXPECT_TRUE(violet->property("selected").toBool());
  EXPECT_FALSE(child<QWidget>(tab, QStringLiteral("design_card_clinical_teal"))->property("selected").toBool());
  EXPECT_EQ(accent->text(), accent_before);
  EXPECT_EQ(prefs()["preset"], "clinical_teal");  // written by Save and Preview only
}

TEST_F(Settings, DesignSaveWritesTheFormAndTheNextReportShowsIt) {
  build();
  // Written after the main window is built but before the tab opens, so the values the tab shows
  // come from the file as it is at that moment.
  write_json_atomic(dir.prefs_file(), ojson{{"language", "uz"},
                                            {"preset", "minimal_chart"},
                                            {"print_info_font", 15},
                                            {"print_compact", false},
                                            {"print_hide_empty_sections", false},
                                            {"print_logo_width", 320}});
  app->open_print_settings();
  QWidget* tab = design();
  ASSERT_NE(tab, nullptr);
  // The stored minimal_chart has no card in the gallery, so the first card is marked in its place.
  // The compact box likewise starts checked although false is stored, and Save writes back what is
  // shown.
  EXPECT_TRUE(child<QWidget>(tab, QStringLiteral("design_card_clinical_teal"))->property("selected").toBool());
  EXPECT_TRUE(child<QCheckBox>(tab, QStringLiteral("design_print_compact"))->isChecked());
  auto* logo_width = child<ArrowSpin>(tab, QStringLiteral("design_print_logo_width"));
  EXPECT_EQ(logo_width->value_text(), QStringLiteral("320"));
  // One step up from 320 would be 321, which is over the arrows' limit, so the value comes down to
  // 300.
  logo_width->stepBy(1);  // the tab's arrows stop at 300
  EXPECT_EQ(logo_width->value_text(), QStringLiteral("300"));
  // Typed text is not held to the arrows' limit: 500 is stored as 500 further down.
  logo_width->set_value_text(QStringLiteral("500"));

  child<QLineEdit>(tab, QStringLiteral("design_clinic_name"))->setText(QStringLiteral("  Shifo Diagnostika  "));
  child<QLineEdit>(tab, QStringLiteral("design_document_title"))->setText(QStringLiteral("Qon tahlili"));
  // A fraction is cut and not rounded, so 12.7 is stored as 12.
  child<ArrowSpin>(tab, QStringLiteral("design_print_table_font"))->set_value_text(QStringLiteral("12.7"));
  child<QCheckBox>(tab, QStringLiteral("design_show_graphics"))->setChecked(false);
  // The choosers fill their fields; the colour chooser starts from the field's colour.
  child<QPushButton>(tab, QStringLiteral("design_choose_stamp"))->click();
  EXPECT_EQ(child<QLineEdit>(tab, QStringLiteral("design_stamp"))->text(), QStringLiteral("/srv/images/logo.png"));
  child<QPushButton>(tab, QStringLiteral("design_clear_stamp"))->click();
  EXPECT_EQ(child<QLineEdit>(tab, QStringLiteral("design_stamp"))->text(), QString());
  child<QPushButton>(tab, QStringLiteral("design_pick_custom_soft"))->click();
  EXPECT_EQ(colour_asks, 1);
  // The field was not touched before, so this is the soft colour the form starts with when none is
  // stored.
  EXPECT_EQ(colour_start, QColor(QStringLiteral("#E7F8F5")));
  EXPECT_EQ(child<QLineEdit>(tab, QStringLiteral("design_custom_soft"))->text(), QStringLiteral("#1a2b3c"));

  // Made before the click, so the box that Save raises is recorded together with its parent.
  DialogCatcher dialogs;
  child<QPushButton>(tab, QStringLiteral("design_save"))->click();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].parent, center());
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Sozlamalar saqlandi."));
  const ojson p = prefs();
  // The spaces typed around the name are gone in the file.
  EXPECT_EQ(p["clinic_name"], "Shifo Diagnostika");
  EXPECT_EQ(p["print_logo_width"], 500);
  EXPECT_EQ(p["print_table_font"], 12);
  EXPECT_EQ(p["show_graphics"], false);
  EXPECT_EQ(p["custom_soft"], "#1a2b3c");
  EXPECT_EQ(p["preset"], "clinical_teal");
  EXPECT_EQ(p["print_compact"], true);
  EXPECT_EQ(p["print_hide_empty_sections"], true);
  EXPECT_EQ(p["print_info_font"], 15);  // the print window's key survives

  // The report is built after the save with no restart in between, so it has to take up the new
  // name, title and soft colour at once.
  const std::string html = app->build_print_html({"S1"});
  EXPECT_NE(html.find("Shifo Diagnostika"), std::string::npos);
  EXPECT_NE(html.find("Qon tahlili"), std::string::npos);
  EXPECT_NE(html.find("#1a2b3c"), std::string::npos);
}

TEST_F(Settings, ADesignSaveWithAnUnreadableColourOrSizeWritesNothing) {
  build();
  app->open_print_settings();
  QWidget* tab = design();
  ASSERT_NE(tab, nullptr);
  // The raw text is kept, not the parsed values, so even a rewrite that changes only the layout of
  // the file would be noticed.
  const std::string before = read_text(dir.prefs_file());
  DialogCatcher dialogs;
  auto* accent = child<QLineEdit>(tab, QStringLiteral("design_custom_accent"));
  // Text that runs on into a second style declaration must be refused whole and not stored in
  // part; the message names the form that is expected.
  accent->setText(QStringLiteral("teal; background:url(x)"));
  child<QPushButton>(tab, QStringLiteral("design_save"))->click();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].parent, center());
  EXPECT_TRUE(dialogs.seen[0].what.contains(QStringLiteral("#RRGGBB")));
  EXPECT_EQ(read_text(dir.prefs_file()), before);

  accent->setText(QStringLiteral("#abc"));
  // A word where a number belongs. Preview stops before it saves, so there is neither a second box
  // nor a change in the file.
  child<ArrowSpin>(tab, QStringLiteral("design_print_section_gap"))->set_value_text(QStringLiteral("wide"));
  child<QPushButton>(tab, QStringLiteral("design_preview"))->click();  // stops silently
  EXPECT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(read_text(dir.prefs_file()), before);
}

// Preview has two halves, the save and the print. The first click shows that the save stands even
// when there is nothing to print, the second that both happen without a saved message.
TEST_F(Settings, PreviewSavesThenPrintsEverySessionOrSaysThereIsNone) {
  test::FakeUrlOpener urls_seen;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  InlineWork work;
  build("en", false);
  fs::create_directories(tmp.path / "pages");
  // The real print actions run here with only their surroundings replaced: the opener records
  // addresses, the work runs inline and the page is written below the test's own folder.
  app->set_printing(std::make_unique<PrintActions>(
                        PrintServices{messages, urls_seen, browsers, runner, sched, work, clock, tmp.path / "pages"}),
                    {});
  app->open_print_settings();
  QWidget* tab = design();
  ASSERT_NE(tab, nullptr);
  child<QLineEdit>(tab, QStringLiteral("design_clinic_info"))->setText(QStringLiteral("Navoiy 12 · +998 71 000"));
  DialogCatcher dialogs;
  child<QPushButton>(tab, QStringLiteral("design_preview"))->click();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Select a patient first."));
  EXPECT_EQ(prefs()["clinic_info"], "Navoiy 12 · +998 71 000");  // saved before the box

  // The same window and form are used again, now with two sessions, so nothing but the data
  // differs from the first click.
  for (const char* key : {"S1", "S2"})
    AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                     {"patient_name", std::string("P ") + key},
                                                     {"sample_id", key},
                                                     {"last_timestamp", "2026-01-10 09:00:00"},
                                                     {"rows", ojson::array({row("WBC", "5.2")})}});
  child<QLineEdit>(tab, QStringLiteral("design_clinic_info"))->setText(QStringLiteral("Chilonzor 7"));
  child<QPushButton>(tab, QStringLiteral("design_preview"))->click();
  EXPECT_EQ(dialogs.seen.size(), 1u);  // no saved box
  // The print services reported nothing either, so the page was opened without a complaint.
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(urls_seen.opened.size(), 1u);
  std::string page = urls_seen.opened[0];
  // Finding the prefix at position 0 means the address starts with it; the seven characters are
  // then cut off to get the path for reading.
  ASSERT_EQ(page.rfind("file://", 0), 0u);
  const std::string html = read_text(page.substr(7));
  EXPECT_NE(html.find("Chilonzor 7"), std::string::npos);
  EXPECT_NE(html.find("P S1"), std::string::npos);  // every session, not only the shown one
  EXPECT_NE(html.find("P S2"), std::string::npos);
}

TEST_F(Settings, TheMarginsBoxSavesClampedMarginsAtEveryChange) {
  build();
  app->open_print_settings();
  QWidget* tab = design();
  ASSERT_NE(tab, nullptr);
  auto* top = child<ArrowSpin>(tab, QStringLiteral("margin_top"));
  auto* side = child<ArrowSpin>(tab, QStringLiteral("margin_side"));
  EXPECT_EQ(top->value_text(), QStringLiteral("24"));
  EXPECT_EQ(side->value_text(), QStringLiteral("38"));
  // Neither Enter nor Save is needed for an arrow. Both margins are written, the untouched side
  // one with the value it shows.
  top->stepBy(1);  // an arrow saves at once
  EXPECT_EQ(prefs()["print_top_margin"], 25);
  EXPECT_EQ(prefs()["print_side_margin"], 38);
  // In the first case a top of 5 is lifted to the lower limit, 10. In the second, abc is no number
  // and falls back to 24, the value shown at the start, while a side of 95 is cut to the upper
  // limit, 90.
  struct Case {
    const char* top;
    const char* side;
    long long want_top, want_side;
  } cases[] = {{"5", "38", 10, 38}, {"abc", "95", 24, 90}};
  for (const Case& c : cases) {
    top->set_value_text(QString::fromLatin1(c.top));
    side->set_value_text(QString::fromLatin1(c.side));
    top->setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Return goes to the top field alone, yet the side margin is checked as well, since the two
    // are saved together.
    QApplication::sendEvent(top, &enter);
    EXPECT_EQ(prefs()["print_top_margin"], c.want_top) << c.top;
    EXPECT_EQ(prefs()["print_side_margin"], c.want_side) << c.side;
  }
  // The form's Save keeps them.
  DialogCatcher dialogs;
  // The form's own save must not put the margins back to their defaults; 90 is left from the last
  // case above.
  child<QPushButton>(tab, QStringLiteral("design_save"))->click();
  EXPECT_EQ(prefs()["print_side_margin"], 90);
}

// One notch down over a field, as the pointer passes over it while the form scrolls.
bool wheel_over(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent ev(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                 false);
  // A Qt event starts out accepted, so the flag is cleared first; only then does a true result
  // mean that somebody took the notch.
  ev.setAccepted(false);
  QApplication::sendEvent(w, &ev);
  return ev.isAccepted();
}

// Takes either an ArrowSpin or a QComboBox. Whatever is not the first is treated as the second
// without a check, so no other widget may be passed in.
QString shown_value(QWidget* w) {
  if (auto* spin = dynamic_cast<ArrowSpin*>(w)) return spin->value_text();
  return qobject_cast<QComboBox*>(w)->currentText();
}

// Two spin boxes of the control center and a spin box and a list of the print window stand for the
// rest. The unfocused half runs over all four before any of them is given the focus.
TEST_F(Settings, TheWheelChangesASpinBoxOrChoiceListOnlyWhenItHasTheFocus) {
  build("en");
  app->open_print_settings();
  open_print_settings_window(*app, nullptr);
  settle();
  PrintSettingsWindow* ps = print_settings_window();
  ASSERT_NE(ps, nullptr);
  ASSERT_NE(design(), nullptr);
  const std::string before = read_text(dir.prefs_file());
  // The windows close with the test, however it ends.
  struct Closer {
    // A failed assertion or a skip leaves the test body at once, so the closing is done by a
    // destructor and not by lines at the end, which would then not be reached.
    PrintSettingsWindow* ps;
    ~Closer() {
      ps->close();
      // Looked up afresh, since the control center may not be open when the test ends.
      if (QWidget* cc = control_center_window()) cc->close();
      settle();
    }
  } closer{ps};
  struct Case {
    QWidget* root;
    const char* name;
  };
  const Case cases[] = {{design(), "design_print_clinic_font"},
                        {design(), "margin_top"},
                        {ps, "ps_print_title_font"},
                        {ps, "ps_template"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = child<QWidget>(c.root, QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr);
    // With this policy Qt would give the field the focus on the first notch, and the rule tested
    // here would no longer hold.
    EXPECT_NE(w->focusPolicy(), Qt::WheelFocus);  // the wheel never hands it the focus
    const QString value = shown_value(w);
    // Opening a window can leave the focus on one of these fields, so it is moved to the root
    // before the unfocused check.
    if (w->hasFocus()) c.root->setFocus();
    // Unfocused: the notch is left to the form around it.
    EXPECT_FALSE(wheel_over(w));
    EXPECT_EQ(shown_value(w), value);
  }
  EXPECT_EQ(read_text(dir.prefs_file()), before);  // the margins box wrote nothing

  // With the focus the field takes the wheel as before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = child<QWidget>(c.root, QString::fromLatin1(c.name));
    w->window()->activateWindow();
    w->setFocus();
    settle();
    // Some platforms give a test window no keyboard focus. The unfocused half has already been
    // checked by then, and only this half is left out.
    if (!w->hasFocus()) GTEST_SKIP() << "no keyboard focus on this platform";
    const QString value = shown_value(w);
    wheel_over(w);
    EXPECT_NE(shown_value(w), value);
  }
}

// Follows the print window through its whole life: opened once by the key, shown with bad stored
// values, closed without saving, opened again, saved, and then seen in a report and in the design
// tab.
TEST_F(Settings, CtrlShiftDOpensOnePrintSettingsWindowWhoseSaveReachesTheReport) {
  // One size far too large and one that is no number: the first is shown as 999, the upper limit,
  // and the second as 8, the default.
  write_json_atomic(dir.prefs_file(),
                    ojson{{"language", "en"}, {"print_title_font", 5000}, {"print_footer_font", "x"}});
  build_window();
  window->show();
  press(Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  PrintSettingsWindow* ps = print_settings_window();
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->parentWidget(), window.get());
  EXPECT_EQ(ps->windowTitle(), QStringLiteral("Report design and print settings"));
  // Restored, it fits the screen it opened on.
  const QRect room = ps->screen()->availableGeometry();
  EXPECT_LE(ps->normalGeometry().width(), room.width());
  EXPECT_LE(ps->normalGeometry().height(), room.height());
  press(Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(print_settings_window(), ps);
  // Another way in with no parent: the open window is kept and stays a child of the main window.
  open_print_settings_window(*app, nullptr);  // whatever the parent
  EXPECT_EQ(print_settings_window(), ps);
  EXPECT_EQ(ps->parentWidget(), window.get());

  EXPECT_EQ(child<ArrowSpin>(ps, QStringLiteral("ps_print_title_font"))->value_text(), QStringLiteral("999"));
  EXPECT_EQ(child<ArrowSpin>(ps, QStringLiteral("ps_print_footer_font"))->value_text(), QStringLiteral("8"));
  // The default title is the same Uzbek text even though the language here is English.
  EXPECT_EQ(child<QLineEdit>(ps, QStringLiteral("ps_document_title"))->text(),
            QStringLiteral("Laboratoriya natijalari"));

  // Restore and close change nothing stored.
  const std::string before = read_text(dir.prefs_file());
  child<QPushButton>(ps, QStringLiteral("ps_restore"))->click();
  // Restore fills the form with the defaults and nothing more; the file still holds 5000 until
  // somebody saves.
  EXPECT_EQ(child<ArrowSpin>(ps, QStringLiteral("ps_print_title_font"))->value_text(), QStringLiteral("19"));
  ps->close();
  settle();
  EXPECT_EQ(print_settings_window(), nullptr);
  EXPECT_EQ(read_text(dir.prefs_file()), before);

  press(Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  ps = print_settings_window();
  ASSERT_NE(ps, nullptr);
  auto* templates = child<QComboBox>(ps, QStringLiteral("ps_template"));
  // One entry more than the gallery's fifteen cards: the last one, at index 15, can be chosen only
  // here.
  EXPECT_EQ(templates->count(), 16);
  EXPECT_EQ(templates->itemText(15), QStringLiteral("Minimal Chart"));
  templates->setCurrentIndex(15);
  auto* logo_width = child<ArrowSpin>(ps, QStringLiteral("ps_print_logo_width"));
  logo_width->set_value_text(QStringLiteral("318"));
  // Five steps up from 318 would give 323, so the value stops at 320. The 500 typed next goes past
  // that limit and is saved as typed.
  logo_width->stepBy(5);  // this window's arrows stop at the report's 320
  EXPECT_EQ(logo_width->value_text(), QStringLiteral("320"));
  logo_width->set_value_text(QStringLiteral("500"));
  child<QLineEdit>(ps, QStringLiteral("ps_document_title"))->setText(QStringLiteral("  Umumiy qon tahlili "));
  child<ArrowSpin>(ps, QStringLiteral("ps_print_footer_font"))->set_value_text(QStringLiteral("15"));
  child<QCheckBox>(ps, QStringLiteral("ps_print_show_divider"))->setChecked(false);
  child<QPushButton>(ps, QStringLiteral("ps_choose_logo"))->click();
  EXPECT_EQ(child<QLineEdit>(ps, QStringLiteral("ps_logo"))->text(), QStringLiteral("/srv/images/logo.png"));
  DialogCatcher dialogs;
  child<QPushButton>(ps, QStringLiteral("ps_apply"))->click();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].parent, ps);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Print settings saved."));
  const ojson p = prefs();
  EXPECT_EQ(p["preset"], "minimal_chart");
  EXPECT_EQ(p["print_logo_width"], 500);
  EXPECT_EQ(p["document_title"], "Umumiy qon tahlili");
  EXPECT_EQ(p["print_title_font"], 999);  // saved as shown
  EXPECT_EQ(p["print_show_divider"], false);
  EXPECT_EQ(p["language"], "en");
  // Save writes the full set of print keys, also those whose fields were not touched, so later
  // reads do not depend on defaults for them.
  for (const auto& [key, value] : print_defaults().items()) EXPECT_TRUE(p.contains(key)) << key;

  AppTestAccess::sessions(*app).emplace("S1", ojson{{"key", "S1"},
                                                    {"patient_name", "SMITH JOHN"},
                                                    {"sample_id", "S1"},
                                                    {"last_timestamp", "2026-01-10 09:00:00"},
                                                    {"rows", ojson::array({row("WBC", "5.2")})}});
  // Called without keys, so the report picks its sessions itself; there is only the one just
  // added.
  const std::string html = app->build_print_html();
  EXPECT_NE(html.find("Umumiy qon tahlili"), std::string::npos);
  // The footer size typed as 15 has to arrive in the style sheet as pixels.
  EXPECT_NE(html.find(".report-footer{font-size:15px"), std::string::npos);

  // The design tab then shows its first card selected for the template it has no card of.
  app->open_control_center(SettingsTab::design);
  ASSERT_NE(design(), nullptr);
  EXPECT_TRUE(child<QWidget>(design(), QStringLiteral("design_card_clinical_teal"))->property("selected").toBool());
}

TEST_F(Settings, ThePrintPreviewFollowsEachChangeOnceIdleAndKeepsItsDrawingWithoutANumber) {
  build("ru");
  open_print_settings_window(*app, window.get());
  PrintSettingsWindow* ps = print_settings_window();
  ASSERT_NE(ps, nullptr);
  settle();
  // How often the window draws while it opens can depend on the platform, so later counts are
  // taken relative to this one.
  const int first = ps->drawings();
  EXPECT_GE(first, 1);
  auto* title_font = child<ArrowSpin>(ps, QStringLiteral("ps_print_title_font"));
  // Several changes in a row draw once.
  title_font->set_value_text(QStringLiteral("30"));
  child<QLineEdit>(ps, QStringLiteral("ps_clinic_name"))->setText(QStringLiteral("Klinika X"));
  // No events have run since the two changes, so the drawing is only planned; after settle it has
  // happened once for both.
  EXPECT_EQ(ps->drawings(), first);
  settle();
  EXPECT_EQ(ps->drawings(), first + 1);
  const ojson drawn = ps->shown_design();
  bool clinic_drawn = false;
  // Not every element has a text, so a missing one is read as empty.
  for (const ojson& e : drawn["elements"]) clinic_drawn |= e.value("text", "") == "Klinika X";
  EXPECT_TRUE(clinic_drawn);
  // An empty size cannot be drawn. The last good drawing stays on screen and the counter does not
  // move.
  title_font->set_value_text(QString());
  settle();
  EXPECT_EQ(ps->drawings(), first + 1);
  EXPECT_EQ(ps->shown_design(), drawn);
  // Nothing was written by the drawing.
  EXPECT_FALSE(prefs().contains("print_title_font"));

  // Save and Preview stop silently without a number; Preview with no selection prints all.
  DialogCatcher dialogs;
  // The size field is still empty, so the click ends before anything is saved, printed or
  // reported.
  child<QPushButton>(ps, QStringLiteral("ps_preview"))->click();
  EXPECT_TRUE(dialogs.seen.empty());
  EXPECT_FALSE(prefs().contains("print_title_font"));

  // The canvas draws the page at its size; a small canvas is drawn as 500 x 600.
  QImage small(200, 200, QImage::Format_ARGB32);
  small.fill(Qt::black);
  {
    // The inner block ends the painter before the pixels are read back from the image.
    QPainter p(&small);
    paint_preview(p, drawn, small.size());
  }
  // Asks for the same page position that a 200 x 200 canvas gets, so the three probes can be
  // placed around the page's top left corner: inside it, just left of it and above it. The black
  // fill makes everything outside the page stand out.
  const settings::PageView v = settings::preview_page(200, 200);
  EXPECT_EQ(small.pixelColor(int(v.left) + 3, 23), QColor(Qt::white));  // inside the page's corner
  EXPECT_EQ(small.pixelColor(int(v.left) - 3, 23), QColor(Qt::black));
  EXPECT_EQ(small.pixelColor(int(v.left) + 3, 10), QColor(Qt::black));
}

namespace {

// Where a page of a settings window cannot be seen whole: a scroll area whose content is wider
// than its view (cut, or reached only sideways).
std::string sideways(QWidget* page) {
  // Collects one entry per offending area, its name and both widths, so a failure shows where and
  // by how much. An empty string means that everything fits.
  std::string out;
  for (QScrollArea* a : page->findChildren<QScrollArea*>()) {
    // Visibility is judged relative to the page, so areas hidden inside it are left out.
    if (!a->isVisibleTo(page) || !a->widget()) continue;
    // Both signs are needed: content can be cut without a usable scroll bar, and a scroll range
    // can exist even when the widths look equal.
    if (a->widget()->width() > a->viewport()->width() || a->horizontalScrollBar()->maximum() > 0)
      out += a->objectName().toStdString() + " " + std::to_string(a->widget()->width()) + " in " +
             std::to_string(a->viewport()->width()) + "; ";
  }
  return out;
}

// Every tab title whole, and every tab in the bar's width without its scroll arrows.
void expect_tabs_whole(QTabWidget* tabs) {
  QTabBar* bar = tabs->tabBar();
  for (int i = 0; i < bar->count(); ++i) {
    const QRect r = bar->tabRect(i);
    EXPECT_GE(r.left(), 0) << i;
    // The right edge of a QRect is its last pixel, one less than left plus width, so it may be at
    // most the bar's width minus one.
    EXPECT_LE(r.right(), bar->width() - 1) << tabs->tabText(i).toStdString();
    const QFontMetrics fm(bar->font());
    int widest = 0;
    // A title can stand on two lines, so its longest line decides and not the text as a whole.
    for (const QString& line : bar->tabText(i).split(QLatin1Char('\n')))
      widest = std::max(widest, fm.horizontalAdvance(line));
    EXPECT_GT(r.width(), widest) << tabs->tabText(i).toStdString();
  }
  // The tab bar's tool button children are its scroll arrows, which show up only when the tabs do
  // not fit.
  for (QToolButton* arrow : bar->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible());
}

// A cell's text shown whole: on its line, or word-wrapped within the cell's height.
bool cell_whole(QTreeView* tree, const QModelIndex& index) {
  const QString text = index.data().toString();
  const QRect cell = tree->visualRect(index);
  // Qt's item drawing keeps the focus frame margin plus one pixel free on each side. With a margin
  // of 2 that is 2 * (2 + 1) = 6 pixels less for the text.
  const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
  const int room = cell.width() - margin;
  const QFontMetrics fm(tree->font());
  if (fm.horizontalAdvance(text) <= room) return true;
  if (!tree->wordWrap()) return false;
  // The height of 10000 sets no practical limit, so the result tells how tall the wrapped text
  // wants to be. Lines break only between words, so a single long word can still be wider than the
  // room and has to be checked too.
  const QRect need = fm.boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap, text);
  return need.width() <= room && need.height() <= cell.height();
}

}  // namespace

// At 1366 x 768, at a larger screen and at 1366 x 768 scaled by 1.25 (1092 x 614), in each
// language, with data: every button and label at least its size hint, every tab title whole, no
// page reached sideways, ready formula names whole and the print preview's page reachable to its
// foot; with VX_SCREENSHOT_DIR set, pictured.
TEST(SettingsLook, EveryTextFitsInEachLanguageAndSize) {
  const char* out = std::getenv("VX_SCREENSHOT_DIR");
  for (const char* code : {"uz", "ru", "en"}) {
    for (QSize size : {QSize(1366, 768), QSize(1920, 1080), QSize(1092, 614)}) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(size.width()));
      test::HeldWindowSeams seams;
      seams.dir.create();
      write_json_atomic(seams.dir.prefs_file(), ojson{{"language", code},
                                                      {"clinic_name", "Shifo Diagnostika Markazi"},
                                                      {"clinic_info", "Toshkent, Navoiy 12 · +998 71 200 00 00"}});
      seams.build_window();
      AppTestAccess::sessions(*seams.app)
          .emplace("S1", ojson{{"key", "S1"},
                               {"patient_name", "KARIMOV ABDULLAZIZXON"},
                               {"sample_id", "S1"},
                               {"last_timestamp", "2026-01-10 09:00:00"},
                               {"rows", ojson::array({row("WBC", "5.2")})}});
      seams.app->dashboard_refresh();
      seams.window->show();
      seams.app->open_control_center(SettingsTab::design);
      ControlCenterWindow* cc = control_center_window();
      ASSERT_NE(cc, nullptr);
      open_print_settings_window(*seams.app, seams.window.get());
      PrintSettingsWindow* ps = print_settings_window();
      ASSERT_NE(ps, nullptr);
      seams.window->open_older_control_center(FullSettingsTab::design);
      QWidget* older = seams.window->older_control_center_window();
      ASSERT_NE(older, nullptr);
      const QList<QWidget*> windows{cc, ps, older};
      for (QWidget* w : windows) {
        // A maximized window would not follow the resize below.
        w->setWindowState(Qt::WindowNoState);
        // A designed minimum is held to the screen, as on a screen of this size.
        w->setMinimumSize(w->minimumSize().boundedTo(size));
        w->resize(size);
      }
      settle();
      for (QWidget* w : windows) {
        const std::string where = w->objectName().toStdString();
        EXPECT_LE(w->width(), size.width()) << where;
        EXPECT_LE(w->height(), size.height()) << where;
        // Widgets that cannot be seen within the window are passed over, which includes those on
        // tabs that are not in front.
        auto fits = [&](QWidget* x, const QString& text) {
          if (!x->isVisibleTo(w)) return;
          EXPECT_GE(x->width(), x->sizeHint().width()) << where << " " << text.toStdString();
        };
        for (QPushButton* b : w->findChildren<QPushButton*>()) fits(b, b->text());
        for (QCheckBox* c : w->findChildren<QCheckBox*>()) fits(c, c->text());
        for (QLabel* l : w->findChildren<QLabel*>()) {
          // A wrapping label may be narrower than its hint because it grows downward, and a
          // picture label has no text to cut.
          if (!l->wordWrap() && l->pixmap().isNull()) fits(l, l->text());
        }
      }
      // Each tab of both tabbed windows, shown in turn.
      for (QWidget* w : {static_cast<QWidget*>(cc), older}) {
        // The older window is searched for its tab widget by type; the print window has no part in
        // this loop.
        auto* tabs = w == cc ? cc->tabs() : w->findChild<QTabWidget*>();
        ASSERT_NE(tabs, nullptr);
        expect_tabs_whole(tabs);
        for (int i = 0; i < tabs->count(); ++i) {
          tabs->setCurrentIndex(i);
          settle();
          EXPECT_EQ(sideways(tabs->widget(i)), "") << w->objectName().toStdString() << " tab " << i;
        }
        tabs->setCurrentIndex(0);
      }
      // The parameter list shows every column, the Reference one last, without scrolling sideways.
      cc->tabs()->setCurrentIndex(1);
      settle();
      auto* params = cc->findChild<QTreeWidget*>(QStringLiteral("param_list"));
      ASSERT_NE(params, nullptr);
      // The header's length is the sum of its column widths, so the last column is in view only if
      // that sum fits.
      EXPECT_LE(params->header()->length(), params->viewport()->width());
      EXPECT_EQ(params->horizontalScrollBar()->maximum(), 0);
      // The ready formulas' names whole.
      cc->tabs()->setCurrentIndex(2);
      settle();
      auto* ready = cc->findChild<QTreeWidget*>(QStringLiteral("formula_ready"));
      ASSERT_NE(ready, nullptr);
      for (int r = 0; r < ready->topLevelItemCount(); ++r) {
        // Column 1 holds the names.
        const QModelIndex name = ready->model()->index(r, 1);
        EXPECT_TRUE(cell_whole(ready, name)) << name.data().toString().toStdString();
      }
      // The preview's page, drawn at least 500 x 600, reachable down to its foot.
      auto* canvas = ps->findChild<QWidget*>(QStringLiteral("ps_canvas"));
      ASSERT_NE(canvas, nullptr);
      const settings::PageView v = settings::preview_page(canvas->width(), canvas->height());
      // The page's lower edge in canvas pixels: its top plus the page height times the scale it is
      // drawn at.
      const int foot = static_cast<int>(v.top + kPageHeight * v.scale);
      EXPECT_LE(foot, canvas->height());
      // The canvas may lie in more than one scroll area, so every one on the way up to the window
      // is scrolled to its end.
      for (QWidget* up = canvas->parentWidget(); up; up = up->parentWidget())
        if (auto* a = qobject_cast<QScrollArea*>(up))
          a->verticalScrollBar()->setValue(a->verticalScrollBar()->maximum());
      settle();
      // The visible region leaves out what the surrounding widgets clip, so its bottom reaches the
      // foot only if scrolling really brings the page's end into view. The last row lies one pixel
      // above the foot.
      EXPECT_GE(canvas->visibleRegion().boundingRect().bottom(), foot - 1);
      cc->tabs()->setCurrentIndex(0);
      settle();
      if (out) {
        // The names carry language and width, as in uz_1366_control_center.png, so the nine rounds
        // do not overwrite each other.
        const QString base =
            QString::fromUtf8(out) + QStringLiteral("/%1_%2_").arg(QLatin1String(code)).arg(size.width());
        // Saving returns false when the file cannot be written, for instance in a folder that does
        // not exist, and this then fails the test.
        EXPECT_TRUE(cc->grab().save(base + QStringLiteral("control_center.png")));
        EXPECT_TRUE(ps->grab().save(base + QStringLiteral("print_settings.png")));
        cc->tabs()->setCurrentIndex(2);
        settle();
        EXPECT_TRUE(cc->grab().save(base + QStringLiteral("control_center_tab2.png")));
      }
      cc->close();
      ps->close();
      older->close();
      // Destroys the closed windows now, while the app and main window of this round still live;
      // the next round then starts with none open.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}
