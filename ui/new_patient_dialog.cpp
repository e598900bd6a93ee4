/*
 * Builds the modal form for a new patient with an order and hands what was entered to the
 * application to store. The constructor prefills a form object, shows it in seven line edits and
 * two check boxes, and wires the buttons. The gender marks write to the form as soon as they are
 * toggled, while the texts are copied into it only when a save starts. A refused or failed save
 * leaves the dialog open with its entries intact, and a successful one closes it.
 */
#include "ui/new_patient_dialog.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "ui/calendars.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"

namespace vx {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Field, its label's key, in reading order: two a row.
struct Field {
  const char* name;
  const char* label;
};
// The position in this table is the field's identity: the values array in the constructor,
// entries_ and the pointers in read_entries() use the same order. Index 3 is patient_id in all of
// them, so a change in one place alone would store texts under the wrong field.
constexpr Field kFields[7] = {{"patient_name", "full_name"}, {"birth_date", "birth_date"}, {"phone", "phone"},
                              {"patient_id", "patient_id"},  {"sample_id", "sample_id"},   {"doctor", "doctor"},
                              {"test_code", "test_code"}};
}  // namespace

NewPatientDialog::NewPatientDialog(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                                   std::shared_ptr<MessageSink> owner_messages)
    : QDialog(parent), app_(app), lang_(lang), owner_messages_(std::move(owner_messages)) {
  auto t = [lang](const char* key) { return qs(vx::tr(CatalogId::control_center, lang, key)); };
  setObjectName(QStringLiteral("new_patient_dialog"));
  setWindowTitle(t("new_patient"));
  setModal(true);
  setMinimumSize(within_screen(this, QSize(660, 530)));
  resize(760, 590);
  own_messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  // Without a sink from the owner, the dialog's own one stands in, so it has to be made first.
  if (!owner_messages_) owner_messages_ = own_messages_;

  // The form is filled before the widgets are made because the entries take their starting texts
  // from it.
  form_ = new_patient_form(app_.new_order_key(), prefs_worklist_default_test(read_prefs(app_.data_dir())));

  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(20, 20, 20, 20);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(4);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  const std::string values[7] = {form_.patient_name, form_.birth_date, form_.phone,    form_.patient_id,
                                 form_.sample_id,    form_.doctor,     form_.test_code};
  for (int i = 0; i < 7; ++i) {
    // Each field takes two grid rows, label above entry, and two columns. For i = 3 this gives row
    // 2 and column 2: the label sits in row 2, the entry in row 3, both across columns 2 and 3.
    // The seventh field, i = 6, stands alone on the left in rows 6 and 7.
    const int row = (i / 2) * 2;
    const int column = (i % 2) * 2;
    auto* label = plain_label(t(kFields[i].label), this);
    set_style_name(label, "Dashboard.Muted.Label");
    grid->addWidget(label, row, column, 1, 2);
    auto* e = new QLineEdit(qs(values[i]), this);
    e->setObjectName(QStringLiteral("new_patient_") + QString::fromLatin1(kFields[i].name));
    set_style_name(e, "Dashboard.Entry");
    entries_[i] = e;
    // The string_view makes this a comparison of the text; two plain char pointers would compare
    // addresses.
    if (std::string_view(kFields[i].name) == "birth_date") {
      auto* line = new QHBoxLayout();
      line->setSpacing(6);
      line->addWidget(e, 1);
      pick_ = new QPushButton(QStringLiteral("📅"), this);
      pick_->setObjectName(QStringLiteral("new_patient_pick_birth_date"));
      set_style_name(pick_, "Dashboard.Secondary.Button");
      pick_->setMinimumWidth(pick_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 4 + 16);
      connect(pick_, &QPushButton::clicked, this, [this, e] { open_birth_date_picker(this, e, lang_, app_.clock()); });
      line->addWidget(pick_);
      grid->addLayout(line, row + 1, column, 1, 2);
    } else {
      grid->addWidget(e, row + 1, column, 1, 2);
    }
    grid->setRowMinimumHeight(row + 1, 0);
  }
  body->addLayout(grid);
  body->addSpacing(12);

  auto* gender = plain_label(t("gender"), this);
  set_style_name(gender, "Dashboard.Muted.Label");
  body->addWidget(gender);
  auto* marks = new QHBoxLayout();
  male_ = new QCheckBox(qs(vx::tr(CatalogId::calendar_contact, lang, "male")), this);
  female_ = new QCheckBox(qs(vx::tr(CatalogId::calendar_contact, lang, "female")), this);
  male_->setObjectName(QStringLiteral("new_patient_male"));
  female_->setObjectName(QStringLiteral("new_patient_female"));
  // The form decides which marks stand, and both boxes are then set from it, since ticking one may
  // change the other. The blockers keep setChecked() from emitting toggled and entering this
  // handler again.
  auto mark = [this](QCheckBox* box, const char* code) {
    connect(box, &QCheckBox::toggled, this, [this, code](bool on) {
      form_.set_gender_mark(code, on);
      const QSignalBlocker a(male_), b(female_);
      male_->setChecked(form_.male_ticked());
      female_->setChecked(form_.female_ticked());
    });
  };
  mark(male_, "male");
  mark(female_, "female");
  marks->addWidget(male_);
  marks->addSpacing(18);
  marks->addWidget(female_);
  marks->addStretch(1);
  body->addLayout(marks);

  body->addSpacing(8);
  note_ = plain_label(this);
  note_->setObjectName(QStringLiteral("new_patient_note"));
  note_->setWordWrap(true);
  note_->setStyleSheet(QStringLiteral("color: #A94051;"));
  body->addWidget(note_);
  body->addStretch(1);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  actions->addStretch(1);
  save_ = make_button(this, icons, "save", t("save_patient"));
  save_send_ = make_button(this, icons, "analyzer", t("save_send"), "Dashboard.Accent.Button");
  auto* close = make_button(this, icons, "close", t("close"));
  save_->setObjectName(QStringLiteral("new_patient_save"));
  save_send_->setObjectName(QStringLiteral("new_patient_save_send"));
  close->setObjectName(QStringLiteral("new_patient_close"));
  // The clicked signal carries a checked flag of its own, so a direct connection to save() would
  // pass that flag as `send`.
  connect(save_, &QPushButton::clicked, this, [this] { save(false); });
  connect(save_send_, &QPushButton::clicked, this, [this] { save(true); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(save_);
  actions->addWidget(save_send_);
  actions->addWidget(close);
  body->addLayout(actions);
  // Never narrower than what its texts need in this system's font.
  setMinimumSize(minimumSize().expandedTo(sizeHint()));
}

// Gives null for a name that is not in kFields.
QLineEdit* NewPatientDialog::entry(const std::string& field) const {
  for (int i = 0; i < 7; ++i)
    if (field == kFields[i].name) return entries_[i];
  return nullptr;
}

// The gender is not read here because its marks are already in the form.
void NewPatientDialog::read_entries() {
  std::string* texts[7] = {&form_.patient_name, &form_.birth_date, &form_.phone,    &form_.patient_id,
                           &form_.sample_id,    &form_.doctor,     &form_.test_code};
  for (int i = 0; i < 7; ++i) *texts[i] = entries_[i]->text().toStdString();
}

// An exception is turned into the failed outcome, so it is reported like other failures and does
// not escape into Qt's event loop. created_ is a member so that another try from the same dialog
// passes on the session an earlier one left.
void NewPatientDialog::save(bool send) {
  read_entries();
  VexalLISApp::NewPatientSave out;
  try {
    out = app_.save_new_patient(form_, send, created_, owner_messages_);
  } catch (const std::exception& e) {
    out.outcome = VexalLISApp::NewPatientSave::Outcome::failed;
    out.note = e.what();
  }
  using Outcome = VexalLISApp::NewPatientSave::Outcome;
  const std::string title = vx::tr(CatalogId::control_center, lang_, "new_patient");
  switch (out.outcome) {
    case Outcome::refused: note_->setText(qs(out.note)); return;
    case Outcome::failed:
      // Removes the note of an earlier refusal, which no longer applies.
      note_->clear();
      log_warning("New patient not saved: " + out.note);
      own_messages_->error(title, vx::tr(CatalogId::patient_workspace, lang_, "save_failed") + "\n" + out.note);
      return;
    case Outcome::saved: break;
  }
  // Shown before accept() because this box belongs to the dialog. With `send` on there is no such
  // box.
  if (!send) own_messages_->info(title, vx::tr(CatalogId::control_center, lang_, "patient_saved"));
  accept();
}

void open_new_patient(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                      std::shared_ptr<MessageSink> owner_messages) {
  // exec() blocks in a nested event loop until the dialog closes, so the dialog can live on the
  // stack.
  NewPatientDialog dialog(parent, app, icons, lang, std::move(owner_messages));
  dialog.exec();
}

}  // namespace vx
