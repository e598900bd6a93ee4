// Keeping the link up from the window thread: the watchdog restarts a stopped listener, retries
// undelivered orders one at a time on a worker and shows the link status; stored orders come
// back as sessions at start-up.
#include "app/vexal_app.hpp"

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/catalog.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "link/link_upkeep.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"
#include "link/orders.hpp"

namespace vx {

namespace {
double seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// "LIS", the local time to the second and its milliseconds (truncated): 20 characters.
std::string new_order_key(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", static_cast<int>((us < 0 ? us + 1000000 : us) / 1000));
  return "LIS" + local_text(t, "%Y%m%d%H%M%S") + ms;
}

std::string field_text(const ojson& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : trim(text_value(*it));
}
}  // namespace

// ---------------------------------------------------------------- watchdog

void VexalLISApp::start_watchdog() {
  if (watchdog_timer_) watchdog_timer_->cancel();
  watchdog_timer_ = deps.scheduler.after(kWatchdogFirstPassMs, [this] { watchdog_pass(); });
}

void VexalLISApp::watchdog_pass() {
  if (closed_) return;  // the window is gone: no further pass
  try {
    if (prefs_auto_reconnect(read_prefs(deps.dir)) && !server_running() && !restart_pending_ && !starting_) {
      restart_pending_ = true;
      try {
        restart_timer_ = deps.scheduler.after(kListenerRestartDelayMs, [this] {
          struct Returned {
            bool& pending;
            ~Returned() { pending = false; }
          } returned{restart_pending_};
          try {
            watchdog_start();
          } catch (...) {
            log_caught("the listener restart");
          }
        });
      } catch (...) {
        restart_pending_ = false;
        throw;
      }
    }
    write_unsaved_completions();
    retry_pending();
    if (on_connection_status) on_connection_status(connection_status_text());
  } catch (...) {
    log_caught("a watchdog pass");
  }
  try {
    watchdog_timer_ = deps.scheduler.after(kWatchdogPeriodMs, [this] { watchdog_pass(); });
  } catch (...) {
    log_caught("arming the next watchdog pass");
  }
}

// A failure the user has seen once is not shown again at every pass: with the settings unchanged
// since, the restart tries quietly (the log keeps each failure), so the fields stay within reach.
void VexalLISApp::watchdog_start() {
  if (server_running() || starting_) return;
  struct LogOnly final : MessageSink {
    void show(Kind, const std::string& title, const std::string& text) override { log_warning(title + ": " + text); }
  } quiet;
  MessageSink& sink =
      failed_start_ && *failed_start_ == vars.values() ? static_cast<MessageSink&>(quiet) : deps.messages;
  start_from_fields(sink);
}

std::string VexalLISApp::connection_status_text() const {
  std::string text = vx::connection_status_text(server_running(), comm.last_packet, seconds_of(deps.clock.wall_now()),
                                                language_of(language_), link_.results_held);
  if (!web_.problem.empty())
    text +=
        "  \u2022  " + tr(CatalogId::control_center, language_of(language_), "web_sync_failed") + ": " + web_.problem;
  return text;
}

// ---------------------------------------------------------------- order retry

void VexalLISApp::retry_pending() {
  const ojson prefs = read_prefs(deps.dir);
  if (!prefs_auto_retry_worklist(prefs) || retry_running_->load()) return;
  const long long retry_seconds = prefs_worklist_retry_seconds(prefs);
  const double now = seconds_of(deps.clock.wall_now());
  WorklistStore& store = worklist();
  try {
    store.update([&](ojson& s) { return pull_back_retry_times(s, now, retry_seconds); });
  } catch (...) {
    // The orders wait as stored; the next pass tries again.
    if (!std::exchange(retry_pull_back_failed_, true)) log_caught("bringing far retry times back");
  }
  std::optional<ojson> order;
  store.read([&](const ojson& s) {
    order = next_order_to_retry(s, now, [this](const std::string& id) { return order_being_pushed(id); });
  });
  if (!order) return;
  const std::string sample_id = trim(text_field(*order, "sample_id"));
  const PushTarget target = push_target();
  const std::string invalid_port = tr(CatalogId::control_center, language_of(language_), "invalid_port");
  const double timeout = push_timeouts_.final_s;
  retry_running_->store(true);
  orders_being_pushed_.insert(sample_id);
  auto task = [this, &store, running = retry_running_, life = lifeline_, sched = &deps.scheduler, target,
               copy = std::move(*order), retry_seconds, invalid_port, timeout, sample_id] {
    {
      struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running.store(false); }
      } ended{*running};
      try {
        const std::string ip = trim(target.ip);
        std::string reply, error;
        bool delivered = false;
        if (ip.empty() || !is_tcp_port(target.port)) {
          error = invalid_port;
        } else {
          try {
            reply = send_payload(ip, target.port, target.protocol, copy, timeout);
            delivered = true;
          } catch (const std::exception& e) {
            error = e.what();
          }
        }
        // Results that came while the push ran have marked the order completed: that stays.
        if (delivered)
          store.mark_sent(copy, reply, true);
        else
          store.mark_failed(copy, error, retry_seconds, true);
      } catch (...) {
        log_caught("the order retry");
      }
    }
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([this, life, sample_id] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      push_done(sample_id);
    });
  };
  try {
    push_background().run(std::move(task));
  } catch (...) {
    retry_running_->store(false);
    push_done(sample_id);
    throw;
  }
}

// ---------------------------------------------------------------- sessions of stored orders

ojson& VexalLISApp::put_patient_session(const ojson& fields, bool keep_stored_details, bool& lay_record) {
  const auto now = deps.clock.wall_now();
  std::string sample_id = field_text(fields, "sample_id");
  if (sample_id.empty()) sample_id = vx::new_order_key(now);
  std::string patient_id = field_text(fields, "patient_id");
  if (patient_id.empty()) patient_id = sample_id;
  std::string key = sample_id;
  for (int n = 2; result_sessions.contains(key); ++n) key = sample_id + "-" + std::to_string(n);
  const std::string created = local_text(now, "%Y-%m-%d %H:%M:%S");

  static constexpr const char* kDetails[] = {"patient_name", "birth_date", "gender", "phone", "doctor"};
  ojson session = ojson::object();
  session["key"] = key;
  session["sample_id"] = sample_id;
  session["patient_id"] = patient_id;
  ojson details = ojson::object();
  for (const char* k : kDetails) {
    session[k] = field_text(fields, k);
    details[k] = session[k];
  }
  session["last_timestamp"] = created;
  session["created_at"] = created;
  session["rows"] = ojson::array();
  session["params"] = ojson::object();
  session["attachments"] = ojson::array();
  session["pending_order"] = true;
  ojson& stored = result_sessions.emplace(key, std::move(session));

  ojson& record = patient_workspace_.patient_record(key);
  const auto held = record.find("fields");
  const bool has_details = held != record.end() && held->is_object() && !held->empty();
  lay_record = keep_stored_details && has_details;
  if (!lay_record) record["fields"] = std::move(details);
  return stored;
}

const ojson& VexalLISApp::create_patient_session(const ojson& fields, bool keep_stored_details) {
  bool lay_record = false;
  ojson& stored = put_patient_session(fields, keep_stored_details, lay_record);
  const std::string key = text_field(stored, "key");
  patient_workspace_.save();
  if (lay_record) apply_workspace_to_session(stored, patient_workspace_.data(), language_);
  list_and_show(key, "a new patient session");
  return *result_sessions.peek(key);
}

// Neither a list that cannot be rebuilt nor a show that fails undoes the sessions just made.
void VexalLISApp::list_and_show(const std::string& key, std::string_view what) {
  try {
    rebuild_result_tree();
  } catch (...) {
    log_caught({"the list after ", what, " failed: "});
  }
  try {
    if (on_session_created) on_session_created(key);
  } catch (...) {
    log_caught({"showing ", what, " failed: "});
  }
}

std::string VexalLISApp::new_order_key() const { return vx::new_order_key(deps.clock.wall_now()); }

namespace {
// "2026-06-05T09:06:16" and "2026-06-05 09:06:16" compare as one form.
std::string comparable_time(std::string_view stamp) {
  std::string t(trim_view(stamp).substr(0, 19));
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return t;
}
}  // namespace

// Orders are never removed, so the restore takes only the patients still waiting for results
// (an order not completed) and, once there is a replayed history, only those stored within its
// span: a start with years of orders makes no more sessions than one with weeks. All of them
// are made in one pass, with one workspace write and one list rebuild.
void VexalLISApp::restore_pending_patients() {
  ojson store;
  try {
    store = worklist().load();
  } catch (...) {
    log_caught("reading the worklist for the restore");
    return;
  }
  const ojson& items = store["items"];
  if (!items.is_object()) return;
  // A deleted patient stays deleted: its order is kept, its session is not made again.
  const std::vector<std::string> deleted = deleted_keys(patient_workspace_.data());
  const std::set<std::string> deleted_set(deleted.begin(), deleted.end());
  const std::string oldest = comparable_time(intake_.replay_oldest());
  std::vector<std::pair<ojson*, bool>> made;
  for (const auto& [key, order] : items.items()) {
    if (!order.is_object()) continue;
    const std::string sample_id = field_text(order, "sample_id");
    if (sample_id.empty() || result_sessions.contains(sample_id) || deleted_set.count(sample_id)) continue;
    if (field_text(order, "status") == "completed") continue;
    if (!oldest.empty()) {
      const std::string stored_at = comparable_time(field_text(order, "updated_at"));
      if (!stored_at.empty() && stored_at < oldest) continue;
    }
    try {
      bool lay_record = false;
      ojson& session = put_patient_session(order, true, lay_record);
      made.emplace_back(&session, lay_record);
    } catch (...) {
      log_caught("restoring the session of a stored order");  // the next order goes on
    }
  }
  if (made.empty()) return;
  try {
    patient_workspace_.save();
  } catch (...) {
    log_caught("writing the workspace after the restore of stored orders");
  }
  const std::string last = text_field(*made.back().first, "key");
  for (auto& [session, lay_record] : made) {
    if (!lay_record) continue;
    try {
      apply_workspace_to_session(*session, patient_workspace_.data(), language_);
    } catch (...) {
      log_caught("the patient workspace over a restored session");
    }
  }
  list_and_show(last, "the restore of stored orders");
}

}  // namespace vx
