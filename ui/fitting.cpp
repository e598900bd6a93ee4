#include "ui/fitting.hpp"

#include <QAbstractItemModel>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QScrollBar>
#include <QStyleOptionFrame>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QWidgetItem>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "ui/plain_text.hpp"

namespace vx {

// ---------------------------------------------------------------- text field

CharsLineEdit::CharsLineEdit(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CharsLineEdit::sizeHint() const {
  ensurePolished();
  const QFontMetrics fm(font());
  const QMargins tm = textMargins();
  const QMargins cm = contentsMargins();
  // The line edit's own inner margin (2 px each side) and a cursor's width of air.
  const int w =
      fm.horizontalAdvance(QLatin1Char('0')) * chars_ + 2 * 2 + 2 + tm.left() + tm.right() + cm.left() + cm.right();
  const int h = std::max(fm.height(), 14) + 2 * 1 + tm.top() + tm.bottom() + cm.top() + cm.bottom();
  QStyleOptionFrame opt;
  initStyleOption(&opt);
  return style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(w, h), this);
}

bool CharsLineEdit::fits(const QString& text) const {
  QStyleOptionFrame opt;
  initStyleOption(&opt);
  const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this).marginsRemoved(textMargins());
  return fontMetrics().horizontalAdvance(text) + 2 * 2 < area.width();
}

// ---------------------------------------------------------------- label

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void ElidedLabel::set_shortest(int pixels) {
  shortest_ = pixels;
  updateGeometry();
}

QString ElidedLabel::shown() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }

bool ElidedLabel::elided() const { return shown() != text(); }

QSize ElidedLabel::minimumSizeHint() const {
  QSize whole = QLabel::minimumSizeHint();
  if (shortest_ >= 0) whole.setWidth(std::min(whole.width(), shortest_));
  return whole;
}

void ElidedLabel::paintEvent(QPaintEvent* ev) {
  if (!pixmap().isNull()) return QLabel::paintEvent(ev);
  QFrame::paintEvent(ev);  // the frame and background the sheet gives
  QPainter p(this);
  const QString s = shown();
  style()->drawItemText(&p, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), s, foregroundRole());
  const QString tip = s == text() ? QString() : plain_tip(text());
  if (toolTip() != tip) setToolTip(tip);
}

// ---------------------------------------------------------------- tool row

ToolRow::ToolRow(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

ToolRow::~ToolRow() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void ToolRow::set_lead(QWidget* widget, int narrowest) {
  addChildWidget(widget);
  delete lead_;
  lead_ = new QWidgetItem(widget);
  narrowest_ = narrowest;
  invalidate();
}

void ToolRow::set_lead(QLayout* layout, int narrowest) {
  addChildLayout(layout);
  delete lead_;
  lead_ = layout;
  narrowest_ = narrowest;
  invalidate();
}

void ToolRow::add_tool(QWidget* widget) {
  addChildWidget(widget);
  addItem(new QWidgetItem(widget));
}

void ToolRow::add_tool(QLayout* layout) {
  addChildLayout(layout);
  addItem(layout);
}

void ToolRow::add_gap() {
  gap_at_ = tools_.size();
  invalidate();
}

void ToolRow::addItem(QLayoutItem* item) {
  tools_.push_back(item);
  invalidate();
}

int ToolRow::count() const { return static_cast<int>(tools_.size()) + (lead_ ? 1 : 0); }

QLayoutItem* ToolRow::itemAt(int index) const {
  if (index < 0) return nullptr;
  if (lead_) {
    if (index == 0) return lead_;
    --index;
  }
  return static_cast<std::size_t>(index) < tools_.size() ? tools_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* ToolRow::takeAt(int index) {
  if (index < 0) return nullptr;
  if (lead_) {
    if (index == 0) {
      QLayoutItem* l = lead_;
      lead_ = nullptr;
      invalidate();
      return l;
    }
    --index;
  }
  const auto i = static_cast<std::size_t>(index);
  if (i >= tools_.size()) return nullptr;
  QLayoutItem* item = tools_[i];
  tools_.erase(tools_.begin() + index);
  if (gap_at_ != static_cast<std::size_t>(-1) && i < gap_at_) --gap_at_;
  invalidate();
  return item;
}

int ToolRow::gap() const {
  const int s = spacing();
  return s >= 0 ? s : 6;
}

void ToolRow::invalidate() {
  cached_width_ = -1;
  QLayout::invalidate();
}

int ToolRow::arrange(const QRect& rect, bool apply, int* rows) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  const int space = gap();
  struct Tool {
    QLayoutItem* item;
    QSize size;
    bool right;
  };
  std::vector<Tool> tools;
  int total = 0;
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    if (tools_[i]->isEmpty()) continue;
    QSize s = tools_[i]->sizeHint().expandedTo(tools_[i]->minimumSize());
    s.setWidth(std::min(s.width(), std::max(area.width(), 0)));
    tools.push_back({tools_[i], s, i >= gap_at_});
    total += (tools.size() > 1 ? space : 0) + s.width();
  }
  const bool has_lead = lead_ && !lead_->isEmpty();
  int y = area.top();
  int n_rows = 0;
  bool wrapped = false;
  if (has_lead) {
    const int beside = tools.empty() ? area.width() : area.width() - total - space;
    // A lead that must be read whole (a label never shorter than its text) counts at its width.
    const int narrowest = std::max(narrowest_, lead_->minimumSize().width());
    if (beside >= narrowest || tools.empty()) {
      int h = lead_->hasHeightForWidth() ? lead_->heightForWidth(std::max(beside, 1)) : lead_->sizeHint().height();
      for (const Tool& t : tools) h = std::max(h, t.size.height());
      if (apply) {
        lead_->setGeometry(QRect(area.left(), y, std::max(beside, 0), h));
        int x = area.right() + 1 - total;
        for (const Tool& t : tools) {
          t.item->setGeometry(QRect(x, y + (h - t.size.height()) / 2, t.size.width(), t.size.height()));
          x += t.size.width() + space;
        }
      }
      if (rows) *rows = 1;
      return h + m.top() + m.bottom();
    }
    const int h = lead_->hasHeightForWidth() ? lead_->heightForWidth(area.width()) : lead_->sizeHint().height();
    if (apply) lead_->setGeometry(QRect(area.left(), y, area.width(), h));
    y += h + space;
    n_rows = 1;
    wrapped = true;
  }
  // The tools flow over as many rows as they need.
  std::size_t i = 0;
  while (i < tools.size()) {
    std::size_t end = i;
    int width = 0, h = 0;
    while (end < tools.size()) {
      const int add = (end > i ? space : 0) + tools[end].size.width();
      if (end > i && width + add > area.width()) break;
      width += add;
      h = std::max(h, tools[end].size.height());
      ++end;
    }
    if (apply) {
      int right = 0;  // the width of the tools kept to the right
      for (std::size_t k = i; k < end; ++k)
        if (tools[k].right) right += tools[k].size.width() + space;
      int xl = area.left();
      int xr = area.right() + 1 - std::max(right - space, 0);
      for (std::size_t k = i; k < end; ++k) {
        const Tool& t = tools[k];
        int& x = t.right && !wrapped ? xr : xl;
        t.item->setGeometry(QRect(x, y + (h - t.size.height()) / 2, t.size.width(), t.size.height()));
        x += t.size.width() + space;
      }
    }
    y += h + space;
    ++n_rows;
    i = end;
  }
  if (n_rows > 0) y -= space;
  if (rows) *rows = std::max(n_rows, 1);
  return y - area.top() + m.top() + m.bottom();
}

int ToolRow::heightForWidth(int width) const {
  if (width != cached_width_) {
    cached_height_ = arrange(QRect(0, 0, width, 0), false);
    cached_width_ = width;
  }
  return cached_height_;
}

QSize ToolRow::sizeHint() const {
  const QMargins m = contentsMargins();
  int w = 0, h = 0, n = 0;
  if (lead_ && !lead_->isEmpty()) {
    w = lead_->sizeHint().width();
    h = lead_->sizeHint().height();
    n = 1;
  }
  for (QLayoutItem* t : tools_) {
    if (t->isEmpty()) continue;
    w += (n++ > 0 ? gap() : 0) + t->sizeHint().width();
    h = std::max(h, t->sizeHint().height());
  }
  return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

QSize ToolRow::minimumSize() const {
  const QMargins m = contentsMargins();
  int w = 0, h = 0;
  if (lead_ && !lead_->isEmpty()) {
    w = std::min(narrowest_, lead_->sizeHint().width());
    w = std::max(w, lead_->minimumSize().width());
    h = lead_->minimumSize().height();
  }
  for (QLayoutItem* t : tools_) {
    if (t->isEmpty()) continue;
    w = std::max(w, t->sizeHint().width());
    h = std::max(h, t->sizeHint().height());
  }
  return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

void ToolRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true, &rows_);
}

// ---------------------------------------------------------------- columns

ColumnFitter::ColumnFitter(QTreeView* tree, std::vector<Column> columns, bool user_resizable)
    : QObject(tree), tree_(tree), columns_(std::move(columns)), dragged_(columns_.size(), 0) {
  QHeaderView* h = tree->header();
  h->setStretchLastSection(false);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int c = static_cast<int>(i);
    const bool drag = user_resizable && !columns_[i].stretches;
    h->setSectionResizeMode(c, drag ? QHeaderView::Interactive : QHeaderView::Fixed);
    h->resizeSection(c, columns_[i].width);
  }
  connect(h, &QHeaderView::sectionResized, this, [this](int c, int, int size) {
    if (fitting_ || c < 0 || static_cast<std::size_t>(c) >= columns_.size() || columns_[c].stretches) return;
    dragged_[static_cast<std::size_t>(c)] = size;
    fit_later();  // the stretching ones take up the difference; never below the heading
  });
  if (QAbstractItemModel* model = h->model())
    connect(model, &QAbstractItemModel::headerDataChanged, this, [this] {
      if (!fitting_) fit_later();  // a heading this fit broke in two changes no width
    });
  // The cells' widths count too: measure again once a refill or an edit is over.
  if (QAbstractItemModel* model = tree->model()) {
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { fit_later(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { fit_later(); });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { fit_later(); });
  }
  viewport_ = tree->viewport();
  header_ = h;
  tree->viewport()->installEventFilter(this);
  h->installEventFilter(this);
}

int ColumnFitter::heading_width(int column) const {
  if (!tree_) return 0;
  QHeaderView* h = tree_->header();
  // The section's own size from its contents: the heading's font and padding from the sheet.
  if (static_cast<std::size_t>(column) >= one_line_.size() || one_line_[column].isEmpty())
    return h->sectionSizeHint(column);
  return heading_size(column, one_line_[column]).width();
}

QSize ColumnFitter::heading_size(int column, const QString& text) const {
  QHeaderView* h = tree_->header();
  QStyleOptionHeader opt;
  opt.initFrom(h);
  opt.section = column;
  opt.orientation = Qt::Horizontal;
  opt.text = text;
  opt.fontMetrics = h->fontMetrics();
  return h->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), h);
}

void ColumnFitter::keep_heading(int column) {
  QAbstractItemModel* m = tree_->header()->model();
  const QString shown = m ? m->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString() : QString();
  const auto i = static_cast<std::size_t>(column);
  // A heading the caller set again replaces the one kept; the two-line form is ours.
  if (shown != two_line_[i] || one_line_[i].isEmpty()) one_line_[i] = shown;
  two_line_[i] = break_in_two(one_line_[i]);
}

namespace {

// The margins a view draws around a cell's text.
int cell_margin(const QTreeView* tree) {
  return 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
}

// The wider line of the text broken at the space that makes its longer line shortest.
int two_line_advance(const QFontMetrics& fm, const QString& text) {
  int best = fm.horizontalAdvance(text);
  for (qsizetype at = text.indexOf(QLatin1Char(' ')); at > 0; at = text.indexOf(QLatin1Char(' '), at + 1)) {
    const int wider = std::max(fm.horizontalAdvance(text.left(at)), fm.horizontalAdvance(text.mid(at + 1)));
    best = std::min(best, wider);
  }
  return best;
}

}  // namespace

QScrollArea* frameless_scroll(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  return area;
}

QString break_in_two(const QString& text) {
  qsizetype best = -1;
  for (qsizetype i = 0; i < text.size(); ++i)
    if (text[i] == QLatin1Char(' ') && (best < 0 || std::abs(text.size() - 2 * i) < std::abs(text.size() - 2 * best)))
      best = i;
  if (best <= 0) return text;
  QString out = text;
  out[best] = QLatin1Char('\n');
  return out;
}

int ColumnFitter::content_width(int column) const { return measure(column, false).one_line; }

int ColumnFitter::two_line_width(int column) const { return measure(column, true).two_lines; }

ColumnFitter::CellWidths ColumnFitter::measure(int column, bool two_lines) const {
  QAbstractItemModel* m = tree_ ? tree_->model() : nullptr;
  if (!m) return {};
  // The first rows tell enough; a list of thousands is not measured whole at every refill.
  constexpr int kMeasuredRows = 400;
  // Past this many texts a column's widths are measured afresh, so a long day's names do not pile up.
  constexpr qsizetype kMostKept = 4096;
  const QFont font = tree_->font();
  if (font != measured_font_) {
    measured_.clear();
    measured_font_ = font;
  }
  if (measured_.size() <= static_cast<std::size_t>(column)) measured_.resize(static_cast<std::size_t>(column) + 1);
  QHash<QString, TextWidths>& known = measured_[static_cast<std::size_t>(column)];
  if (known.size() > kMostKept) known.clear();
  const QFontMetrics fm(font);
  CellWidths widest;
  const int rows = std::min(m->rowCount(), kMeasuredRows);
  for (int r = 0; r < rows; ++r) {
    const QString text = m->index(r, column).data(Qt::DisplayRole).toString();
    if (text.isEmpty()) continue;
    auto it = known.find(text);
    if (it == known.end()) it = known.insert(text, TextWidths{fm.horizontalAdvance(text), -1});
    if (two_lines && it->two_lines < 0) it->two_lines = two_line_advance(fm, text);
    widest.one_line = std::max(widest.one_line, it->one_line);
    if (two_lines) widest.two_lines = std::max(widest.two_lines, it->two_lines);
  }
  if (widest.one_line == 0) return {};
  // The cell's margins as the view draws them, and a little air so a whole text never touches.
  const int margin = cell_margin(tree_) + 8;
  widest.one_line += margin;
  widest.two_lines = two_lines ? widest.two_lines + margin : widest.one_line;
  return widest;
}

void ColumnFitter::fit() {
  pending_ = false;
  if (!tree_) return;
  QHeaderView* h = tree_->header();
  const std::size_t n = std::min(columns_.size(), static_cast<std::size_t>(h->count()));
  // Each column wants its heading, its widest cell and its designed width, and needs its heading
  // and its widest cell; it never goes below its heading. With room to spare the columns that do
  // not stretch take what they want and the stretching ones share the rest. Short of room, first
  // every column gives up the designed room beyond its cells, then the stretching ones give way,
  // the widest first (its cut cells show their text as a tooltip), so short texts such as dates
  // and phone numbers stay whole.
  std::vector<int> floor(n), low(n), want(n), need(n), wrapped(n), width(n, 0);
  std::vector<std::size_t> all, stretching, wrapping;
  one_line_.resize(n);
  two_line_.resize(n);
  long long wanted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(i);
    const bool wraps = columns_[i].wraps && tree_->wordWrap();
    CellWidths cells = measure(c, wraps);
    if (columns_[i].most > 0) {
      cells.one_line = std::min(cells.one_line, columns_[i].most);
      cells.two_lines = std::min(cells.two_lines, columns_[i].most);
    }
    const int content = cells.one_line;
    if (wraps) keep_heading(c);
    floor[i] = std::max(heading_width(c), h->minimumSectionSize());
    low[i] = floor[i];
    if (wraps && two_line_[i] != one_line_[i])
      low[i] = std::max(heading_size(c, two_line_[i]).width(), h->minimumSectionSize());
    want[i] = std::max({floor[i], columns_[i].width, content});
    need[i] = std::max(floor[i], content);
    if (!columns_[i].stretches) {
      want[i] = std::max(want[i], dragged_[i]);
      if (dragged_[i] > 0) need[i] = std::max(need[i], dragged_[i]);  // a width the user chose stays
    }
    wrapped[i] = need[i];
    if (wraps) {
      wrapped[i] = std::min(need[i], std::max(low[i], cells.two_lines));
      wrapping.push_back(i);
    }
    width[i] = want[i];
    wanted += want[i];
    all.push_back(i);
    if (columns_[i].stretches) stretching.push_back(i);
  }
  const int frame = 2 * tree_->frameWidth() + tree_->verticalScrollBar()->sizeHint().width();
  int needed = frame, least_whole = frame;
  for (std::size_t i = 0; i < n; ++i) {
    needed += need[i];
    least_whole += wrapped[i];
  }
  if (headings_in_view_ > 0) {
    const int least = std::min(needed, headings_in_view_);
    if (tree_->minimumWidth() != least) tree_->setMinimumWidth(least);
  }
  if (needed != needed_ || least_whole != least_) {
    needed_ = needed;
    least_ = least_whole;
    if (needed_changed_)
      QTimer::singleShot(0, this, [this] {
        if (needed_changed_) needed_changed_();
      });
  }
  // Read after the minimum: a list that grows to it does so at once, and the columns share the
  // width it grew to, not the narrower one it had.
  const int room = tree_->viewport()->width();
  if (wanted <= room) {
    // Room to spare: equal shares of it for the stretching ones on top of what each wants.
    int extra = room - static_cast<int>(wanted);
    for (std::size_t k = 0; k < stretching.size(); ++k) {
      const int rest = static_cast<int>(stretching.size() - k);
      const int add = extra / rest;
      width[stretching[k]] += add;
      extra -= add;
    }
  } else {
    long long excess = wanted - room;
    // The column gives up what it has beyond `down_to`, as far as the excess goes.
    auto take = [&](std::size_t i, int down_to) {
      const int cut = static_cast<int>(std::min<long long>(excess, std::max(width[i] - down_to, 0)));
      width[i] -= cut;
      excess -= cut;
    };
    std::vector<std::size_t> widest_first = all;
    std::stable_sort(widest_first.begin(), widest_first.end(),
                     [&](std::size_t a, std::size_t b) { return width[a] - need[a] > width[b] - need[b]; });
    for (std::size_t i : widest_first) take(i, need[i]);
    // Then texts take a second line, the column that gains most from it first: a long name frees
    // room for a date that would otherwise break on every row.
    std::vector<std::size_t> by_gain = wrapping;
    std::stable_sort(by_gain.begin(), by_gain.end(),
                     [&](std::size_t a, std::size_t b) { return need[a] - wrapped[a] > need[b] - wrapped[b]; });
    for (std::size_t i : by_gain) take(i, wrapped[i]);
    // When the list scrolls sideways even with every stretching column at its heading, cutting
    // them buys nothing: they keep their cells whole and the list scrolls.
    long long least = 0;
    for (std::size_t i = 0; i < n; ++i) least += columns_[i].stretches ? low[i] : wrapped[i];
    if (least > room) excess = 0;
    std::vector<std::size_t> by_width = stretching;
    std::stable_sort(by_width.begin(), by_width.end(),
                     [&](std::size_t a, std::size_t b) { return width[a] > width[b]; });
    for (std::size_t i : by_width) take(i, low[i]);
  }
  fitting_ = true;
  bool resized = false;
  for (std::size_t i = 0; i < n; ++i)
    if (h->sectionSize(static_cast<int>(i)) != width[i]) {
      h->resizeSection(static_cast<int>(i), width[i]);
      resized = true;
    }
  // Rows of their own heights take one or two lines by their columns' new widths.
  if (resized && tree_->wordWrap() && !tree_->uniformRowHeights()) tree_->doItemsLayout();
  // A heading narrower than its one line takes two; the header grows to them.
  if (QAbstractItemModel* m = h->model())
    for (std::size_t i : wrapping) {
      const int c = static_cast<int>(i);
      const QString& text = width[i] < floor[i] ? two_line_[i] : one_line_[i];
      if (m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString() != text)
        m->setHeaderData(c, Qt::Horizontal, text);
    }
  fitting_ = false;
}

void ColumnFitter::keep_headings_in_view(int most) {
  if (most == headings_in_view_) return;
  headings_in_view_ = most;
  if (tree_ && most <= 0) tree_->setMinimumWidth(0);
  fit_later();
}

void ColumnFitter::fit_later() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] { fit(); });
}

bool ColumnFitter::eventFilter(QObject* watched, QEvent* ev) {
  // The watched widgets are told apart by address alone: their Destroy comes while the tree is
  // half torn down, when none of its functions may be called.
  switch (ev->type()) {
    case QEvent::Resize:
      if (watched == viewport_ && tree_) fit();
      break;
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::Show:
      if (watched == header_ && tree_) fit_later();
      break;
    default: break;
  }
  return QObject::eventFilter(watched, ev);
}

// ---------------------------------------------------------------- cell tooltips

namespace {

// Whether the cell shows its text whole: on one line, or on the lines its row is high where the
// tree wraps words.
bool shown_whole(const QTreeView* tree, const QString& text, const QRect& cell) {
  const QFontMetrics fm = tree->fontMetrics();
  const int room = cell.width() - cell_margin(tree);
  if (fm.horizontalAdvance(text) <= room) return true;
  if (!tree->wordWrap() || room <= 0) return false;
  const int lines = std::max(1, cell.height() / std::max(fm.lineSpacing(), 1));
  const QRect whole = fm.boundingRect(QRect(0, 0, room, lines * fm.lineSpacing() * 4), Qt::TextWordWrap, text);
  return whole.width() <= room && whole.height() <= lines * fm.lineSpacing();
}

// One line where the cell's text fits its column, else two; the style elides what two cannot hold.
// A list of rows of their own heights asks every cell of every row for its size at each layout:
// the style's one-line size of a column is worked out once (again after a change of style or font),
// so an arrival in a list of thousands costs a width test per cell.
class OneOrTwoLines : public QStyledItemDelegate {
 public:
  explicit OneOrTwoLines(QTreeView* tree) : QStyledItemDelegate(tree), tree_(tree) { tree->installEventFilter(this); }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (option.font.key() != font_key_) {
      base_.clear();
      font_key_ = option.font.key();
    }
    const bool decorated = index.data(Qt::DecorationRole).isValid() || index.data(Qt::CheckStateRole).isValid();
    const std::uint64_t key = (static_cast<std::uint64_t>(index.column()) << 1) | (decorated ? 1u : 0u);
    auto it = base_.find(key);
    if (it == base_.end()) {
      QStyleOptionViewItem one = option;
      one.features &= ~QStyleOptionViewItem::WrapText;
      it = base_.emplace(key, QStyledItemDelegate::sizeHint(one, index)).first;
    }
    QSize size = it->second;
    if (!tree_) return size;
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return size;
    const QFontMetrics fm = option.fontMetrics;
    const int room = tree_->header()->sectionSize(index.column()) - cell_margin(tree_);
    // Two lines and the cell's margins; a row a style sheet makes high enough already keeps its height.
    if (fm.horizontalAdvance(text) > room) {
      const int margins = 2 * (tree_->style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, tree_) + 1);
      size.setHeight(std::max(size.height(), 2 * fm.lineSpacing() + margins));
    }
    return size;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    const QEvent::Type t = ev->type();
    if (t == QEvent::StyleChange || t == QEvent::FontChange || t == QEvent::PaletteChange || t == QEvent::Polish)
      base_.clear();
    return QStyledItemDelegate::eventFilter(watched, ev);
  }

 private:
  QPointer<QTreeView> tree_;
  mutable std::unordered_map<std::uint64_t, QSize> base_;
  mutable QString font_key_;
};

class CutCellTips : public QObject {
 public:
  explicit CutCellTips(QTreeView* tree) : QObject(tree), tree_(tree) { tree->viewport()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    if (ev->type() != QEvent::ToolTip || !tree_ || watched != tree_->viewport())
      return QObject::eventFilter(watched, ev);
    auto* help = static_cast<QHelpEvent*>(ev);
    const QModelIndex index = tree_->indexAt(help->pos());
    if (!index.isValid() || index.data(Qt::ToolTipRole).isValid()) return QObject::eventFilter(watched, ev);
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect cell = tree_->visualRect(index);
    if (text.isEmpty() || shown_whole(tree_, text, cell)) {
      QToolTip::hideText();
      ev->ignore();
      return true;
    }
    QToolTip::showText(help->globalPos(), plain_tip(text), tree_->viewport(), cell);
    return true;
  }

 private:
  QPointer<QTreeView> tree_;
};

}  // namespace

namespace {

class RowsHigh : public QObject {
 public:
  RowsHigh(QTreeView* tree, int rows) : QObject(tree), tree_(tree), rows_(rows) {
    tree->installEventFilter(this);
    tree->header()->installEventFilter(this);
    fit();
  }

 protected:
  bool eventFilter(QObject*, QEvent* ev) override {
    switch (ev->type()) {
      case QEvent::Polish:
      case QEvent::Show:
      case QEvent::FontChange:
      case QEvent::StyleChange: QTimer::singleShot(0, this, [this] { fit(); }); break;
      default: break;
    }
    return false;
  }

 private:
  void fit() {
    if (!tree_) return;
    QStyleOptionViewItem opt;
    opt.initFrom(tree_);
    opt.font = tree_->font();
    opt.fontMetrics = QFontMetrics(opt.font);
    opt.text = QStringLiteral("Ag");
    opt.features |= QStyleOptionViewItem::HasDisplay;
    int row = tree_->style()->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), tree_).height();
    if (QAbstractItemModel* m = tree_->model(); m && m->rowCount() > 0) row = std::max(row, tree_->sizeHintForRow(0));
    row = std::max(row, opt.fontMetrics.height());
    const int head = tree_->header()->isHidden() ? 0 : tree_->header()->sizeHint().height();
    const int frame = 2 * tree_->frameWidth();
    const int bar = tree_->horizontalScrollBar()->isVisible() ? tree_->horizontalScrollBar()->sizeHint().height() : 0;
    const int want = head + rows_ * row + frame + bar;
    if (tree_->minimumHeight() != want) tree_->setMinimumHeight(want);
  }

  QPointer<QTreeView> tree_;
  int rows_;
};

}  // namespace

void keep_rows_high(QTreeView* tree, int rows) {
  if (tree) new RowsHigh(tree, rows);
}

void show_cut_cells_as_tooltips(QTreeView* tree) {
  if (tree) new CutCellTips(tree);
}

void rows_of_one_or_two_lines(QTreeView* tree) {
  if (!tree) return;
  tree->setWordWrap(true);
  tree->setUniformRowHeights(false);
  tree->setItemDelegate(new OneOrTwoLines(tree));
}

QSize within_screen(const QWidget* widget, QSize size) {
  const QScreen* screen = widget ? widget->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return size;
  constexpr int kFrameWidth = 16, kFrameHeight = 48;  // a window manager's borders and title bar
  const QRect room = screen->availableGeometry();
  return size.boundedTo(QSize(std::max(room.width() - kFrameWidth, 0), std::max(room.height() - kFrameHeight, 0)));
}

}  // namespace vx
