#include "app/vexal_app.hpp"
#include "common/row_marks.hpp"

#include "common/file_stamp.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sys/stat.h>

#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "common/record_views.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "link/netaddr.hpp"
#include "link/result_files.hpp"
#include "common/prefs.hpp"
#include "patients/cards.hpp"
#include "patients/demo.hpp"
#include "reports/a4_report.hpp"
#include "reports/auto_print.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_apply.hpp"

namespace vx {

VexalLISApp::VexalLISApp(AppDeps d, std::function<void(VexalLISApp&)> build_ui)
    : deps(std::move(d)),
      run_start_(deps.clock.wall_now()),
      patient_workspace_(deps.dir.workspace_file()),
      redraw_job_(deps.scheduler, deps.clock, [this] { rebuild_result_tree(); }),
      dashboard_refresh_job(deps.scheduler, deps.clock, [this] { dashboard_refresh(); }) {
  // 1. Title (the window build replaces it).
  title_ = std::string(PRODUCT_NAME) + " v" + PRODUCT_VERSION;
  if (deps.held_result_rows > 0) held_rows_bound_ = deps.held_result_rows;
  // 2.-4. Queue, configuration loaded again, no listener yet. The web token comes from the
  // credential store when it answers; until then it is empty (or the older file's own).
  std::string file_token;
  std::optional<DamagedFile> damaged_config;
  cfg = load_config_file(deps.dir, deps.network, &file_token, &damaged_config);
  if (!damaged_config) damaged_config = deps.damaged_config;
  if (damaged_config) damaged_stores_.push_back({DamagedStore::Store::configuration, *damaged_config, cfg.port});
  // 5. Window input variables seeded from the configuration.
  vars.assign(settings_input_from(cfg));
  ask_credential_store(file_token);
  // 6. The window build: the workspace first, the language, the window, then the tombstones.
  // A damaged store is set aside now and told once the window shows; the stores this object
  // writes by itself wait for that.
  if (WorkspaceLoad ws = patient_workspace_.load(); ws.damaged) {
    damaged_stores_.push_back({DamagedStore::Store::workspace, {deps.dir.workspace_file(), ws.moved_aside, ws.error}});
    patient_workspace_.hold_saves();
  } else if (drop_stored_demo_definitions(patient_workspace_.data())) {
    log_warning("Demo parametrlari ish maydonidan olib tashlandi.");
  }
  if (auto found = set_aside_damaged_profiles(deps.dir.profiles_file())) {
    damaged_stores_.push_back({DamagedStore::Store::profiles, std::move(*found)});
    profile_hold_.emplace();
  }
  if (auto found = worklist().set_aside_if_damaged())
    damaged_stores_.push_back({DamagedStore::Store::worklist, std::move(*found)});
  language_ = prefs_text(read_prefs(deps.dir), pref::language.name, "");  // as stored; lookups normalise
  if (language_.empty()) language_ = "uz";
  if (build_ui) build_ui(*this);
  drop_deleted_sessions();
  // 7. First pump pass; it re-arms itself.
  process_ui_queue();
  // 8. The close handler is the window's business: it calls on_close().
  // 9. Second purge of old raw captures.
  int deleted = purge_raw_captures(deps.dir.raw_dir(), cfg.max_raw_days, run_start_, deps.clock);
  if (deleted > 0) add_log("Eski raw fayllar tozalandi: " + std::to_string(deleted) + " ta");
}

VexalLISApp::~VexalLISApp() {
  {
    std::lock_guard lk(lifeline_->mu);
    lifeline_->alive = false;
  }
  if (pump_timer_) pump_timer_->cancel();
  if (show_timer_) show_timer_->cancel();
  if (watchdog_timer_) watchdog_timer_->cancel();
  if (restart_timer_) restart_timer_->cancel();
  if (server) server->stop();
  release_store_holds();
}

void VexalLISApp::drop_deleted_sessions() {
  if (std::exchange(tombstones_dropped_, true)) return;
  patient_workspace_.apply_deleted_tombstones(result_sessions);
}

// ---------------------------------------------------------------- views

namespace {
// One line in the program log for a failure the window thread goes on after.
void log_failure(const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log_warning(std::string(where) + " failed: " + e.what());
    } catch (...) {
      log_warning(std::string(where) + " failed: unknown error");
    }
  } catch (...) {  // the log itself failed: nowhere left to tell
  }
}
}  // namespace

void VexalLISApp::add_log(std::string_view text) {
  try {
    if (pass_log_) {  // a queue pass shows its lines at its end, in one insertion
      pass_log_->append(text);
      pass_log_->push_back('\n');
      return;
    }
    log_text.add_line(text);
    if (on_views_changed) on_views_changed();
  } catch (...) {
    log_failure("Log view line");
  }
}

void VexalLISApp::set_packet(const ojson& packet) {
  try {
    packet_text_ = render_packet(packet, vars->show_control, vars->show_hex);
    if (on_views_changed) on_views_changed();
  } catch (...) {
    log_failure("Packet view");
  }
}

// ---------------------------------------------------------------- pump

void VexalLISApp::process_ui_queue() {
  if (closed_) return;
  std::vector<std::string> lines;
  const ojson* latest_packet = nullptr;
  ojson latest_copy;
  long long packets = 0;

  auto events = ui_queue_.take(kUiPassEvents, kUiPassResults);
  if (!events.empty() && !held_registrations_) {
    held_registrations_.emplace();
    registrations_held_since_ = deps.clock.monotonic_ms();
  }
  // The files that steer the intake are looked at once for the whole pass; attachment files of
  // the items taken were written before the items were queued, so the pass sees them.
  FileStampScope files_once;
  // Lines logged while the pass runs (one per result, errors) come first, in their order, then
  // the pass's log events.
  std::string logged;
  struct PassLog {
    std::string*& slot;
    ~PassLog() { slot = nullptr; }
  } pass_log{pass_log_};
  pass_log_ = &logged;
  std::string line;
  bool took_results = false;
  bool storage_changed = false;
  // One result through the intake; false when the intake failed: the pass stops there.
  auto take_one = [&](ojson& item) {
    took_results = true;
    // The line is made of the item as received, before the intake takes the record over.
    line.clear();
    try {
      append_result_log_line(line, item);
      line.push_back('\n');
    } catch (...) {
      line.clear();  // no half line
    }
    try {
      // The pass's results share one burst: the steps over a whole session run once at its end.
      if (!burst_.active) begin_burst();
      if (add_result_op) add_result_op(item);
      else take_result(std::move(item));
    } catch (const std::exception& e) {
      add_log(std::string("UI queue xato: ") + e.what());
      return false;
    } catch (...) {
      add_log("UI queue xato: unknown error");
      return false;
    }
    comm.last_result = std::chrono::duration<double>(deps.clock.wall_now().time_since_epoch()).count();
    logged.append(line);
    return true;
  };
  std::size_t i = 0;
  for (; i < events.size(); ++i) {
    UiEvent& ev = events[i];
    if (ev.kind == "log") {
      // A pass of chunks ends before a chunk's log lines that would not all fit in it: they go
      // with the next pass rather than being cut.
      const std::size_t n = ev.payload.is_array() ? ev.payload.size() : 1;
      if (took_results && !lines.empty() && lines.size() + n > kUiPassLogLines) break;
      collect_log_lines(ev.payload, lines);
    } else if (ev.kind == "status") {
      link_.state = LinkStatus::State::reported;
      link_.reported = ev.payload.is_string() ? ev.payload.get<std::string>() : ev.payload.dump();
      // A listener that starts or stops holds nothing.
      storage_changed = std::exchange(link_.results_held, false) || storage_changed;
    } else if (ev.kind == "storage") {
      link_.results_held = ev.payload.is_boolean() && ev.payload.get<bool>();
      storage_changed = true;
    } else if (ev.kind == "client") {
      try {
        std::string payload = ev.payload.is_string() ? ev.payload.get<std::string>() : ev.payload.dump();
        link_.client = payload;
        auto colon = payload.rfind(':');
        if (colon != std::string::npos) {
          std::string ip = payload.substr(0, colon), port = payload.substr(colon + 1);
          if (!is_own_ip(deps.network, ip)) {
            link_.last_client_ip = ip;
            link_.last_client_port = port;
            if (trim(vars->analyzer_ip).empty()) vars.set(&SettingsInput::analyzer_ip, ip);
          }
        }
      } catch (...) {
        log_failure("Client event");
      }
    } else if (ev.kind == "packet") {
      latest_packet = &ev.payload;
      ++packets;
    } else if (ev.kind == "result") {
      if (!take_one(ev.payload)) {
        ++i;
        break;
      }
    } else if (ev.kind == "results" && ev.payload.is_array()) {
      auto& items = ev.payload.get_ref<ojson::array_t&>();
      std::size_t k = 0;
      while (k < items.size() && take_one(items[k])) ++k;
      if (k < items.size()) {
        // The items after the failed one wait in this event; none left: it is done.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k + 1));
        if (items.empty()) ++i;
        break;
      }
    }
  }
  if (burst_.active) finish_burst();
  // Events after a failed intake, or a log that did not fit, wait for the next pass, in their order.
  if (i < events.size()) {
    if (latest_packet) latest_copy = *latest_packet, latest_packet = &latest_copy;
    std::vector<UiEvent> rest(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(i)),
                              std::make_move_iterator(events.end()));
    ui_queue_.put_front(std::move(rest));
  }

  pass_log_ = nullptr;
  if (!logged.empty()) {
    try {
      log_text.append(logged);
      if (on_views_changed) on_views_changed();
    } catch (...) {
      log_failure("Log view of the queue pass");
    }
  }
  if (!lines.empty()) {
    try {
      log_text.insert_lines(lines);
      if (on_views_changed) on_views_changed();
    } catch (...) {
      std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
      for (std::size_t k = from; k < lines.size(); ++k) add_log(lines[k]);
    }
  }
  if (latest_packet) {
    set_packet(*latest_packet);
    comm.packets += packets;
    comm.last_packet = std::chrono::duration<double>(deps.clock.wall_now().time_since_epoch()).count();
  }

  // Results that cannot be stored are said at once, not at the next watchdog pass.
  if (storage_changed && on_connection_status) {
    try {
      on_connection_status(connection_status_text());
    } catch (...) {
      log_failure("Link status");
    }
  }

  if (held_registrations_ &&
      (ui_queue_.empty() || deps.clock.monotonic_ms() - registrations_held_since_ >= kRegistrationHoldMs))
    held_registrations_.reset();

  if (!ui_queue_.empty()) arm_pump(20);
  else if (server && server->is_running()) arm_pump(80);
  else arm_pump(160);
}

void VexalLISApp::arm_pump(std::int64_t ms) {
  // One pending pass at a time: a pass run directly replaces the one waiting, which would
  // otherwise outlive the application.
  if (pump_timer_) pump_timer_->cancel();
  try {
    pump_timer_ = deps.scheduler.after(ms, [this] { process_ui_queue(); });
  } catch (...) {
    pump_timer_.reset();  // the window is gone: the pump ends
  }
}

// ---------------------------------------------------------------- settings and listener

std::optional<AppConfig> VexalLISApp::read_cfg_from_ui() {
  return vx::read_cfg_from_ui(vars.values(), deps.network, deps.messages);
}

// Reads, checks and saves the settings, then the result list settings, also when the input was
// refused; a file error goes on to the caller without the second step.
bool VexalLISApp::save_settings(std::function<void(bool session_only)> token_done) {
  SettingsInput typed = vars.values();
  bool stored = false;
  try {
    stored = save_settings_core(typed, cfg, deps.dir, deps.network, file_token_, deps.messages,
                                [this](const std::string& line) { add_log(line); });
  } catch (...) {
    vars.assign(std::move(typed));  // the addresses it settled show even when the file write failed
    throw;
  }
  vars.assign(std::move(typed));
  if (stored) {
    if (cfg.django_api_token != file_token_) file_token_.clear();  // replaced: the file no longer holds it
    store_token_later(std::move(token_done));
  }
  if (on_settings_saved) on_settings_saved();
  return stored;
}

void VexalLISApp::start_server() {
  if (server && server->is_running()) {
    deps.messages.info("Ma'lumot", "Server allaqachon ishlayapti.");
    return;
  }
  start_from_fields(deps.messages);
}

void VexalLISApp::start_from_fields(MessageSink& sink) {
  auto rec = vx::read_cfg_from_ui(vars.values(), deps.network, sink);
  if (!rec) {
    failed_start_ = vars.values();  // the same fields are not shown as failing again
    return;
  }
  launch_server(std::move(*rec), sink);
}

void VexalLISApp::launch_server(AppConfig rec, MessageSink& sink) {
  starting_ = true;
  struct Starting {
    bool& flag;
    ~Starting() { flag = false; }
  } starting{starting_};
  const SettingsInput from = vars.values();
  // The store is asked only for a token typed since: at start the store may not have answered
  // yet, and its answer must neither hold up the listener nor be removed by an empty token.
  const bool token_typed = rec.django_api_token != cfg.django_api_token;
  cfg = std::move(rec);
  if (token_typed && cfg.django_api_token != file_token_) file_token_.clear();
  // The listener runs from the settings it has, whether or not the file takes them.
  try {
    save_config_file(deps.dir, cfg, token_for_file());
    config_write_failed_ = false;
  } catch (const std::exception& e) {
    config_write_failed(e.what(), sink);
  }
  if (token_typed) store_token_later({});
  purge_raw_captures(deps.dir.raw_dir(), cfg.max_raw_days, run_start_, deps.clock);
  if (server) server->stop();  // a stopped listener object is never started again
  ListenerOptions options = deps.listener_options;
  if (!options.clock) options.clock = &deps.clock;
  server = std::make_unique<VexalLISServer>(cfg, ui_queue_, deps.dir, options);
  auto [ok, message] = server->start();
  if (!ok) {
    failed_start_ = from;
    add_log(message);
    sink.error("Server xato", message);
    return;
  }
  failed_start_.reset();
  vars.set(&SettingsInput::auto_ack, true);
  vars.set(&SettingsInput::strict_astm, false);
  add_log("Vexal sozlamasi: LIS IP=" + cfg.display_ip + ", Port=" + std::to_string(cfg.port));
  std::string warning = likely_ip_typo_warning(cfg.display_ip, cfg.analyzer_ip);
  if (!warning.empty()) add_log(warning);
}

// Told once until a write goes through again: the watchdog's restarts would repeat it otherwise.
void VexalLISApp::config_write_failed(const std::string& why, MessageSink& sink) {
  const std::string text = "Sozlamalar fayliga yozib bo'lmadi (" + deps.dir.config_file().string() + "): " + why +
                           ". Server joriy sozlamalar bilan ishga tushiriladi.";
  if (std::exchange(config_write_failed_, true)) return;
  log_warning(text);
  add_log(text);
  sink.warning("Sozlamalar saqlanmadi", text);
}

std::string VexalLISApp::token_for_file() const {
  return !file_token_.empty() && cfg.django_api_token == file_token_ ? file_token_ : std::string();
}

void VexalLISApp::ask_credential_store(const std::string& file_token) {
  asked_token_ = cfg.django_api_token;
  file_token_ = trim(file_token);
  const std::uint64_t seq = ++token_writes_->asked;
  auto ask = [store = &deps.secrets, w = token_writes_, seq, file_token]() {
    std::lock_guard lk(w->mu);
    if (seq < w->written) return StoredToken{};  // a saved token overtook it: its answer is stale
    w->written = seq;
    return ask_token_store(*store, file_token);
  };
  if (!deps.background) {
    take_token(ask());
    return;
  }
  deps.background->run([this, ask, scheduler = &deps.scheduler, life = lifeline_] {
    StoredToken stored = ask();
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    scheduler->post([this, life, stored = std::move(stored)] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      take_token(stored);
    });
  });
}

void VexalLISApp::take_token(const StoredToken& stored) {
  if (stored.answered && !stored_token_) stored_token_ = stored.token;
  // A token saved from the settings meanwhile is newer than what the store said.
  if (cfg.django_api_token != asked_token_) return;
  if (stored.moved) file_token_.clear();
  try {
    take_stored_token(deps.dir, cfg, stored);
  } catch (...) {
    log_failure("Configuration write after the token moved");
  }
  if (vars->django_token == asked_token_) vars.set(&SettingsInput::django_token, cfg.django_api_token);
}

// A credential store that does not answer must not hold the window: the write runs on a worker.
void VexalLISApp::store_token_later(std::function<void(bool session_only)> done) {
  const std::string token = cfg.django_api_token;
  if (stored_token_ && *stored_token_ == token) {
    if (done) done(false);
    return;
  }
  const std::uint64_t seq = ++token_writes_->asked;
  // nullopt: overtaken by a later write, which is the one that counts.
  auto write = [store = &deps.secrets, w = token_writes_, seq, token]() -> std::optional<bool> {
    std::lock_guard lk(w->mu);
    if (seq < w->written) return std::nullopt;
    w->written = seq;
    return store_token(token, *store);
  };
  auto finish = [this, token, done = std::move(done)](std::optional<bool> ok) {
    if (ok) token_stored(token, *ok);
    // A token the older file still holds is not lost at the next start either.
    if (done) done(ok && !*ok && !token.empty() && token != file_token_);
  };
  if (!deps.background) {
    finish(write());
    return;
  }
  deps.background->run([write, finish = std::move(finish), sched = &deps.scheduler, life = lifeline_]() mutable {
    const std::optional<bool> ok = write();
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([life, finish = std::move(finish), ok] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      finish(ok);
    });
  });
}

void VexalLISApp::token_stored(const std::string& token, bool ok) {
  if (!ok) return;  // a write that was not answered changed nothing in the store
  stored_token_ = token;
  if (file_token_.empty() || file_token_ != token) return;
  // The older file's token is in the store now: out of the file with it.
  file_token_.clear();
  try {
    save_config_file(deps.dir, cfg);  // the file keeps no token now
    log_info("The web token was moved from the configuration file to the credential store");
  } catch (...) {
    log_failure("Configuration write after the token moved");
  }
}

void VexalLISApp::stop_server() {
  if (server) server->stop();
  link_.state = LinkStatus::State::stopped;
}

void VexalLISApp::tell_what_was_not_written(std::size_t csv_rows_unwritten) {
  std::string lost;
  if (patient_workspace_.save_failed() && !patient_workspace_.save_ignoring_failure())
    lost += "\n- bemorlar ish maydoni (o'chirilgan bemorlarning qaytarilishi ham): " +
            patient_workspace_.file().string();
  if (csv_rows_unwritten > 0)
    lost += "\n- " + std::to_string(csv_rows_unwritten) + " ta natija CSV fayliga: " + deps.dir.results_csv().string() +
            " (ular JSONL faylida saqlangan)";
  if (lost.empty()) return;
  log_error("Yopilishda yozilmadi:" + lost);
  deps.messages.warning("Saqlanmadi", "Dastur yopilmoqda, lekin quyidagilar diskka yozilmadi:" + lost +
                                          "\nDiskda joy bo'shatib, dasturni qayta oching.");
}

void VexalLISApp::on_close() {
  std::size_t csv_unwritten = 0;
  try {
    if (server && server->is_running()) server->stop();
    if (server) csv_unwritten = server->csv_rows_unwritten();
  } catch (...) {
    log_failure("Listener stop at close");
  }
  tell_what_was_not_written(csv_unwritten);
  closed_ = true;
  if (pump_timer_) pump_timer_->cancel();
  held_registrations_.reset();
  release_store_holds();
  if (on_close_window) on_close_window();
}

}  // namespace vx

// ---------------------------------------------------------------- result intake

namespace vx {
namespace {
// The two intake texts: the patient card's arrival signal and the dashboard's arrival title.
std::string intake_text(const std::string& language_variable, bool analyzer) {
  const Lang lang = language_of(language_variable);
  return analyzer ? tr(CatalogId::patient_card, lang, "analyzer_received") : tr(CatalogId::dashboard, lang, "received");
}
}  // namespace

// Read afresh at each use (once per queue pass); parsed again only when its stamp changed.
const UiPrefs& VexalLISApp::ui_prefs() {
  const std::uint64_t epoch = file_stamp_epoch();
  if (ui_prefs_cache_ && epoch != 0 && epoch == ui_prefs_epoch_) return *ui_prefs_cache_;
  ui_prefs_epoch_ = epoch;
  FileStamp stamp = file_stamp(deps.dir.ui_prefs_file().string());
  if (!ui_prefs_cache_ || !(stamp == ui_prefs_stamp_)) {
    ui_prefs_cache_ = load_ui_prefs(deps.dir);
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
void VexalLISApp::add_result(const ojson& item) {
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

void VexalLISApp::begin_burst(bool replay) {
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
  burst_.profiles_file = deps.dir.profiles_file();
  burst_.model_key = profile_key(vars->analyzer_model);
  burst_.formulas = profile_formula_uses(burst_.profiles_file, burst_.model_key, language_);
  // The replay lays the workspace over the sessions only at its end: its rows play no part before.
  burst_.definition_names.clear();
  if (!replay) burst_.definition_names = definition_param_names(patient_workspace_.data(), language_);
  burst_.per_result = each_result_alone_ || (!burst_.formulas.empty() && !burst_.definition_names.empty());
  column_set_.clear();
  column_set_size_ = 0;
  watch_formulas();
}

void VexalLISApp::watch_formulas() {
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

void VexalLISApp::sync_column_set() {
  for (; column_set_size_ < result_param_columns.size(); ++column_set_size_)
    column_set_.insert(result_param_columns[column_set_size_]);
}

// Whether the profile's recalculation would find every row's name among the result columns; the
// last `skip` rows are left out.
bool VexalLISApp::names_are_columns(const ojson& session, std::size_t skip) {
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

VexalLISApp::TouchedSession& VexalLISApp::touch_session(const std::string& key, ojson* session,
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
    if (const ojson* record = patient_workspace_.find_patient(key)) t.corrected = record_has_result_overrides(*record);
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
    if (prior_generation != 0 && applied->second.generation == prior_generation && applied->second.rows == rows_before &&
        !each_result_alone_) {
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
bool VexalLISApp::session_steps_now(TouchedSession& t, const ojson* new_row, std::string_view code) {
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
void VexalLISApp::run_session_passes() {
  Timed t(intake_times ? &intake_times->passes_ms : nullptr);
  const UiPrefs& prefs = ui_prefs();
  dedupe_attachments_by_hash(result_sessions, prefs.dedupe_graphs_by_hash, &dedupe_memo_);
  stamp_examination_and_images(result_sessions, &stamp_memo_);
}

// The steps over the whole session: profile formulas, row order and params, the card file and the
// patient workspace.
void VexalLISApp::run_session_steps(TouchedSession& t) {
  t.steps_pending = false;
  ojson& session = *t.session;
  const bool recalculated = t.recalculate;
  // The rows grouping appended since the steps last ran, where the profile puts them.
  RowPlacement placement;
  bool placed = false;
  if (t.known_rows && result_sessions.generation_of(t.key) != t.generation) t.known_rows.reset();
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
      Timed timed(intake_times ? &intake_times->profile_ms : nullptr);
      // Running now because it may add columns: they are added; otherwise it adds none.
      recalculate_session_profile(session, burst_.profiles_file, burst_.model_key, language_,
                                  t.may_add_columns ? &result_param_columns : nullptr, before, t.sorted_rows,
                                  t.known_rows ? &placement : nullptr);
      placed = t.known_rows && placement.placed;
    }
    schedule_web_sync(session);
  }
  {
    Timed timed(intake_times ? &intake_times->card_ms : nullptr);
    apply_saved_patient_data(session, deps.dir.cards_file());
  }
  bool plain = false;
  if (!burst_.replay) {
    Timed timed(intake_times ? &intake_times->workspace_ms : nullptr);
    ojson& workspace = patient_workspace_.data();
    // Found through the workspace's index, so neither step looks through every patient for it. A
    // patient with nothing stored gets no record: it would only grow the file.
    const std::string key = ConstSessionView(session).key().text();
    const ojson* record = key.empty() ? nullptr : patient_workspace_.find_patient(key, &t.record_place);
    if (!key.empty() && !record) record = &empty_patient_record();
    plain = placed && apply_workspace_to_added_rows(session, workspace, placement.added, t.known_params, t.one_to_one,
                                                     &t.record_place);
    if (!plain) {
      if (record) apply_workspace_to_session(session, workspace, language_, *record);
      plain = !each_result_alone_ && workspace_has_nothing_for(workspace, record);
    }
  }
  // Rows named as before, and no custom rows or corrections: the names stay columns.
  if (!(t.settled && !t.may_add_columns && !t.corrected && burst_.definition_names.empty()))
    t.settled = names_are_columns(session, 0);
  const std::uint64_t generation = result_sessions.generation_of(t.key);
  if (t.settled) settled_generation_[t.key] = generation;
  else settled_generation_.erase(t.key);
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
void VexalLISApp::take_result(ojson&& received, ojson* row_room) {
  // A message sent again adds nothing: its first sending made the rows. The history files keep it.
  if (message_repeats_.repeated(received)) {
    if (message_repeats_.repeat_began() && !burst_.replay)
      add_log("Takror yuborilgan xabar (" + text_field(received, "message_control_id") + ", " +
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
    Timed t(intake_times ? &intake_times->mapping_ms : nullptr);
    // Handed over: a mapped item takes the received record's place. The fields read below (the
    // ids and the birth date) are the same in both.
    mapped = vx::map_item_through_profile(burst_.profiles_file, burst_.model_key, language_, std::move(received));
  }
  const std::uint64_t prior_generation = ctx.key.empty() ? 0 : result_sessions.generation_of(ctx.key);
  const ojson* before = ctx.key.empty() ? nullptr : result_sessions.peek(ctx.key);
  const ojson* rows_then = before ? ConstSessionView(*before).rows() : nullptr;
  const std::size_t rows_before = rows_then ? rows_then->size() : 0;
  if (mapped) {
    const UiPrefs& prefs = ui_prefs();
    std::string filed_key;
    {
      Timed t(intake_times ? &intake_times->grouping_ms : nullptr);
      // The session keeps the item packed; the steps below read the mapped record itself.
      filed_key = group_result_item(result_sessions, *mapped,
                                    IntakeCounters{link_.result_count, link_.protocol, result_param_columns},
                                    prefs.print_wbc_rbc_plt_messages,
                                    burst_.replay ? GroupingGrowth::bulk : GroupingGrowth::per_item, row_room);
      schedule_result_redraw();
    }
    ctx.item = ctx.mapped = &*mapped;
  }
  const ojson& item = *ctx.item;
  ctx.session = find_session_for_item(result_sessions, item);
  if (!burst_.replay) burst_.shows.push_back(ctx.key);

  if (ctx.key.empty()) {
    // No key of its own: the steps run now, over the sessions as they stand.
    if (ctx.session)
      for (auto& t : burst_.sessions)
        if (t.session == ctx.session && t.steps_pending) run_session_steps(t);
    if (ctx.mapped) {
      run_session_passes();
      Timed t(intake_times ? &intake_times->profile_ms : nullptr);
      profile_after_grouping(ctx);
    }
    {
      Timed t(intake_times ? &intake_times->card_ms : nullptr);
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
  t.generation = result_sessions.generation_of(ctx.key);
  if (steps_now) {
    run_session_passes();
    t.may_add_columns = true;
    run_session_steps(t);
    t.may_add_columns = false;
    watch_formulas();
  }
}

void VexalLISApp::finish_burst() {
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
      add_log(std::string("UI queue xato: ") + e.what());
    } catch (...) {
      add_log("UI queue xato: unknown error");
    }
  };
  if (pending) logged([this] { run_session_passes(); });
  for (auto& t : burst_.sessions)
    if (t.steps_pending) logged([&] { run_session_steps(t); });
  for (const auto& t : burst_.sessions) {
    schedule_signal_of(*t.session);
  }
  schedule_redraw();
  comm.last_result = std::chrono::duration<double>(deps.clock.wall_now().time_since_epoch()).count();
  try {
    schedule_dashboard_refresh(70);
  } catch (...) {
    log_failure("Dashboard refresh after a result");
  }
  panel_title_ = std::string("\u2713 ") + intake_text(language_, false);
  for (auto& key : burst_.shows) {
    try {
      queue_show(std::move(key));
    } catch (...) {
      log_failure("Result panel show after a result");
    }
  }
  burst_.shows.clear();
  logged([this] { mark_worklist_order_completed(burst_); });
  schedule_auto_print(burst_);
  if (!burst_.replay) logged([this] { release_old_sessions(); });
}

// A deleted patient comes back with a new result for the same sample or patient id.
void VexalLISApp::restore_deleted_patient(const ResultContext& ctx) {
  if (!ctx.key.empty()) patient_workspace_.restore_deleted_key(ctx.key);
}

// The profile laid over the session grouping filed a result without a key of its own in: the
// session that holds the record.
void VexalLISApp::profile_after_grouping(ResultContext& ctx) {
  std::string found;
  const PackedRecord packed = pack_record(*ctx.mapped);
  for (const auto& e : result_sessions)
    if (session_holds_packed_item(e.session, packed)) {
      found = e.key;
      break;
    }
  ojson* session = found.empty() ? nullptr : result_sessions.find(found);
  if (!session) return;
  vx::profile_after_grouping(*session, *ctx.mapped, deps.dir.profiles_file(), profile_key(vars->analyzer_model),
                             language_, result_param_columns);
  schedule_web_sync(*session);
}

// The card file's patient details over the item's session.
void VexalLISApp::overlay_card_data(ResultContext& ctx) {
  if (ctx.session) apply_card_overlay(*ctx.session, *ctx.item, deps.dir.cards_file());
}
// The order stored under exactly a result's key is marked completed, at every pass that brings a
// result for it; the store is read through its cache in the pass's file-stamp scope.
// A mark the file did not take (a full disk) is kept with its time and written by the next pass
// or watchdog pass that finds room, so the order does not stay "sent" for good.
void VexalLISApp::mark_worklist_order_completed(const IntakeBurst& burst) {
  if (burst.completion_keys.empty() && unsaved_completions_.empty()) return;
  WorklistStore& store = worklist();
  for (const std::string& key : burst.completion_keys) {
    if (!store.has_order(key)) continue;
    std::string at = local_iso_seconds(deps.clock);
    std::erase_if(unsaved_completions_, [&](const auto& held) { return held.first == key; });
    unsaved_completions_.emplace_back(key, std::move(at));
  }
  write_unsaved_completions();
}

void VexalLISApp::write_unsaved_completions() {
  if (unsaved_completions_.empty()) return;
  WorklistStore& store = worklist();
  std::size_t done = 0;
  try {
    for (; done < unsaved_completions_.size(); ++done) {
      const auto& [key, at] = unsaved_completions_[done];
      store.mark_completed(key, at);
    }
  } catch (const std::exception& e) {
    unsaved_completions_.erase(unsaved_completions_.begin(), unsaved_completions_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!std::exchange(completion_write_failed_, true))
      log_warning(std::string("Worklist completion could not be written, kept to try again: ") + e.what());
    return;
  }
  unsaved_completions_.clear();
  if (std::exchange(completion_write_failed_, false)) log_info("Worklist completions written after an earlier failure");
}
// The sessions the pass's results reached, each once, start their quiet period again; the
// switch and the delay are read once per pass. The history replay never gets here.
void VexalLISApp::schedule_auto_print(const IntakeBurst& burst) {
  if (burst.replay || burst.print_keys.empty() || !print_actions) return;
  try {
    const ojson prefs = read_prefs(deps.dir);
    if (!prefs_auto_print_results(prefs)) return;
    const std::int64_t delay = prefs_auto_print_delay_ms(prefs);
    AutoPrinter& printer = print_actions->auto_printer();
    for (const std::string& key : burst.print_keys)
      if (result_sessions.contains(key)) printer.schedule(key, delay, [this](const std::string& k) { auto_print_due(k); });
  } catch (...) {
    log_failure("Scheduling automatic printing");
  }
}

// The quiet period ended: the switch is read again, the protocol is not.
void VexalLISApp::auto_print_due(const std::string& key) {
  if (!print_actions || !prefs_auto_print_results(read_prefs(deps.dir))) return;
  print_actions->auto_printer().print(report_source(), key);
}

namespace {
// A session weighs its rows; one without rows still counts, so sessions of rowless results are
// bounded too.
std::size_t held_weight(const ojson& session) {
  const ojson* rows = ConstSessionView(session).rows();
  return rows && !rows->empty() ? rows->size() : 1;
}
}  // namespace

std::size_t VexalLISApp::count_held_rows() const {
  std::size_t n = 0;
  for (const auto& e : result_sessions) n += held_weight(e.session);
  return n;
}

// Runs at the end of a queue pass. The results since the last count are added to it, and only
// when that passes the bound and its margin are the sessions counted and walked: a steady flow
// does the work once per tenth of the bound, not per result.
void VexalLISApp::release_old_sessions() {
  const long long since = link_.result_count - rows_counted_at_;
  rows_counted_at_ = link_.result_count;
  if (since > 0) held_rows_ += static_cast<std::size_t>(since);
  const std::size_t trigger = held_rows_bound_ + held_rows_bound_ / kHeldRowsMarginDivisor;
  if (held_rows_ <= trigger) return;
  held_rows_ = count_held_rows();  // rows added or removed elsewhere are taken in here
  if (held_rows_ <= trigger) return;

  std::unordered_set<std::string> kept;
  if (!current_key.empty()) kept.insert(current_key);
  for (const auto& t : burst_.sessions) kept.insert(t.key);
  // Without knowing what the window holds, nothing leaves; the next pass asks again.
  auto keep_all = [&](const std::function<std::vector<std::string>()>& op, const char* what) {
    if (!op) return true;
    try {
      for (auto& k : op()) kept.insert(std::move(k));
      return true;
    } catch (...) {
      log_failure(what);
      return false;
    }
  };
  if (!keep_all(selected_keys_op, "The selection kept in memory") ||
      !keep_all(kept_keys_op, "The sessions the window keeps"))
    return;
  AutoPrinter* printer = print_actions ? &print_actions->auto_printer() : nullptr;
  auto must_stay = [&](const std::string& key, const ojson& session) {
    if (kept.count(key)) return true;
    if (session.value("_v67_demo", false)) return true;
    if (session.value("pending_order", false)) {
      const ojson* rows = ConstSessionView(session).rows();
      if (!rows || rows->empty()) return true;
    }
    if (printer && printer->busy(key)) return true;
    if (auto it = web_.debounces.find(key); it != web_.debounces.end() && it->second->pending()) return true;
    return web_.waiting_keys.count(key) || web_.keys_under_way.count(key);
  };
  struct Candidate {
    std::string last;  // last arrival, in the sortable local time form
    std::size_t place;
    const std::string* key;
    std::size_t weight;
  };
  std::vector<Candidate> candidates;
  std::size_t place = 0;
  for (const auto& e : result_sessions) {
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
  result_sessions.erase_keys(leaving);
  for (const auto& key : leaving) forget_session_state(key);
  held_rows_ = held;
  log_info("Memory: " + std::to_string(leaving.size()) + " older sessions left memory, " + std::to_string(held) +
           " rows held (their results stay in the history files)");
  rebuild_result_tree();
}

void VexalLISApp::forget_session_state(const std::string& key) {
  signal_jobs_.erase(key);
  settled_generation_.erase(key);
  sorted_rows_.erase(key);
  applied_rows_.erase(key);
  web_.debounces.erase(key);
  if (web_.waiting_keys.erase(key)) std::erase(web_.waiting, key);
  if (print_actions) print_actions->auto_printer().forget(key);
}

// The patient workspace over the item's session and its arrival signal, for a result without a key
// of its own.
void VexalLISApp::apply_workspace_and_signal(ResultContext& ctx) {
  if (ojson* session = ctx.session) {
    {
      Timed t(intake_times ? &intake_times->workspace_ms : nullptr);
      apply_workspace_to_session(*session, patient_workspace_.data(), language_);
    }
    schedule_signal_of(*session);
  }
}

// Every result gets its own show 900 ms after it came; they fire in arrival order.
void VexalLISApp::queue_show(std::string key) {
  const std::int64_t now = deps.clock.monotonic_ms();
  pending_shows_.push_back(PendingShow{now + 900, std::move(key)});
  if (show_timer_ && show_timer_->active()) return;
  try {
    show_timer_ = deps.scheduler.after(pending_shows_.front().due - now, [this] { run_due_shows(); });
  } catch (...) {
    pending_shows_.pop_back();  // no timer: no show for this one
    throw;
  }
}

void VexalLISApp::run_due_shows() {
  const std::int64_t now = deps.clock.monotonic_ms();
  // The shows due together would each be drawn over unseen by the next before the window paints:
  // only the last is shown, of the session the whole sequence would have ended on (one of a key
  // no longer held shows the session the one before it showed).
  bool due = false;
  std::string shown = current_key;
  while (!pending_shows_.empty() && pending_shows_.front().due <= now) {
    std::string key = std::move(pending_shows_.front().key);
    pending_shows_.pop_front();
    due = true;
    if (!key.empty() && result_sessions.contains(key)) shown = std::move(key);
  }
  if (due) {
    try {
      show_session(shown);
    } catch (...) {
      log_failure("Result panel show");
    }
  }
  if (pending_shows_.empty()) return;
  try {
    show_timer_ = deps.scheduler.after(pending_shows_.front().due - now, [this] { run_due_shows(); });
  } catch (...) {
    pending_shows_.clear();
  }
}

void VexalLISApp::schedule_result_redraw() {
  if (redraw_pending_) return;
  redraw_pending_ = true;
  try {
    deps.scheduler.after(350, [this] {
      redraw_pending_ = false;
      rebuild_result_tree();
    });
  } catch (...) {
    redraw_pending_ = false;
    rebuild_result_tree();
  }
}

void VexalLISApp::schedule_redraw() {
  try {
    redraw_job_.restart(120);
  } catch (...) {
    rebuild_result_tree();
  }
}

// The arrival signal of a session, under its key, else its sample or patient id.
void VexalLISApp::schedule_signal_of(const ojson& session) {
  std::string key = first_non_empty(
      {text_field(session, "key"), text_field(session, "sample_id"), text_field(session, "patient_id")});
  if (!key.empty()) schedule_signal(key);
}

void VexalLISApp::schedule_signal(const std::string& key) {
  auto it = signal_jobs_.find(key);
  if (it == signal_jobs_.end()) {
    auto job = std::make_unique<Debounce>(deps.scheduler, deps.clock, [this, key] {
      signal_jobs_.erase(key);  // the timer forgets itself
      link_.state = LinkStatus::State::result_received;
      link_.received_language = language_;
      try {
        deps.beeper.beep();
      } catch (...) {
        log_failure("Arrival beep");
      }
    });
    it = signal_jobs_.emplace(key, std::move(job)).first;
  }
  try {
    it->second->restart(650);
  } catch (...) {
    signal_jobs_.erase(key);
  }
}

void VexalLISApp::schedule_dashboard_refresh(std::int64_t ms) { dashboard_refresh_job.restart(ms); }

void VexalLISApp::dashboard_refresh() {
  ++dashboard_refreshes_;
  if (on_dashboard_refresh) on_dashboard_refresh();
}

void VexalLISApp::show_session(const std::string& key) {
  if (!key.empty()) current_key = key;
  if (on_show_session) on_show_session(key);
}

// The classic list is rebuilt by the window; the registry refresh comes with the patient registry.
void VexalLISApp::rebuild_result_tree() {
  if (replaying_) return;
  ++list_rebuilds_;
  if (on_sessions_changed) on_sessions_changed();
  if (registry_refresh) {
    try {
      registry_refresh();
    } catch (...) {
      log_caught("the registry's refresh");
    }
  }
  schedule_dashboard_refresh(100);
}

}  // namespace vx

namespace vx {

void VexalLISApp::reapply_profiles() {
  ojson profile = load_profile(deps.dir.profiles_file(), profile_key(vars->analyzer_model), true);
  result_sessions.for_each_mut([&](const std::string&, ojson& s) {
    apply_profile_to_session(s, profile, language_);
    apply_workspace_to_session(s, patient_workspace_.data(), language_);
  });
  result_param_columns.clear();
  for (const auto& e : result_sessions) append_param_columns(e.session, result_param_columns);
  rebuild_result_tree();
}

std::string VexalLISApp::build_print_html(const std::vector<std::string>& keys) {
  ReportInputs in;
  in.prefs = read_prefs(deps.dir);
  in.language = report_language(&language_, in.prefs);
  in.print_wbc_rbc_plt_messages = ui_prefs().print_wbc_rbc_plt_messages;
  in.profile = load_profile(deps.dir.profiles_file(), profile_key(vars->analyzer_model), true);
  std::filesystem::path cards = deps.dir.cards_file();
  in.patient_data = [cards](const ojson& s) { return session_patient_data(s, cards); };
  std::vector<ojson*> all;
  result_sessions.for_each_mut([&](const std::string&, ojson& s) { all.push_back(&s); });
  return vx::build_print_html(select_print_sessions(all, keys), in);
}

}  // namespace vx

namespace vx {

ReportSource VexalLISApp::report_source() {
  return ReportSource{result_sessions, [this](const std::vector<std::string>& keys) { return build_print_html(keys); },
                      [this](std::string_view line) { add_log(line); }, language_of(language_)};
}

void VexalLISApp::print_results(bool selected_only) {
  if (!print_actions) return;
  std::optional<std::vector<std::string>> selection;
  if (selected_only) selection = selected_keys_op ? selected_keys_op() : std::vector<std::string>{};
  print_actions->print_results(report_source(), selection);
}

void VexalLISApp::print_patient(const std::string& key, const MessageOwner& owner) {
  if (!print_actions) return;
  if (select_key_op) select_key_op(key);  // the copy shortcut reads the list's selection later
  print_actions->print_patient(report_source(), key, owner);
}

void VexalLISApp::export_pdf(const std::string& key, const MessageOwner& owner, const SaveFileDialog& ask) {
  if (print_actions) print_actions->export_pdf(report_source(), key, ask ? ask : save_file_dialog, owner);
}

void VexalLISApp::print_checked(const std::vector<std::string>& keys, const MessageOwner& owner) {
  if (print_actions) print_actions->print_checked(report_source(), keys, owner);
}

void VexalLISApp::export_checked_pdf(const std::vector<std::string>& keys, const MessageOwner& owner,
                                     const SaveFileDialog& ask) {
  if (print_actions) print_actions->export_checked_pdf(report_source(), keys, ask ? ask : save_file_dialog, owner);
}

}  // namespace vx

namespace vx {

LinkTexts link_texts(const LinkStatus& status) {
  LinkTexts t;
  switch (status.state) {
    case LinkStatus::State::stopped:
      t.status = "To'xtagan";
      break;
    case LinkStatus::State::reported:
      t.status = status.reported;
      break;
    case LinkStatus::State::result_received:
      t.status = std::string("\u2713 ") + intake_text(status.received_language, true);
      break;
  }
  t.client = status.client.value_or("-");
  t.protocol = status.protocol.empty() ? "-" : status.protocol;
  t.count = std::to_string(status.result_count);
  t.last_client_ip = status.last_client_ip.value_or("-");
  t.last_client_port = status.last_client_port.value_or("-");
  return t;
}

void VexalLISApp::set_printing(std::unique_ptr<PrintActions> actions, SaveFileDialog dialog) {
  print_actions = std::move(actions);
  save_file_dialog = std::move(dialog);
}

void VexalLISApp::set_language(const std::string& code) {
  if (set_language_op) set_language_op(code);
  else language_ = code;
}

std::unique_ptr<LanguageSwitch> VexalLISApp::open_language_switch() {
  return std::make_unique<LanguageSwitch>(language_, deps.scheduler, deps.dir.prefs_file());
}

// Saves the workspace (a failure is logged by the store) and lays it over the session again.
SaveOutcome VexalLISApp::save_and_reapply(const std::string& key) {
  const bool saved = patient_workspace_.save_ignoring_failure();
  if (ojson* s = result_sessions.find(key)) apply_workspace_to_session(*s, patient_workspace_.data(), language_);
  rebuild_result_tree();  // may refresh through the debounce later
  return SaveOutcome{saved};
}

SaveOutcome VexalLISApp::hide_rows(const std::string& key, const std::vector<std::string>& row_ids) {
  if (patient_deleted(key)) return SaveOutcome{false, true};
  dashboard::hide_rows(patient_workspace_.data(), key, row_ids);
  return save_and_reapply(key);
}

SaveOutcome VexalLISApp::restore_rows(const std::string& key) {
  if (patient_deleted(key)) return SaveOutcome{false, true};
  dashboard::restore_rows(patient_workspace_.data(), key);
  return save_and_reapply(key);
}

std::size_t VexalLISApp::delete_patients(const std::vector<std::string>& keys, SaveOutcome* saved) {
  const std::size_t moved = patient_workspace_.delete_patient_keys(result_sessions, keys);
  if (saved) *saved = SaveOutcome{moved == 0 || !patient_workspace_.save_failed()};
  for (const auto& key : keys)
    if (!result_sessions.contains(key)) forget_session_state(key);
  rebuild_result_tree();
  return moved;
}

bool VexalLISApp::refresh_dashboard(dashboard::DashboardModel& model, Lang lang, bool keep_focus) {
  return model.refresh(result_sessions, patient_workspace_.data(), lang, keep_focus);
}

void VexalLISApp::show_on_dashboard(dashboard::DashboardModel& model, const std::string& key, Lang lang) {
  model.show_session(result_sessions, patient_workspace_.data(), key, lang);
}

std::optional<std::vector<const ojson*>> VexalLISApp::visible_rows(const std::string& key) {
  const ojson* session = result_sessions.peek(key);
  if (!session) return std::nullopt;
  return dashboard::visible_rows_of(*session, patient_workspace_.data());
}

bool VexalLISApp::refresh_batch_print(batch::BatchPrintCenter& model) {
  return model.refresh(result_sessions, patient_workspace_.data(), language_, deps.messages);
}

void VexalLISApp::note_shown_patient(const std::string& key, const std::string& panel_title) {
  current_key = key;
  panel_title_ = panel_title;
}

}  // namespace vx
