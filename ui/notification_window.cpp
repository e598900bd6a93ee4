/*
 * Lists notices in a modal dialog beside the styled body of the selected one. The constructor lays
 * out the widgets, connects the signals and ends in fill(), which rebuilds the rows from the
 * application's visible notices, picks one and hands its id to show_notice(). A row carries the
 * notice id, so showing it means looking it up in the notification cache again, and shown_ keeps
 * the id that mark_read() acts on. Title measuring and title painting share one layout routine, so
 * row heights and drawn text agree. A clicked link reaches the application only if openable_link()
 * accepts it.
 */
#include "ui/notification_window.hpp"
#include "ui/fitting.hpp"
#include "ui/style_manager.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextLayout>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app/vexal_app.hpp"
#include "ui_model/notice_body.hpp"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The family is a request: StyleManager::font_family() decides which one the font really gets.
QFont make_font(const char* family, int points, bool bold = false, bool italic = false) {
  QFont f(QString::fromStdString(StyleManager::font_family(family)), points);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

// Local time of an ISO stamp in `format` (strftime); empty when it does not parse.
std::string local_time(const std::string& iso, const char* format) {
  const std::optional<SysTime> t = parse_iso_time(iso);
  if (!t) return {};
  const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // Fills the caller's own tm, where plain localtime() would hand out a buffer shared by the whole
  // process.
  if (!localtime_r(&tt, &tm)) return {};
  char buf[40];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified, so that
  // case gives an empty string. The longer format used here, date with hours and minutes, needs 16
  // characters and the terminator out of 40.
  return std::strftime(buf, sizeof buf, format, &tm) ? std::string(buf) : std::string();
}

// Notice titles come from the network: drawn as plain text, wrapped at word boundaries and, where
// a word is longer than the line, inside it, so that nothing is cut.
QTextOption wrapping_option() {
  QTextOption o;
  o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return o;
}

// Lays `text` out in lines of `width`; the height they take.
int layout_lines(QTextLayout& layout, int width) {
  // Set before the lines are made, since it decides where they break.
  layout.setTextOption(wrapping_option());
  const QFontMetrics fm(layout.font());
  int y = 0;
  layout.beginLayout();
  // A line needs its width before the next createLine(), because the width fixes where the
  // following line starts. An invalid line means the text is used up.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A column narrower than its padding would pass zero or less.
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += fm.lineSpacing();
  }
  layout.endLayout();
  // At least one line high, so an empty title does not collapse its row or label.
  return std::max(y, fm.lineSpacing());
}

// Measures with the same layout that draw_wrapped() paints, so equal text, font and width give
// equal line breaks.
int wrapped_height(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  return layout_lines(layout, width);
}

// Centres the text vertically: 36 px of lines in a 60 px rectangle start 12 px down. Text taller
// than the rectangle starts at its top edge, so the clip takes the end and not the beginning.
void draw_wrapped(QPainter* p, const QRect& r, const QString& text, const QFont& font, const QColor& color) {
  QTextLayout layout(text, font);
  const int h = layout_lines(layout, r.width());
  // The delegate passes the view's painter, which goes on to other cells: pen and clip must not
  // stay changed.
  p->save();
  p->setPen(color);
  p->setClipRect(r);
  layout.draw(p, QPointF(r.left(), r.top() + std::max(0, (r.height() - h) / 2)));
  p->restore();
}

// The shown notice's title.
class TitleLabel : public QLabel {
 public:
  explicit TitleLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);  // a height for each width
  }
  bool hasHeightForWidth() const override { return true; }
  // The side margins come off before wrapping and the top and bottom ones are added after it,
  // matching the contentsRect() that paintEvent() draws in.
  int heightForWidth(int w) const override {
    const QMargins m = contentsMargins();
    return wrapped_height(text(), font(), w - m.left() - m.right()) + m.top() + m.bottom();
  }
  // Asks for the title on one line, up to the maximum width. With the dialog's limit of 650, a
  // title 900 px long asks for 650 and the height of its wrapped lines.
  QSize sizeHint() const override {
    const int w = std::min(maximumWidth(), QFontMetrics(font()).horizontalAdvance(text()) + 2);
    return {w, heightForWidth(w)};
  }
  // The width may shrink to 60, but the height follows the present width, so the layout cannot
  // squeeze lines away.
  QSize minimumSizeHint() const override { return {60, heightForWidth(std::max(width(), 60))}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    draw_wrapped(&p, contentsRect(), text(), font(), palette().color(foregroundRole()));
  }
};

// The list's title column: as many lines as the column's width needs.
class TitleDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Wraps at the column's real width less the padding: in a 235 px column the text gets 223 px,
  // and two lines of 18 px make a row of 36 + 8 = 44 px.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    initStyleOption(&o, index);
    const auto* view = qobject_cast<const QTreeView*>(o.widget);
    const int column = view ? view->columnWidth(index.column()) : NotificationWindow::kTitleColumn;
    const int h = wrapped_height(o.text, o.font, column - 2 * kPad);
    return {column, h + 2 * kVPad};
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    initStyleOption(&o, index);
    const QString text = o.text;
    // With its text removed the style draws just the background, selection and focus; otherwise
    // the title would appear twice, once unwrapped.
    o.text.clear();
    const QStyle* style = o.widget ? o.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);
    const bool selected = o.state & QStyle::State_Selected;
    // initStyleOption() has put the row's own foreground, which fill() sets by read state, into
    // the palette's Text. A selected row gives that colour up to stay readable on the highlight.
    const QColor color = o.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    draw_wrapped(p, o.rect.adjusted(kPad, kVPad, -kPad, -kVPad), text, o.font, color);
  }

 private:
  // Shared by sizeHint() and paint(): a different padding in one of them would wrap the text
  // differently from what was measured.
  static constexpr int kPad = 6;
  static constexpr int kVPad = 4;
};

// Turns the style bits into one format. The tests run in order and later ones overwrite earlier
// ones: h1 with h2 ends at 20 points, and a quoted heading keeps its size but takes the quote's
// colour.
QTextCharFormat format_of(std::uint16_t styles, const std::string& link) {
  QTextCharFormat f;
  f.setFont(make_font("Segoe UI", 11));
  f.setForeground(QColor("#0f172a"));
  if (styles & body_bold) f.setFontWeight(QFont::Bold);
  if (styles & body_italic) f.setFontItalic(true);
  if (styles & body_underline) f.setFontUnderline(true);
  if (styles & body_code) {
    f.setFontFamilies({"Consolas", "monospace"});
    f.setFontPointSize(10);
    f.setBackground(QColor("#f1f5f9"));
  }
  if (styles & body_h3) {
    f.setFontPointSize(13);
    f.setFontWeight(QFont::Bold);
    f.setForeground(QColor("#1e293b"));
  }
  if (styles & body_h2) {
    f.setFontPointSize(16);
    f.setFontWeight(QFont::Bold);
    f.setForeground(QColor("#0f172a"));
  }
  if (styles & body_h1) {
    f.setFontPointSize(20);
    f.setFontWeight(QFont::Bold);
    f.setForeground(QColor("#0f172a"));
  }
  if (styles & body_quote) {
    f.setForeground(QColor("#475569"));
    f.setBackground(QColor("#f8fafc"));
  }
  if (styles & body_bullet) {
    f.setForeground(QColor("#2563eb"));
    f.setFontWeight(QFont::Bold);
  }
  if (styles & body_muted) f.setForeground(QColor("#64748b"));
  // Last, so a link stays blue and underlined inside a quote, heading or muted text. The href is
  // what the browser reports in anchorClicked.
  if (!link.empty()) {
    f.setAnchor(true);
    f.setAnchorHref(qs(link));
    f.setForeground(QColor("#2563eb"));
    f.setFontUnderline(true);
  }
  return f;
}

}  // namespace

// Replaces the whole document, writing text through a cursor with explicit formats. The HTML
// itself is never given to the view, so its markup counts only as far as render_notice_body()
// turns it into runs.
void render_notice_into(QTextBrowser* view, const std::string& html) {
  view->clear();
  QTextCursor c(view->document());
  QTextBlockFormat base;
  base.setTopMargin(2);
  base.setBottomMargin(5);
  // A cleared document already has one block, which no insertBlock() below creates, so it gets its
  // margins here.
  c.setBlockFormat(base);
  for (const BodyRun& run : render_notice_body(html)) {
    const QTextCharFormat f = format_of(run.styles, run.link);
    QTextBlockFormat block = base;
    if (run.styles & body_h1) {
      block.setTopMargin(10);
      block.setBottomMargin(6);
    } else if (run.styles & body_h2) {
      block.setTopMargin(8);
      block.setBottomMargin(4);
    }
    if (run.styles & body_quote) block.setLeftMargin(24);
    // A run without a line break continues the current block. "a\n\nb" splits into "a", "" and
    // "b": two new blocks, the middle one empty.
    const QStringList lines = qs(run.text).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
      // Starts from the base format, so a heading's margins or a quote's indent do not spread to
      // the next block.
      if (i > 0) c.insertBlock(base);
      // An empty piece sets no format: a run that begins with a line break leaves the block before
      // it as it was.
      if (!lines[i].isEmpty()) {
        c.setBlockFormat(block);
        c.insertText(lines[i], f);
      }
    }
  }
  view->setReadOnly(true);
  // The writing cursor above carried the view's own to the end; the heading is what is read first.
  view->setTextCursor(QTextCursor(view->document()));
  view->verticalScrollBar()->setValue(0);
}

// The language is read once, so the dialog keeps the one it was opened with. The widgets must all
// exist before the closing fill(), which writes into them.
NotificationWindow::NotificationWindow(VexalLISApp& app, QWidget* owner, std::optional<std::int64_t> focus_id)
    : QDialog(owner), app_(app), lang_(language_of(app.language())) {
  setWindowTitle(qs(text("center")));
  resize(within_screen(this, QSize(1080, 720)));  // its buttons stay on a low or scaled screen
  setMinimumSize(within_screen(this, QSize(860, 560)));
  setWindowModality(Qt::WindowModal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 14, 16, 14);
  auto* header = new QHBoxLayout;
  auto* heading = new QLabel(qs(text("center")), this);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(make_font("Segoe UI", 19, true));
  heading->setStyleSheet(
      QStringLiteral("font-family: '%1'; font-size: 19pt; font-weight: bold;")
          .arg(QString::fromStdString(StyleManager::font_family("Segoe UI"))));  // over the app's label style
  sync_ = new QLabel(this);
  sync_->setTextFormat(Qt::PlainText);
  sync_->setStyleSheet("color: #64748b;");
  header->addWidget(heading);
  header->addStretch(1);
  header->addWidget(sync_);
  outer->addLayout(header);

  auto* split = new QSplitter(Qt::Horizontal, this);
  list_ = new QTreeWidget(split);
  list_->setColumnCount(3);
  list_->setHeaderLabels({qs(text("center")), QString::fromUtf8("\u25cf"), qs(text("published"))});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->header()->setMinimumSectionSize(40);
  // The title column alone takes spare width; the mark and date columns keep their measured size.
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  list_->header()->setSectionResizeMode(2, QHeaderView::Fixed);
  list_->setColumnWidth(0, kTitleColumn);
  list_->setItemDelegateForColumn(0, new TitleDelegate(list_));
  // Titles wrap to different numbers of lines, so one row's height cannot stand for the rest.
  list_->setUniformRowHeights(false);
  list_->setWordWrap(true);
  list_->setTextElideMode(Qt::ElideNone);
  // The fixed columns widen for a language whose words do not fit: nothing is cut.
  QFont measured = list_->font();
  measured.setBold(true);
  const QFontMetrics fm(measured);
  // Widest of the base and each text plus 28 px: with base 55, a 40 px word gives 68, while a 20
  // px word leaves 55.
  auto fit = [&fm](int base, std::initializer_list<QString> texts) {
    int w = base;
    for (const QString& t : texts) w = std::max(w, fm.horizontalAdvance(t) + 28);
    return w;
  };
  const int mark_w = fit(55, {qs(text("read")), qs(text("unread")), QString::fromUtf8("\u25cf")});
  const int date_w = fit(105, {qs(text("published")), QStringLiteral("2026-12-31")});
  list_->setColumnWidth(1, mark_w);
  list_->setColumnWidth(2, date_w);
  list_->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  list_->headerItem()->setTextAlignment(2, Qt::AlignCenter);
  // Frame and scroll bar are counted in, so a scroll bar that appears does not eat into the
  // columns.
  const int list_chrome = 2 * list_->frameWidth() + list_->verticalScrollBar()->sizeHint().width();
  list_->setMinimumWidth(kMinTitleColumn + mark_w + date_w + list_chrome);
  // Rows take their height again when the title column's width changes.
  connect(list_->header(), &QHeaderView::sectionResized, list_, [this](int section, int, int) {
    if (section == 0) list_->doItemsLayout();
  });

  auto* right = new QWidget(split);
  auto* rl = new QVBoxLayout(right);
  rl->setContentsMargins(12, 0, 0, 0);
  title_ = new TitleLabel(right);
  title_->setFont(make_font("Segoe UI", 17, true));
  title_->setStyleSheet(QStringLiteral("font-family: '%1'; font-size: 17pt; font-weight: bold; color: #0f172a;")
                            .arg(QString::fromStdString(StyleManager::font_family("Segoe UI"))));
  title_->setWordWrap(true);
  title_->setMaximumWidth(650);
  meta_ = new QLabel(right);
  meta_->setTextFormat(Qt::PlainText);
  meta_->setStyleSheet("color: #64748b;");
  body_ = new QTextBrowser(right);
  // Keeps the browser from loading a clicked link as its own document; a click then only emits
  // anchorClicked, handled by open_link().
  body_->setOpenLinks(false);
  body_->setOpenExternalLinks(false);
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_->setStyleSheet("QTextBrowser { background: white; padding: 16px 18px; }");
  body_->setFont(make_font("Segoe UI", 11));
  rl->addWidget(title_);
  rl->addWidget(meta_);
  rl->addWidget(body_, 1);
  // addWidget() moves a widget that is already in the splitter to the end, so these two calls fix
  // the order: list left, notice right.
  split->addWidget(list_);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  // The list opens with its title column at full width.
  const int left_w = std::max(kTitleColumn + mark_w + date_w + list_chrome, 1048 / 4);
  // 1048 is the opening width of 1080 less the two 16 px margins. With the smallest columns the
  // list gets 235 + 55 + 105 = 395 px plus frame and scroll bar.
  split->setSizes({left_w, 1048 - left_w});
  outer->addWidget(split, 1);

  auto* footer = new QHBoxLayout;
  mark_b_ = new QPushButton(qs(text("mark_read")), this);
  refresh_b_ = new QPushButton(qs(text("refresh")), this);
  close_b_ = new QPushButton(qs(text("close")), this);
  // In a dialog, buttons are auto-default, and Enter in the list would press one.
  for (QPushButton* b : {mark_b_, refresh_b_, close_b_}) b->setAutoDefault(false);
  footer->addWidget(mark_b_);
  footer->addWidget(refresh_b_);
  footer->addStretch(1);
  footer->addWidget(close_b_);
  outer->addLayout(footer);

  // The current item can be null, as when a list is emptied, and then the shown notice stays.
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    if (item) show_notice(item->data(0, Qt::UserRole).toLongLong());
  });
  connect(body_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { open_link(url); });
  connect(mark_b_, &QPushButton::clicked, this, [this] { mark_read(); });
  // Only asks the application; the rows stay as they are until fill() runs again.
  connect(refresh_b_, &QPushButton::clicked, this, [this] { app_.refresh_notifications(true); });
  connect(close_b_, &QPushButton::clicked, this, [this] { reject(); });

  fill(focus_id);
}

// Qualified, since a bare tr inside this class would mean QObject's own.
std::string NotificationWindow::text(const char* key) const { return vx::tr(CatalogId::notification, lang_, key); }

void NotificationWindow::fill(std::optional<std::int64_t> focus_id) {
  // Judged by whether a last sync is recorded in the cache, not by testing the connection.
  sync_->setText(qs(text(app_.notification_cache().last_sync.empty() ? "offline" : "online")));
  const std::vector<Notice> notices = app_.visible_notifications();
  // Clearing the list and setting the current row would each call show_notice() through
  // currentItemChanged; the one wanted call is made at the end.
  const QSignalBlocker block(list_);
  list_->clear();
  // With no rows it stays empty, which turns mark_read() into a no-op.
  shown_.reset();
  QTreeWidgetItem* focus = nullptr;
  for (const Notice& n : notices) {
    auto* item = new QTreeWidgetItem(list_);
    item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(n.id));
    // A notice without a title is listed by number, "#17" for id 17, so its row is not blank.
    item->setText(0, n.title.empty() ? qs("#" + std::to_string(n.id)) : qs(n.title));
    item->setText(1, qs(text(n.read() ? "read" : "unread")));
    item->setText(2, qs(local_time(n.published_at, "%Y-%m-%d")));
    item->setTextAlignment(1, Qt::AlignCenter);
    item->setTextAlignment(2, Qt::AlignCenter);
    // Tooltips detect rich text by themselves; escaping makes markup in a title show as typed, and
    // the pre-wrap paragraph lets long titles wrap.
    item->setToolTip(0, QStringLiteral("<p style=\"white-space: pre-wrap\">%1</p>").arg(item->text(0).toHtmlEscaped()));
    const QColor color(n.read() ? "#475569" : "#b91c1c");
    for (int col = 0; col < 3; ++col) item->setForeground(col, color);
    // With a wanted id only its row matches; without one the first row is taken.
    if ((focus_id && n.id == *focus_id) || (!focus && !focus_id)) focus = item;
  }
  // The wanted notice is no longer listed: fall back to the first row.
  if (!focus && list_->topLevelItemCount() > 0) focus = list_->topLevelItem(0);
  if (!focus) {
    title_->setText(qs(text("empty")));
    meta_->clear();
    render_notice_into(body_, "<p>" + text("empty") + "</p>");
    return;
  }
  list_->setCurrentItem(focus);
  focus->setSelected(true);
  list_->scrollToItem(focus);
  list_->setFocus();
  show_notice(focus->data(0, Qt::UserRole).toLongLong());
}

// An id missing from the cache changes nothing, so title, body and shown_ still belong to the same
// notice.
void NotificationWindow::show_notice(std::int64_t id) {
  const Notice* n = find_notice(app_.notification_cache(), id);
  if (!n) return;
  shown_ = id;
  title_->setText(qs(n->title));
  // The priority serves as a catalogue key, so the word appears in the window's language.
  meta_->setText(qs(text(n->priority.c_str()) + "  \u2022  " + text("published") + ": " +
                    local_time(n->published_at, "%Y-%m-%d %H:%M")));
  render_notice_into(body_, n->html);
}

void NotificationWindow::mark_read() {
  if (!shown_) return;
  // Copied, because fill() clears shown_ before it looks for the row to select. Passing the id
  // keeps the same notice open while its row is redrawn as the application now reports it.
  const std::int64_t id = *shown_;
  app_.mark_notification_read(id);
  fill(id);
}

void NotificationWindow::open_link(const QUrl& url) {
  const std::string address = url.toString().toStdString();
  // A link that is refused is ignored without a message.
  if (openable_link(address)) app_.open_uri(address);  // off the window thread
}

// Every way out (the button, Escape, the frame) ends here: hidden, then destroyed.
void NotificationWindow::done(int result) {
  QDialog::done(result);
  // Deferred to the event loop, since the click or key handler that led here is still running
  // inside this object. The dialog therefore has to be created with new.
  deleteLater();
}

}  // namespace vx
