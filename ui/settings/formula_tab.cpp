/*
 * Builds a tab with ready formulas on the left and the workspace's definitions with an edit form
 * on the right. Selecting a definition fills the form, and Save, Delete and the add buttons hand
 * their work to the application object, then redraw the list from the workspace data. Save and
 * Delete act on the code in the form, not on the selected row. The kind given by the builder
 * functions picks the texts, the name fields and the column widths, so one class serves more than
 * one window.
 */
#include "ui/settings/formula_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "ui/fitting.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/settings/tab_parts.hpp"
#include "ui/style_manager.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/parameter_settings.hpp"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a null character, so its length is passed along.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A list `rows` rows high below its heading, in the row height its style gives it.
void fit_rows(QTreeWidget* tree, int rows) { keep_rows_high(tree, rows); }

// Keeps a reference to the application, which must outlive the tab. The language is read once in
// the constructor, so the texts stay in that language for the life of the tab.
class FormulaTab : public QWidget {
 public:
  FormulaTab(QWidget* parent, VexalLISApp& app, const FormulaTabKind& kind);

 private:
  QString text(const char* key) const { return qs(vx::tr(kind_.catalog, lang_, key)); }
  // Decides which name fields exist: with a single name only name_ is created, otherwise only
  // name_uz_, name_ru_ and name_en_. The pointers of the other form stay null, so code that
  // touches a name field must ask this first or check the pointer.
  bool single_name() const { return kind_.names == NameForm::single; }
  QPushButton* button(QWidget* parent, const char* name, const char* icon, const char* key, const char* style) {
    return named_button(parent, name, icon, text(key), style);
  }
  QLabel* heading(QWidget* parent, const char* key);
  QWidget* build_ready(QWidget* parent);
  QWidget* build_definitions(QWidget* parent);
  void refresh(const std::string& select = {});
  void clear_form();
  void load_selected();
  void error(const char* key);

  void save();
  void add(bool all);
  void remove();
  void recalculate();

  VexalLISApp& app_;
  // A copy, not a reference: build_formula_tab() passes a temporary that is gone once the call
  // ends, while the buttons read the kind later.
  FormulaTabKind kind_;
  Lang lang_;
  QTreeWidget* ready_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLineEdit *code_ = nullptr, *name_uz_ = nullptr, *name_ru_ = nullptr, *name_en_ = nullptr, *formula_ = nullptr,
            *value_ = nullptr, *unit_ = nullptr, *reference_ = nullptr, *decimals_ = nullptr, *name_ = nullptr;
  QComboBox* mode_ = nullptr;
  QCheckBox* enabled_ = nullptr;
};

QLabel* FormulaTab::heading(QWidget* parent, const char* key) {
  auto* l = plain_label(text(key), parent);
  QFont f(QString::fromStdString(StyleManager::font_family("Segoe UI")));
  f.setPointSize(13);
  f.setBold(true);
  l->setFont(f);
  return l;
}

FormulaTab::FormulaTab(QWidget* parent, VexalLISApp& app, const FormulaTabKind& kind)
    : QWidget(parent), app_(app), kind_(kind), lang_(language_of(app.language())) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 3);
  grid->setRowStretch(0, 1);
  // Both halves must be built before the connection and the refresh below, because
  // build_definitions() creates the list they use.
  grid->addWidget(build_ready(this), 0, 0);
  grid->addWidget(build_definitions(this), 0, 1);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { load_selected(); });
  refresh();
}

QWidget* FormulaTab::build_ready(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 8, 0);
  v->addWidget(heading(w, "ready_formulas"));
  ready_ = new QTreeWidget(w);
  ready_->setObjectName(QStringLiteral("formula_ready"));
  ready_->setRootIsDecorated(false);
  ready_->setHeaderLabels({text("code"), text("name"), text("formula")});
  // Short of room a name takes a second line of its row rather than end in "…".
  ready_->setWordWrap(true);
  new ColumnFitter(ready_, {{95, false}, {kind_.ready_name_width, true, true}, {300, true}}, true);
  for (const LocalizedPreset& p : localized_formula_presets(single_name() ? "uz" : language_code(lang_))) {
    auto* item = new QTreeWidgetItem(QStringList{qs(p.preset->code), qs(p.name), qs(p.preset->formula)});
    // The code is also kept as row data, apart from the text shown in the column.
    item->setData(0, Qt::UserRole, qs(p.preset->code));
    ready_->addTopLevelItem(item);
  }
  fit_rows(ready_, 8);
  show_cut_cells_as_tooltips(ready_);
  v->addWidget(ready_);
  v->addWidget(note_label(w, text("formula_note"), "#B45309"));
  auto* buttons = new ToolRow();
  auto* add_one = button(w, "formula_add", "formula", "add_formula", "Dashboard.Accent.Button");
  auto* add_all = button(w, "formula_add_all", "add", "add_all", "Dashboard.Secondary.Button");
  auto* blank = button(w, "formula_blank", "add", "blank_row", "Dashboard.Secondary.Button");
  for (QPushButton* b : {add_one, add_all, blank}) buttons->add_tool(b);
  v->addLayout(buttons);
  v->addStretch(1);
  connect(add_one, &QPushButton::clicked, this, [this] { add(false); });
  connect(add_all, &QPushButton::clicked, this, [this] { add(true); });
  // Only empties the form; the workspace gets nothing until Save.
  connect(blank, &QPushButton::clicked, this, [this] { clear_form(); });
  return w;
}

QWidget* FormulaTab::build_definitions(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(8, 0, 0, 0);
  v->addWidget(heading(w, "definitions"));
  list_ = new QTreeWidget(w);
  list_->setObjectName(QStringLiteral("formula_list"));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHeaderLabels({text("code"), text("name"), text("mode"), text("formula")});
  new ColumnFitter(list_, {{100, false}, {kind_.list_name_width, true}, {kind_.list_mode_width, false}, {280, true}},
                   true);
  fit_rows(list_, 10);
  show_cut_cells_as_tooltips(list_);
  v->addWidget(list_, 1);

  auto* box = new QGroupBox(text("row_settings"), w);
  auto* g = new QGridLayout(box);
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  int place = 0;
  // Puts a captioned field in the next cell of a two-column grid, filling left to right. Field 0
  // goes to row 0, column 0, and field 3 to row 3 / 2 = 1, column 3 % 2 = 1. The order of the
  // calls is therefore the order on screen.
  auto add_field = [&](QWidget* field, const char* name, const char* caption) {
    field->setObjectName(QString::fromLatin1(name));
    auto* cell = new QVBoxLayout();
    cell->setSpacing(2);
    add_captioned(cell, box, text(caption), field);
    g->addLayout(cell, place / 2, place % 2);
    ++place;
  };
  // Takes the member pointer by reference, so the new field is stored in the class and not in a
  // local copy.
  auto entry = [&](QLineEdit*& field, const char* name, const char* caption) {
    field = new QLineEdit(box);
    add_field(field, name, caption);
  };
  entry(code_, "formula_code", "code");
  mode_ = new QComboBox(box);
  // These words are the stored mode values and are left untranslated: save() sends the current
  // text as it stands and load_selected() looks the stored mode up by it. Translating them would
  // break both.
  mode_->addItems({QStringLiteral("manual"), QStringLiteral("formula")});
  if (single_name()) {
    entry(name_, "formula_name", "name");
    add_field(mode_, "formula_mode", "mode");
  } else {
    add_field(mode_, "formula_mode", "mode");
    entry(name_uz_, "formula_name_uz", "name_uz");
    entry(name_ru_, "formula_name_ru", "name_ru");
    entry(name_en_, "formula_name_en", "name_en");
  }
  entry(formula_, "formula_text", "formula");
  entry(value_, "formula_value", "value");
  entry(unit_, "formula_unit", "unit");
  entry(reference_, "formula_reference", "reference");
  entry(decimals_, "formula_decimals", "decimals");
  decimals_->setText(QStringLiteral("2"));
  enabled_ = new QCheckBox(text("enabled"), box);
  enabled_->setObjectName(QStringLiteral("formula_enabled"));
  enabled_->setChecked(true);
  // The extra 1 keeps this row clear of the fields even when their number is odd. A single name
  // gives 8 fields in rows 0 to 3, so the check box goes to 8 / 2 + 1 = 5 and the buttons to 6;
  // three names give 10 fields, and rows 6 and 7.
  g->addWidget(enabled_, place / 2 + 1, 0, 1, 2);
  auto* buttons = new ToolRow();
  buttons->add_gap();
  auto* save_b = button(box, "formula_save", "save", "save", "Dashboard.Accent.Button");
  auto* new_b = button(box, "formula_new", "add", "new", "Dashboard.Secondary.Button");
  auto* delete_b = button(box, "formula_delete", "delete", "delete", "Dashboard.Danger.Button");
  auto* recalc_b = button(box, "formula_recalc", "refresh", "recalc", "Dashboard.Secondary.Button");
  for (QPushButton* b : {save_b, new_b, delete_b, recalc_b}) buttons->add_tool(b);
  g->addLayout(buttons, place / 2 + 2, 0, 1, 2);
  v->addWidget(box);
  connect(save_b, &QPushButton::clicked, this, [this] { save(); });
  connect(new_b, &QPushButton::clicked, this, [this] { clear_form(); });
  connect(delete_b, &QPushButton::clicked, this, [this] { remove(); });
  connect(recalc_b, &QPushButton::clicked, this, [this] { recalculate(); });
  return w;
}

// Redraws the list from the workspace. With a code in `select` that row is chosen and loaded into
// the form; without one, or when no row has it, nothing is selected and the form keeps what it
// holds.
void FormulaTab::refresh(const std::string& select) {
  // Clearing and filling the list would otherwise fire selection changes and run load_selected()
  // half way through.
  QSignalBlocker block(list_);
  list_->clear();
  QTreeWidgetItem* chosen = nullptr;
  for (const settings::DefinitionRow& r :
       settings::definition_rows(app_.patient_workspace().data(), language_code(lang_), kind_.names)) {
    // With names per language, a mode other than "formula" is shown with the text for manual.
    const QString mode = single_name() ? qs(r.mode) : text(r.mode == "formula" ? "formula" : "manual");
    auto* item = new QTreeWidgetItem(QStringList{qs(r.code), qs(r.name), mode, qs(r.formula)});
    item->setData(0, Qt::UserRole, qs(r.code));
    list_->addTopLevelItem(item);
    // The comparison is exact, and if two rows share the code the later one is chosen.
    if (!select.empty() && r.code == select) chosen = item;
  }
  if (!chosen) return;
  // Must come before the selection, or the list's signal stays blocked and load_selected() never
  // runs for the chosen row.
  block.unblock();
  select_row(list_, chosen);  // loads it, as a click does
}

void FormulaTab::clear_form() {
  // Names both sets of name fields; the ones this kind does not build are null and are skipped.
  // The decimals field is left out because it goes back to 2, not to empty.
  for (QLineEdit* e : {code_, name_uz_, name_ru_, name_en_, name_, formula_, value_, unit_, reference_})
    if (e) e->clear();
  mode_->setCurrentIndex(0);
  decimals_->setText(QStringLiteral("2"));
  enabled_->setChecked(true);
  // Comes with its own selection signal, which load_selected() ignores when no row code comes
  // back, so the cleared fields are not filled again.
  list_->clearSelection();
}

// Fills the form from the workspace data, since a row carries only four of the columns the form
// needs. The value is fetched apart from the definition, through its own string and with the key
// of the selected patient.
void FormulaTab::load_selected() {
  const std::string code = selected_row_code(list_);
  if (code.empty()) return;
  std::string value;
  const DefinitionInput f =
      settings::definition_form(app_.patient_workspace().data(), code, app_.selected_patient_key(), &value);
  code_->setText(qs(f.code));
  if (single_name()) {
    name_->setText(qs(f.name));
  } else {
    name_uz_->setText(qs(f.name_uz));
    name_ru_->setText(qs(f.name_ru));
    name_en_->setText(qs(f.name_en));
  }
  // findText() gives -1 for a mode the box does not offer, and the first entry, manual, then
  // stands in for it.
  const int mode = mode_->findText(qs(f.mode));
  if (mode >= 0)
    mode_->setCurrentIndex(mode);
  else
    mode_->setCurrentIndex(0);
  formula_->setText(qs(f.formula));
  unit_->setText(qs(f.unit));
  reference_->setText(qs(f.reference));
  value_->setText(qs(value));
  decimals_->setText(qs(f.decimals));
  enabled_->setChecked(f.enabled);
}

void FormulaTab::error(const char* key) { plain_box(window(), QMessageBox::Critical, text("formulas"), text(key)); }

// A failed write ends an action where it failed: the change stays in memory, nothing is redrawn.
void FormulaTab::save() {
  // A name field that was not built counts as empty text.
  auto typed = [](const QLineEdit* e) { return e ? e->text().toStdString() : std::string(); };
  // Filled by position, so the order here must follow the members of DefinitionInput. Both forms
  // of the name are passed, one of them empty, and kind_.names tells the application which one to
  // use.
  DefinitionInput in{
      typed(code_),    typed(name_uz_), typed(name_ru_),   typed(name_en_),  mode_->currentText().toStdString(),
      typed(formula_), typed(unit_),    typed(reference_), typed(decimals_), enabled_->isChecked(),
      typed(name_)};
  SaveOutcome saved;
  // Two results come back: `put` says whether the input was refused and under which code it went
  // in, `saved` whether the write succeeded. A refusal shows a box and leaves the typed text in
  // place for correction.
  const DefinitionPut put = app_.save_definition(in, value_->text().toStdString(), &saved, kind_.names);
  if (put.refusal == DefinitionRefusal::code_required) return error("code_required");
  if (put.refusal == DefinitionRefusal::formula_required) return error("formula_required");
  // Uses the code returned by the call rather than the typed one, so the row is looked up as it
  // was stored.
  if (saved) refresh(put.code);
}

void FormulaTab::add(bool all) {
  std::vector<const FormulaPreset*> chosen;
  if (all) {
    // Loops by reference, so the pointers lead into the preset table itself and not to a loop copy
    // that would be gone.
    for (const FormulaPreset& p : FORMULA_PRESETS) chosen.push_back(&p);
  } else if (const std::string code = selected_row_code(ready_); !code.empty()) {
    chosen.push_back(find_formula_preset(code));
  }
  // Stops when no ready formula is selected, which leaves the vector empty, and when the lookup
  // found no preset, which leaves one null pointer in it.
  if (chosen.empty() || !chosen.back()) return;
  // Selects the last one added: after adding all, that is the last preset of the table.
  if (app_.add_formula_presets(chosen, kind_.names)) refresh(std::string(chosen.back()->code));
}

// Works from the code field, so an entry can be deleted by its code without a row being selected.
// An empty code or a failed delete leaves list and form alone.
void FormulaTab::remove() {
  const std::string code = removal_code(code_->text().toStdString());
  if (code.empty()) return;
  if (!app_.delete_definition(code)) return;
  // The redraw below selects nothing and so would leave the deleted entry's values in the form.
  clear_form();
  refresh();
}

// The redraw selects no row, so text typed in the form but not yet saved survives a recalculation.
void FormulaTab::recalculate() {
  app_.refresh_all_sessions();
  refresh();
}

}  // namespace

void build_formula_tab_of(QWidget* frame, VexalLISApp& app, const FormulaTabKind& kind) {
  place_tab(frame, new FormulaTab(frame, app, kind));
}

void build_formula_tab(QWidget* frame, VexalLISApp& app) {
  // The numbers are column widths in pixels: 240 for the ready formulas' names, then 220 for the
  // names and 100 for the modes of the definitions.
  build_formula_tab_of(frame, app, {CatalogId::control_center, NameForm::per_language, 240, 220, 100});
}

const SettingsPage& formula_settings_page() {
  // Static, so the returned reference stays valid. The lambda drops the window argument, which
  // this tab has no use for.
  static const FunctionPage page(SettingsTab::formulas, "formulas", "the formula tab",
                                 [](QWidget* frame, VexalLISApp& app, QWidget*) { build_formula_tab(frame, app); });
  return page;
}

}  // namespace vx
