#pragma once
// The patient dashboard: the widgets laid over the dashboard model. Everything the list shows,
// the card's rows and the visual's geometry come from ui_model/dashboard_model.hpp; this file
// only fills widgets from it and turns clicks and keys into its operations.
#include <QFrame>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/catalog.hpp"
#include "ui_model/dashboard_model.hpp"
#include "ui_model/settings_tabs.hpp"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class VexalLISApp;
class ImageCache;
class MessageSink;
class CellEditor;
class ColumnFitter;

// Paints a computed VisualLayout; the layout is recomputed on resize and on request, never in
// the paint itself.
class VisualCanvas : public QWidget {
  Q_OBJECT
 public:
  using Source = std::function<dashboard::VisualLayout(double width, double height)>;
  explicit VisualCanvas(QWidget* parent = nullptr);
  void set_source(Source source) { source_ = std::move(source); }
  void relayout();
  const dashboard::VisualLayout& layout_shown() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent* ev) override;
  void resizeEvent(QResizeEvent* ev) override;

 private:
  Source source_;
  dashboard::VisualLayout layout_;
};

// What the dashboard asks of the window around it.
struct DashboardHost {
  std::function<void(SettingsTab tab)> open_control_center;
  std::function<void(FullSettingsTab tab)> open_older_control_center;
  std::function<void(const std::string& what)> not_available;
  std::function<void()> open_new_patient;                     // the new patient dialog over the dashboard
  std::function<void(const std::string& key)> open_card;      // the patient card over the dashboard
  std::function<void(const std::string& key)> open_advanced;  // the advanced editor over the dashboard
  std::function<void(const std::vector<std::string>& keys)> print_checked;
  std::function<void(const std::vector<std::string>& keys)> export_checked_pdf;
  std::function<void(const QString& code)> language_picked;
  std::function<bool(const std::string& title, const std::string& text)> confirm;  // yes/no
  std::function<void(const std::string& key, QPoint global)> phone_popup;
};

class PatientDashboard : public QFrame {
  Q_OBJECT
 public:
  PatientDashboard(QWidget* parent, VexalLISApp& app, ImageCache& icons, DashboardHost host, Lang lang);
  ~PatientDashboard() override;

  // `_dashboard_refresh`: the list refilled with its signals blocked, then the focused patient shown once.
  void refresh(bool keep_focus = true);
  // `_show_session`.
  void show_session(const std::string& key);
  // The list refreshed without its focus, then the key selected, focused and shown when listed.
  void list_and_show(const std::string& key);
  void set_connection_text(const std::string& text);
  void place_over();  // full size of the parent, raised
  void focus_search();

  void print_selected();
  void pdf_selected();
  void delete_selected();
  void hide_result();
  void restore_results();
  void quick_dates(std::optional<int> days);
  // The inline edit of a result cell, as a double click starts it; none for a column it leaves.
  CellEditor* edit_result(QTreeWidgetItem* item, int column);

  dashboard::DashboardModel& model() { return model_; }
  Lang lang() const { return lang_; }
  bool stacked() const { return stacking_.stacked(); }
  QTreeWidget* patient_tree() const { return patient_tree_; }
  QTreeWidget* result_tree() const { return result_tree_; }
  VisualCanvas* canvas() const { return canvas_; }
  QLineEdit* search_entry() const { return search_; }
  QLineEdit* from_entry() const { return from_; }
  QLineEdit* to_entry() const { return to_; }
  QLabel* count_label() const { return count_; }
  QLabel* link_label() const { return link_; }
  QLabel* patient_title() const { return title_; }
  QLabel* patient_meta() const { return meta_; }
  QLabel* header_title() const { return header_title_; }
  QWidget* header() const { return header_; }
  QScrollArea* body_scroll() const { return body_scroll_; }
  QComboBox* language_box() const { return language_box_; }
  void set_title_text(const std::string& text);
  void set_phone_heading();
  void health_tick();

 protected:
  void resizeEvent(QResizeEvent* ev) override;
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  void share_body();
  QTreeWidgetItem* row_of(const std::string& key) const;  // the patient list's row of the key
  void lists_changed();
  void build_header();
  void build_filter_bar();
  void build_cards();
  void regrid();
  void fill_patient_tree();
  bool sync_patient_tree();  // false when so much moved that a refill is cheaper
  void refill_patient_tree();
  void render_panel();
  void schedule_visual();
  void report_unsaved();
  void select_row_silently(const std::string& key);
  void highlight_shown();
  std::optional<std::string> focused_row_key() const;
  bool patient_click(QMouseEvent* ev);
  QPushButton* button(QWidget* parent, const char* key, const char* icon_name, const char* style,
                      const QString& text = {});

  VexalLISApp& app_;
  ImageCache& icons_;
  DashboardHost host_;
  Lang lang_;
  dashboard::DashboardModel model_;
  dashboard::PanelStacking stacking_;
  std::unique_ptr<dashboard::HealthTicker> ticker_;
  TimerPtr visual_job_;
  std::optional<std::string> rendered_key_;  // the patient the result list last showed

  QWidget* header_ = nullptr;
  QLabel* brand_ = nullptr;
  QLabel* header_title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* language_label_ = nullptr;
  std::vector<QPushButton*> header_buttons_;
  QLabel* link_ = nullptr;
  QLabel* connection_ = nullptr;
  QComboBox* language_box_ = nullptr;
  QLineEdit* search_ = nullptr;
  QLineEdit* from_ = nullptr;
  QLineEdit* to_ = nullptr;
  ColumnFitter* patient_fitter_ = nullptr;
  ColumnFitter* result_fitter_ = nullptr;
  QScrollArea* body_scroll_ = nullptr;
  QWidget* body_ = nullptr;
  QGridLayout* body_grid_ = nullptr;
  QFrame* left_ = nullptr;
  QFrame* right_ = nullptr;
  QLabel* count_ = nullptr;
  QTreeWidget* patient_tree_ = nullptr;
  std::unordered_map<std::string, QTreeWidgetItem*> patient_items_;  // the list's row of each key
  std::uint64_t sync_passes_ = 0;
  QTreeWidget* result_tree_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* meta_ = nullptr;
  VisualCanvas* canvas_ = nullptr;
  std::shared_ptr<MessageSink> messages_;  // the order push's boxes, over the dashboard
};

}  // namespace vx
