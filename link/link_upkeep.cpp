/*
 * Decides which stored order is due for another push, how long a failed one waits, and what the
 * link status line says. The functions keep no state: the caller passes in the order store, the
 * current time in seconds and the link flags. Both store functions expect an "items" object, skip
 * entries that are not objects, and read due times through one tolerant helper. Only the pull-back
 * changes the store, and its result tells the caller whether it did.
 */
#include "link/link_upkeep.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace vx {

long long retry_delay_seconds(long long retry_seconds, long long attempts) {
  // With retry_seconds 30, attempts 0 gives 30, 4 gives 120 and 20 gives 180; with 60, attempts 6
  // gives 360, cut to 300.
  return std::min<long long>(300, retry_seconds * std::clamp<long long>(attempts, 1, 6));
}

namespace {
// Numeric text is accepted too; null, unreadable text or another type gives 0, so the order is due
// at once.
double next_retry_of(const ojson& order) {
  auto it = order.find("next_retry");
  if (it == order.end() || it->is_null()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_double(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}
}  // namespace

std::optional<ojson> next_order_to_retry(const ojson& store, double now,
                                         const std::function<bool(const std::string&)>& being_pushed) {
  auto items = store.find("items");
  if (items == store.end() || !items->is_object()) return std::nullopt;
  for (const auto& [key, order] : items->items()) {
    if (!order.is_object()) continue;
    // No status: stored by the older push, whose delivery failed or is still under way (the
    // being-pushed check below tells them apart). Either way it waits for delivery.
    auto status = order.find("status");
    const bool waiting = status == order.end() || status->is_null() ||
                         (status->is_string() && (status->get_ref<const std::string&>() == "pending" ||
                                                  status->get_ref<const std::string&>().empty()));
    if (!waiting) continue;
    if (next_retry_of(order) > now) continue;
    auto sample = order.find("sample_id");
    const std::string id = sample == order.end() ? std::string() : trim(text_value(*sample));
    // An empty being_pushed skips the check, since calling an empty std::function throws.
    if (id.empty() || (being_pushed && being_pushed(id))) continue;
    return order;
  }
  return std::nullopt;
}

bool pull_back_retry_times(ojson& store, double now, long long retry_seconds) {
  auto items = store.find("items");
  if (items == store.end() || !items->is_object()) return false;
  bool changed = false;
  for (auto& [key, order] : items->items()) {
    if (!order.is_object()) continue;
    auto attempts = order.find("attempts");
    const long long n = attempts != order.end() && attempts->is_number() ? attempts->get<long long>() : 0;
    const double latest = now + static_cast<double>(retry_delay_seconds(retry_seconds, n));
    // With now 1000, retry_seconds 30 and attempts 2, latest is 1060: a next_retry of 5000 becomes
    // 1060, while 1040 stays. Status is not looked at here.
    if (next_retry_of(order) <= latest) continue;
    order["next_retry"] = latest;
    changed = true;
  }
  return changed;
}

std::string connection_status_text(bool listener_running, double last_packet, double now, Lang lang,
                                   bool results_held) {
  auto t = [lang](std::string_view key) { return tr(CatalogId::control_center, lang, key); };
  if (!listener_running) return t("listener_restart");
  if (results_held) return t("results_not_stored");
  if (last_packet > 0 && now - last_packet < kDeviceOnlineSeconds) {
    const std::time_t at = static_cast<std::time_t>(std::floor(last_packet));
    // localtime_r fills this local struct, not the static buffer localtime shares between threads.
    std::tm local{};
    localtime_r(&at, &local);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
    return t("device_online") + " \u00b7 " + t("last_packet") + ": " + hms;
  }
  return t("listener_online") + " \u00b7 " + t("waiting_device");
}

}  // namespace vx
