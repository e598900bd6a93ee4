/*
 * Makes the fields and boxes that settings tabs are put together from. A bound field starts from a
 * model variable chosen by member pointer, writes the user's edits to it, and is updated through a
 * watch when the variable changes. The model is captured by reference and must outlive the fields.
 */
#include "ui/settings/link_fields.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QSignalBlocker>

#include <memory>

#include "ui/style_manager.hpp"
#include "ui/plain_text.hpp"

namespace vx {

namespace {
// Holds a field's watch for as long as the field lives.
class WatchHolder : public QObject {
 public:
  WatchHolder(QObject* owner, SettingsModel::Watch watch) : QObject(owner), watch_(std::move(watch)) {}

 private:
  SettingsModel::Watch watch_;
};
}  // namespace

QLineEdit* bound_entry(QWidget* parent, SettingsModel& vars, std::string SettingsInput::*field) {
  auto* edit = new QLineEdit(QString::fromStdString(vars.values().*field), parent);
  edit->setMinimumHeight(edit->fontMetrics().height() + 12);  // room for the underscores of model codes
  // textEdited fires for typing but not for setText(), so an update from the model is not sent
  // back to it.
  QObject::connect(edit, &QLineEdit::textEdited, edit,
                   [&vars, field](const QString& text) { vars.set(field, text.toStdString()); });
  auto show = [edit, &vars, field] {
    // Compares first, because setText() moves the cursor to the end and would disturb someone
    // typing in the middle of the text.
    const QString now = QString::fromStdString(vars.values().*field);
    if (edit->text() != now) edit->setText(now);
  };
  // The callback holds the plain field pointer, so the holder is made the field's child and the
  // watch ends with it.
  new WatchHolder(edit, vars.watch(show));
  return edit;
}

QCheckBox* bound_check(QWidget* parent, SettingsModel& vars, bool SettingsInput::*field, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setChecked(vars.values().*field);
  QObject::connect(box, &QCheckBox::toggled, box, [&vars, field](bool on) { vars.set(field, on); });
  auto show = [box, &vars, field] {
    const bool now = vars.values().*field;
    if (box->isChecked() != now) {
      // Unlike textEdited, toggled also fires when code changes the box, so it is blocked here to
      // keep the update from being written back.
      const QSignalBlocker quiet(box);
      box->setChecked(now);
    }
  };
  new WatchHolder(box, vars.watch(show));
  return box;
}

QLabel* note_label(QWidget* parent, const QString& text, const char* colour, int wrap) {
  auto* l = plain_label(text, parent);
  l->setWordWrap(true);
  l->setMaximumWidth(wrap);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(colour)));
  return l;
}

QGroupBox* settings_box(QWidget* parent, const QString& title) {
  auto* box = new QGroupBox(title, parent);
  // The last rule undoes the bold of the title for the widgets inside the box.
  box->setStyleSheet(
      QStringLiteral("QGroupBox { font-weight: bold; background: #FFFFFF; border: 1px solid #D6DEE8;"
                     " margin-top: 12px; padding: 10px; }"
                     " QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }"
                     " QGroupBox * { font-weight: normal; }"));
  return box;
}

QPushButton* settings_button(QWidget* parent, const std::string& icon, const QString& text, bool accent) {
  return make_button(parent, settings_icons(), icon, text,
                     accent ? "Dashboard.Accent.Button" : "Dashboard.Secondary.Button");
}

}  // namespace vx
