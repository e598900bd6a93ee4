/*
 * Keeps result sessions in a list, with a hash index for lookup by key and a change log that
 * shares one rising clock across all sessions. Mutable lookups and inserts go through touch(),
 * which stamps the entry and appends to the log, while peek() and generation_of() leave both
 * alone. Erasing must clean the log before a list node is freed, because log records hold raw
 * pointers to nodes. The free functions derive a session key from an item's ids, address and time
 * stamp, or search the map for the session an item belongs to.
 */
#include "common/sessions.hpp"

#include <algorithm>
#include <atomic>

#include "common/text.hpp"
#include "common/record_views.hpp"

namespace vx {

// Starts at 1 and is shared by all maps. The atomic increment keeps values distinct even when maps
// are created on different threads.
std::uint64_t SessionMap::Identity::next() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The earlier record of this entry stays in the log but goes stale, since its clock no longer
// equals the entry's generation. With 10 sessions the log is compacted on reaching 36 records,
// which leaves one live record for each.
void SessionMap::touch(Entry& e) {
  e.previous_generation = e.generation;
  e.generation = ++clock_;
  changes_.push_back(Change{e.generation, &e});
  // Room for one stale record per session, so compacting costs O(1) per change.
  if (walking_ == 0 && changes_.size() >= 2 * items_.size() + 16) compact();
}

void SessionMap::compact() {
  std::erase_if(changes_, [](const Change& c) { return !c.entry || c.entry->generation != c.clock; });
}

ojson* SessionMap::find(const std::string& key) {
  Entry* e = find_entry(key);
  return e ? &e->session : nullptr;
}

// A lookup counts as a change even if the caller only reads; a missing key leaves the clock and
// the log alone.
SessionMap::Entry* SessionMap::find_entry(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  touch(*it->second);
  return &*it->second;
}

const ojson* SessionMap::peek(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->session;
}

// For a key already present the session passed in is dropped and the stored one is returned.
ojson& SessionMap::emplace(const std::string& key, ojson session) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    touch(*it->second);
    return it->second->session;
  }
  // The slot freed last is reused first, so slot numbers never exceed the largest number of
  // sessions held at once since the last clear().
  std::size_t slot = slots_;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    ++slots_;
  }
  Entry fresh;
  fresh.key = key;
  fresh.session = std::move(session);
  fresh.slot = slot;
  fresh.serial = ++serials_;
  items_.push_back(std::move(fresh));
  auto last = std::prev(items_.end());
  index_.emplace(key, last);
  // Must follow push_back: the log keeps the address of the list node, not of the local entry.
  touch(*last);
  return last->session;
}

bool SessionMap::erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  Entry* gone = &*it->second;
  // Every record of the session goes, stale ones too: the log must not point at a freed entry.
  // A walk in progress keeps its positions, so there the records are only blanked.
  if (walking_ > 0) {
    for (auto& c : changes_)
      if (c.entry == gone) c.entry = nullptr;
  } else {
    std::erase_if(changes_, [gone](const Change& c) { return c.entry == gone; });
  }
  // The slot is read before items_.erase frees the node that `gone` points to.
  free_slots_.push_back(gone->slot);
  items_.erase(it->second);
  index_.erase(it);
  return true;
}

std::size_t SessionMap::erase_keys(const std::vector<std::string>& keys) {
  std::vector<Entry*> gone;
  gone.reserve(keys.size());
  for (const auto& key : keys)
    if (auto it = index_.find(key); it != index_.end()) gone.push_back(&*it->second);
  if (gone.empty()) return 0;
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());  // a key given twice
  // A walk in progress keeps its positions in the log: there the records are only blanked.
  auto is_gone = [&](const Entry* e) { return e && std::binary_search(gone.begin(), gone.end(), e); };
  if (walking_ > 0) {
    for (auto& c : changes_)
      if (is_gone(c.entry)) c.entry = nullptr;
  } else {
    std::erase_if(changes_, [&](const Change& c) { return is_gone(c.entry); });
  }
  for (Entry* e : gone) {
    // Looked up by the entry's own key while the node still exists; both erasures need this
    // iterator.
    auto it = index_.find(e->key);
    free_slots_.push_back(e->slot);
    items_.erase(it->second);
    index_.erase(it);
  }
  return gone.size();
}

// Slots restart at 0, but the clock and the serials run on, so a session added later cannot be
// mistaken for one cleared here.
void SessionMap::clear() {
  if (walking_ > 0) {
    for (auto& c : changes_) c.entry = nullptr;
  } else {
    changes_.clear();
  }
  items_.clear();
  index_.clear();
  free_slots_.clear();
  slots_ = 0;
}

// 0 means no such session, since the first touch already gives generation 1.
std::uint64_t SessionMap::generation_of(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : it->second->generation;
}

std::optional<std::string> session_key(const SessionKeyFields& item, UndatedKey undated) {
  if (std::string_view s = trim_view(item.sample_id); !s.empty()) return std::string(s);
  if (std::string_view p = trim_view(item.patient_id); !p.empty()) return std::string(p);
  std::string key(trim_view(item.source_addr));
  key.push_back('-');
  // The control id is tested and appended untrimmed, unlike the address before it: " A1 " with
  // "77" gives "A1-77".
  if (!item.message_control_id.empty()) return key.append(item.message_control_id);
  const std::string_view t = item.timestamp;
  // Tested before stamp_key_part, which would put the current time in place of missing digits.
  if (undated == UndatedKey::none && std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return key.append(stamp_key_part(t));
}

std::string session_key_for_item(const ojson& item) {
  const ConstRowView it(item);
  const std::string sample = it.sample_id().text(), patient = it.patient_id().text(),
                    source = it.field("source_addr").text(), ctrl = it.field("message_control_id").text(),
                    stamp = it.field("timestamp").text();
  // The strings above own the text that the key fields only view. Dereferencing is sound because
  // the default, time_now, always yields a key.
  return *session_key({sample, patient, source, ctrl, stamp});
}

std::string stamp_key_part(std::string_view timestamp) {
  std::string digits = digits_of(timestamp);
  if (digits.empty()) return compact_ts();
  // Only a full date and time of 14 digits gets the underscore; a stamp with milliseconds, 17
  // digits, stays one run.
  if (digits.size() == 14) digits.insert(8, 1, '_');
  return digits;
}

std::string session_key_from_item(const ojson& item) {
  const ConstRowView it(item);
  // A sample id of blanks is "present and not empty", so it is chosen and trims to "".
  std::string sample = it.sample_id().text();
  if (!sample.empty()) return trim(sample);
  return it.patient_id().trimmed();
}

ojson* find_session_for_item(SessionMap& sessions, const ojson& item) {
  const ConstRowView it(item);
  std::string s = it.sample_id().trimmed();
  std::string p = it.patient_id().trimmed();
  if (s.empty() && p.empty()) return nullptr;
  if (ojson* direct = sessions.find(s.empty() ? p : s)) return direct;
  // Reached when the preferred id is no key, for example when a session filed under its sample id
  // is sought by patient id. The walk marks nothing; only the session found is marked, by the
  // find() that returns it.
  for (const auto& e : sessions) {
    const ConstSessionView session(e.session);
    if ((!s.empty() && session.sample_id().text() == s) || (!p.empty() && session.patient_id().text() == p))
      return sessions.find(e.key);
  }
  return nullptr;
}

}  // namespace vx
