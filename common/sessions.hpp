#pragma once
// Result sessions: one per sample or patient, kept in insertion order and keyed by the session key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

// Sessions in insertion order with lookup by key; references stay valid until erased.
// Every mutable access bumps the session's generation, so passes over all sessions can skip the
// ones nobody touched since their last visit.
class SessionMap {
 public:
  struct Entry {
    std::string key;
    ojson session;
    std::uint64_t generation = 0;
    // For tables kept beside the map: `slot` is small and dense (reused once its session is
    // erased), `serial` names this session alone over the map's life.
    std::size_t slot = 0;
    std::uint64_t serial = 0;
    std::uint64_t previous_generation = 0;  // the generation before the latest mark
    // Left by grouping (intake/intake): at `generation` its change was one appended row,
    // whose path adds `path_hash` to the rows' path signature. Passes that read every row's
    // path can then take the rows they saw before as they were.
    struct RowAdded {
      std::uint64_t generation = 0;
      std::uint64_t path_hash = 0;
    } row_added;
  };
  using const_iterator = std::list<Entry>::const_iterator;

  SessionMap() = default;
  // The index and the change log point into the list: a copy would point into the original.
  SessionMap(const SessionMap&) = delete;
  SessionMap& operator=(const SessionMap&) = delete;
  SessionMap(SessionMap&&) = default;
  SessionMap& operator=(SessionMap&&) = default;

  ojson* find(const std::string& key);        // marks the session changed
  Entry* find_entry(const std::string& key);  // the same, giving the entry
  const ojson* peek(const std::string& key) const;
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // Inserts at the end, or returns the existing session (marked changed).
  ojson& emplace(const std::string& key, ojson session);
  bool erase(const std::string& key);
  // Erases many at once with one pass over the change log; how many were there.
  std::size_t erase_keys(const std::vector<std::string>& keys);
  void clear();
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Read-only walk in insertion order.
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // Mutable walk: every session visited counts as changed.
  template <class F>
  void for_each_mut(F&& fn) {
    for (auto& e : items_) {
      touch(e);
      fn(e.key, e.session);
    }
  }
  // Visits, without marking, the sessions changed after the given clock value, oldest change first.
  // fn may erase sessions (an erased one is not reached) or mark them (reached after the mark).
  template <class F>
  void for_each_changed_since(std::uint64_t since, F&& fn) {
    auto first = std::upper_bound(changes_.begin(), changes_.end(), since,
                                  [](std::uint64_t c, const Change& ch) { return c < ch.clock; });
    struct Walking {
      int& n;
      explicit Walking(int& count) : n(count) { ++n; }
      ~Walking() { --n; }
    } walking{walking_};
    // By position, and up to the current end: fn may append to the log.
    for (std::size_t i = static_cast<std::size_t>(first - changes_.begin()); i < changes_.size(); ++i)
      if (Entry* e = changes_[i].entry; e && e->generation == changes_[i].clock) fn(*e);
  }
  std::uint64_t change_clock() const { return clock_; }
  // For passes that track generations themselves: visits without marking.
  template <class F>
  void for_each_entry(F&& fn) {
    for (auto& e : items_) fn(e);
  }
  std::uint64_t generation_of(const std::string& key) const;
  // Names this map's sessions apart from any other map's: with an entry's serial and generation
  // it says a table kept beside the map still holds what the session held. A map moved from
  // takes a new one, since its counters go on from where they were.
  std::uint64_t identity() const { return identity_.value; }

 private:
  struct Identity {
    std::uint64_t value = next();
    Identity() = default;
    Identity(Identity&& o) noexcept : value(o.value) { o.value = next(); }
    Identity& operator=(Identity&& o) noexcept {
      value = o.value;
      o.value = next();
      return *this;
    }
    static std::uint64_t next();
  };
  // One record per change, in clock order. A record stands while its session's generation is
  // its clock (the latest change); older ones are skipped and dropped when the log is compacted.
  // An append costs no allocation in the steady state, unlike a node per change in a tree.
  struct Change {
    std::uint64_t clock;
    Entry* entry;  // nullptr once its session is erased during a walk
  };
  void touch(Entry& e);
  void compact();
  std::list<Entry> items_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::vector<Change> changes_;
  std::vector<std::size_t> free_slots_;
  std::size_t slots_ = 0;
  std::uint64_t serials_ = 0;
  std::uint64_t clock_ = 0;
  int walking_ = 0;  // compaction waits while a walk over the log runs
  Identity identity_;
};

// An item's fields that name its session, as texts (a missing field is "").
struct SessionKeyFields {
  std::string_view sample_id, patient_id, source_addr, message_control_id, timestamp;
};
// What names the session of an item whose time stamp holds no digit: the time now, as grouping
// does, or no key at all (the history read back, which cannot know when the item was grouped).
enum class UndatedKey { time_now, none };
// The session key: sample id, else patient id (both trimmed), else "{source_addr}-{control id}",
// else "{source_addr}-{stamp_key_part(timestamp)}", the address trimmed. Has a value unless
// `undated` is none and the time stamp holds no digit.
std::optional<std::string> session_key(const SessionKeyFields& item, UndatedKey undated = UndatedKey::time_now);
// The session key of an item, as above.
std::string session_key_for_item(const ojson& item);
// The item's own time stamp in the key's form ("2026-01-01 12:00:05" gives "20260101_120005"), so
// that the item files under the same key when the history is read again at the next start; the
// time now (compact_ts) only for an item without a time stamp.
std::string stamp_key_part(std::string_view timestamp);
// `_session_key_from_item`: sample id, else patient id, trimmed; "" when neither.
std::string session_key_from_item(const ojson& item);
// `_find_session_for_item`: the session under the sample (else patient) id, else the first whose
// sample_id or patient_id matches; nullptr when none.
ojson* find_session_for_item(SessionMap& sessions, const ojson& item);

}  // namespace vx
