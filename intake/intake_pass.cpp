#include "intake/intake_pass.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "common/record_views.hpp"
#include "common/row_marks.hpp"
#include "common/text.hpp"
#include "link/history_lines.hpp"
#include "patients/cards.hpp"
#include "patients/workspace_apply.hpp"
#include "reports/attachments.hpp"
#include "reports/auto_print.hpp"

namespace vx {

IntakePass::IntakePass(IntakeHost& host, IntakeParts parts, std::size_t held_rows_bound)
    : host_(host), parts_(parts), held_rows_bound_(held_rows_bound) {}

// Read afresh at each use (once per queue pass); parsed again only when its stamp changed.
const UiPrefs& IntakePass::ui_prefs() {
  const std::uint64_t epoch = file_stamp_epoch();
  if (ui_prefs_cache_ && epoch != 0 && epoch == ui_prefs_epoch_) return *ui_prefs_cache_;
  ui_prefs_epoch_ = epoch;
  FileStamp stamp = file_stamp(parts_.dir.ui_prefs_file().string());
  if (!ui_prefs_cache_ || !(stamp == ui_prefs_stamp_)) {
    ui_prefs_cache_ = load_ui_prefs(parts_.dir);
    ui_prefs_stamp_ = stamp;
  }
  return *ui_prefs_cache_;
}

namespace {
// Adds the time of a scope to a figure, when one is asked for.
class Timed {
 public:
  explicit Timed(double* sink) : sink_(sink) {
    if (sink_) start_ = std::chrono::steady_clock::now();
  }
  ~Timed() {
    if (sink_) *sink_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  double* sink_;
  std::chrono::steady_clock::time_point start_;
};
}  // namespace

// One result through the whole chain, as a queue pass of its own (or, during a pass, as part of it).
void IntakePass::add_result(const ojson& item) {
  if (burst_.active) {
    take_result(ojson(item));
    return;
  }
  begin_burst();
  try {
    take_result(ojson(item));
  } catch (...) {
    finish_burst();
    throw;
  }
  finish_burst();
}

void IntakePass::begin_burst(bool replay) {
  burst_.active = true;
  burst_.replay = replay;
  burst_.registrations.emplace();
  burst_.sessions.clear();
  burst_.index.clear();
  burst_.shows.clear();
  burst_.completion_keys.clear();
  burst_.completion_seen.clear();
  burst_.print_keys.clear();
  burst_.print_seen.clear();
  burst_.any_result = false;
  burst_.profiles_file = parts_.dir.profiles_file();
  burst_.model_key = profile_key(parts_.settings->analyzer_model);
  burst_.formulas = profile_formula_uses(burst_.profiles_file, burst_.model_key, parts_.language);
  // The replay lays the workspace over the sessions only at its end: its rows play no part before.
  burst_.definition_names.clear();
  if (!replay) burst_.definition_names = definition_param_names(parts_.workspace.data(), parts_.language);
  burst_.per_result = each_result_alone_ || (!burst_.formulas.empty() && !burst_.definition_names.empty());
  column_set_.clear();
  column_set_size_ = 0;
  watch_formulas();
}

void IntakePass::watch_formulas() {
  sync_column_set();
  const auto& f = burst_.formulas;
  std::vector<char> in(f.size(), 0);
  for (std::size_t i = 0; i < f.size(); ++i) in[i] = !f[i].name.empty() && !column_set_.count(f[i].name);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < f.size(); ++i)
      for (std::size_t j = 0; in[i] && j < f.size(); ++j)
        if (!in[j] && formula_may_read(f[i].text, f[j].code)) in[j] = grew = true;
  }
  burst_.watched.clear();
  for (std::size_t i = 0; i < f.size(); ++i)
    if (in[i]) burst_.watched.push_back(&f[i].text);
}

void IntakePass::sync_column_set() {
  for (; column_set_size_ < parts_.columns.size(); ++column_set_size_)
    column_set_.insert(parts_.columns[column_set_size_]);
}

// Whether the profile's recalculation would find every row's name among the result columns; the
// last `skip` rows are left out.
bool IntakePass::names_are_columns(const ojson& session, std::size_t skip) {
  sync_column_set();
  const ojson* rows = ConstSessionView(session).rows();
  if (!rows) return true;
  std::string a, b;
  for (std::size_t i = 0; i + skip < rows->size(); ++i) {
    std::string_view name = param_name_of((*rows)[i], a, b);
    if (!name.empty() && !column_set_.count(std::string(name))) return false;
  }
  return true;
}

IntakePass::TouchedSession& IntakePass::touch_session(const std::string& key, ojson* session,
                                                      std::uint64_t prior_generation, std::size_t rows_before,
                                                      std::size_t rows_added) {
  auto [it, added] = burst_.index.try_emplace(key, burst_.sessions.size());  // no node made for a known key
  if (!added) {
    TouchedSession& t = burst_.sessions[it->second];
    t.session = session;
    // Changed elsewhere since this pass last changed it: its rows are looked at whole.
    if (prior_generation == 0 || prior_generation != t.generation) t.known_rows.reset();
    return t;
  }
  TouchedSession t;
  t.key = key;
  t.session = session;
  if (!burst_.replay)
    if (const ojson* record = parts_.workspace.find_patient(key)) t.corrected = record_has_result_overrides(*record);
  auto settled = settled_generation_.find(key);
  // The generation was read before grouping changed the session. A session changed elsewhere since
  // its steps last ran has its rows looked at as grouping found them.
  if (prior_generation != 0 && settled != settled_generation_.end() && settled->second == prior_generation)
    t.settled = true;
  else if (prior_generation != 0)
    t.settled = names_are_columns(*session, rows_added);
  if (auto sorted = sorted_rows_.find(key); sorted != sorted_rows_.end()) {
    if (prior_generation != 0 && sorted->second.generation == prior_generation && sorted->second.rows == rows_before)
      t.sorted_rows = rows_before;
    sorted_rows_.erase(sorted);
  }
  if (auto applied = applied_rows_.find(key); applied != applied_rows_.end()) {
    if (prior_generation != 0 && applied->second.generation == prior_generation &&
        applied->second.rows == rows_before && !each_result_alone_) {
      t.known_rows = rows_before;
      t.known_params = applied->second.params;
      t.one_to_one = applied->second.params == rows_before;
      t.record_place = applied->second.record_place;
    }
    applied_rows_.erase(applied);
  }
  burst_.sessions.push_back(std::move(t));
  return burst_.sessions.back();
}

// Whether the session's steps must run with this result: where running them later could add result
// columns in another order than running them now would.
bool IntakePass::session_steps_now(TouchedSession& t, const ojson* new_row, std::string_view code) {
  // A formula that never gave a row may give one with this value. Its row takes its place among
  // the rows at the next result, which may change which value of the code is read last: the next
  // result's steps run with it too.
  bool watched = false;
  for (const std::string* text : burst_.watched) watched = watched || formula_may_read(*text, code);
  if (watched) t.steps_next = true;
  if (watched || burst_.per_result || t.corrected || !t.settled) return true;
  sync_column_set();
  if (new_row) {
    std::string a, b;
    std::string_view name = param_name_of(*new_row, a, b);
    if (!name.empty() && !column_set_.count(std::string(name))) return true;
  }
  for (const auto& n : burst_.definition_names)
    if (!n.empty() && !column_set_.count(n)) return true;
  return false;
}

// The passes over every session changed since they last ran, as after each grouping.
void IntakePass::run_session_passes() {
  Timed t(times_ ? &times_->passes_ms : nullptr);
  const UiPrefs& prefs = ui_prefs();
  dedupe_attachments_by_hash(parts_.sessions, prefs.dedupe_graphs_by_hash, &dedupe_memo_);
  stamp_examination_and_images(parts_.sessions, &stamp_memo_);
}

// The steps over the whole session: profile formulas, row order and params, the card file and the
// patient workspace.
void IntakePass::run_session_steps(TouchedSession& t) {
  t.steps_pending = false;
  ojson& session = *t.session;
  const bool recalculated = t.recalculate;
  // The rows grouping appended since the steps last ran, where the profile puts them.
  RowPlacement placement;
  bool placed = false;
  if (t.known_rows && parts_.sessions.generation_of(t.key) != t.generation) t.known_rows.reset();
  if (t.known_rows) {
    placement.known = *t.known_rows;
    if (!t.recalculate) {
      const ojson* rows = ConstSessionView(session).rows();
      placed = rows && rows->size() == placement.known;
    }
  }
  if (t.recalculate) {
    t.recalculate = false;
    std::optional<std::size_t> before;
    if (t.rows_waiting > 1) {
      const ojson* rows = ConstSessionView(session).rows();
      before = t.newest_row ? *t.newest_row : rows ? rows->size() : 0;
    }
    t.rows_waiting = 0;
    t.newest_row.reset();
    {
      Timed timed(times_ ? &times_->profile_ms : nullptr);
      // Running now because it may add columns: they are added; otherwise it adds none.
      recalculate_session_profile(session, burst_.profiles_file, burst_.model_key, parts_.language,
                                  t.may_add_columns ? &parts_.columns : nullptr, before, t.sorted_rows,
                                  t.known_rows ? &placement : nullptr);
      placed = t.known_rows && placement.placed;
    }
    host_.profile_recalculated(session);
  }
  {
    Timed timed(times_ ? &times_->card_ms : nullptr);
    apply_saved_patient_data(session, parts_.dir.cards_file());
  }
  bool plain = false;
  if (!burst_.replay) {
    Timed timed(times_ ? &times_->workspace_ms : nullptr);
    ojson& workspace = parts_.workspace.data();
    // Found through the workspace's index, so neither step looks through every patient for it. A
    // patient with nothing stored gets no record: it would only grow the file.
    const std::string key = ConstSessionView(session).key().text();
    const ojson* record = key.empty() ? nullptr : parts_.workspace.find_patient(key, &t.record_place);
    if (!key.empty() && !record) record = &empty_patient_record();
    plain = placed && apply_workspace_to_added_rows(session, workspace, placement.added, t.known_params, t.one_to_one,
                                                    &t.record_place);
    if (!plain) {
      if (record) apply_workspace_to_session(session, workspace, parts_.language, *record);
      plain = !each_result_alone_ && workspace_has_nothing_for(workspace, record);
    }
  }
  // Rows named as before, and no custom rows or corrections: the names stay columns.
  if (!(t.settled && !t.may_add_columns && !t.corrected && burst_.definition_names.empty()))
    t.settled = names_are_columns(session, 0);
  const std::uint64_t generation = parts_.sessions.generation_of(t.key);
  if (t.settled)
    settled_generation_[t.key] = generation;
  else
    settled_generation_.erase(t.key);
  // The workspace moves no row unless it adds custom rows or corrects names.
  const ojson* rows = ConstSessionView(session).rows();
  if (recalculated && rows && burst_.definition_names.empty() && !t.corrected) {
    t.sorted_rows = rows->size();
    sorted_rows_[t.key] = SortedRows{generation, rows->size()};
  } else if (recalculated) {
    t.sorted_rows = 0;
    sorted_rows_.erase(t.key);
  }
  t.generation = generation;
  const ojson* params = ConstSessionView(session).params();
  if (plain && rows && params) {
    t.known_rows = rows->size();
    t.known_params = params->size();
    t.one_to_one = params->size() == rows->size();
    applied_rows_[t.key] = AppliedRows{generation, rows->size(), params->size(), t.record_place};
  } else {
    t.known_rows.reset();
    applied_rows_.erase(t.key);
  }
}

// A result's own steps; what works over its whole session waits for the pass's end unless it
// must run now.
void IntakePass::take_result(ojson&& received, ojson* row_room) {
  // A message sent again adds nothing: its first sending made the rows. The history files keep it.
  if (message_repeats_.repeated(received)) {
    if (message_repeats_.repeat_began() && !burst_.replay)
      host_.intake_log("Takror yuborilgan xabar (" + text_field(received, "message_control_id") + ", " +
                       text_field(received, "source_addr") + ") tarixda saqlandi, bemorga qo'shilmadi");
    return;
  }
  burst_.any_result = true;
  ResultContext ctx{&received, session_key_from_item(received)};
  // Once its steps went through, the result's key is due for the worklist completion and, unless
  // its protocol never prints, for automatic printing.
  struct Completion {
    IntakeBurst& burst;
    const std::string& key;
    bool prints;
    int failing = std::uncaught_exceptions();
    ~Completion() {
      if (burst.replay || key.empty() || std::uncaught_exceptions() != failing) return;
      try {
        if (burst.completion_seen.insert(key).second) burst.completion_keys.push_back(key);
        if (prints && burst.print_seen.insert(key).second) burst.print_keys.push_back(key);
      } catch (...) {
        log_caught("noting a result for the worklist completion");
      }
    }
  } completion{burst_, ctx.key, !burst_.replay && !protocol_never_prints(text_field(received, "protocol"))};
  if (!burst_.replay) restore_deleted_patient(ctx);
  std::optional<ojson> mapped;
  {
    Timed t(times_ ? &times_->mapping_ms : nullptr);
    // Handed over: a mapped item takes the received record's place. The fields read below (the
    // ids and the birth date) are the same in both.
    mapped = vx::map_item_through_profile(burst_.profiles_file, burst_.model_key, parts_.language, std::move(received));
  }
  const std::uint64_t prior_generation = ctx.key.empty() ? 0 : parts_.sessions.generation_of(ctx.key);
  const ojson* before = ctx.key.empty() ? nullptr : parts_.sessions.peek(ctx.key);
  const ojson* rows_then = before ? ConstSessionView(*before).rows() : nullptr;
  const std::size_t rows_before = rows_then ? rows_then->size() : 0;
  if (mapped) {
    const UiPrefs& prefs = ui_prefs();
    {
      Timed t(times_ ? &times_->grouping_ms : nullptr);
      // The session keeps the item packed; the steps below read the mapped record itself.
      group_result_item(parts_.sessions, *mapped, IntakeCounters{parts_.result_count, parts_.protocol, parts_.columns},
                        prefs.print_wbc_rbc_plt_messages,
                        burst_.replay ? GroupingGrowth::bulk : GroupingGrowth::per_item, row_room);
      host_.result_grouped();
    }
    ctx.item = ctx.mapped = &*mapped;
  }
  const ojson& item = *ctx.item;
  ctx.session = find_session_for_item(parts_.sessions, item);
  if (!burst_.replay) burst_.shows.push_back(ctx.key);

  if (ctx.key.empty()) {
    // No key of its own: the steps run now, over the sessions as they stand.
    if (ctx.session)
      for (auto& t : burst_.sessions)
        if (t.session == ctx.session && t.steps_pending) run_session_steps(t);
    if (ctx.mapped) {
      run_session_passes();
      Timed t(times_ ? &times_->profile_ms : nullptr);
      profile_after_grouping(ctx);
    }
    {
      Timed t(times_ ? &times_->card_ms : nullptr);
      overlay_card_data(ctx);
    }
    if (!burst_.replay) apply_workspace_and_signal(ctx);
    return;
  }
  if (!ctx.session) return;

  const ojson* rows = ConstSessionView(*ctx.session).rows();
  const std::size_t rows_added = rows && rows->size() > rows_before ? rows->size() - rows_before : 0;
  TouchedSession& t = touch_session(ctx.key, ctx.session, prior_generation, rows_before, rows_added);
  t.steps_pending = true;
  const ojson* new_row = nullptr;
  if (ctx.mapped) {
    t.recalculate = true;
    tag_newest_row(*ctx.session, parameter_code(*ctx.mapped));
    if (rows_added) {
      t.newest_row = rows->size() - 1;
      t.rows_waiting += rows_added;
      // A rerun's row replaces the earlier rows of its code; they stay, marked.
      if (ojson* all = SessionView(*ctx.session).rows())
        supersede_earlier_rows(*all, all->size() - 1, text_field(*ctx.mapped, "_source_code"));
      new_row = &rows->back();
    } else {
      t.newest_row.reset();
    }
  }
  const bool after_watched = std::exchange(t.steps_next, false);
  const std::string code = ctx.mapped ? text_field(*ctx.mapped, "_source_code") : std::string();
  const bool steps_now = session_steps_now(t, new_row, code) || after_watched;
  // A key added to the session may move its values, the item and the rows with them: nothing
  // read through those pointers comes after this.
  try {
    if (auto bd = birth_date_from_item(item)) (*ctx.session)["birth_date"] = *bd;
  } catch (...) {
    log_caught("taking the birth date of a received result");
  }
  t.generation = parts_.sessions.generation_of(ctx.key);
  if (steps_now) {
    run_session_passes();
    t.may_add_columns = true;
    run_session_steps(t);
    t.may_add_columns = false;
    watch_formulas();
  }
}

void IntakePass::finish_burst() {
  struct Done {
    IntakeBurst& burst;
    ~Done() {
      burst.active = false;
      burst.registrations.reset();
    }
  } done{burst_};
  if (!burst_.any_result) return;
  bool pending = false;
  for (const auto& t : burst_.sessions) pending = pending || t.steps_pending;
  auto logged = [this](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      host_.intake_log(std::string("UI queue xato: ") + e.what());
    } catch (...) {
      host_.intake_log("UI queue xato: unknown error");
    }
  };
  if (pending) logged([this] { run_session_passes(); });
  for (auto& t : burst_.sessions)
    if (t.steps_pending) logged([&] { run_session_steps(t); });
  for (const auto& t : burst_.sessions) {
    host_.signal_arrival(*t.session);
  }
  host_.results_arrived(burst_.shows);
  burst_.shows.clear();
  logged([this] { host_.complete_orders(burst_.completion_keys); });
  host_.print_later(burst_.print_keys);
  if (!burst_.replay) logged([this] { release_old_sessions(); });
}

// A deleted patient comes back with a new result for the same sample or patient id.
void IntakePass::restore_deleted_patient(const ResultContext& ctx) {
  if (!ctx.key.empty()) parts_.workspace.restore_deleted_key(ctx.key);
}

// The profile laid over the session grouping filed a result without a key of its own in: the
// session that holds the record.
void IntakePass::profile_after_grouping(ResultContext& ctx) {
  std::string found;
  const PackedRecord packed = pack_record(*ctx.mapped);
  for (const auto& e : parts_.sessions)
    if (session_holds_packed_item(e.session, packed)) {
      found = e.key;
      break;
    }
  ojson* session = found.empty() ? nullptr : parts_.sessions.find(found);
  if (!session) return;
  vx::profile_after_grouping(*session, *ctx.mapped, parts_.dir.profiles_file(),
                             profile_key(parts_.settings->analyzer_model), parts_.language, parts_.columns);
  host_.profile_recalculated(*session);
}

// The card file's patient details over the item's session.
void IntakePass::overlay_card_data(ResultContext& ctx) {
  if (ctx.session) apply_card_overlay(*ctx.session, *ctx.item, parts_.dir.cards_file());
}
namespace {
// A session weighs its rows; one without rows still counts, so sessions of rowless results are
// bounded too.
std::size_t held_weight(const ojson& session) {
  const ojson* rows = ConstSessionView(session).rows();
  return rows && !rows->empty() ? rows->size() : 1;
}
}  // namespace

std::size_t IntakePass::count_held_rows() const {
  std::size_t n = 0;
  for (const auto& e : parts_.sessions) n += held_weight(e.session);
  return n;
}

// Runs at the end of a queue pass. The results since the last count are added to it, and only
// when that passes the bound and its margin are the sessions counted and walked: a steady flow
// does the work once per tenth of the bound, not per result.
void IntakePass::release_old_sessions() {
  const long long since = parts_.result_count - rows_counted_at_;
  rows_counted_at_ = parts_.result_count;
  if (since > 0) held_rows_ += static_cast<std::size_t>(since);
  const std::size_t trigger = held_rows_bound_ + held_rows_bound_ / kHeldRowsMarginDivisor;
  if (held_rows_ <= trigger) return;
  held_rows_ = count_held_rows();  // rows added or removed elsewhere are taken in here
  if (held_rows_ <= trigger) return;

  std::unordered_set<std::string> kept;
  for (const auto& t : burst_.sessions) kept.insert(t.key);
  // Without knowing what the window holds, nothing leaves; the next pass asks again.
  if (!host_.keys_held(kept)) return;
  auto must_stay = [&](const std::string& key, const ojson& session) {
    if (kept.count(key)) return true;
    if (session.value("_v67_demo", false)) return true;
    if (session.value("pending_order", false)) {
      const ojson* rows = ConstSessionView(session).rows();
      if (!rows || rows->empty()) return true;
    }
    return host_.session_awaited(key);
  };
  struct Candidate {
    std::string last;  // last arrival, in the sortable local time form
    std::size_t place;
    const std::string* key;
    std::size_t weight;
  };
  std::vector<Candidate> candidates;
  std::size_t place = 0;
  for (const auto& e : parts_.sessions) {
    if (!must_stay(e.key, e.session))
      candidates.push_back({text_field(e.session, "last_timestamp"), place, &e.key, held_weight(e.session)});
    ++place;
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.last != b.last ? a.last < b.last : a.place < b.place;
  });
  std::vector<std::string> leaving;
  std::size_t held = held_rows_;
  for (const auto& c : candidates) {
    if (held <= held_rows_bound_) break;
    leaving.push_back(*c.key);
    held -= c.weight;
  }
  if (leaving.empty()) return;
  parts_.sessions.erase_keys(leaving);
  for (const auto& key : leaving) forget(key);
  held_rows_ = held;
  log_info("Memory: " + std::to_string(leaving.size()) + " older sessions left memory, " + std::to_string(held) +
           " rows held (their results stay in the history files)");
  host_.sessions_released(leaving);
}

// The patient workspace over the item's session and its arrival signal, for a result without a key
// of its own.
void IntakePass::apply_workspace_and_signal(ResultContext& ctx) {
  if (ojson* session = ctx.session) {
    {
      Timed t(times_ ? &times_->workspace_ms : nullptr);
      apply_workspace_to_session(*session, parts_.workspace.data(), parts_.language);
    }
    host_.signal_arrival(*session);
  }
}

void IntakePass::forget(const std::string& key) {
  settled_generation_.erase(key);
  sorted_rows_.erase(key);
  applied_rows_.erase(key);
}

void IntakePass::hold_registrations() {
  if (held_registrations_) return;
  held_registrations_.emplace();
  registrations_held_since_ = parts_.clock.monotonic_ms();
}

void IntakePass::release_registrations(bool queue_empty) {
  if (held_registrations_ &&
      (queue_empty || parts_.clock.monotonic_ms() - registrations_held_since_ >= kRegistrationHoldMs))
    held_registrations_.reset();
}

// ---------------------------------------------------------------- history replay

// The results history through the inner steps of the intake, as one burst: the steps over a whole
// session run once per session.
std::optional<long long> IntakePass::replay_history(std::size_t limit) {
  if (history_replayed_ || !parts_.sessions.empty()) return std::nullopt;
  history_replayed_ = true;  // before the read: a failed read is not tried again
  const std::filesystem::path file = parts_.dir.results_jsonl();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;

  long long imported = 0;
  // The files that steer the intake are looked at once for the whole replay.
  FileStampScope files_once;
  begin_burst(true);
  try {
    HistoryLinesOutcome read = for_each_replay_record(
        file, std::max<std::size_t>(limit, 1000),
        [&](ojson&& item, ojson&& row_room) {
          if (imported == 0) replay_oldest_ = text_field(item, "timestamp");
          try {
            take_result(std::move(item), &row_room);
            ++imported;
          } catch (...) {
            log_caught("replaying a line of the results history");
          }
        },
        // The reader also reads each attachment for its digest, which the de-duplication at
        // the end asks for: the files are read beside the intake instead of after it.
        [dedupe = ui_prefs().dedupe_graphs_by_hash](const ojson& item) {
          if (!dedupe) return;
          const std::string path = trim(text_field(item, "attachment_path"));
          if (!path.empty()) file_content_hash(path);
        },
        // The room of each row too: the replay's memory grows mostly by the rows, and a
        // block's first touch costs a page fault.
        [](const ojson&) { return prepared_row_room(); });
    if (!read.read) log_warning("Natijalar tarixi o'qilmadi: " + file.string());
  } catch (...) {
    log_caught("reading the results history");
  }
  finish_replay();
  return imported;
}

// The session steps the replayed results left waiting, then the workspace over every session.
void IntakePass::finish_replay() {
  struct Done {
    IntakeBurst& burst;
    ~Done() {
      burst.active = false;
      burst.replay = false;
      burst.registrations.reset();  // the codes seen first are written now, once
    }
  } done{burst_};
  if (burst_.any_result) {
    try {
      run_session_passes();
    } catch (...) {
      log_caught("the passes over the replayed sessions");
    }
    for (auto& t : burst_.sessions) {
      if (!t.steps_pending) continue;
      try {
        run_session_steps(t);
      } catch (...) {
        log_caught("the steps over a replayed session");
      }
    }
  }
  burst_.sessions.clear();
  burst_.index.clear();
  // A workspace that cannot be laid over a session leaves that session as the replay made it.
  ojson& workspace = parts_.workspace.data();
  parts_.sessions.for_each_mut([&](const std::string&, ojson& session) {
    trim_grouped_lists(session);
    try {
      // Through the workspace's index: a look from the start of `patients` for every session
      // would cost their product.
      const std::string key = ConstSessionView(session).key().text();
      const ojson* record = key.empty() ? nullptr : parts_.workspace.find_patient(key);
      apply_workspace_to_session(session, workspace, parts_.language, record ? *record : empty_patient_record());
    } catch (...) {
      log_caught("the patient workspace over a replayed session");
    }
  });
}

}  // namespace vx
