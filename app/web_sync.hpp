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
#include "patients/web_timeouts.hpp"

namespace vx {

class WebRequests;

// Syncs under way at once. A sync body carries the whole fragment with its images, so a burst of
// sessions (the start-up replay) waits as keys and each is built when a place frees. A manual
// send takes no place: it goes at once.
inline constexpr std::size_t kWebSyncPlaces = 8;
// The syncs of the sessions the start-up replayed go in a lane of their own with as many places,
// so a live result's sync never waits behind them (a platform that never answers holds each
// place for the whole time-out).
inline constexpr std::size_t kReplaySyncPlaces = 8;
// What of a failed sync's line the status line shows, in characters.
inline constexpr std::size_t kSyncProblemQuote = 120;

struct WebSyncState {
  std::unordered_map<std::string, std::unique_ptr<Debounce>> debounces;  // per session key, never removed
  std::deque<std::string> waiting;                                       // live keys whose wait ended, oldest first
  std::unordered_set<std::string> waiting_keys;
  // Keys the replay scheduled and no live result has since: their sync goes in the replay lane.
  std::unordered_set<std::string> replay_keys;
  // The replay lane's keys whose wait ended, oldest first; an entry whose key a live result took
  // over meanwhile is no longer in replay_waiting_keys and is passed over.
  std::deque<std::string> replay_waiting;
  std::unordered_set<std::string> replay_waiting_keys;
  std::unordered_set<std::string> replay_under_way;  // of keys_under_way, those of the replay lane
  // Keys whose sync is under way: a later sync of the same session starts after it ended, so the
  // platform never gets an older state of a session after a newer one.
  std::unordered_set<std::string> keys_under_way;
  struct Timeouts {
    std::int64_t sync_ms = kSessionSyncTimeoutMs;
    std::int64_t send_ms = kPatientSendTimeoutMs;
  } timeouts;                      // tests shorten them
  std::uint64_t syncs_posted = 0;  // started (figures and tests)
  // The last sync's failure, for the status line; empty once a sync went through.
  std::string problem;
  // Last: its threads are joined before anything their outcomes reach goes.
  std::unique_ptr<WebRequests> requests;  // created with the first request
};

}  // namespace vx
