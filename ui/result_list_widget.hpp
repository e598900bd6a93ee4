#pragma once
// The classic result list widget: shows the columns and rows that ui_model/result_list computes,
// one row per session with the session key as its id, extended selection.
#include <QTreeWidget>

#include <string>
#include <utility>
#include <vector>

#include "ui_model/result_list.hpp"

namespace vx {

class ResultListWidget : public QTreeWidget {
  Q_OBJECT
 public:
  explicit ResultListWidget(QWidget* parent = nullptr);

  void set_columns(const std::vector<ResultColumn>& columns);
  // Replaces every row (the selection goes with them); the items are reused.
  void set_rows(const std::vector<ResultListRow>& rows);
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
  bool realign_ = false;  // the column alignments changed since the rows were set
};

}  // namespace vx
