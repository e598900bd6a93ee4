#include "ui/result_list_widget.hpp"

#include <QHeaderView>
#include <QItemSelectionModel>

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
  if (left != left_) realign_ = true;  // the rows kept take the new alignments at the next set_rows
  left_ = std::move(left);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const ResultColumn& c = columns[static_cast<std::size_t>(i)];
    headerItem()->setTextAlignment(i, c.align_left ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    header()->setSectionResizeMode(i, c.stretch ? QHeaderView::Stretch : QHeaderView::Interactive);
    if (!same) setColumnWidth(i, std::max(c.width, c.min_width));
  }
}

void ResultListWidget::set_rows(const std::vector<ResultListRow>& rows) {
  setUpdatesEnabled(false);
  // As a new list: nothing selected and no current row. The items themselves are used again,
  // since making one per session at each rebuild was most of a rebuild's cost under a flood.
  if (selectionModel()) selectionModel()->clear();
  const int want = static_cast<int>(rows.size());
  while (topLevelItemCount() > want) delete takeTopLevelItem(topLevelItemCount() - 1);
  const int kept = topLevelItemCount();
  const int columns = static_cast<int>(left_.size());
  QList<QTreeWidgetItem*> added;
  added.reserve(want > kept ? want - kept : 0);
  for (int r = 0; r < want; ++r) {
    const ResultListRow& row = rows[static_cast<std::size_t>(r)];
    const bool fresh = r >= kept;
    QTreeWidgetItem* item = fresh ? new QTreeWidgetItem() : topLevelItem(r);
    const QString key = QString::fromStdString(row.key);
    if (fresh || item->data(0, kKeyRole).toString() != key) item->setData(0, kKeyRole, key);
    const int texts = std::min(static_cast<int>(row.values.size()), columns);
    for (int col = 0; col < texts; ++col) {
      const QString text = QString::fromStdString(row.values[static_cast<std::size_t>(col)]);
      if (fresh || item->text(col) != text) item->setText(col, text);
      if (fresh || realign_)
        item->setTextAlignment(col, left_[static_cast<std::size_t>(col)] ? Qt::AlignLeft | Qt::AlignVCenter
                                                                          : Qt::AlignCenter);
    }
    if (!fresh)  // what the row no longer has, as a new item would not have it
      for (int col = texts; col < item->columnCount(); ++col)
        if (!item->text(col).isEmpty()) item->setText(col, QString());
    if (fresh) added.push_back(item);
  }
  realign_ = false;
  addTopLevelItems(added);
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
