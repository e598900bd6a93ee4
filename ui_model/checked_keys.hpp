#pragma once
// The checked session keys of a patient list (the dashboard and the batch print center): only keys
// that name a session can be checked.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sessions.hpp"

namespace vx {

class CheckedKeys {
 public:
  const std::set<std::string>& keys() const { return keys_; }
  bool contains(const std::string& key) const { return keys_.count(key) != 0; }
  std::size_t size() const { return keys_.size(); }

  // Checks (true), unchecks (false) or flips (none) each key that has a session; others are ignored.
  void set(const SessionMap& sessions, const std::vector<std::string>& keys, std::optional<bool> state);
  // A click on the check heading: unchecks `visible` when every key of it is checked (an empty
  // list stays as it is), else checks them all.
  void heading_click(const SessionMap& sessions, const std::vector<std::string>& visible);
  void erase(const std::string& key) { keys_.erase(key); }
  void clear() { keys_.clear(); }
  // Drops the keys that are no longer sessions.
  void keep_sessions(const SessionMap& sessions);

 private:
  std::set<std::string> keys_;
};

}  // namespace vx
