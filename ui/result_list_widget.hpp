#pragma once
// The classic result list widget: shows the columns and rows that ui_model/result_list computes,
// one row per session with the session key as its id, extended selection.
#include <QTreeWidget>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui_model/result_list.hpp"

namespace vx {

class ResultListWidget : public QTreeWidget {
  Q_OBJECT
 public:
  explicit ResultListWidget(QWidget* parent = nullptr);

  void set_columns(const std::vector<ResultColumn>& columns);
  // Replaces every row (the selection goes with them); the items are reused, and a row given
  // again with its version is left as it is.
  void set_rows(const std::vector<ResultListRow>& rows);
  void set_row_refs(const std::vector<const ResultListRow*>& rows);
  // A heading shown on the list, when it has that column.
  void set_heading(const std::string& column, const QString& text);

  std::vector<std::string> selected_keys() const;  // in row order
  // The single-patient print's selection: that row alone, focused and scrolled into view.
  bool select_key(const std::string& key);
  std::vector<std::pair<std::string, int>> column_widths() const;
  const std::vector<std::string>& column_ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
  std::vector<bool> left_;
  bool realign_ = false;  // the columns or their alignments changed since the rows were set
  struct Shown {
    QTreeWidgetItem* item = nullptr;
    std::uint64_t version = 0;
    int place = 0;           // its row since the last set_rows
    std::uint64_t seen = 0;  // the set_rows that last gave its key
  };
  std::unordered_map<std::string, Shown> by_key_;  // one item per key
  std::vector<QTreeWidgetItem*> repeats_;          // items of a key given twice in one set_rows
  std::uint64_t sets_ = 0;
};

}  // namespace vx
