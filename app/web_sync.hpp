#pragma once
// What the application keeps for the web platform on the window thread: one debounce per session
// key, the keys whose sync waits for room on the worker, and the worker itself.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/debounce.hpp"
#include "patients/web_client.hpp"

namespace vx {

// Syncs built ahead of the worker: a sync body carries the whole fragment with its images, so a
// burst of many sessions waits as keys and is built when the worker comes near it.
inline constexpr std::size_t kWebSyncsAhead = 4;
// The worker's bound; what is above the syncs ahead is kept for manual sends.
inline constexpr std::size_t kWebQueueLimit = 16;

struct WebSyncState {
  std::unordered_map<std::string, std::unique_ptr<Debounce>> debounces;  // per session key, never removed
  std::deque<std::string> waiting;           // keys whose wait ended, oldest first
  std::unordered_set<std::string> waiting_keys;
  std::unique_ptr<WebPostQueue> queue;       // created with the first request
  struct Timeouts {
    std::int64_t sync_ms = kSessionSyncTimeoutMs;
    std::int64_t send_ms = kPatientSendTimeoutMs;
  } timeouts;  // tests shorten them
  std::uint64_t syncs_posted = 0;  // handed to the worker (figures and tests)
};

}  // namespace vx
