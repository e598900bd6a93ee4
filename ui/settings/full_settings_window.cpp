/*
 * Lays out a top-level window with a title and Close button above four tabs. Empty pages are added
 * first, in the order of the FullSettingsTab values, then a separate builder fills each page. The
 * window shows itself at the end of its constructor and deletes itself on closing, so a caller
 * must not hold a plain pointer past that.
 */
#include "ui/settings/full_settings_window.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "app/vexal_app.hpp"
#include "ui/retranslate.hpp"
#include "common/catalog.hpp"
#include "ui/settings/analyzer_tab.hpp"
#include "ui/settings/full_design_tab.hpp"
#include "ui/settings/full_formula_tab.hpp"
#include "ui/settings/link_fields.hpp"
#include "ui/settings/system_tab.hpp"
#include "ui/style_manager.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"

namespace vx {

FullSettingsWindow::FullSettingsWindow(QWidget* owner, VexalLISApp& app, FullSettingsTab start_tab)
    : QWidget(owner, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("FullSettingsWindow"));
  setProperty(kOwnLanguageProperty, true);
  const Lang lang = language_of(app.language());
  auto t = [lang](const char* key) {
    return QString::fromStdString(vx::tr(CatalogId::older_control_center, lang, key));
  };
  setWindowTitle(QStringLiteral("RE ROZ Uzivaderaz 6.9 — ") + t("settings"));
  setMinimumSize(within_screen(this, QSize(980, 680)));
  // The size the window falls back to when it leaves the maximised state set at the end.
  resize(1280, 820);
  setStyleSheet(QStringLiteral("#FullSettingsWindow { background: #EEF3F8; }"));
  // A QWidget subclass does not paint its style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QFrame(this);
  set_style_name(header, "Dashboard.Header.Frame");
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(18, 12, 18, 12);
  // The header goes without a picture when the icon is not found.
  if (const QPixmap* icon = settings_icons().get("settings")) {
    auto* image = plain_label(header);
    image->setPixmap(*icon);
    h->addWidget(image);
  }
  auto* title = plain_label(t("settings"), header);
  set_style_name(title, "Dashboard.HeaderTitle.Label");
  h->addWidget(title);
  h->addStretch(1);
  QPushButton* close = settings_button(header, "close", t("close"));
  close->setObjectName(QStringLiteral("FullSettings.Close"));
  h->addWidget(close);
  v->addWidget(header);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(14, 14, 14, 14);
  tabs_ = new QTabWidget(this);
  body->addWidget(tabs_);
  v->addLayout(body, 1);
  // The order must match FullSettingsTab, because the builders below find their page by casting
  // that value to an index.
  const char* titles[kTabs] = {"designs", "formulas", "analyzer", "system"};
  for (int i = 0; i < kTabs; ++i) {
    auto* frame = new QWidget(tabs_);
    frame->setObjectName(QStringLiteral("FullSettings.Tab.") + QString::number(i));
    tabs_->addTab(frame, t(titles[i]));
  }
  auto frame = [this](FullSettingsTab tab) { return tabs_->widget(static_cast<int>(tab)); };
  build_full_design_tab(frame(FullSettingsTab::design), app, this);
  build_full_formula_tab(frame(FullSettingsTab::formulas), app);
  build_full_analyzer_tab(frame(FullSettingsTab::analyzer), app, this);
  build_full_system_tab(frame(FullSettingsTab::system), app, this);
  // Runs after the builders because the pages have no layout before them. The system tab gets 20
  // pixels on each side, the others 12.
  for (int i = 0; i < kTabs; ++i) {
    const int pad = i == static_cast<int>(FullSettingsTab::system) ? 20 : 12;
    if (QLayout* l = tabs_->widget(i)->layout()) l->setContentsMargins(pad, pad, pad, pad);
  }
  tabs_->setCurrentIndex(std::clamp(static_cast<int>(start_tab), 0, kTabs - 1));

  // The Close button and Escape end the window alike: the slot that holds it empties as it goes.
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Lets the shortcut work whichever widget in this window has the focus.
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, &QWidget::close);
  showMaximized();
}

// Closes on a plain Escape that arrives as a key event instead of through the shortcut. With a
// modifier held, as in Shift+Escape, the key goes on to the base class.
void FullSettingsWindow::keyPressEvent(QKeyEvent* ev) {
  if (ev->key() == Qt::Key_Escape && ev->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(ev);
}

}  // namespace vx
