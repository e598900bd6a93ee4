#include "ui/result_list_widget.hpp"

#include <QHeaderView>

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
  left_.assign(columns.size(), false);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const ResultColumn& c = columns[static_cast<std::size_t>(i)];
    left_[static_cast<std::size_t>(i)] = c.align_left;
    headerItem()->setTextAlignment(i, c.align_left ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    header()->setSectionResizeMode(i, c.stretch ? QHeaderView::Stretch : QHeaderView::Interactive);
    if (!same) setColumnWidth(i, std::max(c.width, c.min_width));
  }
}

void ResultListWidget::set_rows(const std::vector<ResultListRow>& rows) {
  setUpdatesEnabled(false);
  clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& r : rows) {
    auto* item = new QTreeWidgetItem();
    item->setData(0, kKeyRole, QString::fromStdString(r.key));
    for (std::size_t i = 0; i < r.values.size() && i < left_.size(); ++i) {
      int col = static_cast<int>(i);
      item->setText(col, QString::fromStdString(r.values[i]));
      item->setTextAlignment(col, left_[i] ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    }
    items.push_back(item);
  }
  addTopLevelItems(items);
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
