#pragma once
// The main window and its build. The build is one ordered list of named steps (build_chain), run
// once by the application object's constructor; each step is a member function below. The
// innermost builds the classic layout (sidebar, header, status cards and the table card with the
// classic result list), the later ones restyle it, hide all but the table card, lay the
// connection shell over it and bind the keys. Steps of features that are not built yet are
// present by name and do nothing; their keys say so through the MessageSink.
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "ui_model/language.hpp"
#include "ui_model/result_list.hpp"
#include "ui_model/settings_tabs.hpp"
#include "ui_model/shortcuts.hpp"
#include "ui/qt_translations.hpp"
#include "ui/style_manager.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace vx {

class VexalLISApp;
struct LinkTexts;
class KeyRouter;
class ResultListWidget;
class PatientDashboard;
class PatientCardWindow;
class NotificationWindow;
class RegistryWindow;
class PatientEditorWindow;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using StepFn = void (MainWindow::*)();
  struct BuildStep {
    const char* name;
    StepFn run;
  };
  // The window build in the order its work runs (the patient-workspace step works twice: before
  // everything and after the connection shell).
  static const std::vector<BuildStep>& build_chain();

  explicit MainWindow(std::vector<std::filesystem::path> asset_folders = asset_dirs());
  ~MainWindow() override;

  // The application's build_ui: runs build_chain() on `app`. Once.
  void build(VexalLISApp& app);
  const std::vector<std::string>& build_log() const { return build_log_; }

  // Mirrors the application's status variables and views (also on a 250 ms tick).
  void refresh();

  // The settings save of the windows: the listener settings (the application's save_settings),
  // then the result list settings file, also when the listener settings were refused.
  void save_settings();
  void write_result_ui_config();

  // The dashboard's part of a language switch: its build, rework and enhancement again.
  void rebuild_dashboard();

  ShortcutDispatcher& shortcuts() { return shortcuts_; }
  LanguageSwitch* language() { return language_.get(); }
  StyleManager& styles() { return styles_; }
  ImageCache& icons() { return icons_; }
  ImageCache& images() { return images_; }
  ResultListWidget* result_list() { return tree_; }
  ResultListLayout& result_list_layout() { return list_layout_; }
  QPlainTextEdit* log_view() { return log_text_; }
  QPlainTextEdit* packet_view() { return packet_text_; }
  QFrame* connection_shell() { return shell_; }
  QComboBox* language_box() { return language_box_; }
  QWidget* table_card() { return table_card_; }

  std::function<void()> close_requested;
  // A stop signal from the desktop: the window closes the ordinary way and every event loop ends,
  // the nested loop of an open message box too, so the process exits.
  void stop();

  // ---- the dashboard ----
  PatientDashboard* dashboard() const;
  // The batch print and the one-PDF export of the given keys; report "not available" until the
  // report side provides them.
  std::function<void(const std::vector<std::string>&)> print_checked_op;
  std::function<void(const std::vector<std::string>&)> export_checked_pdf_op;
  // Yes/no question over the dashboard (a message box; tests put an answer in its place).
  std::function<bool(const std::string& title, const std::string& text)> confirm_op;
  // The settings windows: raised when open, else opened (placeholders until they exist).
  void open_control_center(SettingsTab tab);
  void open_older_control_center(FullSettingsTab tab);
  QWidget* control_center_window() const;
  QWidget* older_control_center_window() const { return older_control_center_; }
  void open_phone_popup(const std::string& key, QPoint global);
  QWidget* phone_popup() const { return phone_popup_; }
  NotificationWindow* notification_window() const;

 protected:
  void closeEvent(QCloseEvent* ev) override;
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  // ---- the build steps, in build_chain() order ----
  void step_patient_workspace_before();
  void step_classic_build();
  void step_classic_list_open();
  void step_result_list_tools();
  void step_import();
  void step_appearance();
  void step_columns();
  void step_result_list_layer();
  void step_notification();
  void step_retitle();
  void step_connection_shell();
  void step_patient_workspace_after();
  void step_batch_print();
  void step_registry();
  void step_patient_card();
  void step_print_settings();
  void step_dashboard();
  void step_worklist();
  void step_control_center();

  // ---- parts the steps share ----
  Lang lang() const;
  void rebuild_list();  // the classic list's part of rebuild_result_tree
  bool hide_duplicate_layout();
  void build_connection_shell();
  void build_dashboard_part();    // the dashboard step's dashboard build
  void rework_dashboard_part();   // the worklist step's rework
  void enhance_dashboard_part();  // the control-center step's enhancement
  void set_final_title();
  void maximize();
  void not_available(const std::string& what);
  void open_new_patient_dialog();  // over the dashboard: its button and Ctrl+N
  // The patient card of the key over `parent`, as the dashboard and the batch window open it: the
  // card itself, the four captions relabelled, and 20 ms later its gender list made check marks.
 public:
  void open_patient_card(const std::string& key, QWidget* parent);
  // The card alone: a registered card is raised; else one is built and registered.
  PatientCardWindow* open_card_window(const std::string& key, QWidget* parent);
  PatientCardWindow* card_window(const std::string& key) const;
  // F7: the patient registry, raised when open (its styles set again each time one is made).
  void open_registry();
  RegistryWindow* registry_window() const;
  // The advanced patient editor of the key over `parent` (the main window when none).
  PatientEditorWindow* open_patient_editor(const std::string& key, QWidget* parent);

 private:
  void relabel_captions();
  QWidget* relabel_root() const;
  void patch_gender_card(const std::string& key);
  void on_language_picked(const QString& code);
  void show_language(const std::string& code);
  void copy_selected_report();

  VexalLISApp* app_ = nullptr;
  StyleManager styles_;
  ImageCache icons_;   // buttons and the dashboard's modernisation
  ImageCache images_;  // phone popup and branding
  ShortcutDispatcher shortcuts_;
  KeyRouter* router_ = nullptr;
  std::unique_ptr<LanguageSwitch> language_;
  QtTranslations qt_texts_;  // Qt's own dialog texts follow the language variable
  ResultListLayout list_layout_;
  ResultRowCache row_cache_;  // the list's rows from one rebuild to the next
  std::vector<std::string> build_log_;

  QWidget* central_ = nullptr;
  QVBoxLayout* central_layout_ = nullptr;
  QWidget* outer_ = nullptr;
  QWidget* main_pane_ = nullptr;
  QWidget* table_card_ = nullptr;
  ResultListWidget* tree_ = nullptr;
  QFrame* hidden_views_ = nullptr;
  QPlainTextEdit* log_text_ = nullptr;
  QPlainTextEdit* packet_text_ = nullptr;
  QPlainTextEdit* network_text_ = nullptr;
  std::vector<std::pair<QLabel*, std::string LinkTexts::*>> bound_labels_;  // status cards
  QFrame* shell_ = nullptr;
  QLabel* shell_status_ = nullptr;
  QComboBox* language_box_ = nullptr;

  QPointer<PatientDashboard> dashboard_;
  QPointer<QWidget> older_control_center_;
  QPointer<QWidget> phone_popup_;
  QPointer<NotificationWindow> notification_window_;
  std::map<std::string, QPointer<PatientCardWindow>> cards_;
  QPointer<RegistryWindow> registry_;
  // Windows a card or the registry had opened, waiting on the main window while their owner is
  // reopened in another language.
  std::map<std::string, std::vector<QPointer<QWidget>>> card_windows_;
  std::vector<QPointer<QWidget>> registry_windows_;
  std::vector<QPointer<QWidget>> windows_before_dashboard_;  // the main window's, at the dashboard build
  TimerPtr phone_blur_job_;

  QTimer refresh_timer_;
  std::size_t shown_log_revision_ = static_cast<std::size_t>(-1);
  std::string shown_packet_;
  bool closing_ = false;
};

}  // namespace vx
