/*
 * Shows the sessions in a filterable list with a check mark per row and sends the checked ones to
 * printing or PDF export. The model holds the filters, rows, checks and focused key; the widgets
 * only mirror it. A filter change goes through refresh(), which copies the entries into the model,
 * has the app refill it and rebuilds the list, while a check change goes through redraw_marks(),
 * which repaints existing items. Keys and clicks that the list would handle itself are caught in
 * eventFilter(). One window exists at a time, opened through open_batch_print_center().
 */
#include "ui/batch_print_window.hpp"

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "ui_model/dashboard_model.hpp"
#include "common/dates.hpp"
#include "ui/fitting.hpp"
#include "ui/retranslate.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"

namespace vx {
namespace {

// The length is passed on because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Each item stores its row key under this role in column 0; the focus, selection and card code
// read it back from there.
constexpr int kKeyRole = Qt::UserRole;
constexpr const char* kGrey = "#64748b";

// The single open window; empties itself when the window is destroyed.
QPointer<BatchPrintWindow>& slot() {
  static QPointer<BatchPrintWindow> window;
  return window;
}

QLabel* grey_label(QWidget* parent, const QString& text) {
  auto* l = plain_label(text, parent);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kGrey)));
  return l;
}

QFont ui_font(int points, bool bold) {
  QFont f(QString::fromStdString(StyleManager::font_family(kStyleFont)));
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// The keypad flag is masked out before the comparison, and any other modifier besides Ctrl makes
// it fail: Ctrl+Shift+A is no match.
bool is_ctrl_letter(const QKeyEvent* k, int key) {
  return k->key() == key && (k->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

// build() has to come before refresh(), which reads the entries and fills the tree. The operations
// are replaceable functions, and they read messages_ only when called.
BatchPrintWindow::BatchPrintWindow(VexalLISApp& app, QWidget* parent, const std::vector<std::string>& initial_keys)
    : QWidget(parent, Qt::Window), app_(app), model_(app.current_sessions(), initial_keys) {
  // Closing deletes the window, so a pointer kept outside must be able to notice that, as the
  // QPointer in slot() does.
  setAttribute(Qt::WA_DeleteOnClose);
  open_card_op = [this](const std::string&) { app_.messages().info(PRODUCT_NAME, "Patient card: not available yet."); };
  // The boxes and the save dialog of these belong to this window.
  messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  print_checked_op = [this](const std::vector<std::string>& keys) { app_.print_checked(keys, messages_); };
  export_checked_pdf_op = [this](const std::vector<std::string>& keys) {
    app_.export_checked_pdf(keys, messages_, save_file_dialog_over(this));
  };
  build();
  refresh();
}

BatchPrintWindow::~BatchPrintWindow() = default;

Lang BatchPrintWindow::lang() const { return language_of(app_.language()); }

// Slots and the event filter run their work through here, since an exception must not escape into
// Qt's event loop. The error is logged and swallowed; whatever the function did before throwing
// stays done.
void BatchPrintWindow::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_error(std::string("batch print center: ") + e.what());
  } catch (...) {
    log_error("batch print center: unknown error");
  }
}

// The key is at once the catalog key of the text, the object name and the name button() looks up.
// The caller still has to place the button in a layout.
QPushButton* BatchPrintWindow::add_button(QWidget* parent, const char* key, const char* style) {
  auto* b = keyed(new QPushButton(parent), CatalogId::batch_print, key, lang());
  b->setObjectName(QString::fromLatin1(key));
  b->setAutoDefault(false);
  set_style_name(b, style);
  buttons_.emplace_back(key, b);
  return b;
}

// Gives null for an unknown key. build() passes the result straight to addWidget, so the matching
// add_button call must come first.
QPushButton* BatchPrintWindow::button(const char* key) const {
  for (const auto& [k, b] : buttons_)
    if (k == key) return b;
  return nullptr;
}

void BatchPrintWindow::build() {
  const Lang l = lang();
  setWindowTitle(qs(batch::t(l, "batch_title")));
  resize(batch::kWidth, batch::kHeight);
  setMinimumSize(within_screen(this, QSize(batch::kMinWidth, batch::kMinHeight)));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 16, 20, 16);
  outer->setSpacing(10);

  // Header: title and help on the left, the count badge on the right.
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  title_ = keyed(plain_label(this), CatalogId::batch_print, "batch_title", l);
  set_style_name(title_, "Batch.WindowTitle.Label");
  title_->setFont(ui_font(20, true));
  titles->addWidget(title_);
  titles->addWidget(keyed(grey_label(this, {}), CatalogId::batch_print, "batch_help", l));
  header->addLayout(titles, 1);
  badge_ = plain_label(this);
  set_style_name(badge_, "Batch.Badge.Label");
  badge_->setFont(ui_font(12, true));
  header->addWidget(badge_, 0, Qt::AlignRight | Qt::AlignVCenter);
  outer->addLayout(header);

  // Filter row.
  auto* filters = new QHBoxLayout;
  // Builds a label and its entry, and puts the window's event filter on the entry so that Ctrl+A
  // and Ctrl+P typed there reach the window's shortcuts.
  auto entry = [this, filters](const char* label_key, int chars) {
    filters->addWidget(keyed(plain_label(this), CatalogId::batch_print, label_key, lang(), {}, QStringLiteral(":")));
    auto* e = new CharsLineEdit(chars, this);
    set_style_name(e, "Entry");
    e->installEventFilter(this);
    filters->addWidget(e);
    return e;
  };
  search_ = entry("search", 30);
  from_ = entry("from", 13);
  to_ = entry("to", 13);
  // Only the search text refreshes the list at each edit. The two date entries wait for Apply, so
  // a half-typed date is not applied by itself and quick_dates() can set both before a single
  // refresh.
  connect(search_, &QLineEdit::textChanged, this, [this] { guarded([this] { refresh(); }); });
  connect(add_button(this, "apply", "Accent.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { refresh(); }); });
  filters->addWidget(button("apply"));
  const std::pair<const char*, std::optional<int>> ranges[] = {
      {"today", 1}, {"days7", 7}, {"days30", 30}, {"all", std::nullopt}};
  for (const auto& [key, days] : ranges) {
    auto* b = add_button(this, key, "Secondary.Button");
    // The init capture copies the day count, because the loop variable is gone by the time the
    // button is clicked.
    connect(b, &QPushButton::clicked, this, [this, d = days] { guarded([this, d] { quick_dates(d); }); });
    filters->addWidget(b);
  }
  filters->addStretch(1);
  outer->addLayout(filters);

  // Selection bar.
  auto* selection = new QHBoxLayout;
  const std::pair<const char*, void (BatchPrintWindow::*)()> picks[] = {
      {"select_visible", &BatchPrintWindow::select_visible},
      {"select_all", &BatchPrintWindow::select_all},
      {"clear_all", &BatchPrintWindow::clear_all},
      {"invert", &BatchPrintWindow::invert}};
  for (const auto& [key, fn] : picks) {
    auto* b = add_button(this, key, "Secondary.Button");
    connect(b, &QPushButton::clicked, this, [this, f = fn] { guarded([this, f] { (this->*f)(); }); });
    selection->addWidget(b);
  }
  selection->addStretch(1);
  selection->addWidget(keyed(grey_label(this, {}), CatalogId::batch_print, "space_help", l));
  outer->addLayout(selection);

  // The list.
  tree_ = new QTreeWidget(this);
  set_style_name(tree_, "Batch.Table");
  tree_->setColumnCount(static_cast<int>(batch::kColumnCount));
  set_headings(l);
  tree_->setRootIsDecorated(false);
  // Qt then measures one row and uses its height for all, which holds because fill_list() gives
  // every item the same height of 40.
  tree_->setUniformRowHeights(true);
  // Several rows can be selected so that Space can toggle them together. This selection is
  // separate from the check marks, which live in the model.
  tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->setAllColumnsShowFocus(true);
  QFont list_font = ui_font(10, false);
  tree_->setFont(list_font);
  auto* head = tree_->header();
  head->setFont(ui_font(10, true));
  head->setStretchLastSection(false);
  // Without clickable sections the header would not emit sectionClicked, and the first heading
  // could not act on the checks.
  head->setSectionsClickable(true);
  head->setMinimumSectionSize(batch::kColumnMinWidth);
  // The designed widths are minimums: no column is narrower than its heading in the font in use.
  std::vector<ColumnFitter::Column> columns;
  for (std::size_t c = 0; c < batch::kColumnCount; ++c) {
    const batch::Column& col = batch::kColumns[c];
    const int i = static_cast<int>(c);
    columns.push_back({col.width, col.stretches});
    tree_->headerItem()->setTextAlignment(
        i, col.align == batch::Align::left ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
  }
  new ColumnFitter(tree_, std::move(columns), false);
  show_cut_cells_as_tooltips(tree_);
  connect(head, &QHeaderView::sectionClicked, this, [this](int section) {
    if (section == 0) guarded([this] { heading_click(); });
  });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    guarded([this, item] {
      // open_card() works on the current item, so the double-clicked one is made current first.
      // Double-clicks in column 0 do not get here; eventFilter() takes them.
      tree_->setCurrentItem(item);
      open_card();
    });
  });
  // Key events arrive at the tree but mouse events at its viewport, so both need the filter.
  tree_->installEventFilter(this);
  tree_->viewport()->installEventFilter(this);
  outer->addWidget(tree_, 1);

  // Footer.
  auto* footer = new QHBoxLayout;
  connect(add_button(this, "open_card", "Secondary.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { open_card(); }); });
  footer->addWidget(button("open_card"));
  footer->addStretch(1);
  connect(add_button(this, "print_checked", "Accent.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { print_checked(); }); });
  connect(add_button(this, "pdf_checked", "Secondary.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { export_checked_pdf(); }); });
  connect(add_button(this, "close", "Secondary.Button"), &QPushButton::clicked, this, &QWidget::close);
  footer->addWidget(button("print_checked"));
  footer->addWidget(button("pdf_checked"));
  footer->addWidget(button("close"));
  outer->addLayout(footer);

  // Window-wide keys; the entries and the list let these through (see eventFilter).
  auto* ctrl_a = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_A), this);
  connect(ctrl_a, &QShortcut::activated, this, [this] { guarded([this] { select_visible(); }); });
  auto* ctrl_p = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
  connect(ctrl_p, &QShortcut::activated, this, [this] { guarded([this] { print_checked(); }); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

// Returns false when the app does not refresh the model. The old list then stays on screen,
// although the model already holds the new filter texts.
bool BatchPrintWindow::refresh() {
  model_.search_text = search_->text().toStdString();
  model_.from_text = from_->text().toStdString();
  model_.to_text = to_->text().toStdString();
  // The focused key must be saved before fill_list() clears the tree, or the current row would be
  // lost at every refresh.
  sync_focus_to_model();
  if (!app_.refresh_batch_print(model_)) return false;
  fill_list();
  return true;
}

// The model turns the day count into its two date texts; no count stands for the "all" button. The
// entries must be set before refresh(), because refresh() copies them back into the model and
// would otherwise restore the old range.
void BatchPrintWindow::quick_dates(std::optional<int> days) {
  model_.quick_dates(days, local_from_epoch(dashboard::epoch_seconds(app_.clock().wall_now())));
  from_->setText(qs(model_.from_text));
  to_->setText(qs(model_.to_text));
  refresh();
}

void BatchPrintWindow::sync_focus_to_model() {
  QTreeWidgetItem* current = tree_->currentItem();
  if (current)
    model_.set_focused_key(current->data(0, kKeyRole).toString().toStdString());
  else
    model_.set_focused_key(std::nullopt);
}

// Rebuilds every item from the model's rows, in the model's order. redraw_marks() relies on that
// order to match items to rows by index.
void BatchPrintWindow::fill_list() {
  // Keeps the tree from signalling selection or current-item changes while it is being emptied and
  // refilled.
  const QSignalBlocker block(tree_);
  tree_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(model_.rows().size()));
  QTreeWidgetItem* focused = nullptr;
  for (const batch::Row& row : model_.rows()) {
    auto* item = new QTreeWidgetItem;
    const std::vector<std::string> cells = row.cells();
    const QColor bg(qs(row.background));
    // Stops at the shorter of the two counts, so a row with fewer cells leaves its last columns
    // blank.
    for (std::size_t c = 0; c < batch::kColumnCount && c < cells.size(); ++c) {
      const int i = static_cast<int>(c);
      item->setText(i, qs(cells[c]));
      item->setTextAlignment(
          i, batch::kColumns[c].align == batch::Align::left ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
      item->setBackground(i, bg);
    }
    item->setData(0, kKeyRole, qs(row.key));
    item->setSizeHint(0, QSize(batch::kColumns[0].width, 40));
    if (model_.focused_key() && *model_.focused_key() == row.key) focused = item;
    items.push_back(item);
  }
  tree_->addTopLevelItems(items);
  // Done after the items are added, since an item must be in the tree to become current. If the
  // filter has removed the focused row, none is restored.
  if (focused) {
    tree_->setCurrentItem(focused);
    focused->setSelected(true);
  }
  badge_->setText(qs(model_.badge_text(lang())));
}

// Updates the check text, the row colours and the badge in place, which keeps the selection, the
// scroll position and the current row. It is enough only while the set and order of rows are
// unchanged; otherwise fill_list() is needed.
void BatchPrintWindow::redraw_marks() {
  const auto& rows = model_.rows();
  const int n = tree_->topLevelItemCount();
  for (int i = 0; i < n && static_cast<std::size_t>(i) < rows.size(); ++i) {
    QTreeWidgetItem* item = tree_->topLevelItem(i);
    const batch::Row& row = rows[static_cast<std::size_t>(i)];
    item->setText(0, qs(row.check));
    const QColor bg(qs(row.background));
    for (int c = 0; c < tree_->columnCount(); ++c) item->setBackground(c, bg);
  }
  badge_->setText(qs(model_.badge_text(lang())));
}

// Covers the texts that build() did not set through keyed(): window title, column headings and
// badge. The target language is passed in rather than read from lang(), and the rows themselves
// are not rebuilt.
void BatchPrintWindow::follow_language(Lang target) {
  setWindowTitle(qs(batch::t(target, "batch_title")));
  set_headings(target);
  badge_->setText(qs(model_.badge_text(target)));
}

void BatchPrintWindow::set_headings(Lang lang) {
  QStringList headings;
  for (std::size_t c = 0; c < batch::kColumnCount; ++c) headings << qs(batch::column_heading(c, lang));
  tree_->setHeaderLabels(headings);
}

std::vector<std::string> BatchPrintWindow::selected_keys() const {
  std::vector<std::string> keys;
  // In list order, not click order.
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree_->topLevelItem(i);
    if (item->isSelected()) keys.push_back(item->data(0, kKeyRole).toString().toStdString());
  }
  return keys;
}

// This and the next four methods share one pattern: change the checks in the model, then repaint
// the marks. Where sessions are needed they are fetched from the app at each call, so no copy is
// kept here.
void BatchPrintWindow::select_visible() {
  model_.select_visible(app_.current_sessions());
  redraw_marks();
}
void BatchPrintWindow::select_all() {
  model_.select_all(app_.current_sessions());
  redraw_marks();
}
void BatchPrintWindow::clear_all() {
  model_.clear_all();
  redraw_marks();
}
void BatchPrintWindow::invert() {
  model_.invert(app_.current_sessions());
  redraw_marks();
}
void BatchPrintWindow::heading_click() {
  model_.heading_click(app_.current_sessions());
  redraw_marks();
}

// The keys come from the model's checks, not from the rows selected in the tree. An empty list is
// passed on as it is, and an unset operation makes the call do nothing.
void BatchPrintWindow::print_checked() {
  if (print_checked_op) print_checked_op(model_.checked_keys());
}

void BatchPrintWindow::export_checked_pdf() {
  if (export_checked_pdf_op) export_checked_pdf_op(model_.checked_keys());
}

// Opens the card of the current row, whether or not it is checked; without a current row nothing
// happens.
void BatchPrintWindow::open_card() {
  QTreeWidgetItem* current = tree_->currentItem();
  if (!current || !open_card_op) return;
  open_card_op(current->data(0, kKeyRole).toString().toStdString());
}

// Returning true ends the event's handling. A return inside the lambda leaves only the lambda, so
// the event then goes on to the base class unless handled was set, and the same holds after a
// logged exception.
bool BatchPrintWindow::eventFilter(QObject* watched, QEvent* ev) {
  bool handled = false;
  guarded([&] {
    // The entries and the list would keep Ctrl+A and Ctrl+P for themselves; the window's
    // shortcuts take them instead (an override left unaccepted lets the shortcut fire).
    if (ev->type() == QEvent::ShortcutOverride) {
      auto* k = static_cast<QKeyEvent*>(ev);
      if (is_ctrl_letter(k, Qt::Key_A) || is_ctrl_letter(k, Qt::Key_P)) {
        // Both steps are needed: ignoring leaves the override unaccepted, and reporting it as
        // handled keeps the widget from seeing and accepting it.
        ev->ignore();
        handled = true;
      }
      return;
    }
    if (watched == tree_ && ev->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(ev);
      // Ctrl and Alt combinations are left alone, but Shift is not tested, so Shift+Space toggles
      // as Space does.
      if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return;
      if (k->key() == Qt::Key_Space) {
        // The model's focused key can be out of date after arrow keys or clicks, so it is brought
        // up to date before the toggle.
        sync_focus_to_model();
        model_.toggle_selection(app_.current_sessions(), selected_keys());
        redraw_marks();
        handled = true;
      } else if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        open_card();
        handled = true;
      }
      return;
    }
    if (watched == tree_->viewport() &&
        (ev->type() == QEvent::MouseButtonPress || ev->type() == QEvent::MouseButtonDblClick)) {
      auto* me = static_cast<QMouseEvent*>(ev);
      if (me->button() != Qt::LeftButton) return;
      const QPoint pos = me->position().toPoint();
      QTreeWidgetItem* item = tree_->itemAt(pos);
      // A click below the last row has no item, and clicks outside column 0 keep the tree's usual
      // selection and double-click.
      if (!item || tree_->columnAt(pos.x()) != 0) return;
      // The check column only toggles: no double-click card, no drag selection.
      if (ev->type() == QEvent::MouseButtonPress) {
        // Qt delivers the second press of a double-click as MouseButtonDblClick, which is
        // swallowed below, so a fast double-click toggles the check once, not twice.
        model_.click_check(app_.current_sessions(), item->data(0, kKeyRole).toString().toStdString());
        tree_->setCurrentItem(item);  // selects it and gives it the focus
        // The tree never sees this press, so taking the focus, like selecting the row, has to be
        // done by hand.
        tree_->setFocus();
        redraw_marks();
      }
      handled = true;
    }
  });
  return handled || QWidget::eventFilter(watched, ev);
}

// Null while no batch print window is open.
BatchPrintWindow* batch_print_window() { return slot().data(); }

// When a window is already open it is only brought to the front; the new initial_keys and
// open_card are then ignored, and its checks and filters stay as they were.
void open_batch_print_center(VexalLISApp& app, QWidget* parent, const std::vector<std::string>& initial_keys,
                             std::function<void(const std::string& key, QWidget* over)> open_card) {
  if (BatchPrintWindow* open = slot().data()) {
    open->raise();
    open->activateWindow();
    open->setFocus();
    return;
  }
  auto* window = new BatchPrintWindow(app, parent, initial_keys);
  // Without a card opener the constructor's default operation stays in place. Capturing the raw
  // window pointer works because the function is stored in that same window.
  if (open_card)
    window->open_card_op = [window, open_card = std::move(open_card)](const std::string& key) {
      open_card(key, window);
    };
  slot() = window;
  window->showMaximized();
  window->raise();
  window->activateWindow();
  // Comes last, after the window is shown and activated, so that typing goes straight into the
  // search entry.
  window->search_entry()->setFocus();
}

}  // namespace vx
