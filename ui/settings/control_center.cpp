/*
 * Shows the settings window and keeps at most one open: open_control_center raises the window held
 * in slot(), or builds one and stores it there. The constructor lays out the header, adds an empty
 * frame for each entry of settings_pages() and then lets the pages build into those frames, so a
 * page that throws spoils just its own tab. Texts are fetched in the language current at
 * construction. A language switch therefore sets the new code, closes the window and has a timer
 * open a fresh one on the same tab.
 */
#include "ui/settings/control_center.hpp"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <iterator>
#include <string>

#include "app/vexal_app.hpp"
#include "ui/retranslate.hpp"
#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/settings/tab_parts.hpp"
#include "ui/style_manager.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/design_settings.hpp"

namespace vx {
namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A QPointer, so the slot also empties itself when the window is destroyed without a close event,
// for example along with its parent.
QPointer<ControlCenterWindow>& slot() {
  static QPointer<ControlCenterWindow> window;
  return window;
}

// The reopening after a language switch; a newer switch replaces it.
TimerPtr& reopen_timer() {
  static TimerPtr timer;
  return timer;
}

QString t(Lang lang, const char* key) { return qs(vx::tr(CatalogId::control_center, lang, key)); }

// Logs what fn throws and carries on, since an exception must not escape into Qt's event handling.
// The caller gets no sign of the failure.
void guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string("Control center: ") + what + ": " + e.what());
  } catch (...) {
    log_warning(std::string("Control center: ") + what + " failed");
  }
}

}  // namespace

ControlCenterWindow::ControlCenterWindow(VexalLISApp& app, QWidget* over, ImageCache& icons, SettingsTab tab)
    : QWidget(over, Qt::Window), app_(app), over_(over), icons_(icons) {
  // Closing deletes the window, so it has to be created with new, and nothing may use it once
  // control is back in the event loop.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("ControlCenter"));
  setProperty(kOwnLanguageProperty, true);  // its own language box rebuilds it
  const Lang lang = language_of(app.language());
  setWindowTitle(QStringLiteral("RE ROZ Uzivaderaz 6.10 \u2014 ") + t(lang, "settings"));
  setMinimumSize(within_screen(this, QSize(1020, 700)));
  resize(1320, 840);
  setStyleSheet(QStringLiteral("#ControlCenter { background: #EEF3F8; }"));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  set_style_name(header, "Dashboard.Header.Frame");
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(18, 12, 18, 12);
  auto* title = plain_label(t(lang, "settings"), header);
  set_style_name(title, "Dashboard.HeaderTitle.Label");
  h->addWidget(title);
  h->addStretch(1);
  close_ = make_button(header, icons_, "close", t(lang, "close"));
  close_->setObjectName(QStringLiteral("cc_close"));
  h->addWidget(close_);
  language_box_ = new QComboBox(header);
  language_box_->setObjectName(QStringLiteral("cc_language"));
  language_box_->addItems({QStringLiteral("uz"), QStringLiteral("ru"), QStringLiteral("en")});
  language_box_->setCurrentText(qs(language_code(lang)));
  language_box_->setMinimumContentsLength(6);
  language_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  h->addWidget(language_box_);
  auto* language = plain_label(t(lang, "language") + QStringLiteral(":"), header);
  set_style_name(language, "Dashboard.HeaderSubtitle.Label");
  h->addWidget(language);
  outer->addWidget(header);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(14, 14, 14, 14);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("cc_tabs"));
  body->addWidget(tabs_, 1);
  outer->addLayout(body, 1);

  // Frames are appended in list order but looked up below by the number of page->tab(), so the
  // order of settings_pages() has to match the SettingsTab values.
  for (const SettingsPage* page : settings_pages()) {
    auto* frame = new QWidget(tabs_);
    frame->setObjectName(QStringLiteral("cc_tab_%1").arg(static_cast<int>(page->tab())));
    tabs_->addTab(frame, t(lang, page->title_key()));
  }
  wrap_tab_titles(tabs_);
  // Each page fills its frame; one that fails leaves the others standing.
  for (const SettingsPage* page : settings_pages()) {
    QWidget* frame = tabs_->widget(static_cast<int>(page->tab()));
    guarded(page->log_name(), [&] { page->build(frame, app_, this); });
  }
  tabs_->setCurrentIndex(static_cast<int>(settings::clamp_start_tab(tab)));

  // activated fires for the user's picks and not for setCurrentText above. It fires for the
  // language already shown too, which rebuilds the window as well.
  connect(language_box_, &QComboBox::activated, this,
          [this](int index) { change_language(language_box_->itemText(index)); });
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
}

// Escape anywhere in the window: the widgets pass it on to here.
void ControlCenterWindow::keyPressEvent(QKeyEvent* ev) {
  if (ev->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(ev);
}

void ControlCenterWindow::closeEvent(QCloseEvent* ev) {
  // Deletion on close is deferred, so without this an open_control_center call in between would
  // raise the dying window. The comparison leaves a newer window's entry alone.
  if (slot() == this) slot() = nullptr;
  QWidget::closeEvent(ev);
}

// The window is gone when the timer fires, so the lambda takes copies and captures no `this`.
// Switching on tab index 3 reopens index 3. If set_language throws, the window still reopens, in
// whatever language the app then reports; if `over` has been destroyed by then, nothing opens.
void ControlCenterWindow::change_language(const QString& code) {
  const SettingsTab shown = settings::clamp_start_tab(tabs_->currentIndex());
  VexalLISApp& app = app_;
  QPointer<QWidget> over = over_;
  ImageCache* icons = &icons_;
  guarded("the language switch", [&] { app.set_language(code.toStdString()); });
  // What was typed and not saved goes with the window.
  close();
  if (reopen_timer()) reopen_timer()->cancel();
  reopen_timer() = app.scheduler().after(kReopenDelayMs, [&app, over, icons, shown] {
    if (over) open_control_center(app, over, *icons, shown);
  });
}

void open_control_center(VexalLISApp& app, QWidget* over, ImageCache& icons, SettingsTab tab) {
  if (ControlCenterWindow* open = slot()) {
    open->show();
    open->raise();
    open->activateWindow();
    return;
  }
  auto* w = new ControlCenterWindow(app, over, icons, tab);
  // Set after the constructor returns, so control_center_window() does not yet give this window
  // while its pages are being built.
  slot() = w;
  w->showMaximized();
}

ControlCenterWindow* control_center_window() { return slot().data(); }

std::span<const SettingsPage* const> settings_pages() {
  static const SettingsPage* const pages[] = {&design_settings_page(), &parameter_settings_page(),
                                              &formula_settings_page(), &analyzer_settings_page(),
                                              &system_settings_page()};
  // Checks the count alone: a page added without raising kControlCenterTabs stops the build, but a
  // wrong order still compiles.
  static_assert(std::size(pages) == settings::kControlCenterTabs);
  return pages;
}

// Climbs from `window` itself through its parents to the nearest control center. A null window
// goes straight to the fallback cache, which is shared by such callers and lasts until the program
// ends.
ImageCache& settings_icons(QWidget* window) {
  for (QWidget* w = window; w; w = w->parentWidget())
    if (auto* cc = qobject_cast<ControlCenterWindow*>(w)) return cc->icons();
  static ImageCache program_icons;
  return program_icons;
}

}  // namespace vx
