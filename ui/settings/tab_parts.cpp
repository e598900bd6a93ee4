/*
 * Gives the settings tabs small widget helpers, a filter that wraps tab titles, and a two-column
 * layout that can stack its columns. The layout answers heightForWidth and carries out setGeometry
 * from the same choice of form, column widths and item heights, so the height it asks for matches
 * what it then places. That height is cached for one width until invalidate drops it. The title
 * filter measures the tab bar again when the size, font or style changes, starting each time from
 * the titles it saved.
 */
#include "ui/settings/tab_parts.hpp"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/fitting.hpp"

#include <algorithm>
#include <cstdlib>

#include "ui/style_manager.hpp"
#include "ui/plain_text.hpp"

namespace vx {

ImageCache& settings_icons() {
  static ImageCache icons;
  return icons;
}

QPushButton* named_button(QWidget* parent, const char* name, const std::string& icon, const QString& caption,
                          const char* style) {
  QPushButton* b = make_button(parent, settings_icons(), icon, caption, style);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// The code lives in column 0 under Qt::UserRole; a null item, or one without that data, gives an
// empty string.
QString row_code(const QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toString() : QString(); }

std::string selected_row_code(const QTreeWidget* list) {
  const auto selected = list->selectedItems();
  return selected.isEmpty() ? std::string() : row_code(selected.front()).toStdString();
}

// Qt keeps the current row and the selected row apart, so both are set. `item` must not be null.
void select_row(QTreeWidget* list, QTreeWidgetItem* item) {
  list->setCurrentItem(item);
  item->setSelected(true);
  list->setFocus();
  list->scrollToItem(item);
}

// A layout the frame already has is reused, since a widget can hold only one. The scroll area
// takes ownership of `tab`.
void place_tab(QWidget* frame, QWidget* tab) {
  QLayout* outer = frame->layout() ? frame->layout() : new QVBoxLayout(frame);
  auto* scroll = frameless_scroll(frame);
  scroll->setWidget(tab);
  outer->addWidget(scroll);
}

QLabel* note_label(QWidget* parent, const QString& text, const char* colour) {
  auto* l = plain_label(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(colour)));
  return l;
}

void add_captioned(QVBoxLayout* into, QWidget* parent, const QString& caption, QWidget* field) {
  auto* l = plain_label(caption, parent);
  l->setBuddy(field);
  into->addWidget(l);
  into->addWidget(field);
}

}  // namespace vx

namespace vx {

namespace {

int inner(int length, const QMargins& m, bool across) {
  return length - (across ? m.left() + m.right() : m.top() + m.bottom());
}

// A child of the tab widget, which deletes it. `titles_` holds the unbroken titles by tab index.
class TitleWrapper : public QObject {
 public:
  explicit TitleWrapper(QTabWidget* tabs) : QObject(tabs), tabs_(tabs) {
    for (int i = 0; i < tabs->count(); ++i) titles_ << tabs->tabText(i);
    tabs->installEventFilter(this);
    tabs->tabBar()->installEventFilter(this);
    fit();
  }

 protected:
  // The events are only observed and still reach their widget. The bar's own Resize is left out,
  // as changing titles can resize the bar.
  bool eventFilter(QObject* watched, QEvent* ev) override {
    const QEvent::Type t = ev->type();
    if ((watched == tabs_ && t == QEvent::Resize) || t == QEvent::FontChange || t == QEvent::StyleChange ||
        (watched == tabs_ && t == QEvent::Show))
      fit();
    return QObject::eventFilter(watched, ev);
  }

 private:
  void set(int i, const QString& text) {
    if (tabs_->tabText(i) != text) tabs_->setTabText(i, text);
  }
  // `busy_` stops a nested call if changing a title sends an event back here. When tabs were added
  // or removed the saved titles no longer match by index, so nothing is touched.
  void fit() {
    if (busy_ || tabs_->count() != titles_.size()) return;
    busy_ = true;
    QTabBar* bar = tabs_->tabBar();
    const int room = tabs_->contentsRect().width();
    // Starting from one-line titles lets a tab go back to one line once there is room.
    for (int i = 0; i < titles_.size(); ++i) set(i, titles_[i]);
    // The widest tab takes two lines first: the others keep theirs as long as they can.
    while (bar->sizeHint().width() > room) {
      int widest = -1;
      for (int i = 0; i < titles_.size(); ++i) {
        // Skips tabs already wrapped and titles that cannot be broken. Each pass therefore wraps
        // one more tab, and the loop ends even when the bar never fits.
        if (tabs_->tabText(i) != titles_[i] || break_in_two(titles_[i]) == titles_[i]) continue;
        if (widest < 0 || bar->tabRect(i).width() > bar->tabRect(widest).width()) widest = i;
      }
      if (widest < 0) break;
      set(widest, break_in_two(titles_[widest]));
    }
    busy_ = false;
  }

  QTabWidget* tabs_;
  QStringList titles_;
  bool busy_ = false;
};

}  // namespace

// Call it after the tabs are added, since the titles are copied at once.
void wrap_tab_titles(QTabWidget* tabs) {
  if (tabs) new TitleWrapper(tabs);
}

SideBySide::SideBySide(int gap, QWidget* parent) : QLayout(parent), gap_(std::max(gap, 0)) { setSpacing(6); }

// Deletes the layout items only; a QWidgetItem does not own its widget, which belongs to its
// parent widget.
SideBySide::~SideBySide() {
  for (auto& column : columns_)
    for (Entry& e : column) delete e.item;
}

void SideBySide::add(int column, QWidget* widget, bool grows) {
  addChildWidget(widget);
  columns_[column == 0 ? 0 : 1].push_back({new QWidgetItem(widget), grows});
  invalidate();
}

// At least 1 each, so that the division in widths() never has a zero divisor.
void SideBySide::set_stretch(int first, int second) {
  stretch_[0] = std::max(first, 1);
  stretch_[1] = std::max(second, 1);
  invalidate();
}

void SideBySide::addItem(QLayoutItem* item) {
  columns_[0].push_back({item, false});
  invalidate();
}

int SideBySide::count() const { return static_cast<int>(columns_[0].size() + columns_[1].size()); }

// Indexes run through the first column, then the second: with two items in the first, index 3 is
// the second column's item 1. Past the end it gives null, which is how Qt's loops over a layout
// stop.
QLayoutItem* SideBySide::itemAt(int index) const {
  if (index < 0) return nullptr;
  const auto i = static_cast<std::size_t>(index);
  if (i < columns_[0].size()) return columns_[0][i].item;
  if (i - columns_[0].size() < columns_[1].size()) return columns_[1][i - columns_[0].size()].item;
  return nullptr;
}

// The caller owns the returned item, as the destructor no longer sees it. Returning right after
// the erase matters, because the iterator is then invalid.
QLayoutItem* SideBySide::takeAt(int index) {
  QLayoutItem* item = itemAt(index);
  if (!item) return nullptr;
  for (auto& column : columns_)
    for (auto it = column.begin(); it != column.end(); ++it)
      if (it->item == item) {
        column.erase(it);
        invalidate();
        return item;
      }
  return nullptr;
}

int SideBySide::narrowest(int column) const {
  int w = 0;
  for (const Entry& e : columns_[column])
    if (!e.item->isEmpty()) w = std::max(w, e.item->minimumSize().width());
  return w;
}

// With minimum widths of 300 and 200 and a gap of 16, the columns stand beside each other from an
// inner width of 516.
bool SideBySide::side_by_side(int inner_width) const {
  if (columns_[0].empty() || columns_[1].empty()) return true;
  return narrowest(0) + gap_ + narrowest(1) <= inner_width;
}

// Shares by stretch, then corrects for the minimums. An inner width of 816 with a gap of 16 leaves
// 800; a stretch of 3 to 1 gives 600 and 200, and if the second needs 250 the result is 550 and
// 250.
std::pair<int, int> SideBySide::widths(int inner_width) const {
  const int room = std::max(inner_width - gap_, 0);
  const int least0 = narrowest(0), least1 = narrowest(1);
  int first = std::max(room * stretch_[0] / (stretch_[0] + stretch_[1]), least0);
  int second = room - first;
  if (second < least1) {
    second = least1;
    first = std::max(room - second, least0);
  }
  return {first, second};
}

// `whole`: as high as its content, a scroll area as high as the widget it scrolls.
int SideBySide::height_of(const Entry& e, int width, bool whole) const {
  const int least = e.item->minimumSize().height();
  // A growing item counts with its minimum here; place() adds its share of the spare height later.
  if (e.grows && !whole) return least;
  // A scroll area's own size hint does not give the full height of its content, so the content is
  // measured at the width left inside the frame.
  if (auto* area = qobject_cast<QScrollArea*>(e.item->widget()); area && area->widget()) {
    QWidget* content = area->widget();
    const int frame = 2 * area->frameWidth();
    const int h = content->hasHeightForWidth() ? content->heightForWidth(width - frame) : content->sizeHint().height();
    return std::max({least, h + frame, content->minimumSizeHint().height() + frame});
  }
  const int h = e.item->hasHeightForWidth() ? e.item->heightForWidth(width) : e.item->sizeHint().height();
  return std::max(least, h);
}

int SideBySide::column_height(int column, int width, bool whole) const {
  int h = 0, shown = 0;
  for (const Entry& e : columns_[column]) {
    if (e.item->isEmpty()) continue;
    h += height_of(e, width, whole);
    ++shown;
  }
  return h + std::max(shown - 1, 0) * spacing();
}

int SideBySide::heightForWidth(int width) const {
  // The cache holds one width, margins included. Anything that changes a height must go through
  // invalidate().
  if (width == cached_width_) return cached_height_;
  const QMargins m = contentsMargins();
  const int w = inner(width, m, true);
  int h = 0;
  if (side_by_side(w)) {
    const auto [first, second] = widths(w);
    h = std::max(column_height(0, first, false), column_height(1, second, false));
  } else {
    h = column_height(0, w, true) + gap_ + column_height(1, w, true);
  }
  cached_width_ = width;
  cached_height_ = h + m.top() + m.bottom();
  return cached_height_;
}

QSize SideBySide::sizeHint() const {
  const QMargins m = contentsMargins();
  int w = gap_, h = 0;
  for (const auto& column : columns_) {
    int cw = 0, ch = 0;
    for (const Entry& e : column) {
      if (e.item->isEmpty()) continue;
      cw = std::max(cw, e.item->sizeHint().width());
      ch += e.item->sizeHint().height() + spacing();
    }
    w += cw;
    h = std::max(h, ch);
  }
  return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

// The width is that of the wider column, not the sum: minimums of 300 and 200 give 300 plus
// margins. Asking for the sum would keep the layout from ever getting narrow enough to stack.
QSize SideBySide::minimumSize() const {
  const QMargins m = contentsMargins();
  const int w = std::max(narrowest(0), narrowest(1));
  int h = 0;
  for (int c = 0; c < 2; ++c) {
    int ch = 0;
    for (const Entry& e : columns_[c])
      if (!e.item->isEmpty()) ch += e.item->minimumSize().height() + spacing();
    h = std::max(h, ch);
  }
  return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

void SideBySide::invalidate() {
  cached_width_ = -1;
  QLayout::invalidate();
}

// The column's widgets from the top of `rect`; its growing ones share what the others leave.
void SideBySide::place(int column, const QRect& rect, bool whole) const {
  // Hidden items get a 0 here too, so that the indexes match those of the column.
  std::vector<int> heights;
  int used = 0, growing = 0;
  for (const Entry& e : columns_[column]) {
    const int h = e.item->isEmpty() ? 0 : height_of(e, rect.width(), whole);
    heights.push_back(h);
    if (!e.item->isEmpty()) {
      used += h + (used > 0 ? spacing() : 0);
      if (e.grows) ++growing;
    }
  }
  int extra = std::max(rect.height() - used, 0);
  int y = rect.y();
  for (std::size_t i = 0; i < columns_[column].size(); ++i) {
    const Entry& e = columns_[column][i];
    if (e.item->isEmpty()) continue;
    int h = heights[i];
    // Dividing what remains by the growing items still to come loses no pixel to rounding: 100
    // among three gives 33, 33 and 34.
    if (e.grows && growing > 0) {
      const int add = extra / growing;
      h += add;
      extra -= add;
      --growing;
    }
    e.item->setGeometry(QRect(rect.x(), y, rect.width(), h));
    y += h + spacing();
  }
}

void SideBySide::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect r = rect.marginsRemoved(contentsMargins());
  // Decided afresh at each geometry, with the same test as heightForWidth.
  stacked_ = !side_by_side(r.width());
  if (!stacked_) {
    const auto [first, second] = widths(r.width());
    place(0, QRect(r.x(), r.y(), first, r.height()), false);
    place(1, QRect(r.x() + first + gap_, r.y(), second, r.height()), false);
    return;
  }
  // With heights of 300 and 200, a gap of 16 and a page of 600, the first column gets 384 and the
  // second keeps 200. On a lower page both keep their full heights and run past the rectangle.
  const int top = column_height(0, r.width(), true);
  const int bottom = column_height(1, r.width(), true);
  // What the page has beyond both goes to the first.
  const int first = std::max(top, r.height() - gap_ - bottom);
  place(0, QRect(r.x(), r.y(), r.width(), first), true);
  place(1, QRect(r.x(), r.y() + first + gap_, r.width(), bottom), true);
}

}  // namespace vx
