#include "app/vexal_app.hpp"

#include "common/file_stamp.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sys/stat.h>

#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "link/listener.hpp"
#include "link/netaddr.hpp"
#include "link/result_files.hpp"
#include "common/prefs.hpp"
#include "patients/cards.hpp"
#include "patients/demo.hpp"
#include "reports/a4_report.hpp"
#include "reports/auto_print.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_apply.hpp"
#include "ui_model/batch_print.hpp"
#include "ui_model/dashboard_model.hpp"
#include "ui_model/language.hpp"
#include "link/worklist_store.hpp"
#include "patients/web_client.hpp"

namespace vx {

VexalLISApp::VexalLISApp(AppDeps d, std::function<void(VexalLISApp&)> build_ui)
    : deps(std::move(d)),
      run_start_(deps.clock.wall_now()),
      patient_workspace_(deps.dir.workspace_file()),
      redraw_job_(deps.scheduler, deps.clock, [this] { rebuild_result_tree(); }),
      dashboard_refresh_job(deps.scheduler, deps.clock, [this] { dashboard_refresh(); }),
      intake_(*this,
              IntakeParts{deps.dir, deps.clock, vars, language_, result_sessions, result_param_columns,
                          patient_workspace_, link_.result_count, link_.protocol},
              deps.held_result_rows > 0 ? deps.held_result_rows : kHistoryReplayLines) {
  // 1. Title (the window build replaces it).
  title_ = std::string(PRODUCT_NAME) + " v" + PRODUCT_VERSION;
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

bool VexalLISApp::server_running() const { return server && server->is_running(); }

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
  } catch (...) {
    log_failure("Log view line");
  }
}

void VexalLISApp::set_packet(const PacketEvent& packet) {
  try {
    packet_text_ = render_packet(packet, vars->show_control, vars->show_hex);
  } catch (...) {
    log_failure("Packet view");
  }
}

// ---------------------------------------------------------------- pump

void VexalLISApp::process_ui_queue() {
  if (closed_) return;
  std::vector<std::string> lines;
  const PacketEvent* latest_packet = nullptr;
  PacketEvent latest_copy;
  long long packets = 0;

  auto events = ui_queue_.take(kUiPassEvents, kUiPassResults);
  if (!events.empty()) intake_.hold_registrations();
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
      if (!intake_.in_burst()) intake_.begin_burst();
      if (add_result_op)
        add_result_op(item);
      else
        intake_.take_result(std::move(item));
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
  // What an event leaves the pass to do: go on, stop before it, or stop after it.
  enum class Step { next, stop_before, stop_after };
  const auto step = Overloaded{
      [&](LogEvent& ev) {
        // A pass of chunks ends before a chunk's log lines that would not all fit in it: they go
        // with the next pass rather than being cut.
        if (took_results && !lines.empty() && lines.size() + ev.lines.size() > kUiPassLogLines)
          return Step::stop_before;
        collect_log_lines(ev.lines, lines);
        return Step::next;
      },
      [&](StatusEvent& ev) {
        link_.state = LinkStatus::State::reported;
        link_.reported = std::move(ev.text);
        // A listener that starts or stops holds nothing.
        storage_changed = std::exchange(link_.results_held, false) || storage_changed;
        return Step::next;
      },
      [&](StorageEvent& ev) {
        link_.results_held = ev.held;
        storage_changed = true;
        return Step::next;
      },
      [&](ClientEvent& ev) {
        try {
          const std::string& addr = ev.addr;
          link_.client = addr;
          auto colon = addr.rfind(':');
          if (colon != std::string::npos) {
            std::string ip = addr.substr(0, colon), port = addr.substr(colon + 1);
            if (!is_own_ip(deps.network, ip)) {
              link_.last_client_ip = ip;
              link_.last_client_port = port;
              if (trim(vars->analyzer_ip).empty()) vars.set(&SettingsInput::analyzer_ip, ip);
            }
          }
        } catch (...) {
          log_failure("Client event");
        }
        return Step::next;
      },
      [&](PacketEvent& ev) {
        latest_packet = &ev;
        ++packets;
        return Step::next;
      },
      [&](ResultsEvent& ev) {
        auto& items = ev.items;
        std::size_t k = 0;
        while (k < items.size() && take_one(items[k])) ++k;
        if (k == items.size()) return Step::next;
        // The items after the failed one wait in this event; none left: it is done.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k + 1));
        return items.empty() ? Step::stop_after : Step::stop_before;
      },
  };
  std::size_t i = 0;
  for (; i < events.size(); ++i) {
    const Step s = std::visit(step, events[i]);
    if (s == Step::stop_after) ++i;
    if (s != Step::next) break;
  }
  if (intake_.in_burst()) intake_.finish_burst();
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
    } catch (...) {
      log_failure("Log view of the queue pass");
    }
  }
  if (!lines.empty()) {
    try {
      log_text.insert_lines(lines);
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

  intake_.release_registrations(ui_queue_.empty());

  if (!ui_queue_.empty())
    arm_pump(20);
  else if (server && server->is_running())
    arm_pump(80);
  else
    arm_pump(160);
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
    lost +=
        "\n- bemorlar ish maydoni (o'chirilgan bemorlarning qaytarilishi ham): " + patient_workspace_.file().string();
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
  intake_.release_registrations(true);  // the codes held are written before the window goes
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

// Read afresh at each use (once per queue pass); the intake keeps it.
const UiPrefs& VexalLISApp::ui_prefs() { return intake_.ui_prefs(); }

void VexalLISApp::add_result(const ojson& item) { intake_.add_result(item); }

// The order stored under exactly a result's key is marked completed, at every pass that brings a
// result for it; the store is read through its cache in the pass's file-stamp scope.
// A mark the file did not take (a full disk) is kept with its time and written by the next pass
// or watchdog pass that finds room, so the order does not stay "sent" for good.
void VexalLISApp::complete_orders(const std::vector<std::string>& keys) {
  if (keys.empty() && unsaved_completions_.empty()) return;
  WorklistStore& store = worklist();
  for (const std::string& key : keys) {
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
    unsaved_completions_.erase(unsaved_completions_.begin(),
                               unsaved_completions_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!std::exchange(completion_write_failed_, true))
      log_warning(std::string("Worklist completion could not be written, kept to try again: ") + e.what());
    return;
  }
  unsaved_completions_.clear();
  if (std::exchange(completion_write_failed_, false)) log_info("Worklist completions written after an earlier failure");
}
// The sessions the pass's results reached, each once, start their quiet period again; the
// switch and the delay are read once per pass. The history replay never gets here.
void VexalLISApp::print_later(const std::vector<std::string>& keys) {
  if (keys.empty() || !print_actions) return;
  try {
    const ojson prefs = read_prefs(deps.dir);
    if (!prefs_auto_print_results(prefs)) return;
    const std::int64_t delay = prefs_auto_print_delay_ms(prefs);
    AutoPrinter& printer = print_actions->auto_printer();
    for (const std::string& key : keys)
      if (result_sessions.contains(key))
        printer.schedule(key, delay, [this](const std::string& k) { auto_print_due(k); });
  } catch (...) {
    log_failure("Scheduling automatic printing");
  }
}

// The quiet period ended: the switch is read again, the protocol is not.
void VexalLISApp::auto_print_due(const std::string& key) {
  if (!print_actions || !prefs_auto_print_results(read_prefs(deps.dir))) return;
  print_actions->auto_printer().print(report_source(), key);
}

void VexalLISApp::forget_session_state(const std::string& key) {
  signal_jobs_.erase(key);
  intake_.forget(key);
  web_.debounces.erase(key);
  if (web_.waiting_keys.erase(key)) std::erase(web_.waiting, key);
  if (print_actions) print_actions->auto_printer().forget(key);
}

// ---- what the intake pass asks of the application ----

void VexalLISApp::intake_log(std::string_view line) { add_log(line); }

void VexalLISApp::results_arrived(std::vector<std::string>& shows) {
  schedule_redraw();
  comm.last_result = std::chrono::duration<double>(deps.clock.wall_now().time_since_epoch()).count();
  try {
    schedule_dashboard_refresh(70);
  } catch (...) {
    log_failure("Dashboard refresh after a result");
  }
  panel_title_ = std::string("\u2713 ") + intake_text(language_, false);
  for (auto& key : shows) {
    try {
      queue_show(std::move(key));
    } catch (...) {
      log_failure("Result panel show after a result");
    }
  }
}

bool VexalLISApp::keys_held(std::unordered_set<std::string>& kept) {
  if (!current_key.empty()) kept.insert(current_key);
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
  return keep_all(selected_keys_op, "The selection kept in memory") &&
         keep_all(kept_keys_op, "The sessions the window keeps");
}

bool VexalLISApp::session_awaited(const std::string& key) {
  if (print_actions && print_actions->auto_printer().busy(key)) return true;
  if (auto it = web_.debounces.find(key); it != web_.debounces.end() && it->second->pending()) return true;
  return web_.waiting_keys.count(key) || web_.keys_under_way.count(key);
}

void VexalLISApp::sessions_released(const std::vector<std::string>& keys) {
  for (const auto& key : keys) forget_session_state(key);
  rebuild_result_tree();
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

void VexalLISApp::result_grouped() {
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
void VexalLISApp::signal_arrival(const ojson& session) {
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
  if (intake_.replaying()) return;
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
    case LinkStatus::State::stopped: t.status = "To'xtagan"; break;
    case LinkStatus::State::reported: t.status = status.reported; break;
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
  if (set_language_op)
    set_language_op(code);
  else
    language_ = code;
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
