#pragma once
// The main window's keyboard shortcuts: one dispatcher per window. A key bound by several
// features runs every handler, in the order the features bound it; a feature that binds the same
// key again (its part of the window was rebuilt) replaces its handler in place, so each key still
// runs each feature's handler once per press however often that part is rebuilt.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Canonical form of a key: modifiers as "Ctrl+", "Alt+", "Shift+", "Meta+" in that order, then the
// key; a single letter upper-cased ("ctrl+shift+p" -> "Ctrl+Shift+P", "Ctrl+comma" -> "Ctrl+,").
// Letters match as bound: "Ctrl+C" is not "Ctrl+Shift+C".
std::string normalize_shortcut(std::string_view key);

class ShortcutDispatcher {
 public:
  using Handler = std::function<void()>;

  void bind(std::string_view feature, std::string_view key, Handler handler);
  // Drops every handler of the feature.
  void unbind_feature(std::string_view feature);

  // Runs the key's handlers in order; returns how many ran. A handler that throws is reported to
  // `on_error` and the ones after it still run.
  std::size_t dispatch(std::string_view key) const;

  bool bound(std::string_view key) const;
  std::vector<std::string> keys() const;                             // in the order first bound
  std::vector<std::string> features_of(std::string_view key) const;  // in firing order
  std::size_t handler_count() const { return entries_.size(); }

  std::function<void(const std::string& feature, const std::string& key, const std::string& what)> on_error;

 private:
  struct Entry {
    std::string key;
    std::string feature;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace vx
