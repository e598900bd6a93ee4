/*
 * Builds a tab that lists the profile's parameters beside an edit form, with a box of graph
 * settings below. A selected row is loaded into the form; each change goes through the application
 * object, and the list is then read again from the current profile, of which the tab keeps no
 * copy. Standard exceptions from reading or writing the profile are logged and end the action. The
 * graph box stands apart: it is read from the preferences once, when built, and has its own save
 * button.
 */
#include "ui/settings/parameter_tab.hpp"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "ui/fitting.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/settings/tab_parts.hpp"
#include "ui/style_manager.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/parameter_settings.hpp"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The language is fixed at construction. Saving and toggling pass the parameter's code to
// refresh(), which selects its row again and so reloads the form through load_selected().
class ParameterTab : public QWidget {
 public:
  ParameterTab(QWidget* parent, VexalLISApp& app, QWidget* window);

 private:
  QString text(const char* key) const { return qs(vx::tr(CatalogId::control_center, lang_, key)); }
  // The graph box takes its texts from a different catalog than the rest of the tab.
  QString graph_text(const char* key) const { return qs(vx::tr(CatalogId::calendar_contact, lang_, key)); }
  QWidget* build_form(QWidget* parent);
  QWidget* build_graph_box(QWidget* parent);
  void refresh(const std::string& select = {});
  void load_selected();
  std::string selected_code() const;
  void info(const QString& title, const QString& message);

  void save();
  void toggle();
  void enable_all();
  void sync();
  void save_graph();

  VexalLISApp& app_;
  // Becomes null by itself if the window is destroyed first; info() checks for that.
  QPointer<QWidget> window_;
  Lang lang_;
  QLineEdit* search_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLineEdit *code_ = nullptr, *name_uz_ = nullptr, *name_ru_ = nullptr, *name_en_ = nullptr, *unit_ = nullptr,
            *reference_ = nullptr, *order_ = nullptr;
  QCheckBox* active_ = nullptr;
  QCheckBox *indicators_ = nullptr, *curves_ = nullptr;
  QLineEdit *indicator_codes_ = nullptr, *curve_codes_ = nullptr;
};

ParameterTab::ParameterTab(QWidget* parent, VexalLISApp& app, QWidget* window)
    : QWidget(parent), app_(app), window_(window), lang_(language_of(app.language())) {
  // Codes the loaded sessions show and the profile lacks join it before the list is drawn.
  try {
    // A failure here is only logged, so the tab still opens with the profile as it stands.
    app_.sync_parameters_from_sessions();
  } catch (...) {
    log_caught("importing parameter codes from the loaded sessions");
  }

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setRowStretch(1, 1);
  grid->addWidget(note_label(this, text("param_help"), "#64748B"), 0, 0, 1, 2);

  auto* left = new QWidget(this);
  auto* lv = new QVBoxLayout(left);
  lv->setContentsMargins(0, 0, 0, 0);
  search_ = new QLineEdit(left);
  search_->setObjectName(QStringLiteral("param_search"));
  lv->addWidget(search_);
  list_ = new QTreeWidget(left);
  list_->setObjectName(QStringLiteral("param_list"));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The three name headings take two lines, so the Reference column stays in view beside the form.
  list_->setHeaderLabels({text("active"), text("code"), break_in_two(text("name_uz")), break_in_two(text("name_ru")),
                          break_in_two(text("name_en")), text("unit"), text("reference")});
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setMinimumHeight(220);
  // One entry per column, in the order of the headings. The cells written by refresh(), its loop
  // over 7 columns and the centred columns 0, 1 and 5 follow the same order, so a column added or
  // moved must be changed in all of these places.
  auto* fitter = new ColumnFitter(
      list_, {{62, false}, {95, false}, {170, true}, {170, true}, {170, true}, {80, false}, {130, true}}, true);
  // Every heading, the Reference one last, in view: the list takes that much from the form beside it.
  fitter->keep_headings_in_view(960);
  for (int c : {0, 1, 5}) list_->headerItem()->setTextAlignment(c, Qt::AlignCenter);
  lv->addWidget(list_, 1);
  // The form beside the list where both fit, else under it.
  auto* sides = new SideBySide(std::max(grid->horizontalSpacing(), 6));
  sides->set_stretch(2, 1);
  grid->addLayout(sides, 1, 0, 1, 2);
  sides->add(0, left, true);
  sides->add(1, build_form(this), true);

  // The hint is optional: if it cannot be made, the rest of the tab is still built.
  try {
    grid->addWidget(note_label(this, text("parameter_hint"), "#0F766E"), 2, 0, 1, 2);
  } catch (...) {
    log_caught("adding the parameter tab's hint");
  }
  grid->addWidget(build_graph_box(this), 3, 0, 1, 2);

  // Each change of the search text redraws the filtered list without selecting a row, so the form
  // keeps its contents while the user types.
  connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { load_selected(); });
  // The first click of the pair has already selected the row, which is where toggle() takes its
  // code from.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { toggle(); });
  refresh();
}

QWidget* ParameterTab::build_form(QWidget* parent) {
  auto* box = new QGroupBox(text("parameters"), parent);
  auto* v = new QVBoxLayout(box);
  v->setSpacing(3);
  auto entry = [&](QLineEdit*& field, const char* name, const char* caption) {
    field = new QLineEdit(box);
    field->setObjectName(QString::fromLatin1(name));
    add_captioned(v, box, text(caption), field);
  };
  entry(code_, "param_code", "code");
  // The code is the key under which save() stores the entry. It changes only when a row is loaded,
  // so an entry cannot be renamed by typing.
  code_->setReadOnly(true);
  entry(name_uz_, "param_name_uz", "name_uz");
  entry(name_ru_, "param_name_ru", "name_ru");
  entry(name_en_, "param_name_en", "name_en");
  entry(unit_, "param_unit", "unit");
  entry(reference_, "param_reference", "reference");
  entry(order_, "param_order", "order");
  active_ = new QCheckBox(text("active"), box);
  active_->setObjectName(QStringLiteral("param_active"));
  active_->setChecked(true);
  v->addWidget(active_);
  connect(named_button(box, "param_save", "save", text("save"), "Dashboard.Accent.Button"), &QPushButton::clicked, this,
          [this] { save(); });
  connect(named_button(box, "param_toggle", "refresh", text("toggle_active"), "Dashboard.Secondary.Button"),
          &QPushButton::clicked, this, [this] { toggle(); });
  connect(named_button(box, "param_enable_all", "add", text("enable_all"), "Dashboard.Secondary.Button"),
          &QPushButton::clicked, this, [this] { enable_all(); });
  connect(named_button(box, "param_sync", "refresh", text("sync"), "Dashboard.Secondary.Button"), &QPushButton::clicked,
          this, [this] { sync(); });
  // Sets the order of the buttons on screen. They are found by the object names given above, so a
  // name changed in one place must be changed in the other, or the lookup gives null.
  for (const char* name : {"param_save", "param_toggle", "param_enable_all", "param_sync"})
    v->addWidget(box->findChild<QPushButton*>(QString::fromLatin1(name)));
  v->addStretch(1);
  return box;
}

QWidget* ParameterTab::build_graph_box(QWidget* parent) {
  auto* box = new QGroupBox(graph_text("graph_box"), parent);
  auto* g = new QGridLayout(box);
  g->setColumnStretch(1, 1);
  g->addWidget(note_label(box, graph_text("graph_hint"), "#60717E"), 0, 0, 1, 4);
  indicators_ = new QCheckBox(graph_text("indicators"), box);
  indicators_->setObjectName(QStringLiteral("graph_indicators"));
  curves_ = new QCheckBox(graph_text("curves"), box);
  curves_->setObjectName(QStringLiteral("graph_curves"));
  g->addWidget(indicators_, 1, 0);
  g->addWidget(curves_, 1, 1);
  g->addWidget(plain_label(graph_text("indicator_codes"), box), 2, 0);
  g->addWidget(plain_label(graph_text("curve_codes"), box), 2, 2);
  indicator_codes_ = new QLineEdit(box);
  indicator_codes_->setObjectName(QStringLiteral("graph_indicator_codes"));
  curve_codes_ = new QLineEdit(box);
  curve_codes_->setObjectName(QStringLiteral("graph_curve_codes"));
  // Room for about 30 average characters: at 7 pixels each that makes 210.
  curve_codes_->setMinimumWidth(QFontMetrics(curve_codes_->font()).averageCharWidth() * 30);
  g->addWidget(indicator_codes_, 3, 0, 1, 2);
  g->addWidget(curve_codes_, 3, 2);
  QPushButton* save = named_button(box, "graph_save", "", graph_text("saved"), "Dashboard.Accent.Button");
  g->addWidget(save, 3, 3);
  connect(save, &QPushButton::clicked, this, [this] { save_graph(); });

  // Read only here; refresh() redraws the parameter list and does not touch these four fields.
  const settings::GraphBox stored = settings::graph_box(read_prefs(app_.data_dir()));
  indicators_->setChecked(stored.indicators);
  curves_->setChecked(stored.curves);
  indicator_codes_->setText(qs(stored.indicator_codes));
  curve_codes_->setText(qs(stored.curve_codes));
  return box;
}

// Redraws the rows that match the search text. If the profile cannot be read, the failure is
// logged and the list stays empty. With a code in `select` that row is chosen and loaded, unless
// the search hides it; otherwise the form is left alone.
void ParameterTab::refresh(const std::string& select) {
  // Keeps the clearing and filling of the list from running load_selected().
  QSignalBlocker block(list_);
  list_->clear();
  std::vector<settings::ParameterRow> rows;
  try {
    rows = settings::parameter_rows(app_.current_profile(), search_->text().toStdString());
  } catch (const std::exception& e) {
    log_warning(std::string("Parameter profile could not be read: ") + e.what());
  }
  QTreeWidgetItem* chosen = nullptr;
  for (const settings::ParameterRow& r : rows) {
    auto* item = new QTreeWidgetItem(QStringList{qs(settings::active_mark(r.active)), qs(r.code), qs(r.name_uz),
                                                 qs(r.name_ru), qs(r.name_en), qs(r.unit), qs(r.reference)});
    item->setData(0, Qt::UserRole, qs(r.code));
    for (int c : {0, 1, 5}) item->setTextAlignment(c, Qt::AlignCenter);
    // Inactive parameters stay in the list, greyed in every column, so they can be selected and
    // switched on again.
    if (!r.active)
      for (int c = 0; c < 7; ++c) {
        item->setForeground(c, QBrush(QColor(QStringLiteral("#94A3B8"))));
        item->setBackground(c, QBrush(QColor(QStringLiteral("#F8FAFC"))));
      }
    list_->addTopLevelItem(item);
    // The match is exact, so callers must pass the code spelled as the profile has it.
    if (!select.empty() && r.code == select) chosen = item;
  }
  if (!chosen) return;
  // The selection must be made with signals on, or load_selected() would not hear of it.
  block.unblock();
  select_row(list_, chosen);  // loads it, as a click does
}

std::string ParameterTab::selected_code() const { return selected_row_code(list_); }

// Reads the whole entry before touching a field, so a failed read leaves the form as it was and
// never half filled.
void ParameterTab::load_selected() {
  const std::string code = selected_code();
  if (code.empty()) return;
  ParameterEdit f;
  try {
    f = settings::parameter_form(app_.current_profile(), code);
  } catch (...) {
    log_caught("reading the parameter profile");
    return;
  }
  code_->setText(qs(f.code));
  name_uz_->setText(qs(f.name_uz));
  name_ru_->setText(qs(f.name_ru));
  name_en_->setText(qs(f.name_en));
  unit_->setText(qs(f.unit));
  reference_->setText(qs(f.reference));
  order_->setText(qs(f.order));
  active_->setChecked(f.enabled);
}

void ParameterTab::info(const QString& title, const QString& message) {
  // Falls back to the window that holds the tab when the one given at construction no longer
  // exists.
  plain_box(window_ ? window_.data() : window(), QMessageBox::Information, title, message);
}

// A failed write ends an action where it failed, without a box; the window stays usable.
void ParameterTab::save() {
  // Filled by position, so the order must follow the members of ParameterEdit.
  ParameterEdit edit{code_->text().toStdString(),    name_uz_->text().toStdString(),
                     name_ru_->text().toStdString(), name_en_->text().toStdString(),
                     unit_->text().toStdString(),    reference_->text().toStdString(),
                     order_->text().toStdString(),   active_->isChecked()};
  try {
    // A false result ends the action quietly: no redraw and no message, with the typed values
    // still in the form.
    if (!app_.save_parameter_entry(edit)) return;
  } catch (const std::exception& e) {
    log_warning(std::string("Parameter profile not saved: ") + e.what());
    return;
  }
  // refresh() compares codes exactly, so the code is first trimmed and put in capitals: " wbc "
  // looks for the row WBC.
  refresh(unicode_upper(trim(edit.code)));
  info(text("parameters"), text("saved"));
}

// Serves both the button and the double click. It works on the selected row, not on the code in
// the form, and does nothing without a selection.
void ParameterTab::toggle() {
  const std::string code = selected_code();
  if (code.empty()) return;
  try {
    if (!app_.toggle_parameter_entry(code)) return;
  } catch (const std::exception& e) {
    log_warning(std::string("Parameter profile not saved: ") + e.what());
    return;
  }
  // Without this reload the form's check box would still show the old state, and a later Save
  // would write it back.
  refresh(code);  // loads the entry again
}

// Redraws without a code, so no row stays selected and the form is not reloaded.
void ParameterTab::enable_all() {
  try {
    app_.enable_all_parameter_entries();
  } catch (const std::exception& e) {
    log_warning(std::string("Parameter profile not saved: ") + e.what());
    return;
  }
  refresh();
}

// Does the same import as the constructor, but at the user's request, so success is confirmed with
// a box.
void ParameterTab::sync() {
  try {
    app_.sync_parameters_from_sessions();
  } catch (const std::exception& e) {
    log_warning(std::string("Parameter profile not saved: ") + e.what());
    return;
  }
  refresh();
  info(text("parameters"), text("saved"));
}

// Writes the four graph settings together. Nothing is redrawn, since the fields already show what
// was saved, and the message comes only after a write that did not throw.
void ParameterTab::save_graph() {
  settings::GraphBox box{indicators_->isChecked(), curves_->isChecked(), indicator_codes_->text().toStdString(),
                         curve_codes_->text().toStdString()};
  try {
    app_.save_graph_box(box);
  } catch (const std::exception& e) {
    log_warning(std::string("Graph settings not saved: ") + e.what());
    return;
  }
  info(graph_text("graph_box"), graph_text("saved"));
}

}  // namespace

void build_parameter_tab(QWidget* frame, VexalLISApp& app, QWidget* window) {
  // The tab is created as a child of the frame, which therefore deletes it.
  place_tab(frame, new ParameterTab(frame, app, window));
}

const SettingsPage& parameter_settings_page() {
  // Static, so the returned reference stays valid. The builder already has the signature the page
  // calls and is passed without a wrapper.
  static const FunctionPage page(SettingsTab::parameters, "parameters", "the parameter tab", build_parameter_tab);
  return page;
}

}  // namespace vx
