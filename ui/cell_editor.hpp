#pragma once
// The inline cell edit of a result list: an entry over the double-clicked cell, committed by
// Return or by the focus leaving it, cancelled by Escape, whichever comes first. The dashboard's
// result panel, the patient card and the advanced editor share it; the commit is the
// application's commit_cell_edit.
#include <QLineEdit>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class VexalLISApp;
class MessageSink;

class CellEditor : public QLineEdit {
  Q_OBJECT
 public:
  CellEditor(QWidget* viewport, std::function<void(const QString&)> commit);
  void commit();
  void cancel();

 protected:
  void keyPressEvent(QKeyEvent* ev) override;
  void focusOutEvent(QFocusEvent* ev) override;

 private:
  void finish();
  std::function<void(const QString&)> commit_;
  bool done_ = false;
};

// What the edit needs to know of the list it works on.
struct CellEditTarget {
  QTreeWidget* tree = nullptr;
  std::string key;                        // the session shown
  std::vector<std::string_view> columns;  // the column names, by position ("name", "value", ...)
  int id_role = 0;                        // the item data role of column 0 that holds the row id
  std::function<void()> refresh;          // after a committed edit
  std::shared_ptr<MessageSink> messages;  // the box of a failed save
};

// The result list of the patient card and the advanced editor: its columns by name, and the list
// refilled from the session's visible rows (the row id of each in `id_role` of column 0).
extern const std::vector<std::string_view> kResultListColumns;
void fill_result_list(VexalLISApp& app, QTreeWidget* tree, const std::string& key, int id_role);

// Starts the edit of `column` of `item`; nothing for a column that is not editable, an item
// without a row of the session, or a session that has gone. The entry, else nullptr.
CellEditor* edit_tree_value(VexalLISApp& app, const CellEditTarget& target, QTreeWidgetItem* item, int column);

}  // namespace vx
