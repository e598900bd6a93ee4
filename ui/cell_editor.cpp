/*
 * Lets a result list be edited in place: a line edit laid over one cell hands its text to a commit
 * callback. An edit starts in edit_tree_value, which turns the column into a field name, finds the
 * row by the id stored on the item, and places a filled entry over the cell. The entry ends once,
 * by commit or cancel, and the callback then saves through the application and queues a refill of
 * the list. fill_result_list stores the ids that this lookup needs.
 */
#include "ui/cell_editor.hpp"

#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "patients/patient_editor.hpp"
#include "ui_model/patient_card.hpp"
#include "ui/plain_text.hpp"

namespace vx {

CellEditor::CellEditor(QWidget* viewport, std::function<void(const QString&)> commit)
    : QLineEdit(viewport), commit_(std::move(commit)) {
  setObjectName(QStringLiteral("cell_editor"));
  connect(this, &QLineEdit::returnPressed, this, &CellEditor::commit);
}

void CellEditor::commit() {
  // finish hides the entry, which takes its focus away and brings focusOutEvent back here. done_
  // is set before that, so Return saves once and Escape does not save at all.
  if (done_) return;
  done_ = true;
  // The text is taken and the entry put away before the callback runs, because the callback may
  // open a message box.
  const QString text = this->text();
  finish();
  try {
    commit_(text);
  } catch (...) {
    log_caught("the cell edit's commit");
  }
}

void CellEditor::cancel() {
  if (done_) return;
  done_ = true;
  finish();
}

void CellEditor::finish() {
  hide();
  // Deletion waits for the event loop, as this runs inside the entry's own key and focus handlers.
  deleteLater();
}

void CellEditor::keyPressEvent(QKeyEvent* ev) {
  if (ev->key() == Qt::Key_Escape) {
    cancel();
    ev->accept();
    return;
  }
  QLineEdit::keyPressEvent(ev);
}

void CellEditor::focusOutEvent(QFocusEvent* ev) {
  QLineEdit::focusOutEvent(ev);
  // The entry's context menu takes the focus with the popup reason; committing then would close
  // the edit under the open menu.
  if (ev->reason() != Qt::PopupFocusReason) commit();
}

const std::vector<std::string_view> kResultListColumns = {"code",      "name", "value", "unit",
                                                          "reference", "flag", "source"};

void fill_result_list(VexalLISApp& app, QTreeWidget* tree, const std::string& key, int id_role) {
  // A list filled the first time shows its patient from the first row; a refill keeps its place.
  const bool first = tree->topLevelItemCount() == 0;
  tree->clear();
  // The list is already empty here, so a key that cannot be prepared leaves no rows of the former
  // patient.
  if (!app.prepare_patient_card(key)) return;
  const auto rows = app.visible_rows(key);
  if (!rows) return;
  auto qs = [](const std::string& s) { return QString::fromStdString(s); };
  for (const card::ResultLine& l : card::result_lines(*rows, app.patient_workspace().data())) {
    auto* item = new QTreeWidgetItem(
        tree, {qs(l.code), qs(l.name), qs(l.value), qs(l.unit), qs(l.reference), qs(l.flag), qs(l.source)});
    item->setData(0, id_role, qs(l.id));
    for (int c : {0, 2, 3, 5, 6}) item->setTextAlignment(c, Qt::AlignCenter);
    if (l.error || l.custom) {
      const QColor bg(l.error ? QStringLiteral("#fff1f2") : QStringLiteral("#ecfeff"));
      for (int c = 0; c < 7; ++c) {
        item->setBackground(c, bg);
        if (l.error) item->setForeground(c, QColor(QStringLiteral("#b91c1c")));
        if (l.error) item->setToolTip(c, plain_tip(qs(l.error_text)));  // the row says why it has no value
      }
    }
  }
  if (first) tree->scrollToTop();
}

CellEditor* edit_tree_value(VexalLISApp& app, const CellEditTarget& target, QTreeWidgetItem* item, int column) {
  if (!target.tree || !item || column < 0 || static_cast<std::size_t>(column) >= target.columns.size()) return nullptr;
  const auto field = editor::cell_field(target.columns[static_cast<std::size_t>(column)]);
  if (!field) return nullptr;
  const std::string row_id = item->data(0, target.id_role).toString().toStdString();
  const ojson* session = app.current_sessions().peek(target.key);
  if (!session) return nullptr;
  ojson copy = *session;  // row_by_id wants a record it may point into
  const ojson* row = editor::row_by_id(copy, row_id);
  if (!row) return nullptr;
  QRect box = target.tree->visualItemRect(item);
  box.setLeft(target.tree->header()->sectionViewportPosition(column));
  // A narrow column still gets an entry 90 px wide: a section of 40 gives 90, one of 140 stays
  // 140.
  box.setWidth(std::max(90, target.tree->header()->sectionSize(column)));
  const std::string f(*field);
  // The row is remembered by id and not by item, since a refill during the edit deletes the items.
  // target is copied, while app is held by reference and must outlive the entry.
  auto* entry = new CellEditor(target.tree->viewport(), [&app, target, row_id, f](const QString& text) {
    const auto saved = app.commit_cell_edit(target.key, row_id, f, text.toStdString());
    // An empty result ends here without message or refill; a false one reports the failed save and
    // still refills the list.
    if (!saved) return;
    if (!*saved && target.messages)
      target.messages->error(tr(CatalogId::patient_workspace, language_of(app.language()), "results"),
                             tr(CatalogId::patient_workspace, language_of(app.language()), "save_failed"));
    // The list is refilled once the entry and the event that ended it are done with it.
    QPointer<QTreeWidget> tree(target.tree);
    if (target.refresh)
      QTimer::singleShot(0, target.tree, [tree, refresh = target.refresh] {
        if (tree) refresh();
      });
  });
  entry->setGeometry(box);
  entry->setText(QString::fromStdString(editor::cell_text(*row, f)));
  entry->selectAll();
  entry->show();
  entry->setFocus(Qt::OtherFocusReason);
  return entry;
}

}  // namespace vx
