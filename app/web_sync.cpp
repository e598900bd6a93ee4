// The web platform calls of the application: the debounced session sync after each burst of a
// session's results and the manual patient send. The window thread reads the switch, the address
// and the token and builds every body; each request goes on a thread of its own and hands its
// outcome back (the sync as a log event on the UI queue, the send as a box posted to the window
// thread).
#include "app/vexal_app.hpp"

#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "patients/cards.hpp"
#include "patients/session_fragment.hpp"
#include "reports/print_output.hpp"
#include "patients/web_client.hpp"

namespace vx {

namespace {
std::string send_text(const std::string& language, std::string_view key) {
  return tr(CatalogId::patient_workspace, language_of(language), key);
}
// A log event's text, stamped as the listener stamps its own.
std::string stamped(std::string_view text) { return "[" + now_str() + "] " + std::string(text); }
}  // namespace

WebRequests& VexalLISApp::web_requests() {
  if (!web_.requests) web_.requests = std::make_unique<WebRequests>();
  return *web_.requests;
}

// Each new row of the session restarts its wait; sessions wait independently. A key the replay
// schedules syncs in the replay's lane until a live result for it comes.
void VexalLISApp::profile_recalculated(const ojson& session) {
  const std::string key = ConstSessionView(session).key().text();
  if (key.empty()) return;
  if (intake_.replaying())
    web_.replay_keys.insert(key);
  else
    web_.replay_keys.erase(key);
  std::unique_ptr<Debounce>& job = web_.debounces[key];
  if (!job) job = std::make_unique<Debounce>(deps.scheduler, deps.clock, [this, key] { sync_web(key); });
  job->restart(kWebSyncDebounceMs);
}

bool VexalLISApp::web_sync_wanted(const std::string& key) const {
  return !closed_ && vars->django_enabled && !trim(vars->django_url).empty() && result_sessions.contains(key);
}

// The wait of a key ended. A key already waiting for a place is built once, from the session as it
// stands when its turn comes; a live key waiting in the replay's lane moves to the live one.
void VexalLISApp::sync_web(const std::string& key) {
  if (!web_sync_wanted(key)) return;
  if (web_.replay_keys.erase(key)) {
    if (web_.waiting_keys.contains(key) || !web_.replay_waiting_keys.insert(key).second) return;
    web_.replay_waiting.push_back(key);
  } else {
    web_.replay_waiting_keys.erase(key);
    if (!web_.waiting_keys.insert(key).second) return;
    web_.waiting.push_back(key);
  }
  feed_web_syncs();
}

// Starts the waiting syncs of each lane, oldest first, while the lane has free places; the live
// lane first. A key whose previous sync is still under way keeps its turn until that one ended.
// The end of every sync calls this again.
void VexalLISApp::feed_web_syncs() {
  const auto live_under_way = [this] { return web_.keys_under_way.size() - web_.replay_under_way.size(); };
  for (auto it = web_.waiting.begin(); it != web_.waiting.end() && live_under_way() < kWebSyncPlaces;) {
    if (web_.keys_under_way.contains(*it)) {
      ++it;
      continue;
    }
    const std::string key = std::move(*it);
    it = web_.waiting.erase(it);
    web_.waiting_keys.erase(key);
    start_web_sync(key, false);
  }
  for (auto it = web_.replay_waiting.begin();
       it != web_.replay_waiting.end() && web_.replay_under_way.size() < kReplaySyncPlaces;) {
    if (!web_.replay_waiting_keys.contains(*it)) {  // a live result took it over
      it = web_.replay_waiting.erase(it);
      continue;
    }
    if (web_.keys_under_way.contains(*it)) {
      ++it;
      continue;
    }
    const std::string key = std::move(*it);
    it = web_.replay_waiting.erase(it);
    web_.replay_waiting_keys.erase(key);
    start_web_sync(key, true);
  }
}

bool VexalLISApp::start_web_sync(const std::string& key, bool replayed) {
  // Read again: the switch or the address may have changed, or the patient gone, meanwhile.
  if (!web_sync_wanted(key)) return false;
  const ojson& session = *result_sessions.peek(key);
  WebPost post;
  std::string sample_id;
  try {
    post.url = trim(vars->django_url);
    post.token = trim(vars->django_token);
    post.accept_json = true;
    post.timeout_ms = web_.timeouts.sync_ms;
    FragmentInputs in = fragment_inputs();
    const std::string language(language_code(current_language(&language_, &in.prefs)));
    std::string html = ckeditor_html(session, card_for_session(session, deps.dir.cards_file()), in);
    post.body = json_body(session_sync_body(session, language, std::move(html)));
    sample_id = ConstSessionView(session).sample_id().text();
  } catch (const std::exception& e) {
    log_warning("Web sync body of " + key + " failed: " + e.what());
    return false;
  }
  auto done = [this, ui = &ui_queue_, sched = &deps.scheduler, life = lifeline_, key,
               sample_id](const WebAnswer& answer) {
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    std::string line = sync_outcome_line(answer, sample_id);
    ui->put(LogEvent::of(stamped(line)));
    sched->post([this, life, key, ok = answer.success(), problem = send_failure_text(answer)] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      web_.keys_under_way.erase(key);
      web_.replay_under_way.erase(key);
      note_web_sync_outcome(ok, problem);
      feed_web_syncs();
    });
  };
  web_.keys_under_way.insert(key);
  if (replayed) web_.replay_under_way.insert(key);
  try {
    web_requests().start(std::move(post), std::move(done));
  } catch (const std::exception& e) {  // nothing started: the place is free again
    web_.keys_under_way.erase(key);
    web_.replay_under_way.erase(key);
    log_warning(std::string("Web sync could not start: ") + e.what());
    return false;
  }
  ++web_.syncs_posted;
  return true;
}

// A failed sync (a refused token, an address that does not answer) stands in the status line
// until a sync goes through: the log view is out of sight.
void VexalLISApp::note_web_sync_outcome(bool ok, const std::string& detail) {
  std::string problem = ok ? std::string() : cut_characters(detail.empty() ? "?" : detail, kSyncProblemQuote);
  if (problem == web_.problem) return;
  web_.problem = std::move(problem);
  if (on_connection_status) on_connection_status(connection_status_text());
}

void VexalLISApp::send_to_web(const std::string& key, const MessageOwner& parent) {
  MessageSink& now = parent ? *parent : deps.messages;
  const std::string title = send_text(language_, "send");
  const ojson* session = result_sessions.peek(key);
  if (!session) {
    now.info(title, send_text(language_, "no_patient"));
    return;
  }
  const std::string url = trim(vars->django_url);
  if (url.empty()) {
    now.error(title, send_text(language_, "dorvani_url"));
    return;
  }
  WebPost post;
  post.url = url;
  post.token = trim(vars->django_token);
  post.timeout_ms = web_.timeouts.send_ms;
  post.body = json_body(patient_send_body(*session, visible_rows(key).value_or(std::vector<const ojson*>{})));
  const std::string sent = send_text(language_, "dorvani_ok");
  auto done = [sched = &deps.scheduler, life = lifeline_, messages = &deps.messages, parent, title,
               sent](const WebAnswer& answer) {
    const bool ok = answer.success();
    std::string failure = send_failure_text(answer);
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([life, messages, parent, title, sent, ok, failure = std::move(failure)] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      MessageSink& sink = parent ? *parent : *messages;
      if (ok)
        sink.info(title, sent);
      else
        sink.error(title, failure);
    });
  };
  try {
    web_requests().start(std::move(post), std::move(done));
  } catch (const std::exception& e) {
    now.error(title, e.what());
  }
}

}  // namespace vx
