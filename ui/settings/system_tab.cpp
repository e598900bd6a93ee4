/*
 * Builds the same settings form for two windows from two constant tables, one of text fields and
 * one of check boxes. Each row names a SettingsInput member, and its widget is bound to that
 * member of app.settings_vars(), so the Save handler reads no widget itself. The handler calls
 * app.save_settings and shows the outcome through a message sink. The two public builders differ
 * only in the flag that picks the catalog and the source of the row labels.
 */
#include "ui/settings/system_tab.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <string>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "ui/settings/link_fields.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"
#include "ui/settings/settings_page.hpp"

namespace vx {

namespace {

// The pointer to member lets one loop bind every row. `key` is both the catalog key and the end of
// the widget's object name, as in "System.Field.raw_days", so changing it renames the widget too.
struct Entry {
  const char* key;        // the control center's label
  const char* full_text;  // the full settings window's, in every language
  std::string SettingsInput::*var;
};
constexpr Entry kEntries[] = {
    {"django_url", "Django/Dorvani API URL", &SettingsInput::django_url},
    {"django_token", "Django API token", &SettingsInput::django_token},
    {"raw_days", "Raw fayllarni saqlash kuni", &SettingsInput::max_raw_days},
};
struct Switch {
  const char* key;
  const char* full_text;
  bool SettingsInput::*var;
};
constexpr Switch kSwitches[] = {
    {"django_enabled", "Django/Dorvani API faol", &SettingsInput::django_enabled},
    {"save_raw", "Raw xabarlarni saqlash", &SettingsInput::save_raw},
    {"save_jsonl", "JSONL natijalarni saqlash", &SettingsInput::save_jsonl},
    {"save_csv", "CSV natijalarni saqlash", &SettingsInput::save_csv},
};

// `frame` must not have a layout yet, as Qt refuses a second one.
void build(QWidget* frame, VexalLISApp& app, QWidget* window, bool full) {
  const CatalogId catalog = full ? CatalogId::older_control_center : CatalogId::control_center;
  // Captures `app` by reference and is copied into the click handler, so `app` must outlive the
  // box. The language is read at each call: labels keep the one at build time, messages take the
  // one at the click.
  auto t = [&app, catalog](const char* key) {
    return QString::fromStdString(vx::tr(catalog, language_of(app.language()), key));
  };
  auto* v = new QVBoxLayout(frame);
  QGroupBox* box = settings_box(frame, t("system"));
  box->setObjectName(QStringLiteral("System.Box"));
  v->addWidget(box);
  v->addStretch(1);
  auto* grid = new QGridLayout(box);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const Entry& e : kEntries) {
    grid->addWidget(plain_label(full ? QString::fromUtf8(e.full_text) : t(e.key), box), row, 0);
    QLineEdit* edit = bound_entry(box, app.settings_vars(), e.var);
    edit->setObjectName(QStringLiteral("System.Field.") + QLatin1String(e.key));
    if (e.var == &SettingsInput::django_token) {
      // Never shown in clear, and nothing to copy out of it.
      edit->setEchoMode(QLineEdit::Password);
    }
    grid->addWidget(edit, row++, 1);
  }
  // The three entries fill rows 0 to 2, so `row` goes from 3 to 4 here: row 3 is the gap and the
  // switches start at row 4.
  ++row;  // a gap row between the entries and the switches
  grid->setRowMinimumHeight(row - 1, 8);
  for (const Switch& s : kSwitches) {
    QCheckBox* check = bound_check(box, app.settings_vars(), s.var, full ? QString::fromUtf8(s.full_text) : t(s.key));
    check->setObjectName(QStringLiteral("System.Check.") + QLatin1String(s.key));
    grid->addWidget(check, row++, 0, 1, 2);
  }
  grid->setRowMinimumHeight(row++, 8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* save = settings_button(box, "save", t("save"), true);
  save->setObjectName(QStringLiteral("System.Save"));
  buttons->addWidget(save);
  grid->addLayout(buttons, row, 0, 1, 2);

  // Shared because the click handler and the save callback both outlive this call; each copy keeps
  // the sink alive.
  auto messages = std::make_shared<WindowMessageSink>(window ? window : frame, app.messages());
  QObject::connect(save, &QPushButton::clicked, box, [&app, messages, t] {
    const std::string title = t("system").toStdString();
    // The texts are translated before the save starts, so the callback needs neither `app` nor
    // `t`. Only what save_settings throws before it returns is caught here.
    try {
      // Refused input: its own box said why. The box follows the credential store's answer, which
      // says whether the token outlives this session.
      app.save_settings([messages, title, saved = t("saved").toStdString(),
                         session_only = t("saved_token_session").toStdString()](bool only_this_session) {
        messages->info(title, only_this_session ? session_only : saved);
      });
    } catch (const std::exception& e) {
      messages->error(title, e.what());
    }
  });
}

}  // namespace

void build_system_tab(QWidget* frame, VexalLISApp& app, QWidget* window) { build(frame, app, window, false); }

void build_full_system_tab(QWidget* frame, VexalLISApp& app, QWidget* window) { build(frame, app, window, true); }

const SettingsPage& system_settings_page() {
  // Built at the first call and kept, so the returned reference stays valid.
  static const FunctionPage page(SettingsTab::system, "system", "the system tab", build_system_tab);
  return page;
}

}  // namespace vx
