/*
 * Shows the patient list with its search and date filter, four counters, the chosen patient's
 * details and the actions on that patient. build() lays everything out once; after that refresh()
 * copies the filter fields into model_, has the application recompute it, and redraws the list and
 * counters from it, ending in show_details(). Each list item carries its session key, by which the
 * details and the actions look the session up again. filling_ mutes the selection signal while the
 * list is rebuilt. The window registers itself as the application's registry_refresh and withdraws
 * that on closing.
 */
#include "ui/registry_window.hpp"

#include <QCloseEvent>
#include <QResizeEvent>
#include <QCursor>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextDocument>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "ui/fitting.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"

namespace vx {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
constexpr int kKeyRole = Qt::UserRole;
constexpr int kDetailLines = 5;   // the least the detail text box keeps; it scrolls, its buttons stay in view
constexpr int kDetailRoom = 370;  // the details' card, the margins and the splitter beside the list

// Qt does not support exceptions passing out of a slot or event handler, so an action run from one
// ends here: the error goes to the log and the window carries on. What fn changed before the throw
// stays changed.
template <class Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string("patient registry: ") + e.what());
  } catch (...) {
    log_caught("patient registry");
  }
}

QFont ui_font(int points, bool bold) {
  QFont f(QString::fromStdString(StyleManager::font_family(kStyleFont)));
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// A frame in the white card style.
QFrame* card(QWidget* parent, int mx = 16, int my = 14) {
  auto* f = new QFrame(parent);
  set_style_name(f, "Card.Frame");
  // The rule selects by this name because labels are frames too: a rule for QFrame would draw the
  // border round the labels inside the card. The cards share one name, so a search by name cannot
  // tell them apart.
  f->setObjectName(QStringLiteral("RegistryCard"));
  f->setStyleSheet(
      QStringLiteral("#RegistryCard { background: #FFFFFF; border: 1px solid #E2E8F0; border-radius: 10px; }"));
  auto* v = new QVBoxLayout(f);
  v->setContentsMargins(mx, my, mx, my);
  return f;
}

QLabel* label(QWidget* parent, const QString& text, const char* style) {
  auto* l = plain_label(text, parent);
  set_style_name(l, style);
  return l;
}

}  // namespace

// The order matters: messages_ has to exist before the first refresh(), which may report a bad
// date, and build() has to come before it too, because refresh() reads the filter fields and
// writes to the list and counters. The window deletes itself on close, so it must be created with
// new and never held by an owning pointer.
RegistryWindow::RegistryWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, RegistryHost host)
    : QWidget(parent, Qt::Window),
      app_(app),
      icons_(icons),
      host_(std::move(host)),
      lang_(language_of(app.language())) {
  setObjectName(QStringLiteral("patient_registry"));
  setAttribute(Qt::WA_DeleteOnClose);
  messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  build();
  // The hook sits in the application and can outlast the window, so it captures a QPointer, which
  // turns null once the window is destroyed, rather than this.
  QPointer<RegistryWindow> self(this);
  app_.registry_refresh = [self] {
    if (self) self->refresh();
  };
  refresh();
  search_->setFocus(Qt::OtherFocusReason);
}

// Destroyed without its close event (its owner went first), the registered refresh finds it gone.
RegistryWindow::~RegistryWindow() = default;

void RegistryWindow::build() {
  const Lang l = lang();
  setWindowTitle(QStringLiteral("RE ROZ Uzivaderaz 6.7.0 — ") + qs(registry::t(l, "dashboard")));
  setStyleSheet(QStringLiteral("#patient_registry { background: #F3F6FA; }"));
  resize(1450, 880);
  setMinimumSize(within_screen(this, QSize(1120, 700)));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Header.
  auto* header = new QFrame(this);
  set_style_name(header, "Header.Frame");
  header->setObjectName(QStringLiteral("RegistryHeader"));
  header->setStyleSheet(QStringLiteral("#RegistryHeader { background: #0B1220; }"));
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(24, 18, 24, 18);
  auto* titles = new QVBoxLayout;
  auto* title = label(header, qs(registry::t(l, "dashboard")), "Header.Label");
  title->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent; font-size: 22pt; font-weight: bold;"));
  auto* subtitle = label(header, qs(registry::t(l, "subtitle")), "HeaderMuted.Label");
  subtitle->setStyleSheet(
      QStringLiteral("color: #B9C7DB; background: transparent; font-size: 10pt; font-weight: normal;"));
  titles->addWidget(title);
  titles->addWidget(subtitle);
  h->addLayout(titles, 1);
  auto head_button = [&](const QString& text, const char* name, const char* style) {
    auto* b = make_button(header, icons_, "", text, style);
    b->setObjectName(QString::fromLatin1(name));
    h->addWidget(b);
    return b;
  };
  auto* demo = head_button(QStringLiteral("▶  ") + qs(registry::t(l, "demo")), "registry_demo", "Secondary.Button");
  auto* batch = head_button(QStringLiteral("☑  ") + qs(vx::tr(CatalogId::batch_print, l, "batch_print")),
                            "registry_batch", "Accent.Button");
  auto* templates =
      head_button(QStringLiteral("🎨  ") + qs(registry::t(l, "templates")), "registry_templates", "Secondary.Button");
  auto* close = head_button(QStringLiteral("✕  ") + qs(registry::ws(l, "close")), "registry_close", "Secondary.Button");
  connect(demo, &QPushButton::clicked, this, [this] { guarded([this] { app_.load_demo_patients(messages_); }); });
  connect(batch, &QPushButton::clicked, this, [this] {
    if (host_.open_batch_print) host_.open_batch_print(this);
  });
  connect(templates, &QPushButton::clicked, this, [this] {
    if (host_.open_print_settings) host_.open_print_settings(this);
  });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  root->addWidget(header);

  auto* content = new QWidget(this);
  auto* cv = new QVBoxLayout(content);
  cv->setContentsMargins(20, 16, 20, 18);
  cv->setSpacing(12);
  root->addWidget(content, 1);

  // Counters.
  auto* counters = new QHBoxLayout;
  counters->setSpacing(12);
  // Each key serves as catalog key of the caption, as the end of the object name
  // (registry_count_total) and as the name refresh() passes to counter(). Renaming one here alone
  // would leave refresh() with a null label.
  const std::pair<const char*, const char*> metrics[] = {
      {"total", "👥"}, {"visible", "🔎"}, {"today", "📅"}, {"formula", "ƒ(x)"}};
  for (const auto& [key, icon] : metrics) {
    QFrame* c = card(content, 14, 12);
    auto* icon_label = plain_label(QString::fromUtf8(icon), c);
    icon_label->setStyleSheet(QStringLiteral("background: transparent; font-size: 17pt;"));
    auto* value = label(c, QStringLiteral("0"), "Metric.Label");
    value->setObjectName(QStringLiteral("registry_count_") + QString::fromLatin1(key));
    value->setFont(ui_font(18, true));
    auto* caption = label(c, qs(registry::t(l, key)), "MetricCaption.Label");
    caption->setStyleSheet(QStringLiteral("color: #64748B;"));
    // The mark beside the number, so a low screen keeps its height for the list.
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(icon_label);
    top->addWidget(value, 1);
    static_cast<QVBoxLayout*>(c->layout())->addLayout(top);
    c->layout()->addWidget(caption);
    counters->addWidget(c, 1);
    counters_.emplace_back(key, value);
  }
  cv->addLayout(counters);

  // Filters.
  QFrame* filter = card(content);
  auto* fv = static_cast<QVBoxLayout*>(filter->layout());
  auto* filter_title = label(filter, qs(registry::t(l, "filter_title")), "CardTitle.Label");
  filter_title->setFont(ui_font(12, true));
  fv->addWidget(filter_title);
  auto* hint = label(filter, qs(registry::t(l, "filter_hint")), "Muted.Label");
  hint->setStyleSheet(QStringLiteral("color: #64748B;"));
  fv->addWidget(hint);
  // The fields, then the buttons; on a narrow or scaled screen the buttons move under the fields
  // rather than push them over their captions.
  auto* fields = new QHBoxLayout;
  auto* row = new ToolRow;
  row->setSpacing(6);
  row->set_lead(fields, 0);
  // A field's least width is counted in characters of its own font: at an average of 7 pixels the
  // search field gets 32 * 7 + 16 = 240 and a date field 14 * 7 + 16 = 114. The stretch of 1 hands
  // spare width to the search alone.
  auto entry = [&](const char* key, int chars, int stretch) {
    auto* caption = plain_label(qs(registry::ws(l, key)), filter);
    caption->setStyleSheet(QStringLiteral("background: transparent;"));
    fields->addWidget(caption);
    auto* e = new QLineEdit(filter);
    e->setObjectName(QStringLiteral("registry_") + QString::fromLatin1(key));
    set_style_name(e, "Registry.Entry");
    e->setMinimumWidth(QFontMetrics(e->font()).averageCharWidth() * chars + 16);
    fields->addWidget(e, stretch);
    return e;
  };
  search_ = entry("search", 32, 1);
  from_ = entry("from", 14, 0);
  to_ = entry("to", 14, 0);
  // Only the search filters while it is typed. A half-typed date is no date yet, so the date
  // fields have no such connection and take effect at the next refresh(), whatever starts it.
  connect(search_, &QLineEdit::textChanged, this, [this] { guarded([this] { refresh(); }); });
  auto filter_button = [&](const QString& text, const char* name, const char* style) {
    auto* b = make_button(filter, icons_, "", text, style);
    b->setObjectName(QString::fromLatin1(name));
    row->add_tool(b);
    return b;
  };
  connect(filter_button(qs(registry::ws(l, "apply")), "registry_apply", "Accent.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { refresh(true); }); });
  // No number of days stands for the "all" button: nullopt goes to the model's quick_dates() as it
  // is, so no count needs a special meaning.
  const std::pair<const char*, std::optional<int>> presets[] = {
      {"today", 1}, {"days7", 7}, {"days30", 30}, {"all", std::nullopt}};
  for (const auto& [key, days] : presets) {
    auto* b = filter_button(qs(registry::ws(l, key)), (std::string("registry_") + key).c_str(), "Secondary.Button");
    connect(b, &QPushButton::clicked, this, [this, d = days] { guarded([this, d] { quick_dates(d); }); });
  }
  connect(filter_button(QStringLiteral("↻"), "registry_reload", "Secondary.Button"), &QPushButton::clicked, this,
          [this] { guarded([this] { refresh(true); }); });
  fv->addLayout(row);
  cv->addWidget(filter);

  // The list and the details, 5 : 2.
  auto* split = new QSplitter(Qt::Horizontal, content);
  split->setChildrenCollapsible(false);
  QFrame* list_card = card(split, 8, 8);
  tree_ = new QTreeWidget(list_card);
  tree_->setObjectName(QStringLiteral("registry_list"));
  set_style_name(tree_, "Registry.Table");
  tree_->setColumnCount(static_cast<int>(registry::kColumnCount));
  QStringList headings;
  std::vector<ColumnFitter::Column> columns;
  for (const registry::Column& c : registry::kColumns) {
    headings << qs(registry::ws(l, c.heading_key));
    columns.push_back({c.width, c.stretches, c.wraps});
  }
  tree_->setHeaderLabels(headings);
  // Short of room, dates and names take a second line of their row before a column is out of view;
  // the rows whose cells fit stay one line high.
  rows_of_one_or_two_lines(tree_);
  for (std::size_t c = 0; c < registry::kColumnCount; ++c)
    tree_->headerItem()->setTextAlignment(
        static_cast<int>(c), registry::kColumns[c].stretches ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
  tree_->setRootIsDecorated(false);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setAllColumnsShowFocus(true);
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setMinimumSectionSize(registry::kColumnMinWidth);
  fitter_ = new ColumnFitter(tree_, std::move(columns), false);
  show_cut_cells_as_tooltips(tree_);
  // Clearing and refilling the list in refresh() can fire this signal too, while the rows are
  // incomplete; filling_ holds those calls off, and refresh() shows the details once at its end.
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (!filling_) guarded([this] { show_details(); });
  });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int column) { guarded([&] { activate(item, column); }); });
  tree_->installEventFilter(this);
  list_card->layout()->addWidget(tree_);

  // On a low screen the details scroll rather than run under the hint and the buttons.
  auto* detail_scroll = frameless_scroll(split);
  detail_scroll->setObjectName(QStringLiteral("registry_detail_scroll"));
  detail_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detail_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  detail_scroll->viewport()->setAutoFillBackground(false);
  QFrame* detail = card(detail_scroll);
  detail_scroll->setWidget(detail);
  auto* dv = static_cast<QVBoxLayout*>(detail->layout());
  detail_title_ = label(detail, qs(registry::t(l, "select_patient")), "CardTitle.Label");
  detail_title_->setObjectName(QStringLiteral("registry_detail_title"));
  detail_title_->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: bold;"));
  detail_title_->setWordWrap(true);
  detail_title_->setMaximumWidth(350);
  detail_line_ = label(detail, {}, "Muted.Label");
  detail_line_->setWordWrap(true);
  detail_line_->setMaximumWidth(350);
  detail_line_->setStyleSheet(QStringLiteral("color: #64748B;"));
  detail_text_ = new QPlainTextEdit(detail);
  detail_text_->setObjectName(QStringLiteral("registry_detail_text"));
  detail_text_->setReadOnly(true);
  detail_text_->setFrameShape(QFrame::NoFrame);
  detail_text_->setFont(ui_font(10, false));
  // The vertical padding of 13 counts again in the minimum height below, as 2 * 13, so the two
  // change together. With lines of 16 pixels and a document margin of 4 that height is 16 * 5 + 26
  // + 8 = 114.
  detail_text_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: #F7F9FC; color: #172033; padding: 13px 14px; }"));
  // At least a few lines inside its padding; on a low screen this box gives way, not the buttons under it.
  detail_text_->setMinimumHeight(detail_text_->fontMetrics().lineSpacing() * kDetailLines + 2 * 13 +
                                 2 * static_cast<int>(detail_text_->document()->documentMargin()));
  auto* phone_hint = label(detail, qs(registry::t(l, "phone_actions")), "Muted.Label");
  phone_hint->setWordWrap(true);
  phone_hint->setStyleSheet(QStringLiteral("color: #64748B;"));
  dv->addWidget(detail_title_);
  dv->addWidget(detail_line_);
  dv->addWidget(detail_text_, 1);
  dv->addWidget(phone_hint);
  // The actions stay in view under the details, which scroll on a low screen.
  auto* side = new QWidget(split);
  auto* sv = new QVBoxLayout(side);
  sv->setContentsMargins(0, 0, 0, 0);
  sv->setSpacing(8);
  sv->addWidget(detail_scroll, 1);
  auto* av = new QVBoxLayout;
  av->setSpacing(6);
  sv->addLayout(av);
  auto detail_button = [&](const QString& text, const char* name, const char* style) {
    auto* b = make_button(side, icons_, "", text, style);
    b->setObjectName(QString::fromLatin1(name));
    av->addWidget(b);
    return b;
  };
  connect(detail_button(QStringLiteral("👤  ") + qs(registry::t(l, "open_card")), "registry_open", "Accent.Button"),
          &QPushButton::clicked, this, [this] { guarded([this] { open_card(); }); });
  connect(detail_button(QStringLiteral("☁  ") + qs(registry::ws(l, "send")), "registry_send", "Secondary.Button"),
          &QPushButton::clicked, this,
          [this] { with_selection([this](const std::string& k) { app_.send_to_web(k, messages_); }); });
  connect(detail_button(QStringLiteral("🖨  ") + qs(registry::ws(l, "print")), "registry_print", "Secondary.Button"),
          &QPushButton::clicked, this,
          [this] { with_selection([this](const std::string& k) { app_.print_patient(k, messages_); }); });
  connect(
      detail_button(QStringLiteral("PDF  ") + qs(registry::ws(l, "pdf")), "registry_pdf", "Secondary.Button"),
      &QPushButton::clicked, this, [this] {
        with_selection([this](const std::string& k) { app_.export_pdf(k, messages_, save_file_dialog_over(this)); });
      });
  // A splitter takes in widgets as soon as they are created with it as parent. Adding the two
  // again in this order fixes the list as index 0 and side as index 1, which the stretch factors
  // below refer to.
  split->addWidget(list_card);
  split->addWidget(side);
  split->setStretchFactor(0, 5);
  split->setStretchFactor(1, 2);
  cv->addWidget(split, 1);

  auto* ctrl_f = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  connect(ctrl_f, &QShortcut::activated, this, [this] {
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
  });
  auto* ctrl_shift_p = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), this);
  connect(ctrl_shift_p, &QShortcut::activated, this, [this] {
    if (host_.open_batch_print) host_.open_batch_print(this);
  });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

QLabel* RegistryWindow::counter(const char* name) const {
  for (const auto& [k, l] : counters_)
    if (k == name) return l;
  return nullptr;
}

QMenu* RegistryWindow::phone_menu() const { return phone_menu_.data(); }

QPushButton* RegistryWindow::button(const char* name) const {
  return findChild<QPushButton*>(QString::fromLatin1(name));
}

// A selected row comes first; without one the current item stands in, and nullopt means there is
// neither. The key may name a session deleted since the row was made, so show_details() and
// with_selection() look it up before use.
std::optional<std::string> RegistryWindow::selected_key() const {
  const auto items = tree_->selectedItems();
  QTreeWidgetItem* item = items.isEmpty() ? tree_->currentItem() : items.front();
  if (!item) return std::nullopt;
  return item->data(0, kKeyRole).toString().toStdString();
}

// Rebuilds the list from scratch. The key of the present selection is read before the list is
// cleared and goes into the recomputation, which is how the chosen patient can be found again
// among the new items.
void RegistryWindow::refresh(bool asked) {
  model_.search_text = search_->text().toStdString();
  model_.from_text = from_->text().toStdString();
  model_.to_text = to_->text().toStdString();
  const auto out = app_.refresh_registry(model_, selected_key(), asked);
  // Without a refreshed model the list, the counters and the details stay as they are, so a bad
  // date costs the user nothing already on screen. The message comes only when the outcome calls
  // for it.
  if (!out.refreshed) {
    if (out.report_bad_date) messages_->error(registry::ws(lang(), "patients"), registry::ws(lang(), "invalid_date"));
    return;
  }
  // Until the reset below the selection signal is ignored: clear() drops the selection and
  // choosing the row again sets it, and either would draw the details.
  filling_ = true;
  tree_->clear();
  QList<QTreeWidgetItem*> items;
  QTreeWidgetItem* chosen = nullptr;
  for (const registry::Row& r : model_.rows()) {
    QStringList cells;
    for (const std::string& c : r.cells) cells << qs(c);
    auto* item = new QTreeWidgetItem(cells);
    item->setData(0, kKeyRole, qs(r.key));
    for (std::size_t c = 0; c < registry::kColumnCount; ++c) {
      const int i = static_cast<int>(c);
      item->setTextAlignment(i, registry::kColumns[c].stretches ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
      item->setBackground(i, QColor(QString::fromLatin1(r.background.data(), static_cast<int>(r.background.size()))));
      if (!r.foreground.empty())
        item->setForeground(i, QColor(QString::fromLatin1(r.foreground.data(), static_cast<int>(r.foreground.size()))));
    }
    if (model_.selected_key() && *model_.selected_key() == r.key) chosen = item;
    items << item;
  }
  tree_->addTopLevelItems(items);
  // The rows a filter leaves are read from the first; the chosen patient, when still listed, in view.
  tree_->scrollToTop();
  if (chosen) {
    tree_->setCurrentItem(chosen);
    chosen->setSelected(true);
    tree_->scrollToItem(chosen);
  }
  filling_ = false;
  const registry::Counters& c = model_.counters();
  counter("total")->setText(QString::number(c.total));
  counter("visible")->setText(QString::number(c.visible));
  counter("today")->setText(QString::number(c.today));
  counter("formula")->setText(QString::number(c.formulas));
  // Called directly because the signal was held off. It is needed even when no row is chosen,
  // since the details of the previous patient have to go.
  show_details();
}

// The dates take a round trip: the model works them out, and they are written into the fields
// because refresh() reads the fields back into the model and would otherwise overwrite the preset
// with the old text. Setting the fields starts no refresh of its own, so the list is rebuilt once.
void RegistryWindow::quick_dates(std::optional<int> days) {
  model_.quick_dates(days, app_.local_today());
  from_->setText(qs(model_.from_text));
  to_->setText(qs(model_.to_text));
  refresh(true);
}

// Covers three cases: no row chosen, a row whose session is gone, and a live session. In the first
// two session is null, details_of() gets a row count of 0, and the text box is emptied.
void RegistryWindow::show_details() {
  const auto key = selected_key();
  const ojson* session = key ? app_.current_sessions().peek(*key) : nullptr;
  std::size_t rows = 0;
  if (session)
    if (auto shown = app_.visible_rows(*key)) rows = shown->size();
  const registry::Details d = registry::details_of(session, key.value_or(""), rows, lang());
  detail_title_->setText(qs(d.title));
  detail_line_->setText(qs(d.line));
  detail_text_->setPlainText(qs(session ? d.text : std::string()));
}

// The common gate for the actions on one patient. fn runs only when a row is chosen and its
// session still exists; otherwise the user reads the no-patient message. guarded() encloses the
// lookup and fn together, so callers need none of their own.
void RegistryWindow::with_selection(const std::function<void(const std::string&)>& fn) {
  guarded([&] {
    const auto key = selected_key();
    if (!key || !app_.current_sessions().peek(*key)) {
      messages_->info(registry::ws(lang(), "patients"), registry::ws(lang(), "no_patient"));
      return;
    }
    fn(*key);
  });
}

void RegistryWindow::open_card() {
  with_selection([this](const std::string& key) {
    if (host_.open_card) host_.open_card(key, this);
  });
}

// A double click first makes its row the selection, because open_card() takes the patient from the
// selection and not from item. The phone column brings up the contact menu; any other column opens
// the card.
void RegistryWindow::activate(QTreeWidgetItem* item, int column) {
  if (!item) return;
  tree_->setCurrentItem(item);
  item->setSelected(true);
  show_details();
  if (column != static_cast<int>(registry::kPhoneColumn)) return open_card();
  const std::string key = item->data(0, kKeyRole).toString().toStdString();
  const ojson* session = app_.current_sessions().peek(key);
  if (!session) return;
  if (phone_menu_) phone_menu_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("registry_phone_menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // popup() returns at once and the choice comes later, when the session may have been changed or
  // deleted, so each action holds its own copy and not the pointer from peek().
  const ojson stored = *session;
  const Lang l = lang();
  // open is a pointer to a member function, so the five entries share one handler and differ only
  // in the method it calls. With the window as the connection's context, the handler is dropped if
  // the window goes first.
  auto add = [&](const QString& text, void (VexalLISApp::*open)(const ojson&, const MessageOwner&)) {
    QAction* a = menu->addAction(text);
    connect(a, &QAction::triggered, this, [this, stored, open] {
      // Members read before the guarded call: the sanitizer's type check misreads a member read
      // through a closure inside a closure, and halts the run.
      VexalLISApp& app = app_;
      const MessageOwner owner = messages_;
      guarded([&] { (app.*open)(stored, owner); });
    });
  };
  add(QStringLiteral("✈ ") + qs(registry::ws(l, "telegram")), &VexalLISApp::open_telegram);
  add(QStringLiteral("💬 ") + qs(registry::t(l, "whatsapp")), &VexalLISApp::open_whatsapp);
  add(QStringLiteral("✉ ") + qs(registry::t(l, "sms")), &VexalLISApp::open_sms);
  add(QStringLiteral("☎ ") + qs(registry::t(l, "call")), &VexalLISApp::open_call);
  menu->addSeparator();
  add(QStringLiteral("◎ ") + qs(registry::ws(l, "instagram")), &VexalLISApp::open_instagram);
  phone_menu_ = menu;
  menu->popup(QCursor::pos());
}

// Return on the main keys and Enter on the keypad open the card. Returning true ends the event
// here, so the list does not act on the same key as well.
bool RegistryWindow::eventFilter(QObject* watched, QEvent* ev) {
  if (watched == tree_ && ev->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(ev);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      guarded([this] { open_card(); });
      return true;
    }
  }
  return QWidget::eventFilter(watched, ev);
}

// The check covers a resize without a fitter. At the opening width of 1450 the list is given 1450
// - 370 = 1080 pixels, at 1120 it is 750, and below 370 the max keeps the value at 0.
void RegistryWindow::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  // The list keeps room for every cell whole, the phone numbers included, while the details
  // beside it keep the width of their text.
  if (fitter_) fitter_->keep_headings_in_view(std::max(width() - kDetailRoom, 0));
}

// The hook is withdrawn before closed() goes out, so a refresh started by a listener no longer
// reaches this window. Deletion follows the accepted close through WA_DeleteOnClose; the close
// button and Escape come through here as well.
void RegistryWindow::closeEvent(QCloseEvent* ev) {
  app_.registry_refresh = nullptr;
  emit closed();
  QWidget::closeEvent(ev);
}

}  // namespace vx
