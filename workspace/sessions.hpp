#pragma once
// Result sessions: one per sample or patient, kept in insertion order and keyed by the session key.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
  };
  using const_iterator = std::list<Entry>::const_iterator;

  ojson* find(const std::string& key);  // marks the session changed
  const ojson* peek(const std::string& key) const;
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // Inserts at the end, or returns the existing session (marked changed).
  ojson& emplace(const std::string& key, ojson session);
  bool erase(const std::string& key);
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
  template <class F>
  void for_each_changed_since(std::uint64_t since, F&& fn) {
    for (auto it = by_change_.upper_bound(since); it != by_change_.end(); ++it) fn(*it->second);
  }
  std::uint64_t change_clock() const { return clock_; }
  // For passes that track generations themselves: visits without marking.
  template <class F>
  void for_each_entry(F&& fn) {
    for (auto& e : items_) fn(e);
  }
  std::uint64_t generation_of(const std::string& key) const;

 private:
  std::list<Entry> items_;
  void touch(Entry& e);
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::map<std::uint64_t, Entry*> by_change_;  // each session once, under its latest change
  std::uint64_t clock_ = 0;
};

// Text of a key of an open record: "" when absent or null; numbers written as text.
std::string text_of(const ojson& record, std::string_view key);
std::string trimmed_text_of(const ojson& record, std::string_view key);

// The session key of an item: sample id, else patient id, else "{source_addr}-{control id or compact_ts}".
std::string session_key_for_item(const ojson& item);
// `_session_key_from_item`: sample id, else patient id, trimmed; "" when neither.
std::string session_key_from_item(const ojson& item);
// `_find_session_for_item`: the session under the sample (else patient) id, else the first whose
// sample_id or patient_id matches; nullptr when none.
ojson* find_session_for_item(SessionMap& sessions, const ojson& item);

}  // namespace vx
