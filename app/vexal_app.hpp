#pragma once
// The application object: the state the window side shares and the order of its operations.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/data_dir.hpp"
#include "common/debounce.hpp"
#include "common/platform.hpp"
#include "common/file_stamp.hpp"
#include "common/records.hpp"
#include "link/config.hpp"
#include "link/listener.hpp"
#include "link/settings_input.hpp"
#include "patients/workspace_store.hpp"
#include "reports/ui_prefs.hpp"
#include "intake/intake.hpp"
#include "reports/print_actions.hpp"
#include "common/sessions.hpp"
#include "intake/views.hpp"

namespace vx {

inline constexpr const char* PRODUCT_NAME = "RE ROZ Uzivaderaz";
inline constexpr const char* PRODUCT_VERSION = "6.10.0";

struct AppDeps {
  DataDir dir;
  Scheduler& scheduler;
  const Clock& clock;
  NetworkInfo& network;
  SecretStore& secrets;
  MessageSink& messages;
  Beeper& beeper;
  ListenerOptions listener_options{};
};

class VexalLISApp {
 public:
  // Runs the constructor's steps; `build_ui` is the window build (none in tests).
  explicit VexalLISApp(AppDeps deps, std::function<void(VexalLISApp&)> build_ui = {});
  ~VexalLISApp();
  VexalLISApp(const VexalLISApp&) = delete;
  VexalLISApp& operator=(const VexalLISApp&) = delete;

  // ---- operations ----
  void process_ui_queue();  // one pass; re-arms itself
  void add_log(std::string_view text);
  void set_packet(const ojson& packet);
  void add_result(const ojson& item);
  void rebuild_result_tree();
  // The A4 report of the given session keys (all sessions when empty).
  std::string build_print_html(const std::vector<std::string>& keys = {});
  // Lays the analyzer model's profile over every session again (after a language switch or a
  // settings save) and rebuilds the parameter columns and the list.
  void reapply_profiles();

  // ---- printing and PDF (the print actions are set up by the program; none in most tests) ----
  std::unique_ptr<PrintActions> print_actions;
  SaveFileDialog save_file_dialog;  // the window's save dialog
  ReportSource report_source();
  void print_results(bool selected_only);
  void print_patient(const std::string& key);
  void export_pdf(const std::string& key);
  void print_checked(const std::vector<std::string>& keys);
  void export_checked_pdf(const std::vector<std::string>& keys);
  std::optional<AppConfig> read_cfg_from_ui();
  void save_settings();
  void start_server();
  void stop_server();
  void on_close();

  // ---- state (window thread) ----
  AppDeps deps;
  std::string title;
  UiQueue ui_queue;
  AppConfig cfg;
  std::unique_ptr<VexalLISServer> server;
  SettingsInput vars;  // the window input variables
  std::string status_var = "To'xtagan";
  std::string client_var = "-";
  std::string protocol_var = "-";
  std::string count_var = "0";
  std::string last_client_ip_var = "-";
  std::string last_client_port_var = "-";
  long long result_count = 0;
  SessionMap result_sessions;
  std::vector<std::string> result_param_columns;
  LogView log_text;
  std::string packet_text;
  LinkActivity comm;

  std::string dudovaziva_lang_var = "uz";  // current language code
  PatientWorkspace v65_workspace;          // the patient workspace in memory
  std::string result_panel_title;

  // ---- intake timers (window thread) ----
  bool redraw_pending_ = false;                       // the coalesced list redraw
  Debounce v68_redraw_job;                            // the debounced list redraw
  std::unordered_map<std::string, std::unique_ptr<Debounce>> v68_signal_jobs;  // arrival signal per session key
  Debounce dashboard_refresh_job;
  // The delayed shows of the result panel, one per result, oldest first, behind one timer.
  struct PendingShow {
    std::int64_t due;  // monotonic ms
    std::string key;
  };
  std::deque<PendingShow> pending_shows_;
  TimerPtr show_timer_;
  void queue_show(std::string key);
  void run_due_shows();
  long long list_rebuilds = 0;     // rebuild_result_tree runs (tests and figures)
  long long dashboard_refreshes = 0;

  // ---- steps of add_result, outermost last; each is its owner's named step ----
  void restore_deleted_patient(const ojson& item);                       // 3, before
  std::optional<ojson> map_item_through_profile(const ojson& item);      // 6, before; none: disabled
  void profile_after_grouping(const ojson& mapped);                      // 6, after
  const ojson* last_raw_item(const std::string& key) const;
  void schedule_web_sync(const ojson& session);                          // 6, last
  void overlay_card_data(const ojson& item);                             // 5
  void apply_workspace_and_signal(const ojson& item);                    // 4
  void record_arrival_and_refresh_dashboard(const ojson& item);          // 3, after
  void mark_worklist_order_completed(const ojson& item);                 // 2
  void schedule_auto_print(const ojson& item);                           // 1

  // ---- intake helpers ----
  void schedule_result_redraw();   // coalesced, 350 ms
  void schedule_redraw();          // debounced, 120 ms
  void schedule_signal(const std::string& key);  // 650 ms per key
  void schedule_dashboard_refresh(std::int64_t ms);
  void dashboard_refresh();
  void show_session(const std::string& key);
  std::string selected_patient_key() const { return current_key; }
  std::string current_key;  // the dashboard's current patient

  // Where the window thread's intake time goes, when someone asks (the intake benchmark): the
  // steps of the parameter profile, the card file and the patient workspace, and of the session
  // intake its grouping and its passes over the sessions.
  struct IntakeTimes {
    double profile_ms = 0, card_ms = 0, workspace_ms = 0;
    double grouping_ms = 0, passes_ms = 0;
  };
  IntakeTimes* intake_times = nullptr;

  // The pump hands each result to this; add_result unless a test puts a fake in its place.
  std::function<void(const ojson&)> add_result_op;

  // ---- hooks the window sets once (no-ops in tests) ----
  std::function<void()> on_settings_saved;        // after save_settings, also when the input was refused
  std::function<void(const std::string&)> set_language_op;  // every language write goes through it
  std::function<std::vector<std::string>()> selected_keys_op;  // the classic list's selection
  std::function<void(const std::string&)> select_key_op;
  std::function<void()> on_dashboard_refresh;
  std::function<void(const std::string&)> on_show_session;
  std::function<void()> on_views_changed;  // log or packet view changed
  std::function<void()> on_sessions_changed;  // classic list rebuilt
  std::function<void()> on_close_window;      // destroys the main window

 private:
  void arm_pump(std::int64_t ms);
  const UiPrefs& ui_prefs();
  std::string* pass_log_ = nullptr;  // set while a queue pass runs
  std::optional<UiPrefs> ui_prefs_cache_;
  FileStamp ui_prefs_stamp_;
  std::uint64_t ui_prefs_epoch_ = 0;
  SessionPassMemo dedupe_memo_;
  SessionPassMemo stamp_memo_;
  TimerPtr pump_timer_;
  bool closed_ = false;
};

}  // namespace vx
