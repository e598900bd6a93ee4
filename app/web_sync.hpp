#pragma once
// What the application keeps for the web platform on the window thread: one debounce per session
// key, the keys whose sync waits for a place, and the threads of the requests.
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

// Syncs under way at once. A sync body carries the whole fragment with its images, so a burst of
// sessions (the start-up replay) waits as keys and each is built when a place frees. A manual
// send takes no place: it goes at once.
inline constexpr std::size_t kWebSyncPlaces = 8;

struct WebSyncState {
  std::unordered_map<std::string, std::unique_ptr<Debounce>> debounces;  // per session key, never removed
  std::deque<std::string> waiting;           // keys whose wait ended, oldest first
  std::unordered_set<std::string> waiting_keys;
  // Keys whose sync is under way: a later sync of the same session starts after it ended, so the
  // platform never gets an older state of a session after a newer one.
  std::unordered_set<std::string> keys_under_way;
  struct Timeouts {
    std::int64_t sync_ms = kSessionSyncTimeoutMs;
    std::int64_t send_ms = kPatientSendTimeoutMs;
  } timeouts;  // tests shorten them
  std::uint64_t syncs_posted = 0;  // started (figures and tests)
  // Last: its threads are joined before anything their outcomes reach goes.
  std::unique_ptr<WebRequests> requests;  // created with the first request
};

}  // namespace vx
