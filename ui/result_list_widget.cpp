#include "ui/result_list_widget.hpp"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>

#include <algorithm>

namespace vx {

namespace {
constexpr int kKeyRole = Qt::UserRole + 1;
}

ResultListWidget::ResultListWidget(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSortingEnabled(false);  // the order is the computed one
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  header()->setStretchLastSection(false);
  header()->setMinimumSectionSize(kResultColumnMinWidth);
  header()->setDefaultAlignment(Qt::AlignCenter);
}

void ResultListWidget::set_columns(const std::vector<ResultColumn>& columns) {
  std::vector<std::string> ids;
  ids.reserve(columns.size());
  for (const auto& c : columns) ids.push_back(c.id);
  QStringList headings;
  for (const auto& c : columns) headings << QString::fromStdString(c.heading);
  const bool same = ids == ids_;
  if (!same) {
    setColumnCount(static_cast<int>(columns.size()));
    ids_ = std::move(ids);
  }
  setHeaderLabels(headings);
  std::vector<bool> left(columns.size(), false);
  for (std::size_t i = 0; i < columns.size(); ++i) left[i] = columns[i].align_left;
  // The rows kept take the new columns and alignments at the next set_rows, whatever their version.
  if (!same || left != left_) realign_ = true;
  left_ = std::move(left);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const ResultColumn& c = columns[static_cast<std::size_t>(i)];
    headerItem()->setTextAlignment(i, c.align_left ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    header()->setSectionResizeMode(i, c.stretch ? QHeaderView::Stretch : QHeaderView::Interactive);
    if (!same) setColumnWidth(i, std::max(c.width, c.min_width));
  }
}

void ResultListWidget::set_rows(const std::vector<ResultListRow>& rows) {
  std::vector<const ResultListRow*> refs;
  refs.reserve(rows.size());
  for (const ResultListRow& r : rows) refs.push_back(&r);
  set_row_refs(refs);
}

void ResultListWidget::set_row_refs(const std::vector<const ResultListRow*>& rows) {
  setUpdatesEnabled(false);
  // As a new list: nothing selected and no current row. The items themselves are used again,
  // found by key: under a flood every new session moves all the others down a place, and
  // writing each item's texts anew, or taking them all out and back, was most of a rebuild.
  if (selectionModel()) selectionModel()->clear();
  if (static_cast<std::size_t>(topLevelItemCount()) != by_key_.size() + repeats_.size()) {
    clear();  // changed behind this class's back
    by_key_.clear();
    repeats_.clear();
  }
  const std::uint64_t set = ++sets_;
  const int columns = static_cast<int>(left_.size());
  std::vector<QTreeWidgetItem*> order;
  order.reserve(rows.size());
  std::vector<int> fresh_places;  // where new items go, ascending
  std::vector<QTreeWidgetItem*> repeats;
  bool kept_in_order = repeats_.empty();  // the items kept keep their order among themselves
  int last_place = -1;
  for (const ResultListRow* row : rows) {
    auto [it, added] = by_key_.try_emplace(row->key);
    Shown& shown = it->second;
    QTreeWidgetItem* item = nullptr;
    bool fresh = added;
    if (added) {
      item = shown.item = new QTreeWidgetItem();
      item->setData(0, kKeyRole, QString::fromStdString(row->key));
      fresh_places.push_back(static_cast<int>(order.size()));
    } else if (shown.seen == set) {
      item = new QTreeWidgetItem();  // the key once more: an item of its own
      item->setData(0, kKeyRole, QString::fromStdString(row->key));
      fresh = true;
      repeats.push_back(item);
      kept_in_order = false;
    } else {
      item = shown.item;
      if (shown.place < last_place) kept_in_order = false;
      last_place = shown.place;
    }
    if (fresh || realign_ || row->version == 0 || row->version != shown.version) {
      const int texts = std::min(static_cast<int>(row->values.size()), columns);
      for (int col = 0; col < texts; ++col) {
        const QString text = QString::fromStdString(row->values[static_cast<std::size_t>(col)]);
        if (fresh || item->text(col) != text) item->setText(col, text);
        if (fresh || realign_)
          item->setTextAlignment(
              col, left_[static_cast<std::size_t>(col)] ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
      }
      if (!fresh)  // what the row no longer has, as a new item would not have it
        for (int col = texts; col < item->columnCount(); ++col)
          if (!item->text(col).isEmpty()) item->setText(col, QString());
    }
    if (item == shown.item) {
      shown.version = row->version;
      shown.place = static_cast<int>(order.size());
      shown.seen = set;
    }
    order.push_back(item);
  }
  realign_ = false;
  std::vector<QTreeWidgetItem*> gone;
  if (by_key_.size() != order.size() - repeats.size()) {  // some key was not given this time
    for (auto it = by_key_.begin(); it != by_key_.end();) {
      if (it->second.seen != set) {
        gone.push_back(it->second.item);
        it = by_key_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (QTreeWidgetItem* r : repeats_) gone.push_back(r);
  repeats_ = std::move(repeats);

  // A few new rows among the kept ones in their order (new sessions on top, as a flood brings
  // them) go in where they belong; any other change takes every item out and back in order.
  constexpr std::size_t kFewChanges = 8;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < fresh_places.size(); ++i)
    if (i == 0 || fresh_places[i] != fresh_places[i - 1] + 1) ++runs;
  const int scrolled = verticalScrollBar()->value();
  if (kept_in_order && runs <= kFewChanges && gone.size() <= kFewChanges) {
    for (QTreeWidgetItem* item : gone) delete item;  // leaves the tree by itself
    for (std::size_t i = 0; i < fresh_places.size();) {
      std::size_t j = i + 1;
      while (j < fresh_places.size() && fresh_places[j] == fresh_places[j - 1] + 1) ++j;
      QList<QTreeWidgetItem*> run;
      run.reserve(static_cast<qsizetype>(j - i));
      for (std::size_t k = i; k < j; ++k) run.push_back(order[static_cast<std::size_t>(fresh_places[k])]);
      insertTopLevelItems(fresh_places[i], run);
      i = j;
    }
  } else {
    invisibleRootItem()->takeChildren();  // the items are all in `order` or in `gone`
    for (QTreeWidgetItem* item : gone) delete item;
    addTopLevelItems(QList<QTreeWidgetItem*>(order.begin(), order.end()));
  }
  if (!fresh_places.empty() || !gone.empty()) verticalScrollBar()->setValue(scrolled);
  setUpdatesEnabled(true);
}

void ResultListWidget::set_heading(const std::string& column, const QString& text) {
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == column) headerItem()->setText(static_cast<int>(i), text);
}

std::vector<std::string> ResultListWidget::selected_keys() const {
  std::vector<std::string> keys;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item->isSelected()) keys.push_back(item->data(0, kKeyRole).toString().toStdString());
  }
  return keys;
}

bool ResultListWidget::select_key(const std::string& key) {
  const QString k = QString::fromStdString(key);
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item->data(0, kKeyRole).toString() != k) continue;
    clearSelection();
    item->setSelected(true);
    setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    scrollToItem(item);
    return true;
  }
  return false;
}

std::vector<std::pair<std::string, int>> ResultListWidget::column_widths() const {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < ids_.size(); ++i) out.emplace_back(ids_[i], columnWidth(static_cast<int>(i)));
  return out;
}

}  // namespace vx
