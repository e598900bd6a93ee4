// The notification center of the application: the timed polls, the fetch on a worker that hands
// its reply and its end back to the window thread, the merge into the cache, the pop-up rule and
// the read marks. The window itself is the window side's (notification_window).
#include "app/vexal_app.hpp"

#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "patients/notification_client.hpp"

namespace vx {

void VexalLISApp::attach_notification_client() {
  const std::string setting = trim(prefs_text(read_prefs(deps.dir), kNotificationServiceUrlKey));
  if (setting.empty()) return;
  const std::optional<std::string> base = notification_service_base(setting);
  if (!base) {
    // The address itself stays out of the log: it may carry a user name and password.
    log_warning(std::string("Notification service not used: ") + kNotificationServiceUrlKey +
                " must be an http:// or https:// address");
    return;
  }
  set_notification_client(
      std::make_shared<NotificationClient>(InstallationIdFile{deps.dir.installation_id_file()}, *base));
}

void VexalLISApp::start_notification_center() {
  if (notify_.started) return;
  notify_.started = true;
  notify_.cache = load_notification_cache(deps.dir.notifications_file());
  arm_notification_poll(kFirstNotificationPollMs);
}

std::vector<Notice> VexalLISApp::visible_notifications() const {
  return visible_notices(notify_.cache, deps.clock.wall_now());
}

void VexalLISApp::arm_notification_poll(std::int64_t ms) {
  if (notify_.poll) notify_.poll->cancel();
  notify_.poll = deps.scheduler.after(ms, [this, life = lifeline_] {
    {
      std::lock_guard lk(life->mu);
      if (!life->alive) return;
    }
    refresh_notifications(false);
  });
}

void VexalLISApp::refresh_notifications(bool manual) {
  if (notify_.in_flight) {
    if (!manual) arm_notification_poll(kNotificationPollMs);  // polling goes on behind a manual fetch
    return;
  }
  if (!notify_.client) return;
  notify_.in_flight = true;
  std::vector<std::int64_t> locally_read;
  for (const Notice& n : visible_notifications())
    if (n.read()) locally_read.push_back(n.id);
  auto task = [this, life = lifeline_, client = notify_.client, sched = &deps.scheduler, manual,
               locally_read = std::move(locally_read)] {
    std::optional<std::vector<ojson>> items;
    try {
      if (std::optional<std::vector<ojson>> reply = client->fetch_notifications())
        if (std::optional<std::vector<std::int64_t>> unread = unread_reply_ids(*reply)) {
          const std::vector<std::int64_t> send = read_ids_to_send(locally_read, *unread);
          if (!send.empty()) (void)client->mark_notifications_read(send);  // a failure waits for the next poll
          items = std::move(*reply);
        }
    } catch (const std::exception& e) {
      log_warning(std::string("Notification fetch failed: ") + e.what());
      items.reset();
    } catch (...) {
      items.reset();
    }
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    if (items)
      sched->post([this, life, items = std::move(*items)] {
        {
          std::lock_guard lk2(life->mu);
          if (!life->alive) return;
        }
        apply_server_items(items);
      });
    sched->post([this, life, manual] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      end_notification_fetch(manual);
    });
  };
  try {
    push_background().run(std::move(task));
  } catch (const std::exception& e) {
    log_warning(std::string("Notification fetch could not start: ") + e.what());
    end_notification_fetch(manual);
  }
}

void VexalLISApp::end_notification_fetch(bool manual) {
  notify_.in_flight = false;
  if (!manual) arm_notification_poll(kNotificationPollMs);
}

void VexalLISApp::apply_server_items(const std::vector<ojson>& items) {
  const std::vector<std::int64_t> popups = merge_server_notices(notify_.cache, items, deps.clock.wall_now());
  save_notification_cache(deps.dir.notifications_file(), notify_.cache);
  if (notification_window.is_open && notification_window.is_open()) {
    if (notification_window.close) notification_window.close();
    open_notification_center();
  }
  if (!popups.empty()) open_notification_center(popups.front());
}

void VexalLISApp::open_notification_center(std::optional<std::int64_t> focus_id) {
  if (notification_window.open) notification_window.open(focus_id);
}

void VexalLISApp::mark_notification_read(std::int64_t id) {
  for (Notice& n : notify_.cache.items)
    if (n.id == id && !n.read()) n.read_at = iso_utc(deps.clock.wall_now());
  save_notification_cache(deps.dir.notifications_file(), notify_.cache);
  if (!notify_.client) return;
  try {
    push_background().run([client = notify_.client, id] {
      try {
        (void)client->mark_notifications_read({id});
      } catch (...) {
        // Sent again by the next poll while the service still lists it unread.
      }
    });
  } catch (const std::exception& e) {
    log_warning(std::string("Notification read mark could not start: ") + e.what());
  }
}

}  // namespace vx
