#pragma once
// The batch print center: the widgets laid over batch::BatchPrintCenter. Which sessions are listed,
// their order, the checks, the row texts and colours and the badge all come from the model; this
// file only fills widgets from it and turns clicks and keys into its operations and into the
// application's print_checked / export_checked_pdf.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/catalog.hpp"
#include "ui_model/batch_print.hpp"
#include "ui/retranslate.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class VexalLISApp;
class WindowMessageSink;

class BatchPrintWindow : public QWidget, public FollowsLanguage {
  Q_OBJECT
 public:
  // A top-level window owned by `parent`; destroyed when closed.
  BatchPrintWindow(VexalLISApp& app, QWidget* parent, const std::vector<std::string>& initial_keys = {});
  ~BatchPrintWindow() override;

  // ---- hooks (set by whoever opens the window) ----
  // Opens the patient card of a session key; by default says "not available yet".
  std::function<void(const std::string& key)> open_card_op;
  // The batch print and PDF of the checked keys; by default the application's operations.
  std::function<void(const std::vector<std::string>& keys)> print_checked_op;
  std::function<void(const std::vector<std::string>& keys)> export_checked_pdf_op;

  // ---- actions (the buttons and keys call these) ----
  bool refresh();  // false when a date could not be read (the list stays as it was)
  void quick_dates(std::optional<int> days);
  void print_checked();
  void export_checked_pdf();
  void open_card();  // the focused row's card, when a row has the focus
  void select_visible();
  void select_all();
  void clear_all();
  void invert();
  void heading_click();

  // ---- for the window assembly and tests ----
  const batch::BatchPrintCenter& model() const { return model_; }
  QTreeWidget* tree() const { return tree_; }
  QLineEdit* search_entry() const { return search_; }
  QLineEdit* from_entry() const { return from_; }
  QLineEdit* to_entry() const { return to_; }
  QLabel* title() const { return title_; }
  QLabel* badge() const { return badge_; }
  QPushButton* button(const char* key) const;  // by catalog key ("print_checked", "today", ...)

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  Lang lang() const;
  void build();
  QPushButton* add_button(QWidget* parent, const char* key, const char* style);
  void fill_list();                            // the rows from the model, in its order
  void redraw_marks();                         // marks, backgrounds and the badge after a check change
  void follow_language(Lang target) override;  // title, headings and the count badge
  void set_headings(Lang lang);
  void sync_focus_to_model();
  std::vector<std::string> selected_keys() const;
  void guarded(const std::function<void()>& fn);  // no exception leaves a slot

  VexalLISApp& app_;
  batch::BatchPrintCenter model_;
  QLabel* title_ = nullptr;
  QLabel* badge_ = nullptr;
  QLineEdit* search_ = nullptr;
  QLineEdit* from_ = nullptr;
  QLineEdit* to_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::vector<std::pair<std::string, QPushButton*>> buttons_;
  std::shared_ptr<WindowMessageSink> messages_;  // a running PDF export reports here while the window lives
};

// The open batch print center, or null (the single-instance slot).
BatchPrintWindow* batch_print_window();

// `open_batch_print_center`: raises and focuses the open window and changes nothing else; else
// builds a new one owned by `parent`, with `initial_keys` checked (only keys that have a session),
// and shows it maximised with the search entry focused.
// `open_card` opens a patient's card over the window (its card button and double click).
void open_batch_print_center(VexalLISApp& app, QWidget* parent, const std::vector<std::string>& initial_keys = {},
                             std::function<void(const std::string& key, QWidget* over)> open_card = {});

}  // namespace vx
