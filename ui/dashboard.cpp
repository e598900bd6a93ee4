/*
 * Builds and runs the main patient screen: a header, a filter bar, the patient list and the result
 * card with its drawn strip. User actions change the dashboard model or call the application, then
 * go through refresh, which redraws list and panel, or show_session, which redraws the panel for
 * one patient. Both end in render_panel, which reads what the model holds. The model's current key
 * is the shown patient and its focused key the highlighted row. Code that moves the highlight
 * itself blocks the tree's signals, so that the move does not show a session a second time.
 */
#include "ui/dashboard.hpp"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "ui/cell_editor.hpp"
#include "ui/calendars.hpp"
#include "ui/fitting.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"

namespace vx {

using namespace dashboard;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a zero byte, so its length is passed along.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// On column 0 this role holds the patient key in the patient list and the row id in the result
// list; column 1 of the result list keeps the row's state name under it.
constexpr int kKeyRole = Qt::UserRole;

// The narrowest a title keeps beside its tools before the tools move under it.
constexpr int kPatientTitleNarrowest = 220;  // the shown patient's name and meta
constexpr int kResultHelpNarrowest = 90;     // the help, at least, beside the result tools
// Stacked, the patient list keeps at least three rows and the result list five, at the dashboard
// table's row height.
constexpr int kStackedRowHeight = 40;
// Around the lists: a card's padding and frame; side by side the body's margins and the seam
// between the cards; stacked the margins and a card's inside.
constexpr int kCardInside = 22;
// The body's side margins and the seam, 12 + 12 + 12. These must follow the margins and spacing
// set in build_cards and regrid, or share_body divides a width the lists do not have.
constexpr int kBodyOutside = 36;
constexpr int kStackedOutside = 60;
constexpr int kStackedPatientRows = 3;
constexpr int kStackedResultRows = 5;

QLabel* styled_label(QWidget* parent, const char* style, const QString& text = {}) {
  auto* l = plain_label(text, parent);
  set_style_name(l, style);
  return l;
}

ElidedLabel* elided_label(QWidget* parent, const char* style, const QString& text = {}, int shortest = 60) {
  auto* l = new ElidedLabel(text, parent);
  set_style_name(l, style);
  l->set_shortest(shortest);
  return l;
}

QFrame* card_frame(QWidget* parent) {
  auto* f = new QFrame(parent);
  set_style_name(f, "Dashboard.Card.Frame");
  return f;
}

// Sets up either list from its column table. `wrapping` holds the indexes of the columns that may
// use a second line; an empty list leaves the row height rule alone. The returned fitter is what
// share_body later asks for widths.
ColumnFitter* set_up_tree(QTreeWidget* tree, const ColumnSpec* specs, std::size_t n, int min_width,
                          const std::function<std::string(std::size_t)>& heading, std::initializer_list<int> wrapping) {
  tree->setColumnCount(static_cast<int>(n));
  tree->setRootIsDecorated(false);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QStringList headings;
  for (std::size_t i = 0; i < n; ++i) headings << qs(heading(i));
  tree->setHeaderLabels(headings);
  QHeaderView* h = tree->header();
  h->setMinimumSectionSize(min_width);
  // The designed widths are minimums: no column is narrower than its heading in the font in use.
  std::vector<ColumnFitter::Column> columns;
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(i);
    const bool wraps = std::find(wrapping.begin(), wrapping.end(), c) != wrapping.end();
    columns.push_back({specs[i].width, specs[i].stretches, wraps});
    tree->headerItem()->setTextAlignment(
        c, specs[i].align == Align::centre ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
  }
  // Short of room, names, dates and text values take a second line of their row before any is cut;
  // the other rows stay one line high.
  if (wrapping.size() > 0) rows_of_one_or_two_lines(tree);
  auto* fitter = new ColumnFitter(tree, std::move(columns), true);
  show_cut_cells_as_tooltips(tree);
  return fitter;
}

Qt::Alignment align_of(const ColumnSpec& spec) {
  return spec.align == Align::centre ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter;
}

QColor colour(std::string_view hex) { return QColor(qs(hex)); }

// A patient list row. Its background goes by its place, read when it is drawn, so a row that
// arrives at the top does not make every row below it set its colours again.
class PatientItem : public QTreeWidgetItem {
 public:
  // Alignment depends on the column alone, so it is set once here and show leaves it alone.
  PatientItem() {
    for (int c = 0; c < static_cast<int>(std::size(kPatientColumns)); ++c)
      setTextAlignment(c, align_of(kPatientColumns[c]));
  }
  QVariant data(int column, int role) const override {
    if (role == Qt::BackgroundRole)
      if (QTreeWidget* tree = treeWidget()) {
        // The row is looked up at drawing time. An item not yet in a tree, or one without a valid
        // row, falls through to its stored data.
        const int row = tree->indexFromItem(this).row();
        if (row >= 0) return QBrush(colour(patient_row_background(static_cast<std::size_t>(row))));
      }
    return QTreeWidgetItem::data(column, role);
  }
  // Sets what the row shows; texts only when the model built the row again, the check when it flips.
  void show(const PatientRow& r, std::uint64_t revision) {
    // An item starts at revision 0, so its first show also stores the key. Later shows leave the
    // key as it is, because patient_items_ finds the item under that same key.
    if (revision != revision_) {
      if (revision_ == 0) setData(0, kKeyRole, qs(r.key));
      const QString texts[] = {qs(r.name), qs(r.birth), qs(r.phone), qs(r.edit), qs(r.results), qs(r.date)};
      // Column 0 holds the check mark, so the text of column c is texts[c - 1]: the name at index
      // 0 goes to column 1, the date at index 5 to column 6.
      for (int c = 1; c < 7; ++c)
        if (text(c) != texts[c - 1]) setText(c, texts[c - 1]);
      if (r.mark != mark_) {
        const std::string_view fg = patient_mark_colour(r.mark);
        // A mark without a colour writes an empty QVariant, which takes the former colour off and
        // gives the row back the style's own.
        for (int c = 0; c < 7; ++c)
          setData(c, Qt::ForegroundRole, fg.empty() ? QVariant() : QVariant(QBrush(colour(fg))));
        mark_ = r.mark;
      }
      revision_ = revision;
    }
    // The check is compared apart from the revision, so ticking a box changes one cell without the
    // model building the row again.
    if (r.check != check_) {
      setText(0, qs(r.check));
      check_ = r.check;
    }
  }

  std::uint64_t listed_in = 0;  // the last list sync that listed it

 private:
  std::uint64_t revision_ = 0;
  PatientMark mark_ = PatientMark::none;
  std::string check_;
};

// The meta line breaks only between its parts: a date with its time, "Sample:" with its number.
QString wrappable_meta(const QString& meta) {
  static const QString separator = qs(dashboard::kMetaSeparator);
  QStringList parts = meta.split(separator);
  // Spaces inside a part become non-breaking, so a date stays with its time. The joined separator
  // has non-breaking spaces before the dot and plain ones after it, so a line can break only
  // behind the dot.
  for (QString& part : parts) part.replace(QLatin1Char(' '), QChar(0x00A0));
  return parts.join(QStringLiteral("\u00A0\u00A0\u00A0\u00B7   "));
}

}  // namespace

// ---------------------------------------------------------------- canvas

VisualCanvas::VisualCanvas(QWidget* parent) : QWidget(parent) {
  // Equal minimum and maximum fix the height at 122, so a resize changes the strip's width alone.
  setMinimumHeight(122);
  setMaximumHeight(122);
  setStyleSheet(QStringLiteral("background: #F8FAFC; border: 1px solid #DCE4EE;"));
}

void VisualCanvas::relayout() {
  // The source works out the whole layout for the present size, and paintEvent then draws the
  // stored result without asking for data. New data or a new size therefore needs a relayout;
  // update alone would paint the old layout again.
  if (source_) layout_ = source_(width(), height());
  update();
}

void VisualCanvas::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  relayout();
}

void VisualCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillRect(rect(), colour("#F8FAFC"));
  auto rectf = [](const Rect& r) { return QRectF(r.x, r.y, r.w, r.h); };
  auto text = [&p](const VisualText& t) {
    QFont f(qs(t.family));
    f.setPointSize(t.points);
    f.setBold(t.bold);
    p.setFont(f);
    p.setPen(colour(t.colour));
    const QString s = qs(t.text);
    const QFontMetricsF fm(f);
    const double w = fm.horizontalAdvance(s);
    // A centred text starts half its width to the left: at x 100 with a width of 40 it starts at
    // 80.
    const double x = t.anchor == Anchor::centre ? t.at.x - w / 2 : t.at.x;
    // drawText takes the baseline, while at.y is the middle of the line. With an ascent of 12 and
    // a descent of 4 the baseline goes 4 below at.y.
    p.drawText(QPointF(x, t.at.y + (fm.ascent() - fm.descent()) / 2), s);
  };
  p.setPen(Qt::NoPen);
  // Drawn in order from back to front: background, notice, then for each card its box, labels,
  // track and marker. The marker comes after the track or it would be covered by it.
  p.fillRect(rectf(layout_.background), colour(layout_.background_fill));
  if (layout_.notice) text(*layout_.notice);
  for (const VisualCard& c : layout_.cards) {
    p.setPen(QPen(colour(c.outline), 1));
    p.setBrush(colour(c.fill));
    p.drawRect(rectf(c.rect));
    text(c.code_label);
    text(c.value_label);
    text(c.unit_label);
    p.setPen(Qt::NoPen);
    if (c.track) p.fillRect(rectf(*c.track), colour(c.track_colour));
    if (c.marker) p.fillRect(rectf(*c.marker), colour(c.accent));
    if (c.range_label) text(*c.range_label);
  }
  p.setPen(QPen(colour("#DCE4EE"), 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel offset puts the 1 px line on whole pixels: at a width of 300 it runs from 0.5
  // to 299.5, just inside the widget.
  p.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
}

// ---------------------------------------------------------------- build

PatientDashboard::PatientDashboard(QWidget* parent, VexalLISApp& app, ImageCache& icons, DashboardHost host, Lang lang)
    : QFrame(parent), app_(app), icons_(icons), host_(std::move(host)), lang_(lang) {
  setObjectName(QStringLiteral("PatientDashboard"));
  set_style_name(this, "Dashboard.Root.Frame");
  setAutoFillBackground(true);
  // The builders fetch this grid through layout() and cast it, so it must exist before the first
  // of them runs. Row 0 takes the header, row 1 the filter bar and row 2 the body.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  build_header();
  build_filter_bar();
  build_cards();
  // The cards have no place in the body until this call; it needs both cards and both lists, hence
  // its position after build_cards.
  regrid();
  // The ticker comes last because health_tick writes to link_, which build_header makes.
  ticker_ = std::make_unique<HealthTicker>(app_.scheduler(), [this] { health_tick(); });
}

PatientDashboard::~PatientDashboard() {
  // A redraw still waiting in the scheduler is dropped along with the dashboard.
  if (visual_job_) visual_job_->cancel();
}

// `key` names the button twice: it is the catalogue key of the caption, unless `text` replaces
// that, and the end of the object name, so "print" gives "dash_print". Two buttons with one key
// would share an object name.
QPushButton* PatientDashboard::button(QWidget* parent, const char* key, const char* icon_name, const char* style,
                                      const QString& text) {
  std::string icon;
  // Without an icon name the icon stays an empty string, and make_button gets the caption alone.
  if (icon_name) icon = std::string(button_icon(icon_name, lang_));
  auto* b = make_button(parent, icons_, icon, text.isEmpty() ? qs(t(lang_, key)) : text, style);
  b->setObjectName(QStringLiteral("dash_") + QString::fromLatin1(key));
  return b;
}

void PatientDashboard::build_header() {
  auto* grid = static_cast<QGridLayout*>(layout());
  header_ = new QFrame(this);
  set_style_name(header_, "Dashboard.Header.Frame");
  auto* h = new QGridLayout(header_);
  h->setContentsMargins(18, 12, 18, 12);
  h->setVerticalSpacing(2);

  brand_ = styled_label(header_, "Dashboard.Live.Label", QStringLiteral("VX"));
  brand_->setStyleSheet(QStringLiteral("font-size: 19pt; font-weight: bold;"));
  brand_->setContentsMargins(0, 0, 12, 0);
  // On a narrow or scaled screen the titles take a second line rather than lose their end.
  header_title_ = styled_label(header_, "Dashboard.HeaderTitle.Label", qs(t(lang_, "title")));
  header_title_->setWordWrap(true);
  subtitle_ = styled_label(header_, "Dashboard.HeaderSubtitle.Label", qs(t(lang_, "subtitle")));
  subtitle_->setWordWrap(true);
  h->setColumnStretch(1, 1);

  // The two status texts share a line of their own under the titles, the link state at the left
  // and the connection at the right, so a longer status never moves the rest of the header.
  link_ = elided_label(header_, "Dashboard.Live.Label");
  link_->setObjectName(QStringLiteral("dash_link"));
  connection_ = elided_label(header_, "Dashboard.Live.Label");
  connection_->setObjectName(QStringLiteral("dash_connection"));
  connection_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  auto* design = button(header_, "templates", nullptr, "Dashboard.Secondary.Button");
  connect(design, &QPushButton::clicked, this, [this] { app_.open_print_settings(); });
  auto* add = button(header_, "new_patient", "new_patient", "Dashboard.Accent.Button",
                     qs(vx::tr(CatalogId::control_center, lang_, "new_patient")));
  connect(add, &QPushButton::clicked, this, [this] {
    // The callbacks in host_ come from the owner of the dashboard. This one may be left unset, and
    // the button then does nothing.
    if (host_.open_new_patient) host_.open_new_patient();
  });
  auto* settings = button(header_, "settings", "settings", "Dashboard.Secondary.Button",
                          qs(vx::tr(CatalogId::older_control_center, lang_, "settings")));
  connect(settings, &QPushButton::clicked, this, [this] { host_.open_older_control_center(FullSettingsTab::design); });
  header_buttons_ = {design, add, settings};
  language_label_ = styled_label(header_, "Dashboard.HeaderSubtitle.Label",
                                 qs(vx::tr(CatalogId::control_center, lang_, "language")) + QStringLiteral(":"));
  language_box_ = new QComboBox(header_);
  language_box_->setObjectName(QStringLiteral("dash_language"));
  language_box_->addItems({QStringLiteral("uz"), QStringLiteral("ru"), QStringLiteral("en")});
  language_box_->setMinimumContentsLength(6);
  // The index is the language's enum value, so the order of the three items must match the order
  // of Lang. Setting it here does not emit activated, which comes from the user's choice alone.
  language_box_->setCurrentIndex(static_cast<int>(lang_));
  connect(language_box_, &QComboBox::activated, this, [this](int i) {
    // The code is copied into a local first; the combo box may be gone before the callback
    // returns, so nothing of this object may be used after the call.
    QString code = language_box_->itemText(i);
    if (host_.language_picked) host_.language_picked(code);  // may destroy this dashboard
  });
  h->setHorizontalSpacing(8);
  h->addWidget(brand_, 0, 0, 2, 1);
  h->addWidget(header_title_, 0, 1);
  h->addWidget(subtitle_, 1, 1);
  // The three buttons take columns 3, 4 and 5, and the language stands in column 6. One more
  // button would land on the language box unless that column and the status row's span of 7 move
  // too.
  for (int i = 0; i < static_cast<int>(header_buttons_.size()); ++i)
    h->addWidget(header_buttons_[static_cast<std::size_t>(i)], 0, 3 + i, 2, 1, Qt::AlignVCenter);
  h->addWidget(language_label_, 0, 6, Qt::AlignRight);
  h->addWidget(language_box_, 1, 6, Qt::AlignRight);
  auto* status = new QHBoxLayout;
  status->setContentsMargins(0, 4, 0, 0);
  status->setSpacing(16);
  status->addWidget(link_, 1);
  status->addWidget(connection_, 1);
  h->addLayout(status, 2, 0, 1, 7);
  grid->addWidget(header_, 0, 0);
}

void PatientDashboard::build_filter_bar() {
  auto* grid = static_cast<QGridLayout*>(layout());
  auto* bar = card_frame(this);
  auto* h = new QGridLayout(bar);
  h->setContentsMargins(14, 10, 14, 10);
  h->setHorizontalSpacing(6);
  search_ = new QLineEdit(bar);
  search_->setObjectName(QStringLiteral("dash_search"));
  set_style_name(search_, "Dashboard.Entry");
  h->addWidget(search_, 0, 0);
  h->setColumnStretch(0, 1);
  // Places a caption at `column` and its entry one further on, so From takes columns 1 and 2 and
  // To takes 3 and 4. The entry is handed back through `out`.
  auto entry = [&](int column, const char* key, QLineEdit*& out) {
    h->addWidget(styled_label(bar, "Dashboard.Muted.Label", qs(t(lang_, key))), 0, column);
    out = new CharsLineEdit(12, bar);
    out->setObjectName(QStringLiteral("dash_") + QString::fromLatin1(key));
    set_style_name(out, "Dashboard.Entry");
    out->installEventFilter(this);  // double click: the calendar
    h->addWidget(out, 0, column + 1);
  };
  entry(1, "from", from_);
  entry(3, "to", to_);
  // Makes the slot for one entry: it copies the text to the model's field at once and leaves the
  // list to a delayed refresh, so the model is up to date whichever refresh comes first. The
  // pointer is to a member of model_ and stays valid as long as the dashboard.
  auto typed = [this](std::string* field) {
    return [this, field](const QString& text) {
      *field = text.toStdString();
      app_.schedule_dashboard_refresh(kTypingRefreshDelayMs);
    };
  };
  connect(search_, &QLineEdit::textChanged, this, typed(&model_.search_text));
  connect(from_, &QLineEdit::textChanged, this, typed(&model_.from_text));
  connect(to_, &QLineEdit::textChanged, this, typed(&model_.to_text));
  const std::pair<const char*, std::optional<int>> ranges[] = {
      {"today", 1}, {"days7", 7}, {"days30", 30}, {"all", std::nullopt}};
  // The entries end at column 4. The four ranges fill columns 5 to 8, which leaves 9 for the
  // calendar button below.
  int column = 5;
  for (const auto& [key, days] : ranges) {
    auto* b = button(bar, key, nullptr, "Dashboard.Secondary.Button");
    connect(b, &QPushButton::clicked, this, [this, d = days] { quick_dates(d); });
    h->addWidget(b, 0, column++);
  }
  auto* calendar = button(bar, "calendar", nullptr, "Dashboard.Accent.Button",
                          qs(vx::tr(CatalogId::calendar_contact, lang_, "calendar")));
  // The calendar writes into the two entries, whose change slots carry the dates to the model; the
  // callback refreshes at once instead of after the typing delay.
  connect(calendar, &QPushButton::clicked, this,
          [this] { open_range_calendar(this, from_, to_, lang_, app_.clock(), [this] { refresh(); }); });
  h->addWidget(calendar, 0, 9);
  // 12 px from the sides, 10 above, 7 below.
  auto* wrap = new QWidget(this);
  auto* wl = new QVBoxLayout(wrap);
  wl->setContentsMargins(12, 10, 12, 7);
  wl->addWidget(bar);
  grid->addWidget(wrap, 1, 0);
}

void PatientDashboard::build_cards() {
  auto* grid = static_cast<QGridLayout*>(layout());
  // Stacked on a low window the cards keep room for a few rows each and the body scrolls, so the
  // result list and the live visual are never squeezed away.
  body_scroll_ = frameless_scroll(this);
  body_scroll_->setObjectName(QStringLiteral("dash_body"));
  body_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  set_style_name(body_scroll_->viewport(), "Dashboard.Root.Frame");
  body_ = new QWidget(body_scroll_);
  set_style_name(body_, "Dashboard.Root.Frame");
  body_scroll_->setWidget(body_);
  // A low window's vertical scroll bar takes its width from the lists, not from their right edge.
  connect(body_scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { share_body(); });
  body_grid_ = new QGridLayout(body_);
  body_grid_->setContentsMargins(12, 0, 12, 12);
  body_grid_->setSpacing(12);  // 6 px each side of the seam
  grid->addWidget(body_scroll_, 2, 0);
  grid->setRowStretch(2, 1);

  // Left card.
  left_ = card_frame(body_);
  auto* lv = new QVBoxLayout(left_);
  lv->setContentsMargins(10, 10, 10, 10);
  lv->setSpacing(7);
  auto* title_bar = new QHBoxLayout;
  auto* title = make_button(left_, icons_, std::string(button_icon("patients_title", lang_)), qs(t(lang_, "patients")),
                            "Dashboard.Secondary.Button");
  // The title is a button for the sake of its icon. It is flat, takes a label's style after
  // make_button has set a button's, and has no click connected.
  title->setFlat(true);
  set_style_name(title, "Dashboard.CardTitle.Label");
  title_bar->addWidget(title);
  title_bar->addStretch(1);
  count_ = styled_label(left_, "Dashboard.Muted.Label");
  count_->setObjectName(QStringLiteral("dash_count"));
  title_bar->addWidget(count_);
  lv->addLayout(title_bar);
  auto* batch = new ToolRow;
  auto* sel = button(left_, "select_visible", "select_visible", "Dashboard.Secondary.Button");
  auto* clr = button(left_, "clear", "clear", "Dashboard.Secondary.Button");
  auto* inv = button(left_, "invert", "invert", "Dashboard.Secondary.Button");
  connect(sel, &QPushButton::clicked, this, [this] {
    // The model changes the checks and refresh then redraws them; the model call alone would leave
    // the old marks on screen. Clear and invert work the same way.
    model_.select_visible(app_.current_sessions());
    refresh();
  });
  connect(clr, &QPushButton::clicked, this, [this] {
    model_.clear_checks();
    refresh();
  });
  connect(inv, &QPushButton::clicked, this, [this] {
    model_.invert_visible(app_.current_sessions());
    refresh();
  });
  batch->add_tool(sel);
  batch->add_tool(clr);
  batch->add_tool(inv);
  lv->addLayout(batch);
  patient_tree_ = new QTreeWidget(left_);
  patient_tree_->setObjectName(QStringLiteral("dash_patients"));
  set_style_name(patient_tree_, "Dashboard.Table");
  patient_tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Name, birth date and date, at columns 1, 2 and 6, may take a second line.
  patient_fitter_ = set_up_tree(patient_tree_, kPatientColumns, std::size(kPatientColumns), kPatientColumnMinWidth,
                                [this](std::size_t c) { return patient_column_heading(c, lang_); }, {1, 2, 6});
  // The split between the lists depends on what their columns need, so a change in either fitter
  // works the widths out again.
  patient_fitter_->on_needed_width_changed([this] { lists_changed(); });
  // Mouse presses reach the viewport and key presses the tree itself, so eventFilter has to watch
  // both objects.
  patient_tree_->viewport()->installEventFilter(this);
  patient_tree_->installEventFilter(this);
  // Serves moves made by the tree itself, such as the arrow keys. Code in this class changes the
  // current row under a QSignalBlocker, and a click has shown its patient before the tree sees the
  // press.
  connect(patient_tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    if (!item) return;
    const std::string key = item->data(0, kKeyRole).toString().toStdString();
    model_.set_focused_key(key);
    // Moving onto the patient already shown does not draw the panel again.
    if (model_.current_key() != key) show_session(key);
  });
  lv->addWidget(patient_tree_, 1);
  auto* bottom = new ToolRow;
  auto* ps = button(left_, "print_selected", "print_selected", "Dashboard.Accent.Button");
  auto* pdf = button(left_, "pdf_selected", "pdf_selected", "Dashboard.Secondary.Button");
  auto* del = button(left_, "delete_selected", "delete_selected", "Dashboard.Danger.Button");
  connect(ps, &QPushButton::clicked, this, [this] { print_selected(); });
  connect(pdf, &QPushButton::clicked, this, [this] { pdf_selected(); });
  connect(del, &QPushButton::clicked, this, [this] { delete_selected(); });
  bottom->add_tool(ps);
  bottom->add_tool(pdf);
  bottom->add_gap();
  bottom->add_tool(del);
  lv->addSpacing(1);
  lv->addLayout(bottom);

  // Right card.
  right_ = card_frame(body_);
  auto* rv = new QVBoxLayout(right_);
  rv->setContentsMargins(10, 10, 10, 10);
  rv->setSpacing(7);
  // The patient's name and meta, then the tools; they move under the name when it would be left
  // too little room.
  auto* head = new ToolRow;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  // Both wrap rather than cut when the card is narrow (a long name, a low resolution or a scale).
  title_ = styled_label(right_, "Dashboard.CardTitle.Label");
  title_->setWordWrap(true);
  title_->setObjectName(QStringLiteral("dash_patient_title"));
  meta_ = styled_label(right_, "Dashboard.Muted.Label");
  meta_->setWordWrap(true);
  meta_->setObjectName(QStringLiteral("dash_patient_meta"));
  titles->addWidget(title_);
  titles->addWidget(meta_);
  head->set_lead(titles, kPatientTitleNarrowest);
  auto* print = button(right_, "print", "print", "Dashboard.Accent.Button");
  auto* rpdf = button(right_, "pdf", "pdf", "Dashboard.Secondary.Button", QStringLiteral("PDF"));
  auto* edit = button(right_, "edit", "edit", "Dashboard.Secondary.Button");
  auto* adv = button(right_, "advanced", nullptr, "Dashboard.Secondary.Button");
  auto* send = button(right_, "send", "send", "Dashboard.Secondary.Button",
                      qs(vx::tr(CatalogId::control_center, lang_, "send_analyzer")));
  connect(print, &QPushButton::clicked, this, [this] { print_selected(); });
  connect(rpdf, &QPushButton::clicked, this, [this] { pdf_selected(); });
  connect(edit, &QPushButton::clicked, this, [this] {
    // The key is asked of the model at the click, not kept in the slot, so the action goes to the
    // patient selected at that moment. No patient, or no callback, means nothing happens.
    if (auto key = model_.selected_patient_key(app_.current_sessions()); key && host_.open_card) host_.open_card(*key);
  });
  connect(adv, &QPushButton::clicked, this, [this] {
    if (auto key = model_.selected_patient_key(app_.current_sessions()); key && host_.open_advanced)
      host_.open_advanced(*key);
  });
  connect(send, &QPushButton::clicked, this, [this] {
    // The sink is made at its first use and kept; edit_result shares it.
    if (!messages_) messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
    app_.send_selected_order(model_.selected_patient_key(app_.current_sessions()), messages_);
  });
  for (QPushButton* b : {print, rpdf, edit, adv, send}) head->add_tool(b);
  rv->addLayout(head);
  // The help is read whole: the tools move under it when both do not fit.
  auto* tools = new ToolRow;
  tools->set_lead(elided_label(right_, "Dashboard.Muted.Label", qs(t(lang_, "result_help")), -1), kResultHelpNarrowest);
  auto* formulas = button(right_, "formulas", "formulas", "Dashboard.Secondary.Button",
                          qs(vx::tr(CatalogId::control_center, lang_, "formulas")));
  auto* rdel = button(right_, "delete", "delete", "Dashboard.Danger.Button");
  auto* restore = button(right_, "restore", "restore", "Dashboard.Secondary.Button");
  connect(formulas, &QPushButton::clicked, this, [this] { host_.open_control_center(SettingsTab::formulas); });
  connect(rdel, &QPushButton::clicked, this, [this] { hide_result(); });
  connect(restore, &QPushButton::clicked, this, [this] { restore_results(); });
  tools->add_tool(formulas);
  tools->add_tool(rdel);
  tools->add_tool(restore);
  rv->addLayout(tools);
  result_tree_ = new QTreeWidget(right_);
  result_tree_->setObjectName(QStringLiteral("dash_results"));
  set_style_name(result_tree_, "Dashboard.Table");
  result_tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  result_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Here the name and the value, at columns 2 and 3, are the ones that may wrap.
  result_fitter_ = set_up_tree(result_tree_, kResultColumns, std::size(kResultColumns), kResultColumnMinWidth,
                               [this](std::size_t c) { return result_column_heading(c, lang_); }, {2, 3});
  result_fitter_->on_needed_width_changed([this] { lists_changed(); });
  connect(result_tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int column) { edit_result(item, column); });
  rv->addWidget(result_tree_, 1);
  canvas_ = new VisualCanvas(right_);
  canvas_->setObjectName(QStringLiteral("dash_visual"));
  // Called by relayout with the canvas size. The preferences are read anew each time, so a changed
  // setting shows at the next layout without being passed here. With no current patient the rows
  // go in as a null pointer.
  canvas_->set_source([this](double w, double h) {
    const ojson prefs = read_prefs(app_.data_dir());
    const VisualPrefs vp = visual_prefs(prefs);
    std::optional<std::vector<const ojson*>> rows;
    if (model_.current_key()) rows = app_.visible_rows(*model_.current_key());
    // The rows are lent by pointer to a local, which lives until layout_visual has returned.
    return layout_visual(w, h, rows ? &*rows : nullptr, vp, lang_);
  });
  rv->addSpacing(1);
  rv->addWidget(canvas_);
  set_phone_heading();
}

void PatientDashboard::set_phone_heading() {
  // Column 3 is the phone. This replaces the plain heading that set_up_tree wrote, so it must run
  // after the tree has been set up.
  if (patient_tree_) patient_tree_->headerItem()->setText(3, QStringLiteral("\u260E ") + qs(t(lang_, "phone")));
}

// Puts the two cards side by side or one above the other, as stacking_ says. Both are taken out of
// the grid and placed again, so it works from either arrangement and also for the first placing.
void PatientDashboard::regrid() {
  body_grid_->removeWidget(left_);
  body_grid_->removeWidget(right_);
  // Stretches outlive the removed widgets. Without the reset, going from side by side to stacked
  // would leave column 1 its stretch of 6, and an empty column would take over half the width.
  for (int i = 0; i < 2; ++i) {
    body_grid_->setColumnStretch(i, 0);
    body_grid_->setRowStretch(i, 0);
  }
  // Side by side the cards take the window's height as it is; stacked, each keeps a few rows.
  const auto rows_high = [](QTreeWidget* tree, int rows) {
    // Header, rows and both frame edges: three patient rows need 120 px and five result rows 200
    // px, besides the header and the frame.
    return tree->header()->sizeHint().height() + rows * kStackedRowHeight + 2 * tree->frameWidth();
  };
  // Side by side the minimum goes back to 0; one left over from stacking would make the body
  // scroll in a low window.
  patient_tree_->setMinimumHeight(stacking_.stacked() ? rows_high(patient_tree_, kStackedPatientRows) : 0);
  result_tree_->setMinimumHeight(stacking_.stacked() ? rows_high(result_tree_, kStackedResultRows) : 0);
  if (stacking_.stacked()) {
    body_grid_->setColumnStretch(0, 1);
    body_grid_->setRowStretch(0, 1);
    body_grid_->setRowStretch(1, 1);
    body_grid_->setSpacing(10);
    body_grid_->addWidget(left_, 0, 0);
    body_grid_->addWidget(right_, 1, 0);
  } else {
    // The cards share the width as 5 to 6, so 1100 px become 500 and 600 where their minimum sizes
    // allow it.
    body_grid_->setColumnStretch(0, 5);
    body_grid_->setColumnStretch(1, 6);
    body_grid_->setRowStretch(0, 1);
    body_grid_->setSpacing(12);
    body_grid_->addWidget(left_, 0, 0);
    body_grid_->addWidget(right_, 0, 1);
  }
  body_grid_->activate();  // the cards move now, not at the next layout pass
}

void PatientDashboard::resizeEvent(QResizeEvent* ev) {
  QFrame::resizeEvent(ev);
  // Regridding happens only when the width crosses between the two arrangements. The widths are
  // shared after it because they depend on which arrangement holds.
  if (stacking_.update(width())) regrid();
  share_body();
}

void PatientDashboard::lists_changed() { share_body(); }

// Works out how many pixels each list may use and passes them to the two fitters. It runs after a
// resize, a change in the scroll range, a change in the columns' needs and a new meta line.
void PatientDashboard::share_body() {
  // The scroll bar and the first fitter can report before both lists are built; there is nothing
  // to share until then.
  if (!patient_fitter_ || !result_fitter_) return;
  // Stacked, each list may take the whole width. Side by side the results keep the least they need
  // whole (texts on two lines where they may) and the patient list takes the rest up to all it
  // needs; when both cannot be whole, the results keep up to three fifths, so that no value, flag
  // or range is reached only by scrolling, and the patients' longest cells are shortened.
  int patients = width() - kStackedOutside, results = width() - kStackedOutside;
  if (!stacking_.stacked()) {
    QScrollBar* bar = body_scroll_->verticalScrollBar();
    // The scroll bar counts only when there is something to scroll.
    const int beside = bar->maximum() > 0 ? bar->sizeHint().width() : 0;
    // A dashboard 1200 px wide without a scroll bar has 1200 - 36 - 44 = 1120 px for both lists.
    // The floor of 2 keeps the arithmetic below positive in a tiny window.
    const int lists = std::max(width() - kBodyOutside - 2 * kCardInside - beside, 2);
    // The shown patient's meta line on one line is a row of results more on a low screen.
    const int meta = meta_ ? meta_->fontMetrics().horizontalAdvance(meta_->text()) + 4 : 0;
    const int wanted = std::max(result_fitter_->least_width(), meta);
    // Say lists is 1120 and the patients' least width 500. Results that want 700 may take the
    // larger of 620 and 672, so they get 672 and the patients 448. Results that want 600 get their
    // 600, and the patients may use up to 520.
    results = std::min(wanted, std::max(lists - patient_fitter_->least_width(), lists * 3 / 5));
    patients = std::min(patient_fitter_->needed_width(), lists - results);
    // What the patients do not need goes back to the results. If they need 480 of the 520 left to
    // them, the results grow from 600 to 640.
    results = lists - patients;
  }
  patient_fitter_->keep_headings_in_view(std::max(patients, 1));
  result_fitter_->keep_headings_in_view(std::max(results, 1));
}

void PatientDashboard::place_over() {
  // The dashboard is laid over its parent and not held by a layout, so it takes the parent's size
  // here and is then raised above its siblings.
  if (QWidget* p = parentWidget()) setGeometry(p->rect());
  show();
  raise();
}

void PatientDashboard::focus_search() {
  search_->setFocus(Qt::ShortcutFocusReason);
  search_->selectAll();
}

void PatientDashboard::set_title_text(const std::string& text) {
  const QString q = qs(text);
  if (title_->text() != q) title_->setText(q);
}

// ---------------------------------------------------------------- link health

void PatientDashboard::health_tick() {
  // The present time is one of the inputs, so the text is built again at each tick, even if the
  // link itself has not changed.
  const double now = epoch_seconds(app_.clock().wall_now());
  link_->setText(qs(link_status_text(app_.link_activity(), app_.server_running(), link_texts(app_.link_status()).status,
                                     now, lang_)));
}

// ---------------------------------------------------------------- list

std::optional<std::string> PatientDashboard::focused_row_key() const {
  if (QTreeWidgetItem* item = patient_tree_->currentItem()) return item->data(0, kKeyRole).toString().toStdString();
  return std::nullopt;
}

// Brings list, count and panel up to date with the model. The focus is handed to the model first,
// since refresh_dashboard works from it. With keep_focus false the highlighted row is not carried
// over.
void PatientDashboard::refresh(bool keep_focus) {
  model_.set_focused_key(keep_focus ? focused_row_key() : std::nullopt);
  // A false result leaves the screen as it is. Otherwise the model is filled before the tree, the
  // count and the panel read from it.
  if (!app_.refresh_dashboard(model_, lang_, keep_focus)) return;
  fill_patient_tree();
  count_->setText(qs(model_.count_text(lang_)));
  render_panel();
}

void PatientDashboard::fill_patient_tree() {
  // Deleting, moving and selecting rows below would fire currentItemChanged and show sessions
  // halfway through. The block covers the tree's own signals and not those of its item model, so
  // the view still follows the changes.
  const QSignalBlocker block(patient_tree_);
  // Rows are touched when the model reports a changed listing or the item count does not match.
  // The sync tries to change just what differs, and a false from it means the tree has to be built
  // again.
  if (model_.listing_changed() || patient_items_.size() != model_.rows().size())
    if (!sync_patient_tree()) refill_patient_tree();
  QTreeWidgetItem* focus = model_.focused_key() ? row_of(*model_.focused_key()) : nullptr;
  // Current and selected are two states in Qt, so both are checked. A focused key without a row
  // clears both, or the old highlight would stay on another patient.
  if (focus) {
    if (patient_tree_->currentItem() != focus) patient_tree_->setCurrentItem(focus);
    if (!focus->isSelected()) focus->setSelected(true);
  } else if (patient_tree_->currentItem() || !patient_tree_->selectedItems().isEmpty()) {
    patient_tree_->clearSelection();
    patient_tree_->setCurrentItem(nullptr);
  }
}

// An arrival adds or moves a row or two: those are placed and the rows the model built again are
// set; the rest stay as they are. Past a few dozen moves a refill is cheaper.
bool PatientDashboard::sync_patient_tree() {
  constexpr std::size_t kMostMoves = 64;
  const auto& rows = model_.rows();
  const auto& revisions = model_.row_revisions();
  // The sync needs a tree that agrees with patient_items_. An empty map or a different count goes
  // to the refill, which makes both anew.
  if (patient_items_.empty() || patient_tree_->topLevelItemCount() != static_cast<int>(patient_items_.size()))
    return false;
  // Each listed row marks its item; the items left unmarked are rows no longer listed.
  const std::uint64_t pass = ++sync_passes_;
  std::size_t marked = 0;
  for (const PatientRow& r : rows)
    if (auto it = patient_items_.find(r.key); it != patient_items_.end()) {
      static_cast<PatientItem*>(it->second)->listed_in = pass;
      ++marked;
    }
  // Checked before anything is deleted: with 200 items and 130 still listed, 70 would have to go,
  // which is over 64, so the refill takes over with the tree untouched.
  if (patient_items_.size() - marked > kMostMoves) return false;
  // The keys are gathered first and deleted in a second loop, because erasing an entry while
  // walking the map would break the walk.
  std::vector<std::string> gone;
  if (marked != patient_items_.size())
    for (const auto& [key, item] : patient_items_)
      if (static_cast<PatientItem*>(item)->listed_in != pass) gone.push_back(key);
  // Removed, new and moved rows count against one limit: 40 removed and 24 new are still placed,
  // and one more new row goes to the refill.
  std::size_t moves = gone.size();
  for (const std::string& key : gone) {
    auto it = patient_items_.find(key);
    // Deleting a tree item also takes it out of its tree, so the places below close up before the
    // loop that follows.
    delete it->second;
    patient_items_.erase(it);
  }
  // Works from the top down: once row i is done, places 0 to i match the model, and later steps
  // change places below them. With A, B, C in the tree and C, A, B in the model, C moves to the
  // top and A and B already fit, which is one move.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int at = static_cast<int>(i);
    auto it = patient_items_.find(rows[i].key);
    PatientItem* item = nullptr;
    if (it == patient_items_.end()) {
      // The item is filled before it goes into the tree, so its row appears with its texts and key
      // in place.
      item = new PatientItem;
      item->show(rows[i], revisions[i]);
      patient_tree_->insertTopLevelItem(at, item);
      patient_items_.emplace(rows[i].key, item);
      ++moves;
    } else {
      item = static_cast<PatientItem*>(it->second);
      if (patient_tree_->topLevelItem(at) != item) {
        patient_tree_->takeTopLevelItem(patient_tree_->indexFromItem(item).row());
        patient_tree_->insertTopLevelItem(at, item);
        ++moves;
      }
      // A row that kept its place is shown too. It costs little, as show writes nothing while
      // revision and check are the same.
      item->show(rows[i], revisions[i]);
    }
    // Stopping here leaves the tree partly placed, which is allowed because the caller then
    // refills it from nothing.
    if (moves > kMostMoves) return false;
  }
  // The last test: a tree with more or fewer rows than the model is reported as not synced.
  return patient_tree_->topLevelItemCount() == static_cast<int>(rows.size());
}

void PatientDashboard::refill_patient_tree() {
  const auto& rows = model_.rows();
  const auto& revisions = model_.row_revisions();
  // clear deletes the items, so the pointers in patient_items_ are dead from here on and the map
  // is emptied before anything looks a row up.
  patient_tree_->clear();
  patient_items_.clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* item = new PatientItem;
    item->show(rows[i], revisions[i]);
    patient_items_.emplace(rows[i].key, item);
    items << item;
  }
  // The items are made outside the tree and go in together, which spares the view an insertion for
  // every patient.
  patient_tree_->addTopLevelItems(items);
}

QTreeWidgetItem* PatientDashboard::row_of(const std::string& key) const {
  auto it = patient_items_.find(key);
  return it == patient_items_.end() ? nullptr : it->second;
}

// Highlights a row without showing its patient; the callers call show_session themselves right
// after. A key without a row changes nothing.
void PatientDashboard::select_row_silently(const std::string& key) {
  QTreeWidgetItem* item = row_of(key);
  if (!item) return;
  const QSignalBlocker block(patient_tree_);
  patient_tree_->setCurrentItem(item);
  item->setSelected(true);
}

void PatientDashboard::quick_dates(std::optional<int> days) {
  // The model sets both date texts from the number of days and the local time; no number stands
  // for the "all" button. The entries are then copied from the model, not the other way round.
  model_.quick_dates(days, local_from_epoch(epoch_seconds(app_.clock().wall_now())));
  {
    // Unblocked, the two setText calls would run the typing slots, which write the same texts back
    // into the model.
    const QSignalBlocker a(from_), b(to_);
    from_->setText(qs(model_.from_text));
    to_->setText(qs(model_.to_text));
  }
  app_.schedule_dashboard_refresh(kTypingRefreshDelayMs);  // as the text changes would
  refresh();
}

// Catches the clicks and keys that the lists and date entries do not handle as wanted themselves.
// True means the widget does not see the event. An exception is logged and the event goes on its
// normal way, since it must not pass through Qt's event loop.
bool PatientDashboard::eventFilter(QObject* watched, QEvent* ev) {
  try {
    // The date entries have this filter from build_filter_bar on, before the patient list is made.
    if (!patient_tree_) return QFrame::eventFilter(watched, ev);
    if (watched == patient_tree_->viewport() && ev->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(ev);
      if (me->button() == Qt::LeftButton) return patient_click(me);
    }
    if (watched == patient_tree_ && ev->type() == QEvent::KeyPress) {
      auto* ke = static_cast<QKeyEvent*>(ev);
      if (ke->key() == Qt::Key_Space && ke->modifiers() == Qt::NoModifier) {
        // Space acts on the selected row, or on the current one when none is selected.
        QList<QTreeWidgetItem*> sel = patient_tree_->selectedItems();
        QTreeWidgetItem* item = sel.isEmpty() ? patient_tree_->currentItem() : sel.first();
        if (item) {
          // The key is copied out of the item before refresh, which may delete the item.
          model_.toggle_checked(app_.current_sessions(), {item->data(0, kKeyRole).toString().toStdString()},
                                std::nullopt);
          refresh();
        }
        // Space is consumed even without a row, so the tree does not apply its own meaning of the
        // key.
        return true;
      }
      if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
        if (auto* item = patient_tree_->currentItem(); item && host_.open_card)
          host_.open_card(item->data(0, kKeyRole).toString().toStdString());
        // Return and Enter are consumed too, whether or not a card was opened.
        return true;
      }
    }
    if ((watched == from_ || watched == to_) && ev->type() == QEvent::MouseButtonDblClick) {
      open_range_calendar(this, from_, to_, lang_, app_.clock(), [this] { refresh(); });
      return true;
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Dashboard: ") + e.what());
  }
  return QFrame::eventFilter(watched, ev);
}

// Handles a left press on the patient list: it highlights the row, shows its patient, and then
// does what the clicked column stands for. The result tells eventFilter whether the tree still
// gets the press.
bool PatientDashboard::patient_click(QMouseEvent* ev) {
  const QPoint pos = ev->position().toPoint();
  QTreeWidgetItem* item = patient_tree_->itemAt(pos);
  if (!item) return false;
  // The item is not used after this line. The key stands in for it, because a refresh further down
  // may delete the item.
  const std::string key = item->data(0, kKeyRole).toString().toStdString();
  const int column = patient_tree_->columnAt(pos.x());
  // The row is made current silently before the show. If the press then goes on to the tree, the
  // row is already current, and no second show follows.
  select_row_silently(key);
  show_session(key);  // focuses the key's row
  // A press beside the last column still selects the patient but has no column rule, so the tree
  // gets it.
  if (column < 0) return false;
  const ClickRule rule = patient_click_rule(static_cast<PatientColumn>(column));
  switch (rule.action) {
    case ClickAction::toggle_check:
      // The check changes in the model, so the list has to be refreshed for the mark to appear.
      model_.toggle_checked(app_.current_sessions(), {key}, std::nullopt);
      refresh();
      break;
    case ClickAction::phone_popup:
      if (host_.phone_popup) host_.phone_popup(key, ev->globalPosition().toPoint());
      break;
    case ClickAction::open_card:
      if (host_.open_card) host_.open_card(key);
      break;
    case ClickAction::none: break;
  }
  // The column's rule decides this, not whether a callback was set: a phone click may be consumed
  // although no popup opened.
  return rule.consumed;
}

// ---------------------------------------------------------------- result card

void PatientDashboard::list_and_show(const std::string& key) {
  // The list is refreshed first, so that a patient who has just been added can be found in it. The
  // old highlight is not kept, as it is about to move.
  refresh(false);
  const auto& rows = model_.rows();
  // A patient missing from the refreshed rows is not shown, and the keyboard focus stays where it
  // was.
  if (std::none_of(rows.begin(), rows.end(), [&](const PatientRow& r) { return r.key == key; })) return;
  select_row_silently(key);
  patient_tree_->setFocus(Qt::OtherFocusReason);
  show_session(key);
}

void PatientDashboard::set_connection_text(const std::string& text) {
  const QString q = qs(text);
  if (connection_->text() != q) connection_->setText(q);
}

void PatientDashboard::show_session(const std::string& key) {
  // The order matters: the application puts the patient into the model, the highlight follows the
  // model's current key, and the panel is drawn from the same model.
  app_.show_on_dashboard(model_, key, lang_);
  highlight_shown();
  render_panel();
}

// The list's highlight follows the shown patient wherever the show came from (a result's delayed
// show among them), so the row the user sees selected is the patient every action takes. A shown
// patient the list does not hold leaves no row highlighted.
void PatientDashboard::highlight_shown() {
  const std::optional<std::string>& shown = model_.current_key();
  QTreeWidgetItem* row = shown ? row_of(*shown) : nullptr;
  // The focused key is set to match the row, or emptied when there is none, so the next
  // fill_patient_tree does not bring an older highlight back.
  model_.set_focused_key(row ? shown : std::nullopt);
  // When the highlight already stands right, nothing is done; scrolling to the row again would
  // move a list the user has scrolled away.
  if (row == patient_tree_->currentItem() && (!row || row->isSelected())) return;
  const QSignalBlocker block(patient_tree_);
  if (row) {
    patient_tree_->setCurrentItem(row);
    row->setSelected(true);
    patient_tree_->scrollToItem(row);
  } else {
    patient_tree_->clearSelection();
    patient_tree_->setCurrentItem(nullptr);
  }
}

void PatientDashboard::render_panel() {
  // Draws the panel the model holds and asks for no data itself, so whoever changes the shown
  // patient must update the model first.
  const ResultPanel& panel = model_.panel();
  // Without a current patient the application is given an empty key.
  app_.note_shown_patient(model_.current_key().value_or(""), panel.title);
  set_title_text(panel.title);
  const QString meta = wrappable_meta(qs(panel.meta));
  if (meta_->text() != meta) {
    meta_->setText(meta);
    // share_body gives the results room for this line's full width, so a longer or shorter one
    // changes the split between the cards.
    share_body();
  }
  result_tree_->clear();
  QList<QTreeWidgetItem*> items;
  for (const ResultRowView& r : panel.rows) {
    auto* item = new QTreeWidgetItem(QStringList{qs(r.mark), qs(r.code), qs(r.name), qs(r.value), qs(r.unit),
                                                 qs(r.reference), qs(r.flag), qs(r.source)});
    // The row id on column 0 is what hiding and editing use to find the row again.
    item->setData(0, kKeyRole, qs(r.id));
    item->setData(1, kKeyRole, qs(std::string(state_name(r.state))));
    for (int c = 0; c < item->columnCount(); ++c) {
      item->setTextAlignment(c, align_of(kResultColumns[c]));
      // An empty colour is skipped and leaves the cell to the list's style.
      if (!r.colours.text.empty()) item->setForeground(c, colour(r.colours.text));
      if (!r.colours.background.empty()) item->setBackground(c, colour(r.colours.background));
      if (!r.error.empty()) item->setToolTip(c, plain_tip(qs(r.error)));  // the row says why it has no value
    }
    items << item;
  }
  result_tree_->addTopLevelItems(items);
  // Another patient is read from its first row; the same one keeps its place after an edit.
  if (panel.key != rendered_key_) {
    // The key last drawn is kept in rendered_key_. Editing a value of the same patient leaves it
    // equal, so the list does not jump to the top.
    result_tree_->scrollToTop();
    rendered_key_ = panel.key;
  }
  if (!panel.key)
    canvas_->relayout();  // no patient: drawn at once
  else
    schedule_visual();
}

// Starts an edit in the double-clicked cell and returns the entry, or nullptr when no patient is
// selected, the column is not editable or the start fails.
CellEditor* PatientDashboard::edit_result(QTreeWidgetItem* item, int column) {
  const auto key = model_.selected_patient_key(app_.current_sessions());
  if (!key || !result_column_editable(static_cast<std::size_t>(column))) return nullptr;
  if (!messages_) messages_ = std::make_shared<WindowMessageSink>(this, app_.messages());
  CellEditTarget target;
  target.tree = result_tree_;
  target.key = *key;
  // The names go in by position, so the column number Qt reports also finds the field in
  // edit_tree_value.
  for (const ColumnSpec& c : kResultColumns) target.columns.push_back(c.id);
  target.id_role = kKeyRole;
  // After the save the patient is shown again, which refills the list and redraws the strip. The
  // key is copied, so the refresh goes to the edited patient even if another has been selected
  // meanwhile.
  target.refresh = [this, k = *key] { show_session(k); };
  target.messages = messages_;
  try {
    return edit_tree_value(app_, target, item, column);
  } catch (...) {
    log_caught("the result cell edit");
    return nullptr;
  }
}

void PatientDashboard::schedule_visual() {
  // Dropping the waiting job means that several panel draws in a row lead to one layout. Three
  // before the scheduler runs leave just the third job.
  if (visual_job_) visual_job_->cancel();
  // The job may run after the canvas has been destroyed; the QPointer is null by then and the job
  // does nothing.
  QPointer<VisualCanvas> canvas(canvas_);
  visual_job_ = app_.scheduler().after(0, [canvas] {
    if (canvas) canvas->relayout();
  });
}

void PatientDashboard::hide_result() {
  const auto key = model_.selected_patient_key(app_.current_sessions());
  if (!key) return;
  // The ids are copied out first, because show_session clears the list and deletes the selected
  // items.
  std::vector<std::string> ids;
  for (QTreeWidgetItem* item : result_tree_->selectedItems())
    ids.push_back(item->data(0, kKeyRole).toString().toStdString());
  if (ids.empty()) return;
  const std::string k = *key;
  // Outcome and display are kept apart: the rows are hidden, the panel is drawn anew, and a failed
  // save is reported last, so the message appears over the changed list.
  const SaveOutcome saved = app_.hide_rows(k, ids);
  show_session(k);
  if (!saved) report_unsaved();
}

void PatientDashboard::restore_results() {
  const auto key = model_.selected_patient_key(app_.current_sessions());
  if (!key) return;
  const std::string k = *key;
  // Takes the patient alone and no selection, as the hidden rows are not in the list to be picked.
  // The failed save is reported after the redraw, as in hide_result.
  const SaveOutcome saved = app_.restore_rows(k);
  show_session(k);
  if (!saved) report_unsaved();
}

// The change stays on screen; the file keeps what it held before.
void PatientDashboard::report_unsaved() {
  app_.messages().error(t(lang_, "patients"), vx::tr(CatalogId::patient_workspace, lang_, "save_failed"));
}

// ---------------------------------------------------------------- batch actions

void PatientDashboard::print_selected() {
  // The buttons under the patient list and those on the result card share this path, so both take
  // the keys the model returns; an empty set ends in a hint. PDF and delete start the same way.
  const auto keys = model_.selected_or_current(app_.current_sessions());
  if (keys.empty()) return app_.messages().info(t(lang_, "patients"), t(lang_, "select_one"));
  host_.print_checked(keys);
}

void PatientDashboard::pdf_selected() {
  const auto keys = model_.selected_or_current(app_.current_sessions());
  if (keys.empty()) return app_.messages().info(t(lang_, "patients"), t(lang_, "select_one"));
  host_.export_checked_pdf(keys);
}

void PatientDashboard::delete_selected() {
  const auto keys = model_.selected_or_current(app_.current_sessions());
  if (keys.empty()) return app_.messages().info(t(lang_, "patients"), t(lang_, "select_one"));
  // Deleting needs a yes: without a confirm callback, or with a refusal, nothing has been changed
  // yet and the method ends.
  if (!host_.confirm ||
      !host_.confirm(t(lang_, "delete"), confirm_delete_message(lang_, app_.current_sessions(), keys)))
    return;
  SaveOutcome saved;
  // Two results come back: the number of patients moved, used in the closing message, and whether
  // the change was saved.
  const std::size_t moved = app_.delete_patients(keys, &saved);
  // The model drops the deleted keys before the refresh reads it. The focus is not kept, since the
  // highlighted row may be one of those deleted.
  model_.forget_deleted(keys);
  refresh(false);
  // Out of the list now, but back at the next start: the user is told so, not that it went well.
  if (!saved) return report_unsaved();
  app_.messages().info(t(lang_, "delete"), deleted_message(lang_, moved));
}

}  // namespace vx
