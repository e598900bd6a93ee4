/*
 * Holds the checks to keys that name a session: setting and the heading click share one path that
 * skips unknown keys, and a sweep drops keys whose session has gone.
 */
#include "ui_model/checked_keys.hpp"

#include <algorithm>
#include <iterator>

namespace vx {

void CheckedKeys::set(const SessionMap& sessions, const std::vector<std::string>& keys, std::optional<bool> state) {
  for (const std::string& key : keys) {
    if (!sessions.contains(key)) continue;
    const bool check = state ? *state : !contains(key);
    if (check)
      keys_.insert(key);
    else
      keys_.erase(key);
  }
}

void CheckedKeys::heading_click(const SessionMap& sessions, const std::vector<std::string>& visible) {
  const bool all_checked =
      std::all_of(visible.begin(), visible.end(), [&](const std::string& k) { return contains(k); });
  set(sessions, visible, !all_checked);
}

void CheckedKeys::keep_sessions(const SessionMap& sessions) {
  // erase returns the next iterator, so the loop never steps on from a removed key.
  for (auto it = keys_.begin(); it != keys_.end();) it = sessions.contains(*it) ? std::next(it) : keys_.erase(it);
}

}  // namespace vx
