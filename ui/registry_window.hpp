#pragma once
// The patient registry: every session as a patient row with four counters, a search, a date range
// with quick presets, a detail panel, a contact menu on the phone column and the single-patient
// actions. Which rows, their order, colours and counters come from ui_model/registry.hpp; this
// file fills widgets from it and turns clicks and keys into the application's operations.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/catalog.hpp"
#include "ui_model/registry.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class ColumnFitter;

class VexalLISApp;
class ImageCache;
class MessageSink;

// What the registry asks of the window around it.
struct RegistryHost {
  std::function<void(const std::string& key, QWidget* over)> open_card;  // the card alone
  std::function<void(QWidget* over)> open_batch_print;
  std::function<void(QWidget* over)> open_print_settings;
};

class RegistryWindow : public QWidget {
  Q_OBJECT
 public:
  RegistryWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, RegistryHost host);
  ~RegistryWindow() override;

  // Refills the list; `asked`: a button asked for it (a bad date is reported again).
  void refresh(bool asked = false);
  void quick_dates(std::optional<int> days);
  void show_details();
  void open_card();
  // The double click on a cell: the phone column's menu, else the card.
  void activate(QTreeWidgetItem* item, int column);
  std::optional<std::string> selected_key() const;

  const registry::RegistryModel& model() const { return model_; }
  QTreeWidget* tree() const { return tree_; }
  QLineEdit* search_entry() const { return search_; }
  QLineEdit* from_entry() const { return from_; }
  QLineEdit* to_entry() const { return to_; }
  QLabel* counter(const char* name) const;  // total, visible, today, formula
  QLabel* detail_title() const { return detail_title_; }
  QLabel* detail_line() const { return detail_line_; }
  QPlainTextEdit* detail_text() const { return detail_text_; }
  QMenu* phone_menu() const;
  QPushButton* button(const char* name) const;  // by object name

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* ev) override;
  void resizeEvent(QResizeEvent* ev) override;
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  ColumnFitter* fitter_ = nullptr;
  void build();
  Lang lang() const { return lang_; }
  void with_selection(const std::function<void(const std::string&)>& fn);

  VexalLISApp& app_;
  ImageCache& icons_;
  RegistryHost host_;
  Lang lang_;
  registry::RegistryModel model_;
  std::shared_ptr<MessageSink> messages_;
  QLineEdit* search_ = nullptr;
  QLineEdit* from_ = nullptr;
  QLineEdit* to_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::vector<std::pair<std::string, QLabel*>> counters_;
  QLabel* detail_title_ = nullptr;
  QLabel* detail_line_ = nullptr;
  QPlainTextEdit* detail_text_ = nullptr;
  QPointer<QMenu> phone_menu_;
  bool filling_ = false;
};

}  // namespace vx
