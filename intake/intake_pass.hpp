#pragma once
// The intake pass: each result's own steps as it comes, and the steps over each session it reached
// once at the pass's end. It remembers what those steps left of every session between passes, so
// a session's next result looks again only at what changed since.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "common/data_dir.hpp"
#include "common/file_stamp.hpp"
#include "common/records.hpp"
#include "common/sessions.hpp"
#include "intake/intake.hpp"
#include "intake/message_repeats.hpp"
#include "link/settings_input.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_store.hpp"
#include "reports/ui_prefs.hpp"

namespace vx {

// Where the window thread's intake time goes, when someone asks (the intake benchmark): the
// steps of the parameter profile, the card file and the patient workspace, and of the session
// intake its grouping and its passes over the sessions.
struct IntakeTimes {
  double mapping_ms = 0, profile_ms = 0, card_ms = 0, workspace_ms = 0;  // mapping: the item through the profile
  double grouping_ms = 0, passes_ms = 0;
};

// What the pass asks of the application around it: the window's timers and the work that follows
// a result outside the intake. Each runs on the window thread.
class IntakeHost {
 public:
  // A line of the window's log.
  virtual void intake_log(std::string_view line) = 0;
  // A result was grouped into the sessions: the list is redrawn soon.
  virtual void result_grouped() = 0;
  // The profile ran over the session again: its web sync is due.
  virtual void profile_recalculated(const ojson& session) = 0;
  // The arrival signal of the session.
  virtual void signal_arrival(const ojson& session) = 0;
  // A live pass ended: the list, the dashboard and one delayed show per result (keys in arrival
  // order; empty for a result without one).
  virtual void results_arrived(std::vector<std::string>& shows) = 0;
  // The keys of the pass's results, each once: their stored orders are completed.
  virtual void complete_orders(const std::vector<std::string>& keys) = 0;
  // The keys of the pass's results that may print, each once: automatic printing.
  virtual void print_later(const std::vector<std::string>& keys) = 0;
  // Before older sessions leave memory: the keys the window holds on to go into `kept`; false
  // when they could not all be learnt (nothing leaves then).
  virtual bool keys_held(std::unordered_set<std::string>& kept) = 0;
  // Whether work outside the intake waits for the session (a print, a web sync).
  virtual bool session_awaited(const std::string& key) = 0;
  // The sessions of the keys left memory; the intake forgot what it kept of them.
  virtual void sessions_released(const std::vector<std::string>& keys) = 0;

 protected:
  ~IntakeHost() = default;
};

// The application's parts the pass reads and changes; they outlive it.
struct IntakeParts {
  const DataDir& dir;
  const Clock& clock;
  const SettingsModel& settings;  // the analyzer model as the field holds it
  const std::string& language;
  SessionMap& sessions;
  std::vector<std::string>& columns;  // the result columns
  PatientWorkspace& workspace;
  long long& result_count;  // the link's counted results
  std::string& protocol;    // of the last counted result
};

class IntakePass {
 public:
  // `held_rows_bound`: about how many result rows memory holds while running.
  IntakePass(IntakeHost& host, IntakeParts parts, std::size_t held_rows_bound);
  IntakePass(const IntakePass&) = delete;
  IntakePass& operator=(const IntakePass&) = delete;

  // One result through the whole chain, as a pass of its own (or, during a pass, as part of it).
  void add_result(const ojson& item);
  // A queue pass's results share one burst: the steps over a whole session run once at its end.
  bool in_burst() const { return burst_.active; }
  void begin_burst(bool replay = false);
  // `row_room`: prepared_row_room for the result, made ahead (the replay's reader thread).
  void take_result(ojson&& received, ojson* row_room = nullptr);
  void finish_burst();

  // Rebuilds the sessions of earlier runs from the results history, once: the sessions of the
  // newest `limit` lines (at least 1,000). None when it ran before or there is no history file;
  // else how many result lines were taken.
  std::optional<long long> replay_history(std::size_t limit);
  // Within the replay (the list is rebuilt once, at its end).
  bool replaying() const { return burst_.active && burst_.replay; }
  // The time stamp of the oldest replayed result line.
  const std::string& replay_oldest() const { return replay_oldest_; }

  // New profile codes are written once the queue has been emptied, or after this long under a
  // load that never empties it, not once per queue pass: each write is a whole file and a sync
  // on the window thread. Until then every read sees them.
  static constexpr std::int64_t kRegistrationHoldMs = 1000;
  // At a queue pass that takes events: the codes registered from now on are held.
  void hold_registrations();
  // At a queue pass's end: the held codes are written when the queue is empty or they waited long
  // enough (at close: `queue_empty` true).
  void release_registrations(bool queue_empty);

  // The result list settings, read afresh at each use; parsed again only when the file changed.
  const UiPrefs& ui_prefs();

  // Rows held when last counted, plus the results since.
  std::size_t held_rows() const { return held_rows_; }
  static constexpr std::size_t kHeldRowsMarginDivisor = 10;
  // What the pass remembers of a session that left memory or was deleted.
  void forget(const std::string& key);

  void measure(IntakeTimes* times) { times_ = times; }

 private:
  friend struct AppTestAccess;  // defined by the tests

  // What one result's steps share: the item, its session and the mapped item.
  struct ResultContext {
    const ojson* item;              // as received, or once mapped the record grouping filed
    std::string key;                // the item's session key (empty: none in the item)
    ojson* session = nullptr;       // the item's session once it is filed; none while there is none
    const ojson* mapped = nullptr;  // the record grouping filed; none when the profile made no row
  };
  // A session the results of one queue pass reached, and what of its steps is still to run.
  struct TouchedSession {
    std::string key;
    ojson* session = nullptr;
    bool steps_pending = false;  // the steps over the whole session wait for the pass's end
    bool recalculate = false;    // a mapped result came since the profile last ran over it
    // The place of the newest mapped result's row, when that result made one.
    std::optional<std::size_t> newest_row;
    std::size_t rows_waiting = 0;  // rows grouped since the profile last ran over it
    bool corrected = false;        // its patient has result corrections in the workspace
    bool settled = false;          // every row's name is a result column
    bool may_add_columns = false;  // its steps run with a result that may add result columns
    bool steps_next = false;       // the next result's steps run with it too
    std::size_t sorted_rows = 0;   // the rows before this place are as the profile last sorted them
    // The rows before this place are as the session's steps last left them, with the workspace
    // having nothing for it; grouping appended the others since. None: not known.
    std::optional<std::size_t> known_rows;
    std::size_t known_params = 0;  // the keys those steps left in `params`
    bool one_to_one = false;       // one key per row then
    std::size_t record_place = 0;  // where its patient's record was in the workspace
    std::uint64_t generation = 0;  // the session's generation after this pass's last change to it
  };
  // The results of one queue pass. Each result's own steps run as it comes; the steps over its
  // whole session (profile formulas, row order and params, the card file, the workspace, the
  // arrival signal) run once per session when the pass ends, for the sessions the pass touched.
  // A result whose steps could add a result column has its session's steps run with it, so the
  // columns, the rows and the files are what running every step per result gives.
  struct IntakeBurst {
    bool active = false;
    std::vector<TouchedSession> sessions;  // in the order the pass first reached them
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::string> shows;  // one delayed show per result, in arrival order
    // The keys of the results taken, each once, for the worklist completion at the end.
    std::vector<std::string> completion_keys;
    std::unordered_set<std::string> completion_seen;
    // The keys of the results taken that may print, each once, for automatic printing at the end.
    std::vector<std::string> print_keys;
    std::unordered_set<std::string> print_seen;
    std::filesystem::path profiles_file;  // as the pass began
    std::string model_key;
    std::vector<ProfileFormulaUse> formulas;    // the profile's enabled formulas
    std::vector<std::string> definition_names;  // the names of the workspace's custom rows
    // The texts of the formulas whose row never made a column, and of the formulas they read: a
    // result of a code they may read runs its session's steps with it.
    std::vector<const std::string*> watched;
    bool per_result = false;                            // profile formulas and workspace definitions read each other
    std::optional<ProfileRegistrations> registrations;  // new codes are written once, at the end
    bool any_result = false;
    // The history replay: no deleted-patient restore, workspace, signal, show or later steps per
    // result; the workspace goes over every session once at the end.
    bool replay = false;
  };

  // ---- steps of a result, in the order they run ----
  void finish_replay();
  TouchedSession& touch_session(const std::string& key, ojson* session, std::uint64_t prior_generation,
                                std::size_t rows_before, std::size_t rows_added);
  bool session_steps_now(TouchedSession& t, const ojson* new_row, std::string_view code);
  void watch_formulas();
  void run_session_steps(TouchedSession& t);
  void run_session_passes();
  bool names_are_columns(const ojson& session, std::size_t skip);
  void sync_column_set();
  void restore_deleted_patient(const ResultContext& ctx);
  void profile_after_grouping(ResultContext& ctx);
  void overlay_card_data(ResultContext& ctx);
  void apply_workspace_and_signal(ResultContext& ctx);
  // The oldest sessions leave memory when the rows held pass the bound and its margin.
  void release_old_sessions();
  std::size_t count_held_rows() const;

  IntakeHost& host_;
  IntakeParts parts_;
  IntakeTimes* times_ = nullptr;

  std::optional<UiPrefs> ui_prefs_cache_;
  FileStamp ui_prefs_stamp_;
  std::uint64_t ui_prefs_epoch_ = 0;
  IntakeBurst burst_;
  std::size_t held_rows_bound_;
  std::size_t held_rows_ = 0;      // rows held when last counted, plus the results since
  long long rows_counted_at_ = 0;  // result_count then
  std::optional<ProfileRegistrations> held_registrations_;
  std::int64_t registrations_held_since_ = 0;
  bool history_replayed_ = false;
  // Messages sent again under a control id already taken: answered and stored, never shown twice.
  MessageRepeats message_repeats_;
  std::string replay_oldest_;
  // Every result's steps run with it, each over the whole session (tests compare both ways).
  bool each_result_alone_ = false;
  // The result columns as a set, for the checks of each result.
  std::unordered_set<std::string> column_set_;
  std::size_t column_set_size_ = 0;
  // Sessions whose every row name was a result column when their steps last ran: the session's
  // generation then (any later change of the session changes it).
  std::unordered_map<std::string, std::uint64_t> settled_generation_;
  // Sessions whose rows are as the profile sorted them when their steps last ran, with the
  // session's generation then.
  struct SortedRows {
    std::uint64_t generation;
    std::size_t rows;
  };
  std::unordered_map<std::string, SortedRows> sorted_rows_;
  // Sessions whose steps last ran with the workspace having nothing for them: the session's
  // generation then, its rows and its keys in `params`.
  struct AppliedRows {
    std::uint64_t generation;
    std::size_t rows, params;
    std::size_t record_place;
  };
  std::unordered_map<std::string, AppliedRows> applied_rows_;
  SessionPassMemo dedupe_memo_;
  SessionPassMemo stamp_memo_;
};

}  // namespace vx
