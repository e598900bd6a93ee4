/*
 * Builds and runs a window for editing one patient, found by its key: the personal fields, the
 * result rows and the parameter definitions, with buttons to send, print or export. What it shows
 * is read from the application's session store by key_ when needed, and edits go back through
 * application calls, after which the lists are filled again. Two baselines taken by note_opened,
 * the typed text and the stored fields, let save_info tell the application which fields the user
 * touched. The constructor's order matters, since the final fill and the baseline read widgets
 * that the build steps create. Failures are shown through messages_, while exceptions in the
 * guarded actions end in the log.
 */
#include "ui/patient_editor_window.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "app/vexal_app.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ui/cell_editor.hpp"
#include "ui/fitting.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"

namespace vx {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Column 0 of a row carries its identifier under this role: the result id in the results list, the
// code in the definitions list. The code that fills a list and the code that reads its selection
// must use the same role.
constexpr int kIdRole = Qt::UserRole + 1;
constexpr const char* kGrey = "color: #64748b;";

// The four captions written in all three languages, and their words in each.
struct Caption {
  const char* joined;
  const char* words[kLangCount];  // uz, ru, en
};
// The constants below pick captions by index and relabel_editor_captions picks words by language,
// so neither the rows nor the words inside a row can be reordered alone.
constexpr Caption kCaptions[] = {
    {"Manzil / Адрес / Address", {"Manzil", "Адрес", "Address"}},
    {"Shifokor / Врач / Doctor", {"Shifokor", "Врач", "Doctor"}},
    {"Jinsi / Пол / Gender", {"Jinsi", "Пол", "Gender"}},
    {"Izoh / Комментарий / Comment", {"Izoh", "Комментарий", "Comment"}},
};
const char* const kAddressCaption = kCaptions[0].joined;
const char* const kDoctorCaption = kCaptions[1].joined;
const char* const kGenderCaption = kCaptions[2].joined;
const char* const kCommentCaption = kCaptions[3].joined;

// Runs fn and turns an exception into a log entry marked with what, so that none escapes into Qt's
// signal delivery. Steps of fn after the throw are skipped, and the user sees no message from
// here.
template <class Fn>
void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string(what) + ": " + e.what());
  } catch (...) {
    log_caught(what);
  }
}
}  // namespace

// Rewrites the labels under root whose whole text equals one of the four captions. With from_words
// false it looks for the joined three-language form; with true, for the single word in any of the
// languages. A label in the other form is left as it is, so the joined captions need one pass with
// false before passes with true can change them.
void relabel_editor_captions(QWidget* root, Lang lang, bool from_words) {
  if (!root) return;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // This copy is compared throughout the loops, so a label that has just been rewritten isn't
    // matched again by its new text.
    const QString shown = label->text();
    for (const Caption& c : kCaptions) {
      bool match = !from_words && shown == QString::fromUtf8(c.joined);
      for (const char* w : c.words) match = match || (from_words && shown == QString::fromUtf8(w));
      // For example, with from_words true a label reading "Doctor" matches the third word of its
      // row and becomes that row's word at the index of lang. The value of lang must therefore
      // follow the uz, ru, en order.
      if (match) label->setText(QString::fromUtf8(c.words[static_cast<std::size_t>(lang)]));
    }
  }
}

// Switches an open window to another language. lang_ is set first because text() reads it for the
// title and both heading rows. The captions are matched by their single words, whatever language
// they were in before.
void PatientEditorWindow::follow_language(Lang target) {
  lang_ = target;
  relabel_editor_captions(this, target, true);
  setWindowTitle(text("patient_card") + QStringLiteral(" — ") + qs(shown_title()));
  set_result_headings();
  set_definition_headings();
  refresh_results();  // the rows' names follow the language too
}

// The seven headings stand in the same order as the widths given to the ColumnFitter in
// build_results; a column added or moved here has to change there too. results_ must already
// exist.
void PatientEditorWindow::set_result_headings() {
  results_->setHeaderLabels(
      {text("code"), text("param_name"), text("value"), text("unit"), text("reference"), text("flag"), text("mode")});
}

// Four headings, in step with the cells that refresh_definitions writes and the four widths in
// build_extra.
void PatientEditorWindow::set_definition_headings() {
  definitions_->setHeaderLabels({text("code"), text("param_name"), text("mode"), text("value")});
}

QString PatientEditorWindow::text(const char* key) const {
  return qs(vx::tr(CatalogId::patient_workspace, lang_, key));
}

// Builds the whole window for key. A missing session is tolerated: the title falls back to the key
// and the fields start empty.
PatientEditorWindow::PatientEditorWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                                         const std::string& key)
    : QWidget(parent, Qt::Window), app_(app), icons_(icons), lang_(lang), key_(key) {
  setObjectName(QStringLiteral("patient_editor"));
  // Closing the window also destroys it, so a pointer kept elsewhere must not be used after the
  // close.
  setAttribute(Qt::WA_DeleteOnClose);
  messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  setWindowTitle(text("patient_card") + QStringLiteral(" — ") + qs(shown_title()));
  resize(1320, 820);
  setMinimumSize(within_screen(this, QSize(980, 650)));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The root layout has to be installed before this call, because build_header adds its frame
  // through parent->layout().
  build_header(this);
  tabs_ = new QTabWidget(this);
  // The pages need no parent here: the scroll area takes ownership of its page in setWidget, and
  // the tab widget takes the scroll area in addTab.
  auto* info = new QWidget();
  auto* results = new QWidget();
  auto* extra = new QWidget();
  // A page scrolls when the window is smaller than it (a low or scaled screen), rather than
  // squeezing its fields and buttons or laying its form over its list.
  const auto scrolled = [](QWidget* page) {
    QScrollArea* area = frameless_scroll();
    area->setWidget(page);
    return area;
  };
  tabs_->addTab(scrolled(info), text("info"));
  tabs_->addTab(scrolled(results), text("results"));
  tabs_->addTab(scrolled(extra), text("extra"));
  root->addWidget(tabs_, 1);
  build_info(info);
  build_results(results);
  build_extra(extra);
  // Must follow build_results and build_extra, since it writes into both lists.
  refresh_definitions();  // fills the results list too
  // Comes last because it reads the finished entry fields and the comment box as the starting
  // point for change detection.
  note_opened();
}

// Pairs each field name with its current text, in the order build_info created the entries and
// with the comment last. save_info compares two such lists by position, so the order must stay the
// same for the life of the window.
std::vector<std::pair<std::string, std::string>> PatientEditorWindow::typed_info() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [field, e] : entries_) out.emplace_back(field, e->text().toStdString());
  out.emplace_back("comment", comment_->toPlainText().toStdString());
  return out;
}

// Takes the baseline for the next save: the text in the controls and, separately, the values the
// session holds. The two can differ if the application stores a value in another form than it was
// typed. Without a session, each stored value is taken as empty.
void PatientEditorWindow::note_opened() {
  opened_typed_ = typed_info();
  opened_fields_ = ojson::object();
  const ojson* s = app_.current_sessions().peek(key_);
  for (const auto& [field, typed] : opened_typed_) opened_fields_[field] = s ? text_field(*s, field) : std::string();
}

// These words come from the patient_card catalog, so text(), which reads patient_workspace, can't
// supply them. close() leads to the window's deletion, so callers return straight after this.
void PatientEditorWindow::patient_gone() {
  messages_->error(vx::tr(CatalogId::patient_card, lang_, "patient_card"),
                   vx::tr(CatalogId::patient_card, lang_, "patient_deleted"));
  close();
}

// Takes the first non-empty of patient name, sample id and key. A patient without a name but with
// sample id "A17" is titled "A17"; without a session the key is shown.
std::string PatientEditorWindow::shown_title() const {
  const ojson* s = app_.current_sessions().peek(key_);
  if (!s) return key_;
  return first_non_empty({text_field(*s, "patient_name"), text_field(*s, "sample_id"), key_});
}

// Adds the title line and the three output buttons at the top of the window. The buttons pass key_
// rather than the session read here, so a click isn't bound to the data of the moment the window
// opened.
void PatientEditorWindow::build_header(QWidget* parent) {
  const ojson* session = app_.current_sessions().peek(key_);
  const ojson s = session ? *session : ojson::object();
  auto* header = new QFrame(parent);
  header->setObjectName(QStringLiteral("editor_header"));
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(18, 12, 18, 12);
  auto* titles = new QVBoxLayout();
  title_ = plain_label(qs(shown_title()), header);
  title_->setObjectName(QStringLiteral("editor_title"));
  title_->setStyleSheet(QStringLiteral("font-size: 19pt; font-weight: bold;"));
  auto dash = [&](const char* field) {
    const std::string v = trim(text_field(s, field));
    return v.empty() ? std::string("-") : v;
  };
  auto* meta = plain_label(qs("ID: " + dash("patient_id") + "   Sample: " + dash("sample_id")), header);
  meta->setStyleSheet(QString::fromLatin1(kGrey));
  titles->addWidget(title_);
  titles->addWidget(meta);
  h->addLayout(titles, 1);
  auto add = [&](const char* key, const char* name) {
    auto* b = make_button(header, icons_, "", text(key));
    b->setObjectName(QString::fromLatin1(name));
    h->addWidget(b);
    return b;
  };
  auto* send = add("send", "editor_send");
  auto* print = add("print", "editor_print");
  auto* pdf = add("pdf", "editor_pdf");
  connect(send, &QPushButton::clicked, this, [this] { app_.send_to_web(key_, messages_); });
  connect(print, &QPushButton::clicked, this, [this] { app_.print_patient(key_, messages_); });
  connect(pdf, &QPushButton::clicked, this, [this] { app_.export_pdf(key_, messages_, save_file_dialog_over(this)); });
  parent->layout()->addWidget(header);
}

// Lays out the fields in two columns and fills them from the session once. The names in the table
// are the session's field names and also the keys that entry() and save_info look up.
void PatientEditorWindow::build_info(QWidget* tab) {
  const ojson* session = app_.current_sessions().peek(key_);
  const ojson s = session ? *session : ojson::object();
  auto* grid = new QGridLayout(tab);
  grid->setContentsMargins(18, 18, 18, 18);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  const std::pair<const char*, QString> fields[] = {
      {"patient_name", text("name")},
      {"birth_date", text("birth")},
      {"phone", text("phone")},
      {"instagram", text("instagram")},
      {"address", QString::fromUtf8(kAddressCaption)},
      {"doctor", QString::fromUtf8(kDoctorCaption)},
      {"gender", QString::fromUtf8(kGenderCaption)},
      {"status", text("status")},
  };
  int i = 0;
  for (const auto& [field, caption] : fields) {
    // Each field takes two grid rows, caption above entry, and two of the four columns. Field 0
    // goes to row 0, column 0; field 1 to row 0, column 2; field 7 to row 6, column 2, with its
    // entry in row 7. The comment therefore starts at row 8, and a ninth field would land on it
    // unless the rows below are moved.
    const int row = (i / 2) * 2, col = (i % 2) * 2;
    grid->addWidget(plain_label(caption, tab), row, col, 1, 2);
    auto* e = new QLineEdit(qs(text_field(s, field)), tab);
    e->setObjectName(QStringLiteral("editor_") + QString::fromLatin1(field));
    e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 40);
    grid->addWidget(e, row + 1, col, 1, 2);
    entries_.emplace_back(field, e);
    ++i;
  }
  grid->addWidget(plain_label(QString::fromUtf8(kCommentCaption), tab), 8, 0, 1, 4);
  comment_ = new QPlainTextEdit(qs(text_field(s, "comment")), tab);
  comment_->setObjectName(QStringLiteral("editor_comment"));
  comment_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  comment_->setMinimumHeight(comment_->fontMetrics().lineSpacing() * 8 + 16);
  grid->addWidget(comment_, 9, 0, 1, 4);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  grid->setRowStretch(9, 1);
  auto* bar = new QHBoxLayout();
  auto* save = make_button(tab, icons_, "", text("save"), "Dashboard.Accent.Button");
  save->setObjectName(QStringLiteral("editor_save"));
  auto* telegram = make_button(tab, icons_, "", text("telegram"));
  telegram->setObjectName(QStringLiteral("editor_telegram"));
  auto* instagram = make_button(tab, icons_, "", text("instagram"));
  instagram->setObjectName(QStringLiteral("editor_instagram"));
  connect(save, &QPushButton::clicked, this, &PatientEditorWindow::save_info);
  // The session is looked up at the click, so the action gets the stored data and not text typed
  // but not yet saved. If the session is gone, the click does nothing; the Instagram button works
  // the same way.
  connect(telegram, &QPushButton::clicked, this, [this] {
    if (const ojson* s = app_.current_sessions().peek(key_)) app_.open_telegram(*s, messages_);
  });
  connect(instagram, &QPushButton::clicked, this, [this] {
    if (const ojson* s = app_.current_sessions().peek(key_)) app_.open_instagram(*s, messages_);
  });
  bar->addWidget(save);
  bar->addWidget(telegram);
  bar->addWidget(instagram);
  bar->addStretch(1);
  grid->addLayout(bar, 10, 0, 1, 4);
}

// Builds the results list and its restore and delete buttons. The rows are filled later by
// refresh_results.
void PatientEditorWindow::build_results(QWidget* tab) {
  auto* v = new QVBoxLayout(tab);
  v->setContentsMargins(14, 14, 14, 14);
  results_ = new QTreeWidget(tab);
  results_->setObjectName(QStringLiteral("editor_results"));
  set_style_name(results_, "Patient.Table");
  results_->setRootIsDecorated(false);
  results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Qt's own in-place editing is switched off, so a double click reaches only edit_cell, which
  // knows how to save a value.
  results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  set_result_headings();
  results_->header()->setStretchLastSection(false);
  // The designed widths are minimums; the name and the reference take the extra width. A long text
  // value takes two lines and then ends in "…" (whole as its tooltip), so no column lies off-screen.
  rows_of_one_or_two_lines(results_);
  new ColumnFitter(
      results_,
      {{120, false}, {260, true}, {140, false, true, 140}, {100, false}, {180, true}, {80, false}, {100, false}},
      false);
  show_cut_cells_as_tooltips(results_);
  v->addWidget(results_, 1);
  connect(results_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
    guarded("the editor's cell edit", [&] { edit_cell(results_->indexOfTopLevelItem(item), column); });
  });
  auto* bar = new QHBoxLayout();
  auto* help = plain_label(text("edit_help"), tab);
  help->setStyleSheet(QString::fromLatin1(kGrey));
  bar->addWidget(help, 1);
  auto* restore = make_button(tab, icons_, "", text("restore"));
  restore->setObjectName(QStringLiteral("editor_restore"));
  auto* hide = make_button(tab, icons_, "", text("delete"), "Dashboard.Danger.Button");
  hide->setObjectName(QStringLiteral("editor_hide"));
  connect(hide, &QPushButton::clicked, this, &PatientEditorWindow::hide_selected);
  connect(restore, &QPushButton::clicked, this, &PatientEditorWindow::restore_hidden);
  bar->addWidget(restore);
  bar->addWidget(hide);
  v->addLayout(bar);
}

// Builds the definitions list on the left and the form on the right. Selecting a row loads the
// form, and the form's buttons act on what the form holds, not directly on the selected row.
void PatientEditorWindow::build_extra(QWidget* tab) {
  auto* h = new QHBoxLayout(tab);
  h->setContentsMargins(16, 16, 16, 16);
  h->setSpacing(14);
  definitions_ = new QTreeWidget(tab);
  definitions_->setObjectName(QStringLiteral("editor_definitions"));
  set_style_name(definitions_, "Patient.Table");
  definitions_->setRootIsDecorated(false);
  definitions_->setSelectionMode(QAbstractItemView::SingleSelection);
  set_definition_headings();
  definitions_->header()->setStretchLastSection(false);
  // Names, modes, values and headings take a second line when the window is narrow (a low or scaled
  // screen), and the list keeps room for every cell whole that way beside the form.
  definitions_->setWordWrap(true);
  auto* fitter =
      new ColumnFitter(definitions_, {{130, false}, {190, true, true}, {90, false, true}, {110, false, true}}, false);
  show_cut_cells_as_tooltips(definitions_);
  fitter->on_needed_width_changed([fitter] { fitter->keep_headings_in_view(fitter->least_width()); });
  // An empty selection is ignored, so clearing the list or the selection leaves the form's text
  // alone.
  connect(definitions_, &QTreeWidget::itemSelectionChanged, this, [this] {
    const auto items = definitions_->selectedItems();
    if (!items.isEmpty()) show_definition(items.front()->data(0, kIdRole).toString().toStdString());
  });
  h->addWidget(definitions_, 2);

  auto* group = new QGroupBox(text("add"), tab);
  group->setObjectName(QStringLiteral("editor_form"));
  auto* f = new QVBoxLayout(group);
  f->setContentsMargins(14, 14, 14, 14);
  f->setSpacing(3);
  // Adds a caption and a line edit, and registers the edit in form_ under field. The caption key
  // may differ from the field name: "name" is captioned with "param_name".
  auto entry = [&](const char* field, const char* caption) {
    f->addWidget(plain_label(text(caption), group));
    auto* e = new QLineEdit(group);
    e->setObjectName(QStringLiteral("form_") + QString::fromLatin1(field));
    f->addWidget(e);
    form_.emplace_back(field, e);
  };
  entry("code", "code");
  entry("name", "param_name");
  f->addWidget(plain_label(text("mode"), group));
  mode_ = new QComboBox(group);
  mode_->setObjectName(QStringLiteral("form_mode"));
  // These words are data as well as labels: form() passes the current text on as the mode, so they
  // must not be translated. Their order matters too, as show_definition selects "formula" by index
  // 1.
  mode_->addItems({QStringLiteral("manual"), QStringLiteral("formula")});
  f->addWidget(mode_);
  entry("formula", "formula");
  entry("value", "value");
  entry("unit", "unit");
  entry("reference", "reference");
  entry("decimals", "decimals");
  enabled_ = new QCheckBox(text("enabled"), group);
  enabled_->setObjectName(QStringLiteral("form_enabled"));
  f->addWidget(enabled_);
  auto* help = plain_label(text("formula_help"), group);
  help->setWordWrap(true);
  help->setMaximumWidth(450);
  help->setStyleSheet(QString::fromLatin1(kGrey));
  f->addWidget(help);
  // The buttons flow onto a second row rather than widen the form past a narrow window.
  auto* bar = new ToolRow;
  bar->setSpacing(6);
  auto button = [&](const char* key, const char* name, const char* style = "Dashboard.Secondary.Button") {
    auto* b = make_button(group, icons_, "", text(key), style);
    b->setObjectName(QString::fromLatin1(name));
    return b;
  };
  auto* save = button("save", "form_save", "Dashboard.Accent.Button");
  auto* add = button("add", "form_add");
  auto* del = button("delete", "form_delete", "Dashboard.Danger.Button");
  auto* recalc = button("recalculate", "form_recalculate");
  connect(save, &QPushButton::clicked, this, &PatientEditorWindow::save_definition);
  connect(add, &QPushButton::clicked, this, &PatientEditorWindow::clear_form);
  connect(del, &QPushButton::clicked, this, &PatientEditorWindow::delete_definition);
  // Recalculating means asking the application for the definition lines again and refilling both
  // lists; the form isn't saved first.
  connect(recalc, &QPushButton::clicked, this, [this] { refresh_definitions(); });
  bar->add_tool(save);
  bar->add_tool(add);
  bar->add_tool(del);
  bar->add_gap();
  bar->add_tool(recalc);
  f->addLayout(bar);
  f->addStretch(1);
  h->addWidget(group, 3);
  // Has to wait until the form's controls and definitions_ exist, because it writes to the former
  // and clears the latter's selection.
  clear_form();
}

// Returns null for an unknown name. save_info uses the result unchecked, so its names must match
// those in build_info.
QLineEdit* PatientEditorWindow::entry(const std::string& field) const {
  for (const auto& [f, e] : entries_)
    if (f == field) return e;
  return nullptr;
}

// Returns null for an unknown name. form(), show_definition and clear_form use the result
// unchecked, so renaming a field in build_extra means renaming it in all three.
QLineEdit* PatientEditorWindow::form_entry(const std::string& field) const {
  for (const auto& [f, e] : form_)
    if (f == field) return e;
  return nullptr;
}

QPushButton* PatientEditorWindow::button(const std::string& name) const { return findChild<QPushButton*>(qs(name)); }

// title_key names the action that failed and becomes the title; the body is the same "save_failed"
// text for each caller.
void PatientEditorWindow::report_unsaved(const char* title_key) {
  messages_->error(vx::tr(CatalogId::patient_workspace, lang_, title_key),
                   vx::tr(CatalogId::patient_workspace, lang_, "save_failed"));
}

// Sends the full set of fields together with the stored values from the baseline and the names of
// the fields whose text has changed since. A failed save keeps the old baseline, so the same edits
// still count as changed at the next attempt.
void PatientEditorWindow::save_info() {
  guarded("the editor's save", [&] {
    auto get = [this](const char* field) { return entry(field)->text().toStdString(); };
    editor::InfoInput in{get("patient_name"), get("birth_date"), get("phone"),
                         get("instagram"),    get("address"),    get("doctor"),
                         get("gender"),       get("status"),     comment_->toPlainText().toStdString()};
    PatientFieldsEdit edit;
    edit.fields = editor::info_fields(in);
    edit.opened = opened_fields_;
    const auto typed = typed_info();
    // Compares by position. If only the phone was retyped, touched holds just "phone"; text
    // changed and then put back to what it was isn't listed.
    for (std::size_t i = 0; i < typed.size() && i < opened_typed_.size(); ++i)
      if (typed[i].second != opened_typed_[i].second) edit.touched.push_back(typed[i].first);
    const SaveOutcome saved = app_.save_patient_card(key_, edit);
    // Checked before the general failure, so that a deleted patient is reported as such and the
    // window closes instead of inviting another try.
    if (saved.gone) return patient_gone();
    if (!saved) return report_unsaved("save");
    // Only a successful save moves the baseline. A second save without further typing then has an
    // empty touched list.
    note_opened();
    title_->setText(qs(shown_title()));
    setWindowTitle(text("patient_card") + QStringLiteral(" — ") + qs(shown_title()));
    refresh_results();
    messages_->info(vx::tr(CatalogId::patient_workspace, lang_, "save"),
                    vx::tr(CatalogId::patient_workspace, lang_, "saved"));
  });
}

void PatientEditorWindow::refresh_results() { fill_result_list(app_, results_, key_, kIdRole); }

// Opens the value editor on a results cell. The target carries what the shared editing code needs:
// the tree, the patient key, the column layout, the role holding the id and a callback to refill
// the list. Qt gives a null item for a row out of range, and that is passed on unchanged.
CellEditor* PatientEditorWindow::edit_cell(int row, int column) {
  CellEditTarget target;
  target.tree = results_;
  target.key = key_;
  target.columns = kResultListColumns;
  target.id_role = kIdRole;
  target.refresh = [this] { refresh_results(); };
  target.messages = messages_;
  return edit_tree_value(app_, target, results_->topLevelItem(row), column);
}

// Collects the ids of the selected rows and asks the application to hide them in one call. With
// nothing selected, no call is made. After a failure the list is still refilled, so it shows what
// the application holds.
void PatientEditorWindow::hide_selected() {
  std::vector<std::string> ids;
  for (QTreeWidgetItem* item : results_->selectedItems()) {
    std::string id = item->data(0, kIdRole).toString().toStdString();
    // Rows that share an id contribute it once, in the order first met.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return;
  const SaveOutcome saved = app_.hide_rows(key_, ids);
  if (saved.gone) return patient_gone();
  if (!saved) report_unsaved("delete");
  refresh_results();
}

// Restores for the whole patient, not for a selection: only the key is passed.
void PatientEditorWindow::restore_hidden() {
  const SaveOutcome saved = app_.restore_rows(key_);
  if (saved.gone) return patient_gone();
  if (!saved) report_unsaved("restore");
  refresh_results();
}

// Rebuilds the definitions list and then the results list. If select matches a code, that row
// becomes selected, which in turn loads its definition into the form through the selection
// handler. Otherwise the form keeps what it shows.
void PatientEditorWindow::refresh_definitions(const std::string& select) {
  guarded("the editor's definition list", [&] {
    definitions_->clear();
    for (const editor::DefinitionLine& l : app_.definition_lines(key_)) {
      auto* item = new QTreeWidgetItem(definitions_, {qs(l.code), qs(l.name), qs(l.mode), qs(l.value)});
      item->setData(0, kIdRole, qs(l.code));
      for (int c : {0, 2, 3}) item->setTextAlignment(c, Qt::AlignCenter);
      if (!select.empty() && l.code == select) {
        definitions_->setCurrentItem(item);
        item->setSelected(true);
      }
    }
    refresh_results();
  });
}

// Gathers the form as typed, without trimming or checking; decimals stays text here.
editor::DefinitionForm PatientEditorWindow::form() const {
  editor::DefinitionForm f;
  auto get = [this](const char* field) { return form_entry(field)->text().toStdString(); };
  f.code = get("code");
  f.name = get("name");
  f.mode = mode_->currentText().toStdString();
  f.formula = get("formula");
  f.value = get("value");
  f.unit = get("unit");
  f.reference = get("reference");
  f.decimals = get("decimals");
  f.enabled = enabled_->isChecked();
  return f;
}

// Loads one definition into the form, replacing what was typed there. A mode other than "formula"
// is shown as manual.
void PatientEditorWindow::show_definition(const std::string& code) {
  const editor::DefinitionForm f = app_.definition_form(key_, code);
  form_entry("code")->setText(qs(f.code));
  form_entry("name")->setText(qs(f.name));
  mode_->setCurrentIndex(f.mode == "formula" ? 1 : 0);
  form_entry("formula")->setText(qs(f.formula));
  form_entry("value")->setText(qs(f.value));
  form_entry("unit")->setText(qs(f.unit));
  form_entry("reference")->setText(qs(f.reference));
  form_entry("decimals")->setText(qs(f.decimals));
  enabled_->setChecked(f.enabled);
}

// Prepares the form for a new definition: empty texts, manual mode, two decimals, enabled.
void PatientEditorWindow::clear_form() {
  for (const auto& [field, e] : form_) e->clear();
  mode_->setCurrentIndex(0);
  form_entry("decimals")->setText(QStringLiteral("2"));
  enabled_->setChecked(true);
  // Dropping the selection lets a click on the same row count as a change again and reload its
  // definition. The handler ignores the empty selection, so the defaults just set remain.
  definitions_->clearSelection();
}

// Hands the form to the application and reselects the saved code, so the form is loaded again from
// what the application holds.
void PatientEditorWindow::save_definition() {
  guarded("the editor's definition save", [&] {
    const VexalLISApp::DefinitionOutcome out = app_.save_definition(key_, form());
    // missing is a catalog key for the message to show. Returning before the refresh keeps the
    // user's input in the form to be completed.
    if (!out.missing.empty()) {
      messages_->error(vx::tr(CatalogId::patient_workspace, lang_, "extra"),
                       vx::tr(CatalogId::patient_workspace, lang_, out.missing));
      return;
    }
    if (!out.saved) report_unsaved("extra");
    refresh_definitions(out.code);
  });
}

// Deletes by the code in the form, whether it was typed or loaded from a row; a blank code does
// nothing. The call passes the code alone, without key_. The form is cleared even when the
// deletion fails, and the list then shows what remains.
void PatientEditorWindow::delete_definition() {
  guarded("the editor's definition delete", [&] {
    if (trim(form_entry("code")->text().toStdString()).empty()) return;
    if (!app_.delete_definition(form_entry("code")->text().toStdString())) report_unsaved("extra");
    clear_form();
    refresh_definitions();
  });
}

// Escape closes the window when the focused child hasn't used the key itself, since Qt passes
// unaccepted key presses up to the parent. Other keys get the default handling.
void PatientEditorWindow::keyPressEvent(QKeyEvent* ev) {
  if (ev->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(ev);
}

// Opens the editor for key, or shows a message and returns null when the application can't prepare
// the patient. The returned window deletes itself on closing, so the caller doesn't free it.
PatientEditorWindow* open_patient_editor(VexalLISApp& app, ImageCache& icons, const std::string& key, QWidget* parent) {
  const Lang l = language_of(app.language());
  // Runs before the window is created, because the constructor reads the session straight away.
  if (!app.prepare_patient_card(key)) {
    WindowMessageSink(parent, app.messages())
        .info(vx::tr(CatalogId::patient_workspace, l, "patient_card"),
              vx::tr(CatalogId::patient_workspace, l, "no_patient"));
    return nullptr;
  }
  auto* w = new PatientEditorWindow(parent, app, icons, l, key);
  w->showMaximized();
  w->raise();
  w->activateWindow();
  return w;
}

}  // namespace vx
