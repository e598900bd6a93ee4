/*
 * Builds the print settings form beside a live page drawing and carries its values to the
 * preferences and the printer. An edit in the form calls redraw(), which collects the whole form
 * over the stored preferences into pending_ and queues one draw_now(); that turns pending_ into
 * design_, which the canvas paints. save() and preview() go through write(), which collects the
 * form afresh, so what is written does not come from pending_. build() has to run before redraw(),
 * since reading the form needs its widgets. The opener tracks its window in slot() and raises it
 * again instead of opening a second one.
 */
#include "ui/settings/print_settings_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <map>
#include <string>

#include "app/vexal_app.hpp"
#include "ui/retranslate.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "reports/print_design.hpp"
#include "reports/templates.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/design_settings.hpp"
#include "ui_model/styles.hpp"

namespace vx {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr const char* kImageFilter = "*.png *.jpg *.jpeg *.bmp *.gif";

// A QPointer turns null by itself when the window is destroyed, so the slot cannot keep a dangling
// pointer. It tracks the window without owning it.
QPointer<PrintSettingsWindow>& slot() {
  static QPointer<PrintSettingsWindow> window;
  return window;
}

// The page as the window shows it; a resize draws it again at the new size.
class PreviewCanvas : public QWidget {
 public:
  PreviewCanvas(QWidget* parent, const ojson& design) : QWidget(parent), design_(design) {
    // The page is drawn for at least this canvas; a lower window scrolls to its foot.
    setMinimumSize(500, 600);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The painting starts from the design and the canvas size of this moment; nothing is cached
    // between two paints, so update() is enough to show a changed design or size.
    QPainter p(this);
    p.fillRect(rect(), QColor(0xE9, 0xEE, 0xF5));
    paint_preview(p, design_, size());
  }

 private:
  // Refers to the window's design_ instead of copying it: draw_now() assigns that member and calls
  // update(), and the canvas needs no setter.
  const ojson& design_;
};

}  // namespace

// Adds the template choice to the shared form widgets. The pointers own nothing; the widgets
// belong to their Qt parents.
struct PrintSettingsWindow::Fields : FormWidgets {
  QComboBox* templates = nullptr;

  settings::Form form() const {
    // The combo box is filled in the order of templates(), so its index is also the index there.
    // With no selection the index is -1, and the fallback key is used instead of reading outside
    // the list.
    const int i = templates->currentIndex();
    const auto& all = vx::templates();
    return read(i >= 0 && i < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(i)].key
                                                           : std::string(kFallbackTemplateKey));
  }
};

// A dialog-type window, so the window manager is told it is transient for its parent and keeps
// it in front of that window; it can still be maximised.
PrintSettingsWindow::PrintSettingsWindow(VexalLISApp& app, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      app_(app),
      fields_(std::make_unique<Fields>()) {
  // Closing also deletes the window, so it must be created with new, and a pointer kept to it has
  // to be a guarded one such as slot().
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("PrintSettings"));
  setProperty(kOwnLanguageProperty, true);
  messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  build();
  redraw();
}

// Defined here, where Fields is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
PrintSettingsWindow::~PrintSettingsWindow() = default;

Lang PrintSettingsWindow::lang() const { return language_of(app_.language()); }

void PrintSettingsWindow::build() {
  const Lang l = lang();
  auto t = [l](const char* key) { return qs(vx::tr(CatalogId::print_settings, l, key)); };
  // One reading of the preferences: every field starts from it.
  const settings::Form initial = settings::print_window_initial(read_prefs(app_.data_dir()), l);

  setWindowTitle(t("title"));
  setStyleSheet(QStringLiteral("#PrintSettings { background: #F3F6FA; }"));
  // Restored from maximised it fits the screen it opens on, a low or scaled one included.
  resize(within_screen(this, QSize(1420, 880)));
  setMinimumSize(within_screen(this, QSize(1080, 700)));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Header: title and subtitle, Close at the top right.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(22, 15, 10, 15);
  auto* titles = new QVBoxLayout;
  auto* title = plain_label(QStringLiteral("\U0001F5A8  ") + t("title"), this);
  // The application's sheet sets every label's font; the window's own sizes win here.
  title->setStyleSheet(QStringLiteral("font-size: 21pt; font-weight: bold;"));
  auto* subtitle = plain_label(t("subtitle"), this);
  subtitle->setStyleSheet(QStringLiteral("color: #64748B;"));
  subtitle->setWordWrap(true);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  auto* close_button = new QPushButton(QStringLiteral("\u2715  ") + t("close"), this);
  close_button->setObjectName(QStringLiteral("ps_close"));
  header->addWidget(close_button, 0, Qt::AlignTop | Qt::AlignRight);
  outer->addLayout(header);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(18, 8, 18, 16);
  body->setSpacing(12);
  outer->addLayout(body, 1);

  // The form column.
  QScrollArea* area = nullptr;
  QWidget* form = scroll_column(this, &area, "#FFFFFF");
  auto* fv = new QVBoxLayout(form);
  fv->setContentsMargins(14, 12, 14, 12);
  fv->setSpacing(10);

  auto* templates_box = new QGroupBox(t("templates"), form);
  auto* tv = new QVBoxLayout(templates_box);
  tv->setContentsMargins(10, 10, 10, 10);
  fields_->templates = new QComboBox(templates_box);
  fields_->templates->setObjectName(QStringLiteral("ps_template"));
  fields_->templates->setMinimumContentsLength(40);
  // If the stored preset is not among the templates, the first entry stays selected.
  int current = 0;
  for (std::size_t i = 0; i < templates().size(); ++i) {
    fields_->templates->addItem(qs(templates()[i].tmpl.name));
    if (templates()[i].key == initial.preset) current = static_cast<int>(i);
  }
  fields_->templates->setCurrentIndex(current);
  tv->addWidget(fields_->templates);
  fv->addWidget(templates_box);

  auto* branding = new QGroupBox(t("branding"), form);
  auto* bv = new QGridLayout(branding);
  bv->setContentsMargins(10, 10, 10, 10);
  int row = 0;
  const std::pair<std::string_view, const char*> text_fields[] = {{pref::clinic_name.name, "clinic"},
                                                                  {pref::clinic_info.name, "info"},
                                                                  {pref::document_title.name, "doc_title"},
                                                                  {pref::logo.name, "logo"}};
  // Each label takes a row of its own across the three columns, with its entry on the row below,
  // so an ordinary field uses two rows.
  for (const auto& [key, label] : text_fields) {
    bv->addWidget(plain_label(t(label), branding), row++, 0, 1, 3);
    auto* e = new QLineEdit(branding);
    e->setObjectName(qs("ps_" + std::string(key)));
    // Filled before textChanged is connected, so loading the initial values starts no redraw. A
    // text missing from the form leaves the entry empty.
    if (const std::string* v = initial.text(key)) e->setText(qs(*v));
    fields_->texts.emplace(key, e);
    connect(e, &QLineEdit::textChanged, this, [this] { redraw(); });
    if (key != pref::logo.name) {
      bv->addWidget(e, row++, 0, 1, 3);
      continue;
    }
    // The logo entry shares its row with two buttons; the row number moves on only when the last
    // of the three is placed.
    bv->addWidget(e, row, 0);
    auto* choose = new QPushButton(t("choose"), branding);
    choose->setObjectName(QStringLiteral("ps_choose_logo"));
    auto* clear = new QPushButton(t("clear"), branding);
    clear->setObjectName(QStringLiteral("ps_clear_logo"));
    bv->addWidget(choose, row, 1);
    bv->addWidget(clear, row++, 2);
    connect(choose, &QPushButton::clicked, this, [this, e] {
      const QString path = settings_dialogs().open_image(this, QString::fromLatin1(kImageFilter));
      // An empty path means the dialog was cancelled, and the present logo stays. Setting a new
      // path fires textChanged, which redraws the page.
      if (!path.isEmpty()) e->setText(path);
    });
    // Clearing goes through the entry's own text signal, so it needs no redraw call here.
    connect(clear, &QPushButton::clicked, e, &QLineEdit::clear);
  }
  bv->setColumnStretch(0, 1);
  fv->addWidget(branding);

  // Typography and layout: label and spin rows, then their switches.
  const auto& spins = settings::print_window_spins();
  const auto& flags = settings::print_window_flags();
  // Builds one group box from two half-open index ranges, one into the spin table and one into the
  // switch table. Labels, limits and keys come from those tables, and the widgets are stored under
  // the same keys that FormWidgets::read() uses.
  auto section = [&](const char* title_key, std::size_t spin_from, std::size_t spin_to, std::size_t flag_from,
                     std::size_t flag_to) {
    auto* box = new QGroupBox(t(title_key), form);
    auto* g = new QGridLayout(box);
    g->setContentsMargins(10, 10, 10, 10);
    int r = 0;
    for (std::size_t i = spin_from; i < spin_to; ++i) {
      const settings::SpinField& f = spins[i];
      g->addWidget(plain_label(t(std::string(f.label).c_str()), box), r, 0);
      auto* spin = new ArrowSpin(f.low, f.high, 9, box);
      spin->setObjectName(qs("ps_" + std::string(f.key)));
      if (const std::string* n = initial.number(f.key)) spin->set_value_text(qs(*n));
      fields_->spins.emplace(std::string(f.key), spin);
      // The spin box keeps its value as the text of its inner line edit. Typing, arrow steps and
      // restore() all change that text, so this single connection catches them.
      connect(spin->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, [this] { redraw(); });
      g->addWidget(spin, r++, 1, Qt::AlignLeft);
    }
    for (std::size_t i = flag_from; i < flag_to; ++i) {
      auto* c = new QCheckBox(t(std::string(flags[i].label).c_str()), box);
      c->setObjectName(qs("ps_" + std::string(flags[i].key)));
      // A switch with no value in the initial form starts checked.
      c->setChecked(initial.flag(flags[i].key).value_or(true));
      fields_->flags.emplace(std::string(flags[i].key), c);
      connect(c, &QCheckBox::toggled, this, [this] { redraw(); });
      g->addWidget(c, r++, 0, 1, 2);
    }
    // The empty third column takes the spare width, which keeps labels and spin boxes together at
    // the left.
    g->setColumnStretch(2, 1);
    fv->addWidget(box);
  };
  // The ranges split the tables by position: spins 0 to 7 and switches 0 to 4 here, spins 8 to 11
  // and switches 5 to 8 in the layout box. An entry added to or moved within a table needs these
  // numbers adjusted, or it lands in the wrong box or in none.
  section("typography", 0, 8, 0, 5);
  section("layout", 8, 12, 5, 9);

  const std::pair<const char*, QString> buttons[] = {{"restore", QStringLiteral("\u21BA  ")},
                                                     {"apply", QStringLiteral("\u2713  ")},
                                                     {"preview", QStringLiteral("\U0001F441  ")}};
  for (const auto& [key, mark] : buttons) {
    auto* b = new QPushButton(mark + t(key), form);
    b->setObjectName(qs(std::string("ps_") + key));
    set_style_name(b, std::string_view(key) == "apply" ? "Dashboard.Accent.Button" : "Dashboard.Secondary.Button");
    fv->addWidget(b);
    fv->addSpacing(3);
    // A std::string, so the comparisons in the handler compare characters and not pointer
    // addresses.
    const std::string k = key;
    connect(b, &QPushButton::clicked, this, [this, k] {
      if (k == "restore")
        restore();
      else if (k == "apply")
        save();
      else
        preview();
    });
  }
  fv->addStretch(1);
  // Connected after the current index was set, so choosing the initial template starts no redraw.
  connect(fields_->templates, &QComboBox::currentIndexChanged, this, [this] { redraw(); });
  // The column is at least 430 px and never narrower than its content.
  area->setMinimumWidth(std::max(430, form->sizeHint().width() + 20));
  // Equal to the minimum, which fixes the column's width and leaves further space to the preview.
  // A content hint of 450 gives 470 pixels; one of 380 gives 430.
  area->setMaximumWidth(std::max(430, form->sizeHint().width() + 20));
  body->addWidget(area);

  // The preview card.
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("PreviewCard"));
  card->setStyleSheet(QStringLiteral("#PreviewCard { background: white; }"));
  auto* cv = new QVBoxLayout(card);
  cv->setContentsMargins(10, 10, 10, 10);
  auto* heading = plain_label(t("preview_title"), card);
  heading->setStyleSheet(QStringLiteral("font-size: 13pt; font-weight: bold; background: white;"));
  cv->addWidget(heading);
  auto* canvas_area = frameless_scroll(card);
  canvas_area->setObjectName(QStringLiteral("ps_canvas_scroll"));
  canvas_ = new PreviewCanvas(canvas_area, design_);
  canvas_->setObjectName(QStringLiteral("ps_canvas"));
  canvas_area->setWidget(canvas_);
  cv->addWidget(canvas_area, 1);
  body->addWidget(card, 1);

  connect(close_button, &QPushButton::clicked, this, &QWidget::close);
}

// Reads the stored preferences anew on each call and lays the form over them, so the drawing also
// follows settings that this window does not show.
void PrintSettingsWindow::redraw() {
  settings::Collected c =
      settings::collect_print_window(read_prefs(app_.data_dir()), fields_->form(), language_code(lang()));
  if (!c.prefs) return;  // the last drawing stays
  pending_ = std::move(*c.prefs);
  // A drawing is already waiting and will pick up the pending_ just replaced. When restore()
  // changes 21 fields, redraw() runs for each changed one and once more at the end, yet one
  // drawing follows.
  if (draw_queued_) return;
  draw_queued_ = true;
  // Runs when control returns to the event loop. With the window as context object, the call is
  // dropped if the window is destroyed first.
  QTimer::singleShot(0, this, [this] { draw_now(); });
}

void PrintSettingsWindow::draw_now() {
  // Cleared before the work that may throw; otherwise one failed drawing would block the later
  // ones.
  draw_queued_ = false;
  try {
    // The assignment happens after build_design() has returned, so an exception leaves the
    // previous design on the page and the count unchanged.
    design_ = build_design(preset_key(pending_), pending_, language_code(lang()));
    ++drawings_;
  } catch (const std::exception& e) {
    log_warning(std::string("Print settings preview: ") + e.what());
  }
  if (canvas_) canvas_->update();
}

bool PrintSettingsWindow::write() {
  // The form is read once, before the store is opened. The callback then collects it over the
  // preferences it is given, which may differ from those of the last redraw.
  const settings::Form form = fields_->form();
  return write_settings(app_.data_dir().prefs_file(), "Print settings", [&](ojson& prefs) {
    settings::Collected c = settings::collect_print_window(prefs, form, language_code(lang()));
    // Refuses the change and leaves `prefs` as it came; save() and preview() then stop without a
    // message of success.
    if (!c.prefs) return false;
    prefs = std::move(*c.prefs);
    return true;
  });
}

void PrintSettingsWindow::save() {
  if (!write()) return;
  const Lang l = lang();
  messages_->info(vx::tr(CatalogId::print_settings, l, "title"), vx::tr(CatalogId::print_settings, l, "saved"));
}

void PrintSettingsWindow::preview() {
  // Saving comes first, so the print job runs with the values on the form already stored. If
  // nothing was written, nothing is printed.
  if (!write()) return;
  if (app_.current_sessions().empty()) {
    const Lang l = lang();
    messages_->info(vx::tr(CatalogId::print_settings, l, "title"), vx::tr(CatalogId::print_settings, l, "empty"));
    return;
  }
  // The callback may be unset, and calling an empty std::function would throw, so it is tested
  // before use. A non-empty selection makes the print cover the selection.
  const bool selection = app_.selected_keys_op && !app_.selected_keys_op().empty();
  app_.print_results(selection);
}

void PrintSettingsWindow::restore() {
  // The defaults are put into a copy of the form, and only its numbers and switches are shown
  // again, so the template, the clinic texts and the logo stay as entered. Nothing is stored until
  // save() or preview().
  settings::Form f = fields_->form();
  settings::restore_print_defaults(f);
  fields_->show_numbers_and_flags(f);
  redraw();
}

// Escape anywhere in the window: the widgets pass it on to here.
void PrintSettingsWindow::keyPressEvent(QKeyEvent* ev) {
  if (ev->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(ev);
}

void PrintSettingsWindow::closeEvent(QCloseEvent* ev) {
  // Deletion on close happens later, through the event loop. Emptying the slot now makes an
  // immediate reopening create a new window instead of raising the one being closed.
  if (slot() == this) slot() = nullptr;
  QWidget::closeEvent(ev);
}

void open_print_settings_window(VexalLISApp& app, QWidget* parent) {
  // The open window is brought forward with its unsaved edits; `parent` is not used in this case.
  if (PrintSettingsWindow* open = slot()) {
    open->show();
    open->raise();
    open->activateWindow();
    return;
  }
  auto* w = new PrintSettingsWindow(app, parent);
  slot() = w;
  w->showMaximized();
}

PrintSettingsWindow* print_settings_window() { return slot().data(); }

}  // namespace vx
