#pragma once
// The application object: the state the window side shares and the order of its operations.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/web_sync.hpp"
#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "common/data_dir.hpp"
#include "common/debounce.hpp"
#include "common/platform.hpp"
#include "common/records.hpp"
#include "link/config.hpp"
#include "link/listener_options.hpp"
#include "link/push_timeouts.hpp"
#include "link/settings_input.hpp"
#include "patients/definition_edit.hpp"
#include "patients/notification_cache.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_store.hpp"
#include "reports/ui_prefs.hpp"
#include "intake/intake_pass.hpp"
#include "reports/print_actions.hpp"
#include "reports/print_output.hpp"
#include "common/sessions.hpp"
#include "intake/views.hpp"
#include "ui_model/registry.hpp"
#include "ui_model/settings_tabs.hpp"

namespace vx {

// Held by pointer or named only in declarations: their headers go where the functions are.
class VexalLISServer;
class WorklistStore;
struct PushTarget;
class NotificationClient;
class LanguageSwitch;
struct FragmentInputs;
struct NewPatientForm;
struct ParameterEdit;
namespace editor {
struct DefinitionForm;
struct DefinitionLine;
}  // namespace editor
namespace batch {
class BatchPrintCenter;
}  // namespace batch
namespace dashboard {
class DashboardModel;
}  // namespace dashboard
namespace settings {
struct GraphBox;
}  // namespace settings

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
  // Where the credential store is asked, so that a store that does not answer never holds up the
  // start; none: on the window thread, during construction.
  Background* background = nullptr;
  // A damaged configuration file that the start-up's own load found (and moved aside) before the
  // application object was made.
  std::optional<DamagedFile> damaged_config{};
  // The result rows held in memory while running; 0: as many as a start-up replays.
  std::size_t held_result_rows = 0;
};

// What the link and the intake last reported, as values; link_texts() makes the window's texts.
struct LinkStatus {
  enum class State { stopped, reported, result_received };
  State state = State::stopped;
  std::string reported;               // the listener's own status text (reported)
  std::string received_language;      // the language code when the arrival signal sounded (result_received)
  std::optional<std::string> client;  // the last peer as the listener named it
  std::optional<std::string> last_client_ip, last_client_port;  // the last peer not of this host
  std::string protocol;                                         // of the last counted result; empty: none yet
  long long result_count = 0;
  bool results_held = false;  // the listener cannot store results and refuses new ones
};

// The status card texts: "-" for what was not reported yet.
struct LinkTexts {
  std::string status, client, protocol, count, last_client_ip, last_client_port;
};
LinkTexts link_texts(const LinkStatus& status);

// The outcome of an operation that saves the patient workspace.
struct SaveOutcome {
  bool saved = true;
  bool gone = false;  // the patient was deleted meanwhile: nothing was written
  explicit operator bool() const { return saved; }
};

// A patient window's save of the fields it shows. Only what that window changed is written, over
// the record as it stands now, so a save in one window never undoes another window's save.
struct PatientFieldsEdit {
  ojson fields = ojson::object();  // every field the window shows, as it would write it
  ojson opened = ojson::object();  // what those fields held when the window opened or last saved
  // The fields the user changed in the window; each is written. Another is written only in the
  // window's own form of an unchanged value (a phone or date normalised, a text trimmed), and
  // only while the record still holds what the window opened with.
  std::vector<std::string> touched;
};

class VexalLISApp : private IntakeHost {
 public:
  // Runs the constructor's steps; `build_ui` is the window build (none in tests).
  explicit VexalLISApp(AppDeps deps, std::function<void(VexalLISApp&)> build_ui = {});
  ~VexalLISApp();
  VexalLISApp(const VexalLISApp&) = delete;
  VexalLISApp& operator=(const VexalLISApp&) = delete;

  // ---- queries ----
  const std::string& title() const { return title_; }
  const SessionMap& current_sessions() const { return result_sessions; }
  const std::vector<std::string>& param_columns() const { return result_param_columns; }
  const PatientWorkspace& patient_workspace() const { return patient_workspace_; }
  const std::string& language() const { return language_; }
  const AppConfig& config() const { return cfg; }
  const LinkStatus& link_status() const { return link_; }
  const LinkActivity& link_activity() const { return comm; }
  bool server_running() const;
  const LogView& log_view() const { return log_text; }
  const std::string& packet_text() const { return packet_text_; }
  const std::string& result_panel_title() const { return panel_title_; }
  std::string selected_patient_key() const { return current_key; }
  long long list_rebuilds() const { return list_rebuilds_; }  // rebuild_result_tree runs (tests and figures)
  long long dashboard_refreshes() const { return dashboard_refreshes_; }

  // The platform seams the windows use.
  const DataDir& data_dir() const { return deps.dir; }
  Scheduler& scheduler() { return deps.scheduler; }
  const Clock& clock() const { return deps.clock; }
  MessageSink& messages() { return deps.messages; }
  // Where other threads put their events for the window thread.
  UiQueue& ui_queue() { return ui_queue_; }

  // ---- stores found damaged at start ----
  struct DamagedStore {
    enum class Store { configuration, workspace, profiles, worklist };
    Store store;
    DamagedFile found;
    int port = 0;  // the configuration: the port the listener runs on in its place
  };
  // In the order they were found; emptied once the window told the user.
  const std::vector<DamagedStore>& damaged_stores() const { return damaged_stores_; }
  // Once the window is shown: one box naming each damaged store and where its content was kept.
  // Until it was shown, a damaged workspace is not written (saves wait in memory) and the codes
  // the intake registers in a damaged profile file wait too; both are written when it returns.
  void tell_damaged_stores();

  // ---- operations ----
  void process_ui_queue();  // one pass; re-arms itself
  // Rebuilds the sessions of earlier runs from the results history, once, while there are none:
  // the sessions of the newest `limit` lines (at least 1,000), each with all its lines.
  void load_history(std::size_t limit = kHistoryReplayLines);
  static constexpr std::size_t kHistoryReplayLines = 50000;
  // While running, memory holds the sessions of about as many rows as a start-up replays: once
  // the rows held pass the bound by a tenth, the sessions of the oldest arrivals leave memory
  // (their lines stay in the history files) until the bound holds again. A session shown,
  // selected, checked or open in a window, one waiting for a print or a web sync, one the last
  // queue pass reached, a pending order without results and a demo patient always stay.
  std::size_t held_rows() const { return intake_.held_rows(); }
  void add_log(std::string_view text);
  void set_packet(const PacketEvent& packet);
  void add_result(const ojson& item);
  void rebuild_result_tree();
  // The A4 report of the given session keys (all sessions when empty).
  std::string build_print_html(const std::vector<std::string>& keys = {});
  // Lays the analyzer model's profile over every session again (after a language switch or a
  // settings save), then the patient workspace, so rows made from values the profile changed are
  // made again; rebuilds the parameter columns and the list.
  void reapply_profiles();

  // The language: every write from the window side goes through set_language_op when it is set.
  void set_language(const std::string& code);
  // The switch the window writes the language through, bound to the application's variable.
  std::unique_ptr<LanguageSwitch> open_language_switch();

  // Hiding and restoring result rows of a patient: the workspace record changes, is saved, and is
  // laid over the session again; the list is rebuilt. A failed save is logged and returned; the
  // change stays in memory and the file on disk keeps its previous content.
  // A key whose patient was deleted meanwhile changes nothing (`gone`).
  SaveOutcome hide_rows(const std::string& key, const std::vector<std::string>& row_ids);
  SaveOutcome restore_rows(const std::string& key);
  // Moves the sessions of the keys to the trash and rebuilds the list; the number of patients moved.
  // `saved` learns whether the workspace file took the trash (else the patients come back at the
  // next start).
  std::size_t delete_patients(const std::vector<std::string>& keys, SaveOutcome* saved = nullptr);

  // The window models over the sessions and the workspace (they may give rows their ids and
  // create empty workspace records, in memory).
  bool refresh_dashboard(dashboard::DashboardModel& model, Lang lang, bool keep_focus);
  void show_on_dashboard(dashboard::DashboardModel& model, const std::string& key, Lang lang);
  // The rows of the session the workspace leaves visible; none when there is no such session.
  std::optional<std::vector<const ojson*>> visible_rows(const std::string& key);
  bool refresh_batch_print(batch::BatchPrintCenter& model);
  // The dashboard's shown patient and its panel title.
  void note_shown_patient(const std::string& key, const std::string& panel_title);

  // ---- printing and PDF (the print actions are set up by the program; none in most tests) ----
  void set_printing(std::unique_ptr<PrintActions> actions, SaveFileDialog dialog);
  ReportSource report_source();
  void print_results(bool selected_only);
  // One patient's print and PDF (a patient card, the registry, the advanced editor): `owner` is
  // the window whose boxes they are and `ask` its save dialog; without them, the main window's.
  // The print makes the key the classic list's only selection, which the copy shortcut reads.
  void print_patient(const std::string& key, const MessageOwner& owner = {});
  void export_pdf(const std::string& key, const MessageOwner& owner = {}, const SaveFileDialog& ask = {});
  // The checked patients' batch print and PDF. `owner`: the window whose boxes they are and `ask`
  // its save dialog; without them, the main window's.
  void print_checked(const std::vector<std::string>& keys, const MessageOwner& owner = {});
  void export_checked_pdf(const std::vector<std::string>& keys, const MessageOwner& owner = {},
                          const SaveFileDialog& ask = {});
  std::optional<AppConfig> read_cfg_from_ui();
  // Checks and stores the settings, then writes the result list settings, also when the input was
  // refused (its box said why): true when they were stored. The web token reaches the credential
  // store off the window thread; `token_done` then learns, on the window thread, whether the token
  // is kept for this session only (no store took it). It is not called for refused input.
  bool save_settings(std::function<void(bool session_only)> token_done = {});
  // From the window's settings; a failure shows its box (an unchanged failure of the watchdog's
  // restarts only the first time, see watchdog_pass).
  void start_server();
  void stop_server();
  // Stops the listener; what could not be written (the workspace after one more try, CSV rows
  // of stored results) is named in a box before the window goes: the log may be on the same full
  // disk.
  void on_close();

  // ---- settings windows (app/settings_ops.cpp) ----
  // The window input variables, which every settings window binds its fields to both ways.
  SettingsModel& settings_vars() { return vars; }
  // The settings are checked first: refused input leaves a running listener as it is. Else a
  // running listener stops and a new one starts from the variables.
  void restart_server();
  struct ConnectionTest {
    std::string ip;
    long long port = 0;
    std::string error;  // empty: the connection opened
  };
  // Reads the analyzer address and push port as the fields hold them; false, and nothing started,
  // when either is missing. Else one worker opens and closes a connection (3 s time-out) and `done`
  // learns the outcome on the window thread.
  bool test_connection(std::function<void(const ConnectionTest&)> done);

  // ---- the designed report on the clipboard (app/report_copy.cpp) ----
  // The desktop's clipboard (set by the program); none: every copy fails with its error box.
  void set_clipboard(std::shared_ptr<ClipboardSink> clipboard) { clipboard_ = std::move(clipboard); }
  // `copy_selected`: the report of the classic list's selected sessions as HTML (with their plain
  // texts beside it), else the first one's fragment as plain text; the outcome box over the main
  // window. Nothing happens without a selection.
  void copy_selected();

 private:
  void tell_what_was_not_written(std::size_t csv_rows_unwritten);
  std::shared_ptr<ClipboardSink> clipboard_;
  // The session fragment's inputs as they stand now (preferences read afresh).
  FragmentInputs fragment_inputs();
  // The plain text of the fragment of the session under `key` (of an empty one when there is none).
  std::string fragment_text_of(const std::string& key);

 public:
  // ---- worklist orders (app/worklist_orders.cpp) ----
  // The final push of one session: the order is stored and marked pending here, pushed on a
  // worker thread, marked sent or failed there; the outcome box comes over `parent` (the main
  // window's sink when none) on the window thread.
  void queue_and_push(const ojson& session, const std::string& test_code, const MessageOwner& parent = {});
  // The final push of the selected session (the dashboard's shown, else focused, patient) with the
  // default test code.
  void send_selected_order(const std::optional<std::string>& selected_key, const MessageOwner& parent = {});
  // The older push: stored without a status and pushed once; a delivered order is marked sent.
  void send_selected_to_analyzer(const std::optional<std::string>& selected_key, const MessageOwner& parent = {});
  // Whether a push task of the sample's order is under way (the retry leaves such an order alone).
  bool order_being_pushed(const std::string& sample_id) const { return orders_being_pushed_.count(sample_id) != 0; }
  WorklistStore& worklist() const;

  // ---- web platform (app/web_sync.cpp) ----
  // The manual send of the session under `key` with its visible rows; the outcome box comes over
  // `parent` (the main window's sink when none) on the window thread. Works with the sync off.
  void send_to_web(const std::string& key, const MessageOwner& parent = {});
  // The last session sync's failure as the status line shows it; empty once a sync went through.
  const std::string& web_sync_problem() const { return web_.problem; }

  // ---- contact actions (app/contacts.cpp) ----
  // The opener of the contact links (xdg-open in the program); none: nothing opens.
  void set_url_opener(std::shared_ptr<UrlOpener> opener) { contact_urls_ = std::move(opener); }
  // Each reads only the session's `phone` (or `instagram`) entry; the boxes of a missing or invalid
  // entry come over `parent` (the main window's sink when none). Links open on the background
  // runner, so a handler that stays in the foreground never holds up the window thread.
  void open_telegram(const ojson& session, const MessageOwner& parent = {});
  void open_whatsapp(const ojson& session, const MessageOwner& parent = {});
  void open_sms(const ojson& session, const MessageOwner& parent = {});
  void open_call(const ojson& session, const MessageOwner& parent = {});
  void open_instagram(const ojson& session, const MessageOwner& parent = {});
  // The session's normalised phone; none for an empty one, and none after the error box over
  // `parent` for an invalid one.
  std::optional<std::string> contact_phone(const ojson& session, const MessageOwner& parent = {});
  // Opens `primary`; a `fallback` web link follows 800 ms after the answer when the first opened,
  // 50 ms after it when it did not. `opened` learns the answer on the window thread.
  void open_uri(const std::string& primary, const std::string& fallback = {},
                std::function<void(bool opened)> opened = {});
  static constexpr std::int64_t kFallbackAfterOpenMs = 800;
  static constexpr std::int64_t kFallbackAfterFailureMs = 50;

 private:
  std::shared_ptr<UrlOpener> contact_urls_;

 public:
  // ---- notification center (app/notifications.cpp) ----
  // The service client (none: the center never polls); set before the center starts.
  void set_notification_client(std::shared_ptr<NotificationClient> client) { notify_.client = std::move(client); }
  // The start-up's client: made when the preference `notification_service_url` holds an http or
  // https address (another one is refused with a log line); none while it is empty.
  void attach_notification_client();
  const NotificationClient* notification_client() const { return notify_.client.get(); }
  // Once: loads the cache and arms the first timed poll, 800 ms ahead.
  void start_notification_center();
  // One fetch on a worker; `manual`: the window's Refresh (it never moves the timed polls).
  void refresh_notifications(bool manual);
  // Opens the window through the hooks below, or raises the open one.
  void open_notification_center(std::optional<std::int64_t> focus_id = std::nullopt);
  // The window's mark: `read_at` now when it has none, the cache saved, the mark sent on a worker.
  void mark_notification_read(std::int64_t id);
  const NotificationCache& notification_cache() const { return notify_.cache; }
  std::vector<Notice> visible_notifications() const;
  bool notification_fetch_in_flight() const { return notify_.in_flight; }
  // The window side: whether one is open, open (or raise) it on a notice, close it.
  struct NotificationWindowOps {
    std::function<bool()> is_open;
    std::function<void(std::optional<std::int64_t>)> open;
    std::function<void()> close;
  } notification_window;
  static constexpr std::int64_t kFirstNotificationPollMs = 800;
  static constexpr std::int64_t kNotificationPollMs = 300'000;

 private:
  void apply_server_items(const std::vector<ojson>& items);
  void end_notification_fetch(bool manual);
  void arm_notification_poll(std::int64_t ms);
  struct NotificationState {
    std::shared_ptr<NotificationClient> client;
    NotificationCache cache;
    bool started = false;
    bool in_flight = false;
    TimerPtr poll;
  } notify_;

 public:
  // ---- patient card (app/patient_card.cpp) ----
  // The session of the key with the workspace laid over it, as the card opens; nullptr when there
  // is no such session.
  const ojson* prepare_patient_card(const std::string& key);
  // The save of a patient window (card or advanced editor): the given fields written over the
  // record, copied into the session, the workspace written and laid over the session, the list
  // rebuilt. A failed write is returned and logged; the fields stay in memory and the file keeps
  // what it had. A key whose patient was deleted meanwhile writes nothing (`gone`).
  SaveOutcome save_patient_card(const std::string& key, const ojson& fields);
  SaveOutcome save_patient_card(const std::string& key, const PatientFieldsEdit& edit);
  // The key's patient was moved to the trash and has not come back.
  bool patient_deleted(const std::string& key) const;

  // ---- advanced patient editor and patient registry (app/patient_editor.cpp) ----
  // Each changes the workspace in memory, writes it (a failed write is logged and returned; the
  // change stays in memory), lays it over the sessions it may change and rebuilds the list.
  struct DefinitionOutcome {
    std::string code;     // as stored
    std::string missing;  // "code" or "formula": refused, nothing changed
    bool saved = true;    // the file was written
  };
  DefinitionOutcome save_definition(const std::string& key, const editor::DefinitionForm& form);
  // The definition under the typed code (as stored, else normalised as the save does it) and every
  // patient's value of it; an empty code changes nothing.
  SaveOutcome delete_definition(std::string_view typed_code);
  // The inline cell edit's commit; none when the session has no row of that id or the field is not
  // editable (nothing changed).
  std::optional<SaveOutcome> commit_cell_edit(const std::string& key, const std::string& row_id, std::string_view field,
                                              std::string_view text);
  std::vector<editor::DefinitionLine> definition_lines(const std::string& key);
  editor::DefinitionForm definition_form(const std::string& key, const std::string& code) const;
  registry::RegistryModel::Refresh refresh_registry(registry::RegistryModel& model,
                                                    const std::optional<std::string>& selected, bool asked = false);
  LocalDateTime local_today() const;
  // The open registry's refresh; every list rebuild runs it (its failures ignored). None while closed.
  std::function<void()> registry_refresh;

  // ---- demo patients (app/demo.cpp) ----
  // The ten demo sessions (in memory only; the two definitions they show come with them and enter
  // no workspace); each demo patient's note; the workspace written and the list rebuilt. With `notify` the box over
  // `parent` says whether any was new. Returns how many sessions were new.
  int load_demo_patients(const MessageOwner& parent = {}, bool notify = true);

  // ---- parameter and formula settings (app/parameter_settings.cpp) ----
  // The analyzer model field's profile key, as typed now (saved or not).
  std::string current_profile_key() const { return profile_key(vars->analyzer_model); }
  // A fresh copy of that profile, created empty in the file when missing (a failed write throws).
  ojson current_profile();
  // Registers the codes of the loaded sessions the profile lacks; how many were added.
  int sync_parameters_from_sessions();
  // The profile edits: each saves the profile (a failed write throws, before anything else
  // changes) and lays it over every loaded session. Save and toggle also refresh the dashboard.
  // False: nothing to do (an empty code, a code without an entry).
  bool save_parameter_entry(const ParameterEdit& edit);
  bool toggle_parameter_entry(const std::string& code);
  void enable_all_parameter_entries();
  // The graph box over a fresh read of the preferences, written whole (a failed write throws);
  // the dashboard's patient is shown again.
  void save_graph_box(const settings::GraphBox& box);
  // The definition edits: the in-memory workspace changes, is written, and is laid over every
  // session. A refused save changes nothing; a failed write leaves the change in memory only and
  // refreshes nothing. `value` is stored for the dashboard's patient when the row is plain.
  DefinitionPut save_definition(const DefinitionInput& input, std::string_view value, SaveOutcome* saved = nullptr,
                                NameForm names = NameForm::per_language);
  SaveOutcome add_formula_presets(const std::vector<const FormulaPreset*>& presets,
                                  NameForm names = NameForm::per_language);
  // Lays the in-memory workspace over every loaded session, then the list and the dashboard.
  void refresh_all_sessions();

  // ---- link upkeep (app/link_upkeep.cpp) ----
  // Arms the first watchdog pass, 1,000 ms ahead; each pass arms the next 2,000 ms after it.
  void start_watchdog();
  std::string connection_status_text() const;
  bool retry_running() const { return retry_running_->load(); }
  // A session for every stored order whose sample has none (after the history replay).
  void restore_pending_patients();
  // An empty session for a patient entered before any result, under the sample id (suffixed
  // "-2", "-3", ... when taken), its details written to the patient workspace, which is saved
  // (a failed save throws); listed, selected and shown. With `keep_stored_details` (the restore)
  // a record that already holds details keeps them and they are laid over the session.
  const ojson& create_patient_session(const ojson& fields, bool keep_stored_details = false);
  // A fresh order key of the clock's local time: "LIS" and 17 digits (milliseconds truncated).
  std::string new_order_key() const;

  // ---- new patient (app/new_patient.cpp) ----
  struct NewPatientSave {
    enum class Outcome { saved, refused, failed };
    Outcome outcome = Outcome::refused;
    std::string note;  // refused: the text of the dialog's note line; failed: what went wrong
    std::string key;   // the session saved, or created before the workspace write failed
  };
  // The new patient dialog's save: refused (nothing created) without a name or sample id, or for a
  // sample id that already names a session or a stored order; else the pending session is created,
  // its details written to the workspace and, with `send`, its order queued and pushed (the outcome
  // box over `parent`). `created` is the dialog's memory of a session that an earlier save created
  // and could not write: a save again with the same sample id takes that session instead of a new.
  NewPatientSave save_new_patient(const NewPatientForm& form, bool send, std::string& created,
                                  const MessageOwner& parent = {});
  // Drops the sessions of deleted patients; the window build does it before the restore, else the
  // constructor does after the build.
  void drop_deleted_sessions();

  // ---- intake timers and views ----
  void schedule_dashboard_refresh(std::int64_t ms);
  void dashboard_refresh();
  void show_session(const std::string& key);

  // Where the window thread's intake time goes, when someone asks (the intake benchmark).
  using IntakeTimes = vx::IntakeTimes;
  void measure_intake(IntakeTimes* times) { intake_.measure(times); }

  // The pump hands each result to this; add_result unless a test puts a fake in its place.
  std::function<void(const ojson&)> add_result_op;

  // ---- settings windows (the window opens them through open_control_center_op) ----
  void open_control_center(SettingsTab tab = SettingsTab::design) {
    if (open_control_center_op) open_control_center_op(tab);
  }
  void open_print_settings() { open_control_center(SettingsTab::design); }
  void open_print_designer() { open_control_center(SettingsTab::design); }
  void open_parameter_settings() { open_control_center(SettingsTab::parameters); }

  // ---- hooks the window sets once (no-ops in tests) ----
  std::function<void(SettingsTab tab)> open_control_center_op;  // raises the open control center, else opens it
  std::function<void()> on_settings_saved;                      // after save_settings, also when the input was refused
  std::function<void(const std::string&)> set_language_op;      // every language write goes through it
  std::function<std::vector<std::string>()> selected_keys_op;   // the classic list's selection
  std::function<void(const std::string&)> select_key_op;
  std::function<void()> on_dashboard_refresh;
  std::function<void(const std::string&)> on_show_session;
  std::function<void()> on_sessions_changed;                     // classic list rebuilt
  std::function<void()> on_close_window;                         // destroys the main window
  std::function<void(const std::string&)> on_connection_status;  // the header's link status label
  std::function<void(const std::string&)> on_session_created;    // list, select and show the key
  // The sessions the window holds on to besides the shown and selected one (checked, open in a
  // card or editor): they never leave memory.
  std::function<std::vector<std::string>()> kept_keys_op;

 private:
  // The session and its workspace record, in memory only; `lay_record`: the record's details
  // are to be laid over the session once the workspace is written.
  ojson& put_patient_session(const ojson& fields, bool keep_stored_details, bool& lay_record);
  // The list rebuilt and `key` shown, each failure logged as about `what`.
  void list_and_show(const std::string& key, std::string_view what);
  friend struct AppTestAccess;  // defined by the tests

  // ---- what the intake pass asks of the application (IntakeHost) ----
  void intake_log(std::string_view line) override;
  void result_grouped() override;  // the list redraw, coalesced: 350 ms
  void profile_recalculated(const ojson& session) override;
  void signal_arrival(const ojson& session) override;
  void results_arrived(std::vector<std::string>& shows) override;
  void complete_orders(const std::vector<std::string>& keys) override;
  void print_later(const std::vector<std::string>& keys) override;
  bool keys_held(std::unordered_set<std::string>& kept) override;
  bool session_awaited(const std::string& key) override;
  void sessions_released(const std::vector<std::string>& keys) override;

  // ---- later steps over the sessions a pass touched ----
  void write_unsaved_completions();
  void auto_print_due(const std::string& key);
  // What the application keeps beside a session that has left memory.
  void forget_session_state(const std::string& key);

  // ---- intake helpers ----
  void schedule_redraw();                        // debounced, 120 ms
  void schedule_signal(const std::string& key);  // 650 ms per key
  void queue_show(std::string key);
  void run_due_shows();
  SaveOutcome save_and_reapply(const std::string& key);
  bool save_workspace_logged(const char* what);

  void arm_pump(std::int64_t ms);
  // The web token: asked of the store once, taken in when it answers (on the window thread).
  void ask_credential_store(const std::string& file_token);
  void take_token(const StoredToken& stored);
  // Writes cfg's token to the store off the window thread (at once when the store is known to
  // hold it); `done(session_only)` on the window thread.
  void store_token_later(std::function<void(bool session_only)> done);
  void token_stored(const std::string& token, bool ok);
  // The token to leave in the configuration file: the older file's, while it is cfg's and no
  // store took it; else "".
  std::string token_for_file() const;
  // The listener start from a checked record; boxes go to `sink`.
  void launch_server(AppConfig rec, MessageSink& sink);
  void config_write_failed(const std::string& why, MessageSink& sink);
  // The listener start from the settings fields, read and checked; a refusal is remembered.
  void start_from_fields(MessageSink& sink);
  const UiPrefs& ui_prefs();

  // ---- worklist orders ----
  PushTarget push_target();
  Background& push_background() { return deps.background ? *deps.background : push_threads_; }
  void push_done(const std::string& sample_id);
  void watchdog_pass();
  void watchdog_start();
  void retry_pending();

  // ---- web platform ----
  bool web_sync_wanted(const std::string& key) const;
  void sync_web(const std::string& key);
  void feed_web_syncs();
  // Starts the sync of a key taken from its lane; false when nothing started.
  bool start_web_sync(const std::string& key, bool replayed);
  void note_web_sync_outcome(bool ok, const std::string& detail);
  WebRequests& web_requests();

  // Writes what waited for the notice of the damaged stores (also when the program ends first).
  void release_store_holds() noexcept;

  // ---- state (window thread) ----
  AppDeps deps;
  // When this run began: the raw captures written since are never purged, whatever the clock says.
  std::chrono::system_clock::time_point run_start_;
  std::string title_;
  UiQueue ui_queue_;
  AppConfig cfg;
  std::unique_ptr<VexalLISServer> server;
  SettingsModel vars;  // the window input variables
  LinkStatus link_;
  SessionMap result_sessions;
  std::vector<std::string> result_param_columns;
  LogView log_text;
  std::string packet_text_;
  LinkActivity comm;
  std::unique_ptr<PrintActions> print_actions;
  SaveFileDialog save_file_dialog;  // the window's save dialog

  std::string language_ = "uz";         // current language code
  PatientWorkspace patient_workspace_;  // the patient workspace in memory
  std::string panel_title_;
  std::string current_key;  // the dashboard's current patient

  bool redraw_pending_ = false;                                             // the coalesced list redraw
  Debounce redraw_job_;                                                     // the debounced list redraw
  std::unordered_map<std::string, std::unique_ptr<Debounce>> signal_jobs_;  // arrival signal per session key
  Debounce dashboard_refresh_job;
  // The delayed shows of the result panel, one per result, oldest first, behind one timer.
  struct PendingShow {
    std::int64_t due;  // monotonic ms
    std::string key;
  };
  std::deque<PendingShow> pending_shows_;
  TimerPtr show_timer_;
  long long list_rebuilds_ = 0;
  long long dashboard_refreshes_ = 0;
  std::string* pass_log_ = nullptr;  // set while a queue pass runs
  // The intake pass, with what it remembers of the sessions between passes.
  IntakePass intake_;
  TimerPtr pump_timer_;
  bool closed_ = false;
  // The samples whose orders a push task is sending (one entry per task: an order may go twice).
  std::unordered_multiset<std::string> orders_being_pushed_;
  struct PushTimeouts {
    double final_s = kFinalPushTimeoutSeconds;
    double older_s = kOlderPushTimeoutSeconds;
    double connection_test_s = kConnectionTestSeconds;
  } push_timeouts_;                // tests shorten them
  ThreadBackground push_threads_;  // when the program gives no background runner
  TimerPtr watchdog_timer_, restart_timer_;
  bool restart_pending_ = false;  // from a scheduled listener start until it returned
  bool starting_ = false;         // within a listener start (its box may run a nested event loop)
  // The settings of the last start that failed and showed its box; the watchdog's restarts with
  // the same settings fail quietly (logged only).
  std::optional<SettingsInput> failed_start_;
  // Worklist completions the file has not taken yet (key, completion time), oldest first.
  std::vector<std::pair<std::string, std::string>> unsaved_completions_;
  bool completion_write_failed_ = false;
  bool retry_pull_back_failed_ = false;  // logged once  // logged once until a write goes through
  bool config_write_failed_ = false;     // the user was told; set again by the next write that fails
  // Set by the window thread when a retry task starts, cleared by the task when it ends.
  std::shared_ptr<std::atomic<bool>> retry_running_ = std::make_shared<std::atomic<bool>>(false);
  bool tombstones_dropped_ = false;
  std::vector<DamagedStore> damaged_stores_;
  std::optional<ProfileRegistrations> profile_hold_;  // while a damaged profile file is not told
  std::string asked_token_;                           // the token when the store was asked
  std::string file_token_;                   // the token the configuration file still holds for want of a store
  std::optional<std::string> stored_token_;  // what the store is known to hold
  // Store writes run in the order they were asked for: one already overtaken is skipped.
  struct TokenWrites {
    std::mutex mu;
    std::uint64_t asked = 0, written = 0;
  };
  std::shared_ptr<TokenWrites> token_writes_ = std::make_shared<TokenWrites>();
  // Ends with the application: an answer of the store arriving later is dropped.
  struct Lifeline {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
  // Last: its worker is joined before anything its requests report to goes.
  WebSyncState web_;
};

}  // namespace vx
