#pragma once
// Keeping the analyzer link up: which stored order the retry takes next, how long a failed order
// waits, and the one-line link status of the dashboard header.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/catalog.hpp"
#include "common/records.hpp"

namespace vx {

inline constexpr long long kWatchdogFirstPassMs = 1000;
inline constexpr long long kWatchdogPeriodMs = 2000;
inline constexpr long long kListenerRestartDelayMs = 50;
inline constexpr double kDeviceOnlineSeconds = 20.0;

// Seconds a failed order waits after its `attempts`-th failure: S x attempts (taken between 1 and
// 6), at most 300.
long long retry_delay_seconds(long long retry_seconds, long long attempts);

// The first order, in file order, that waits for delivery: an object with a sample id, status
// "pending" and `next_retry` (absent or empty: 0) not later than `now`, whose sample no push task
// is sending. A copy. An order stored without a status (the older push's, undelivered) counts as
// pending. Orders "sent" or "completed" wait for nothing.
std::optional<ojson> next_order_to_retry(const ojson& store, double now,
                                         const std::function<bool(const std::string& sample_id)>& being_pushed);

// Orders whose `next_retry` lies further ahead than their own interval from `now` (set while the
// clock ran ahead) wait that interval from now instead. True when any order changed.
bool pull_back_retry_times(ojson& store, double now, long long retry_seconds);

// The link status line: the listener restarting when it is not running; else that results
// cannot be stored while the listener holds them; else the analyzer connection active with the
// local time of the last packet while it is under 20 s old; else the listener running and
// waiting for the analyzer. `last_packet` 0: none yet.
std::string connection_status_text(bool listener_running, double last_packet, double now, Lang lang,
                                   bool results_held = false);

}  // namespace vx
