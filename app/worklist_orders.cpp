// The order pushes of the application: what the window thread does before a push (store, mark,
// read the target and the texts), the push on a worker thread, and the outcome box back on the
// window thread. No task touches the application but through the posted outcome.
#include "app/vexal_app.hpp"

#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "link/orders.hpp"

namespace vx {

namespace {
// Looks the key up in the control_center catalogue. queue_and_push and send_selected_order take
// their texts here, send_selected_to_analyzer takes them from older_text, so a key has to exist in
// the catalogue of the path that shows it.
std::string final_text(const std::string& language, std::string_view key) {
  return tr(CatalogId::control_center, language_of(language), key);
}
std::string older_text(const std::string& language, std::string_view key) {
  return tr(CatalogId::older_control_center, language_of(language), key);
}
}  // namespace

WorklistStore& VexalLISApp::worklist() const { return worklist_store(deps.dir.worklist_file()); }

// Read as the fields stand, saved or not.
PushTarget VexalLISApp::push_target() {
  PushTarget t;
  t.ip = trim(vars->analyzer_ip);
  t.port = push_port(vars->analyzer_port);
  t.protocol = prefs_worklist_protocol(read_prefs(deps.dir), vars->protocol_mode);
  return t;
}

// Takes back one insert made before a push. Erasing by iterator removes a single entry, where
// erasing by key would remove every equal one, and a sample that is not there changes nothing.
void VexalLISApp::push_done(const std::string& sample_id) {
  auto it = orders_being_pushed_.find(sample_id);
  if (it != orders_being_pushed_.end()) orders_being_pushed_.erase(it);
}

// Ends in one of three ways: a failed queue() shows an error, a failed mark_pending() is only
// logged, and otherwise the push runs on a worker and its outcome comes back through the
// scheduler.
void VexalLISApp::queue_and_push(const ojson& session, const std::string& test_code, const MessageOwner& parent) {
  const std::string title = final_text(language_, "worklist");
  WorklistStore& store = worklist();
  WorklistItem item;
  try {
    item = store.queue(session, test_code);
  } catch (const std::exception& e) {
    (parent ? *parent : deps.messages).error(title, e.what());
    return;
  }
  // Done before the sample enters orders_being_pushed_, so the early return here has nothing to
  // take back.
  try {
    store.mark_pending(item);
  } catch (const std::exception& e) {
    log_warning("Worklist buyurtmasi belgilanmadi (" + item.sample_id + "): " + e.what());
    return;
  }
  // Target, retry time and texts are read here and copied into the task. A change of language or
  // of the analyzer fields during the push therefore does not reach it.
  const PushTarget target = push_target();
  const long long retry_seconds = prefs_worklist_retry_seconds(read_prefs(deps.dir));
  const std::string invalid_port = final_text(language_, "invalid_port");
  const std::string sent = final_text(language_, "order_sent"), waiting = final_text(language_, "order_waiting");
  const double timeout = push_timeouts_.final_s;
  const ojson order = item;
  // Inserted before the task is handed over, so that push_done finds the entry however soon the
  // outcome arrives.
  orders_being_pushed_.insert(item.sample_id);
  // The task carries its own copy of lifeline_, and this is used only inside the posted outcome,
  // after the alive check there.
  auto task = [this, &store, life = lifeline_, sched = &deps.scheduler, parent, target, order, retry_seconds,
               invalid_port, sent, waiting, title, timeout] {
    PushOutcome out;
    bool recorded = true;
    try {
      out = push_item(target, order, store, invalid_port, timeout);
      if (!out.delivered) store.mark_failed(order, out.detail, retry_seconds);
    } catch (const std::exception& e) {
      recorded = false;  // the order keeps its last written state; the retry takes it
      log_warning("Worklist buyurtmasi yozilmadi (" + text_field(order, "sample_id") + "): " + e.what());
    }
    // The check and the post happen under one lock, so a shutdown that clears alive under the same
    // mutex cannot fall between them.
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([this, life, parent, out, recorded, order, sent, waiting, title] {
      {
        // Checked again because the application may have gone while the outcome waited in the
        // queue. The block ends the lock before the message is shown, so no worker waits on it
        // meanwhile.
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      // The sample leaves the set in either case; the message appears only when the store took the
      // result.
      push_done(text_field(order, "sample_id"));
      if (recorded)
        (parent ? *parent : deps.messages).info(title, (out.delivered ? sent : waiting) + "\n" + out.detail);
    });
  };
  try {
    push_background().run(std::move(task));
  } catch (const std::exception& e) {
    // When run() throws, no outcome will be posted, so the entry is taken back here.
    push_done(item.sample_id);
    (parent ? *parent : deps.messages).error(title, e.what());
  }
}

void VexalLISApp::send_selected_order(const std::optional<std::string>& selected_key, const MessageOwner& parent) {
  // No selection and a key without a session both give null and end in the same message.
  const ojson* session = selected_key ? result_sessions.peek(*selected_key) : nullptr;
  if (!session) {
    (parent ? *parent : deps.messages).info(final_text(language_, "worklist"), final_text(language_, "no_patient"));
    return;
  }
  const ojson copy = *session;  // the push must not hold a reference into the sessions
  queue_and_push(copy, prefs_worklist_default_test(read_prefs(deps.dir)), parent);
}

// Unlike queue_and_push, this path checks the target before it starts a worker, calls send_payload
// itself and reports a failure as a warning, without mark_pending or mark_failed.
void VexalLISApp::send_selected_to_analyzer(const std::optional<std::string>& selected_key,
                                            const MessageOwner& parent) {
  // Serves messages shown during this call only. The posted outcome picks its sink again from the
  // captured parent.
  MessageSink& now = parent ? *parent : deps.messages;
  const std::string title = older_text(language_, "worklist");
  const ojson* session = selected_key ? result_sessions.peek(*selected_key) : nullptr;
  if (!session) {
    now.info(title, older_text(language_, "no_patient"));
    return;
  }
  WorklistStore& store = worklist();
  WorklistItem item;
  try {
    item = store.queue(*session, prefs_worklist_default_test(read_prefs(deps.dir)));
  } catch (const std::exception& e) {
    now.error(title, e.what());
    return;
  }
  const std::string query_mode = older_text(language_, "query_mode");
  const PushTarget target = push_target();
  // The order is already stored at this point, so without a usable address or port it stays queued
  // and the user is told so.
  if (target.ip.empty() || !is_tcp_port(target.port)) {
    now.info(title, older_text(language_, "queued") + "\n" + query_mode);
    return;
  }
  const std::string pushed = older_text(language_, "pushed"), failed = older_text(language_, "push_failed");
  const double timeout = push_timeouts_.older_s;
  const ojson order = item;
  orders_being_pushed_.insert(item.sample_id);
  auto task = [this, &store, life = lifeline_, sched = &deps.scheduler, parent, target, order, title, query_mode,
               pushed, failed, timeout] {
    bool ok = false;
    std::string text;
    try {
      text = send_payload(target.ip, target.port, target.protocol, order, timeout);
      store.mark_sent(order, text);  // delivered: the retry leaves it alone
      // Set last, so it is true only after both the send and the store's mark went through; a
      // throw from either leaves its text for the warning.
      ok = true;
    } catch (const std::exception& e) {
      text = e.what();
    }
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([this, life, parent, order, ok, text, title, query_mode, pushed, failed] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      push_done(text_field(order, "sample_id"));
      MessageSink& sink = parent ? *parent : deps.messages;
      if (ok)
        sink.info(title, pushed + "\n" + text);
      else
        sink.warning(title, failed + ":\n" + text + "\n\n" + query_mode);
    });
  };
  try {
    push_background().run(std::move(task));
  } catch (const std::exception& e) {
    push_done(item.sample_id);
    now.warning(title, failed + ":\n" + e.what() + "\n\n" + query_mode);
  }
}

}  // namespace vx
