/*
 * Shows one patient's record in its own window, with tabs for personal details, results and
 * advanced tools, and writes changes back through the application. The constructor builds the tabs
 * from the session stored under key_, fills the results and ends with note_opened(), which records
 * what the fields show and what the record holds. save() compares the fields with that snapshot to
 * name the touched ones, then takes a new snapshot once the write succeeds. The results list is
 * paired with a copy of its lines, which lets refresh_results() leave an unchanged list alone. If
 * a save, hide or restore finds the patient gone, patient_gone() reports it and closes the window,
 * which deletes itself.
 */
#include "ui/patient_card_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "app/vexal_app.hpp"
#include "common/gender.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ui/cell_editor.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"

namespace vx {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Where column 0 of a results row keeps its id. Filling, editing, hiding and restoring the
// selection must all use the same role.
constexpr int kIdRole = Qt::UserRole + 1;

// A white card holding a bold label above its control.
QFrame* field_card(QWidget* parent, const QString& label, QWidget* control, QLayout* extra = nullptr) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("CardField"));
  // Selected by object name, so that the borderless white style does not pass down to the label
  // and the control inside.
  card->setStyleSheet(QStringLiteral("#CardField { background: #FFFFFF; border: none; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 8, 12, 8);
  v->setSpacing(4);
  auto* l = plain_label(label, card);
  l->setStyleSheet(QStringLiteral("font-weight: bold; background: transparent;"));
  v->addWidget(l);
  // Rows made of several widgets, such as the birth date, come as a layout in `extra` with no
  // single control.
  if (control) v->addWidget(control);
  if (extra) v->addLayout(extra);
  return card;
}

// Text the list does not offer selects the first entry. The box alone then no longer tells what
// was stored, which is why lists_show() checks the birth date separately.
void set_choice(QComboBox* box, const std::string& text) {
  const int i = box->findText(qs(text));
  box->setCurrentIndex(i < 0 ? 0 : i);
}
}  // namespace

// True only when day, month and year are all offered. A year outside the list makes it false even
// if the day and month are found.
bool PatientCardWindow::lists_show(const card::BirthParts& birth) const {
  return day_->findText(qs(birth.day)) >= 0 && month_->findText(qs(birth.month)) >= 0 &&
         year_->findText(qs(birth.year)) >= 0;
}

QString PatientCardWindow::text(const char* key) const { return qs(vx::tr(CatalogId::patient_card, lang_, key)); }

PatientCardWindow::PatientCardWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                                     const std::string& key, CardHost host)
    : QWidget(parent, Qt::Window), app_(app), icons_(icons), lang_(lang), key_(key), host_(std::move(host)) {
  setObjectName(QStringLiteral("patient_card"));
  // close() leads to deletion, so nobody may keep using a pointer to this window after it.
  setAttribute(Qt::WA_DeleteOnClose);
  // Created before the buttons are connected: sending, exporting, printing and the cell edits all
  // report through this sink.
  messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  const ojson* session = app_.current_sessions().peek(key_);
  // A missing session becomes an empty object, so the lookups below still have something to read.
  const ojson s = session ? *session : ojson::object();
  setWindowTitle(text("patient_card") + QStringLiteral(" — ") + qs(shown_title()));
  resize(1240, 800);
  setMinimumSize(within_screen(this, QSize(920, 640)));
  setStyleSheet(QStringLiteral("#patient_card { background: #eef3f8; }"));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Header band.
  auto* header = new QFrame(this);
  set_style_name(header, "CardWindow.Header.Frame");
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(20, 14, 20, 14);
  auto* icon = plain_label(QStringLiteral("👤"), header);
  set_style_name(icon, "CardWindow.HeaderIcon.Label");
  h->addWidget(icon);
  auto* titles = new QVBoxLayout();
  title_ = plain_label(qs(shown_title()), header);
  title_->setObjectName(QStringLiteral("card_title"));
  set_style_name(title_, "CardWindow.HeaderTitle.Label");
  // A field of blanks counts as empty too, and shows as a dash.
  auto dash_if_empty = [&](const char* field) {
    const std::string v = trim(text_field(s, field));
    return v.empty() ? std::string("—") : v;
  };
  auto* meta = plain_label(
      qs("ID: " + dash_if_empty("patient_id") + "   \u2022   Sample: " + dash_if_empty("sample_id")), header);
  set_style_name(meta, "CardWindow.HeaderMeta.Label");
  titles->addWidget(title_);
  titles->addWidget(meta);
  h->addLayout(titles, 1);
  auto header_button = [&](const QString& label, const char* style, const char* name) {
    auto* b = make_button(header, icons_, "", label, style);
    b->setObjectName(QString::fromLatin1(name));
    return b;
  };
  auto* send = header_button(QStringLiteral("☁ ") + text("send"), "Dashboard.Secondary.Button", "card_send");
  auto* pdf = header_button(QStringLiteral("PDF"), "Dashboard.Secondary.Button", "card_pdf");
  auto* print = header_button(QStringLiteral("🖨 ") + text("print"), "Dashboard.Accent.Button", "card_print");
  close_ = header_button(QStringLiteral("✕ ") + text("close"), "Dashboard.Secondary.Button", "card_close");
  h->addWidget(send);
  h->addWidget(pdf);
  h->addWidget(print);
  h->addWidget(close_);
  connect(send, &QPushButton::clicked, this, [this] { app_.send_to_web(key_, messages_); });
  connect(pdf, &QPushButton::clicked, this, [this] { app_.export_pdf(key_, messages_, save_file_dialog_over(this)); });
  connect(print, &QPushButton::clicked, this, [this] { app_.print_patient(key_, messages_); });
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  root->addWidget(header);

  auto* body = new QWidget(this);
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(14, 14, 14, 14);
  tabs_ = new QTabWidget(body);
  auto* info = new QWidget();
  auto* results = new QWidget();
  auto* advanced = new QWidget();
  tabs_->addTab(info, QStringLiteral("👤 ") + text("patient_info"));
  tabs_->addTab(results, QStringLiteral("🧪 ") + text("results"));
  tabs_->addTab(advanced, QStringLiteral("ƒ(x) ") + text("advanced"));
  bl->addWidget(tabs_);
  root->addWidget(body, 1);

  // The order matters: fill_results() needs the list made by build_results(), and note_opened()
  // reads the widgets made by build_info().
  build_info(info);
  build_results(results);
  build_advanced(advanced);
  fill_results();
  note_opened();
}

// The fields as the user sees them, keyed by the session's field names so that they can be matched
// with the record. The birth date is just the three list texts joined by dots; it serves for
// comparing, while save() hands the parts over separately.
std::map<std::string, std::string> PatientCardWindow::shown_state() const {
  return {{"patient_name", name_->text().toStdString()},
          {"phone", phone_->text().toStdString()},
          {"instagram", instagram_->text().toStdString()},
          {"address", address_->text().toStdString()},
          {"doctor", doctor_->text().toStdString()},
          {"status", status_->text().toStdString()},
          {"comment", comment_->toPlainText().toStdString()},
          {"birth_date",
           (day_->currentText() + QLatin1Char('.') + month_->currentText() + QLatin1Char('.') + year_->currentText())
               .toStdString()},
          {"gender", gender_code()}};
}

// Takes two snapshots of the same fields: the texts on screen and the values in the record. They
// can differ, for instance when a stored birth date is not in the lists. The first tells save()
// what the user touched, and the second goes along with the edit as its starting values.
void PatientCardWindow::note_opened() {
  opened_shown_ = shown_state();
  opened_fields_ = ojson::object();
  const ojson* s = app_.current_sessions().peek(key_);
  for (const auto& [field, shown] : opened_shown_) opened_fields_[field] = s ? text_field(*s, field) : std::string();
}

// The message comes first, while the window is still there to show it. Callers return straight
// after this, because the window is closing.
void PatientCardWindow::patient_gone() {
  messages_->error(vx::tr(CatalogId::patient_card, lang_, "patient_card"),
                   vx::tr(CatalogId::patient_card, lang_, "patient_deleted"));
  close();
}

// Takes the first that is not blank of name, sample id and key: a name of spaces with sample
// "S-12" gives "S-12". Reads the session anew, so save() can call it to update the title.
std::string PatientCardWindow::shown_title() const {
  const ojson* s = app_.current_sessions().peek(key_);
  if (!s) return key_;
  return first_non_empty({trim(text_field(*s, "patient_name")), trim(text_field(*s, "sample_id")), key_});
}

void PatientCardWindow::build_info(QWidget* tab) {
  const ojson* session = app_.current_sessions().peek(key_);
  const ojson s = session ? *session : ojson::object();
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = frameless_scroll(tab);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget();
  canvas->setObjectName(QStringLiteral("CardCanvas"));
  canvas->setStyleSheet(QStringLiteral("#CardCanvas { background: #f7f9fc; }"));
  auto* grid = new QGridLayout(canvas);
  grid->setContentsMargins(18, 18, 18, 18);
  grid->setSpacing(6);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  scroll->setWidget(canvas);
  outer->addWidget(scroll);

  auto entry = [&](const char* field) {
    // The field name is both the session key and the end of the object name: "phone" gives
    // "card_phone". The width leaves room for 32 digits in the current font.
    auto* e = new QLineEdit(qs(text_field(s, field)), canvas);
    e->setObjectName(QStringLiteral("card_") + QString::fromLatin1(field));
    e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 32);
    return e;
  };
  auto heading = [&](const char* key) {
    auto* l = plain_label(text(key), canvas);
    set_style_name(l, "CardWindow.Section.Label");
    l->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 12pt;"));
    return l;
  };
  grid->addWidget(heading("identity"), 0, 0, 1, 2);
  name_ = entry("patient_name");
  phone_ = entry("phone");
  grid->addWidget(field_card(canvas, text("full_name"), name_), 1, 0);
  grid->addWidget(field_card(canvas, text("phone"), phone_), 1, 1);

  // Birth date: three lists and a hint.
  // What the card opened with: a value its lists cannot show is kept from here on a save.
  opened_birth_ = text_field(s, "birth_date");
  opened_gender_ = text_field(s, "gender");
  const card::BirthParts birth = card::parse_birth_date(opened_birth_);
  auto list = [&](const std::vector<std::string>& items, int chars, const char* name) {
    auto* box = new QComboBox(canvas);
    box->setObjectName(QString::fromLatin1(name));
    for (const auto& i : items) box->addItem(qs(i));
    // Sized by digits so that it follows the font: at 8 px a digit, 7 characters give 56 + 30 = 86
    // px.
    box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 30);
    return box;
  };
  day_ = list(card::day_choices(), 7, "card_day");
  month_ = list(card::month_choices(), 7, "card_month");
  // The years offered depend on today's date, so they are made when the card opens.
  year_ = list(card::year_choices(QDate::currentDate().year()), 9, "card_year");
  set_choice(day_, birth.day);
  set_choice(month_, birth.month);
  set_choice(year_, birth.year);
  // Asked once the lists are filled. False means that set_choice() fell back to a first entry for
  // some part, so the lists do not show the stored date.
  birth_shown_ = lists_show(birth);
  // `activated` fires for the user's choice and not for setCurrentIndex(), so filling the lists
  // above does not count as a change.
  for (QComboBox* box : {day_, month_, year_})
    connect(box, &QComboBox::activated, this, [this] { birth_changed_ = true; });
  auto* birth_row = new QHBoxLayout();
  birth_row->addWidget(day_);
  birth_row->addWidget(month_);
  birth_row->addWidget(year_);
  auto* hint =
      plain_label(text("day") + QStringLiteral(" / ") + text("month") + QStringLiteral(" / ") + text("year"), canvas);
  hint->setStyleSheet(QStringLiteral("color: #64748b; background: transparent;"));
  birth_row->addWidget(hint);
  birth_row->addStretch(1);
  grid->addWidget(field_card(canvas, text("birth_date"), nullptr, birth_row), 2, 0);

  gender_ = new QComboBox(canvas);
  gender_->setObjectName(QStringLiteral("card_gender"));
  // Added in the order of kGenderCodes, so a list index is also an index into that array;
  // gender_code() depends on this.
  for (std::string_view code : card::kGenderCodes)
    gender_->addItem(QString::fromStdString(vx::tr(CatalogId::patient_card, lang_, card::gender_display_key(code))));
  // Qualified, because the member gender_code() hides the free function. A stored value that
  // matches no code leaves the first entry selected.
  const std::string stored_gender = vx::gender_code(opened_gender_);
  for (std::size_t i = 0; i < card::kGenderCodes.size(); ++i)
    if (card::kGenderCodes[i] == stored_gender) gender_->setCurrentIndex(static_cast<int>(i));
  // As with the birth lists, only a choice by the user sets the flag.
  connect(gender_, &QComboBox::activated, this, [this] { gender_changed_ = true; });
  grid->addWidget(field_card(canvas, text("gender"), gender_), 2, 1);

  grid->addWidget(heading("additional"), 3, 0, 1, 2);
  doctor_ = entry("doctor");
  address_ = entry("address");
  instagram_ = entry("instagram");
  status_ = entry("status");
  grid->addWidget(field_card(canvas, text("doctor"), doctor_), 4, 0);
  grid->addWidget(field_card(canvas, text("address"), address_), 4, 1);
  grid->addWidget(field_card(canvas, text("instagram"), instagram_), 5, 0);
  grid->addWidget(field_card(canvas, text("status"), status_), 5, 1);
  comment_ = new QPlainTextEdit(qs(text_field(s, "comment")), canvas);
  comment_->setObjectName(QStringLiteral("card_comment"));
  comment_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Five text lines and 16 px; longer comments scroll inside the box.
  comment_->setFixedHeight(comment_->fontMetrics().lineSpacing() * 5 + 16);
  // Its own border, drawn inside its box, stays whole at a fractional scale.
  comment_->setStyleSheet(QStringLiteral(
      "#card_comment { background: #FFFFFF; border: 1px solid #CBD5E1; border-radius: 6px; padding: 2px; }"));
  grid->addWidget(field_card(canvas, text("comment"), comment_), 6, 0, 1, 2);

  auto* contact_row = new QHBoxLayout();
  // The first string of each pair does triple duty: catalogue key for the label, end of the object
  // name, and the action passed to the host.
  const std::pair<const char*, const char*> actions[] = {
      {"telegram", "✈ "}, {"whatsapp", "💬 "}, {"sms", "✉ "}, {"call", "☎ "}, {"instagram", "◎ "}};
  for (const auto& [action, mark] : actions) {
    auto* b = make_button(canvas, icons_, "", QString::fromUtf8(mark) + text(action));
    b->setObjectName(QStringLiteral("card_contact_") + QString::fromLatin1(action));
    // The action is copied into the handler, which outlives the loop. live_session() runs at the
    // click, so a phone number just typed is used without saving first. Without a host callback
    // the button does nothing.
    connect(b, &QPushButton::clicked, this, [this, a = std::string(action)] {
      if (host_.contact) host_.contact(a, live_session(), this);
    });
    contacts_.emplace_back(action, b);
    contact_row->addWidget(b);
  }
  contact_row->addStretch(1);
  grid->addWidget(field_card(canvas, text("contact"), nullptr, contact_row), 7, 0, 1, 2);

  auto* bar = new QHBoxLayout();
  bar->addStretch(1);
  save_ = make_button(canvas, icons_, "", QStringLiteral("💾 ") + text("save"), "Dashboard.Accent.Button");
  save_->setObjectName(QStringLiteral("card_save"));
  connect(save_, &QPushButton::clicked, this, &PatientCardWindow::save);
  // A shortcut, not the card's key press: a drop-down list with the focus takes Ctrl+S as type-ahead.
  auto* save_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  connect(save_key, &QShortcut::activated, this, &PatientCardWindow::save);
  bar->addWidget(save_);
  grid->addLayout(bar, 8, 0, 1, 2);
  // The empty last row takes the spare height, which keeps the cards together at the top.
  grid->setRowStretch(9, 1);
}

// Sets up an empty list; the rows come from fill_results().
void PatientCardWindow::build_results(QWidget* tab) {
  auto* v = new QVBoxLayout(tab);
  results_ = new QTreeWidget(tab);
  results_->setObjectName(QStringLiteral("card_results"));
  results_->setRootIsDecorated(false);
  // Several rows can be picked at once, and hide_selected() takes them all.
  results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Seven columns, in the order that the widths given to the ColumnFitter below follow: 110
  // belongs to the code, 280 to the parameter.
  results_->setHeaderLabels({qs(vx::tr(CatalogId::patient_workspace, lang_, "code")), text("parameter"), text("value"),
                             text("unit"), text("reference"), text("flag"), text("source")});
  results_->header()->setMinimumSectionSize(70);
  // The designed widths where there is room; a long code is never cut for them. A long text value
  // takes two lines of its row and then ends in "…" (whole as its tooltip), so the range, flag and
  // source stay in view.
  rows_of_one_or_two_lines(results_);
  new ColumnFitter(
      results_,
      {{110, false}, {280, true}, {145, false, true, 145}, {100, false}, {190, true}, {80, false}, {100, false}}, true);
  show_cut_cells_as_tooltips(results_);
  v->addWidget(results_, 1);
  connect(results_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
    // An exception must not travel out through Qt's signal delivery, so it is logged here.
    try {
      edit_result(item, column);
    } catch (...) {
      log_caught("the card's cell edit");
    }
  });
  auto* bar = new QHBoxLayout();
  auto* help = plain_label(text("edit_help"), tab);
  help->setStyleSheet(QStringLiteral("color: #64748b;"));
  bar->addWidget(help, 1);
  auto* hide = make_button(tab, icons_, "", text("hide"));
  auto* restore = make_button(tab, icons_, "", text("restore"));
  hide->setObjectName(QStringLiteral("card_hide"));
  restore->setObjectName(QStringLiteral("card_restore"));
  connect(hide, &QPushButton::clicked, this, &PatientCardWindow::hide_selected);
  connect(restore, &QPushButton::clicked, this, &PatientCardWindow::restore_hidden);
  bar->addWidget(hide);
  bar->addWidget(restore);
  v->addLayout(bar);
}

void PatientCardWindow::build_advanced(QWidget* tab) {
  auto* v = new QVBoxLayout(tab);
  // One part of the spare height goes above the content and two below, so it sits a little over
  // the middle.
  v->addStretch(1);
  auto* fx = plain_label(QStringLiteral("ƒ(x)"), tab);
  // The hook of the "ƒ" reaches past its advance to the left and below: padding keeps it whole.
  fx->setStyleSheet(QStringLiteral("font-size: 38pt; font-weight: bold; color: #0f766e; padding: 4px 12px 10px 12px;"));
  auto* heading = plain_label(text("advanced"), tab);
  heading->setStyleSheet(QStringLiteral("font-size: 18pt; font-weight: bold;"));
  auto* hint = plain_label(text("advanced_hint"), tab);
  hint->setWordWrap(true);
  // Wrapped at 620 px: a fixed width lets the layout give it the height its lines need.
  hint->setFixedWidth(620);
  hint->setAlignment(Qt::AlignHCenter);
  hint->setStyleSheet(QStringLiteral("color: #64748b;"));
  auto* open = make_button(tab, icons_, "", QStringLiteral("⚙ ") + text("open_advanced"), "Dashboard.Accent.Button");
  open->setObjectName(QStringLiteral("card_open_advanced"));
  connect(open, &QPushButton::clicked, this, [this] {
    // The tools themselves belong to the host; without its callback the button has no effect.
    if (host_.open_advanced) host_.open_advanced(key_, this);
  });
  // Aligned to the centre, each widget keeps its own width instead of filling the tab.
  for (QWidget* w : std::initializer_list<QWidget*>{fx, heading, hint, open}) v->addWidget(w, 0, Qt::AlignHCenter);
  v->addStretch(2);
}

// Describes this list to the shared cell editing code: which tree, which patient, how the columns
// lie and where the row id is. The refresh goes through fill_results(), so the copy of the lines
// is renewed with the rows.
CellEditor* PatientCardWindow::edit_result(QTreeWidgetItem* item, int column) {
  CellEditTarget target;
  target.tree = results_;
  target.key = key_;
  target.columns = kResultListColumns;
  target.id_role = kIdRole;
  target.refresh = [this] { fill_results(); };
  target.messages = messages_;
  return edit_tree_value(app_, target, item, column);
}

namespace {
// The result lines for the patient as the application now has them. The card is prepared before
// the rows are asked for; if either step fails the answer is an empty list, the same as for a
// patient with no results.
std::vector<card::ResultLine> lines_of(VexalLISApp& app, const std::string& key) {
  if (!app.prepare_patient_card(key)) return {};
  const auto rows = app.visible_rows(key);
  return rows ? card::result_lines(*rows, app.patient_workspace().data()) : std::vector<card::ResultLine>{};
}
}  // namespace

// Rows and copy are renewed together. With a stale copy, refresh_results() would redraw for
// nothing or miss a change.
void PatientCardWindow::fill_results() {
  fill_result_list(app_, results_, key_, kIdRole);
  shown_lines_ = lines_of(app_, key_);
}

// Brings the list up to date with changes made elsewhere while keeping the user's place in it.
void PatientCardWindow::refresh_results() {
  // A cell is being edited, and a refill would pull its row away. shown_lines_ stays old, so a
  // later call still sees the difference.
  if (results_->viewport()->findChild<CellEditor*>()) return;
  std::vector<card::ResultLine> now = lines_of(app_, key_);
  if (now == shown_lines_) return;
  QStringList selected;
  // Remembered by id, since the refill replaces the item objects. An id that is gone afterwards is
  // simply not selected again.
  for (QTreeWidgetItem* item : results_->selectedItems()) selected << item->data(0, kIdRole).toString();
  const int scrolled = results_->verticalScrollBar()->value();
  fill_results();
  for (int i = 0; i < results_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = results_->topLevelItem(i);
    if (selected.contains(item->data(0, kIdRole).toString())) item->setSelected(true);
  }
  // Only after the rows are back: the scroll bar limits the value to the range it has at that
  // moment.
  results_->verticalScrollBar()->setValue(scrolled);
}

// Index 0 stands for "not selected" and gives an empty string, as does -1 for a box without a
// current entry.
std::string PatientCardWindow::gender_code() const {
  const int i = gender_->currentIndex();
  return i > 0 && i < static_cast<int>(card::kGenderCodes.size())
             ? std::string(card::kGenderCodes[static_cast<std::size_t>(i)])
             : std::string();
}

// Covers the single-line fields only; the comment, birth date and gender have other widgets and
// give null like an unknown name.
QLineEdit* PatientCardWindow::entry(const std::string& field) const {
  if (field == "patient_name") return name_;
  if (field == "phone") return phone_;
  if (field == "doctor") return doctor_;
  if (field == "address") return address_;
  if (field == "instagram") return instagram_;
  if (field == "status") return status_;
  return nullptr;
}

QPushButton* PatientCardWindow::contact_button(const std::string& action) const {
  for (const auto& [a, b] : contacts_)
    if (a == action) return b;
  return nullptr;
}

// A copy of the record with the phone and Instagram texts now on screen laid over it. The stored
// session is not changed, and other unsaved fields are not included.
ojson PatientCardWindow::live_session() const {
  const ojson* s = app_.current_sessions().peek(key_);
  ojson live = s ? *s : ojson::object();
  live["phone"] = trim(phone_->text().toStdString());
  live["instagram"] = trim(instagram_->text().toStdString());
  return live;
}

// Collects the fields, lets card_fields() check and convert them, and sends the result with the
// list of touched fields. Until the write succeeds the snapshot and the change flags stay as they
// were, so the user can correct a value and save again.
void PatientCardWindow::save() {
  try {
    card::CardInput in;
    in.patient_name = name_->text().toStdString();
    in.phone = phone_->text().toStdString();
    in.instagram = instagram_->text().toStdString();
    in.address = address_->text().toStdString();
    in.doctor = doctor_->text().toStdString();
    in.status = status_->text().toStdString();
    in.comment = comment_->toPlainText().toStdString();
    in.birth = {day_->currentText().toStdString(), month_->currentText().toStdString(),
                year_->currentText().toStdString()};
    in.gender = gender_code();
    // The flags let a date or gender that the lists cannot show be told apart from one the user
    // picked.
    in.birth_changed = birth_changed_;
    in.gender_changed = gender_changed_;
    in.birth_shown = birth_shown_;
    // What the card shows is saved; the record may have changed since (another window's save).
    const ojson opened{{"birth_date", opened_birth_}, {"gender", opened_gender_}};
    // Without a host rule the number passes as typed: this stand-by function returns its input as
    // a value for any text.
    auto normalize = host_.normalize_phone ? host_.normalize_phone
                                           : std::function<std::optional<std::string>(std::string_view)>(
                                                 [](std::string_view p) { return std::optional<std::string>(p); });
    const card::CardSave out = card::card_fields(in, opened, normalize);
    // Stops before anything is written, with the typed values left in place.
    if (out.error_key == "invalid_date") {
      messages_->error(vx::tr(CatalogId::patient_card, lang_, "birth_date"),
                       vx::tr(CatalogId::patient_card, lang_, "invalid_date"));
      return;
    }
    if (out.error_key == "invalid_phone") {
      messages_->error(vx::tr(CatalogId::patient_card, lang_, "phone"),
                       vx::tr(CatalogId::patient_card, lang_, "invalid_phone"));
      return;
    }
    PatientFieldsEdit edit;
    edit.fields = out.fields;
    edit.opened = opened_fields_;
    // Compares texts, not keystrokes: a phone number changed and then typed back as it was is not
    // listed.
    for (const auto& [field, shown] : shown_state())
      if (opened_shown_[field] != shown) edit.touched.push_back(field);
    const SaveOutcome saved = app_.save_patient_card(key_, edit);
    // Checked before the general failure, because it closes the card; after any other failure the
    // window stays open with its edits.
    if (saved.gone) return patient_gone();
    if (!saved) {
      messages_->error(vx::tr(CatalogId::patient_card, lang_, "save"),
                       vx::tr(CatalogId::patient_workspace, lang_, "save_failed"));
      return;
    }
    // The saved state is the new starting point, so the next save counts changes from here.
    birth_changed_ = gender_changed_ = false;
    // Taken from what was written rather than from the lists, which may not be able to show the
    // date.
    opened_birth_ = text_field(out.fields, "birth_date");
    birth_shown_ = lists_show(card::parse_birth_date(opened_birth_));
    opened_gender_ = text_field(out.fields, "gender");
    title_->setText(qs(shown_title()));
    // The saved number may differ from the typed one after normalizing. It is put in the field
    // before note_opened(), or the next save would take the replacement for an edit by the user.
    phone_->setText(qs(text_field(out.fields, "phone")));
    note_opened();
    if (host_.saved) host_.saved();
    messages_->info(vx::tr(CatalogId::patient_card, lang_, "save"), vx::tr(CatalogId::patient_card, lang_, "saved"));
  } catch (const std::exception& e) {
    log_warning(std::string("Patient card save: ") + e.what());
  }
}

void PatientCardWindow::hide_selected() {
  std::vector<std::string> ids;
  for (QTreeWidgetItem* item : results_->selectedItems())
    ids.push_back(item->data(0, kIdRole).toString().toStdString());
  // Nothing selected: no write and no message.
  if (ids.empty()) return;
  const SaveOutcome saved = app_.hide_rows(key_, ids);
  if (saved.gone) return patient_gone();
  if (!saved) messages_->error(text("hide").toStdString(), vx::tr(CatalogId::patient_workspace, lang_, "save_failed"));
  // Also after a failed write, so that the list shows what the application really holds.
  fill_results();
}

void PatientCardWindow::restore_hidden() {
  // Needs no selection, since the key alone is passed.
  const SaveOutcome saved = app_.restore_rows(key_);
  if (saved.gone) return patient_gone();
  if (!saved)
    messages_->error(text("restore").toStdString(), vx::tr(CatalogId::patient_workspace, lang_, "save_failed"));
  fill_results();
}

// Replaces the gender list by two check boxes. The list stays, hidden, as the holder of the value,
// so gender_code(), shown_state() and save() work unchanged. A second call does nothing.
void PatientCardWindow::use_gender_marks() {
  if (male_) return;
  auto* row = new QWidget(gender_->parentWidget());
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  male_ = new QCheckBox(text("male"), row);
  female_ = new QCheckBox(text("female"), row);
  male_->setObjectName(QStringLiteral("card_male"));
  female_->setObjectName(QStringLiteral("card_female"));
  h->addWidget(male_);
  h->addSpacing(18);
  h->addWidget(female_);
  h->addStretch(1);
  // The row takes over the list's place in its card. The list remains a child of that card and has
  // to be hidden separately.
  if (auto* layout = gender_->parentWidget()->layout()) layout->replaceWidget(gender_, row);
  gender_->hide();
  // What the list shows decides the marks; "other" or nothing shows neither, and the list then
  // shows "not selected", so that is what a save writes.
  male_->setChecked(gender_code() == "male");
  female_->setChecked(gender_code() == "female");
  if (!male_->isChecked() && !female_->isChecked()) gender_->setCurrentIndex(0);
  auto mark = [this](QCheckBox* box, QCheckBox* other, const char* code) {
    connect(box, &QCheckBox::toggled, this, [this, other, code](bool on) {
      // Clearing the other box would otherwise run its handler in the middle of this one.
      const QSignalBlocker b(other);
      if (on) other->setChecked(false);
      // With male marked, a click on female clears male silently and gives "female"; a second
      // click leaves both clear and gives an empty string.
      const std::string now = on ? std::string(code) : other->isChecked() ? gender_code() : std::string();
      // Set by hand, because moving the hidden list with setCurrentIndex() does not emit
      // `activated`.
      gender_changed_ = true;
      for (std::size_t i = 0; i < card::kGenderCodes.size(); ++i)
        if (card::kGenderCodes[i] == now) gender_->setCurrentIndex(static_cast<int>(i));
    });
  };
  // Connected after the first marks are set, so setting them did not count as a change.
  mark(male_, female_, "male");
  mark(female_, male_, "female");
}

void PatientCardWindow::closeEvent(QCloseEvent* ev) {
  // Sent while the window is still whole, so a listener can drop its entry for this key before the
  // deletion.
  emit closed(qs(key_));
  QWidget::closeEvent(ev);
}

void PatientCardWindow::keyPressEvent(QKeyEvent* ev) {
  // A plain QWidget, unlike a QDialog, does not close on Escape by itself. Other keys go on to the
  // base class.
  if (ev->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(ev);
}

}  // namespace vx
