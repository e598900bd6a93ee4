/*
 * Keeps a flat list of handlers, one per pair of feature and key, and runs those bound to a
 * pressed key. Binding and lookup both pass the key through normalize_shortcut first, so entries
 * compare by plain string equality. List order is firing order: bind appends or swaps a handler in
 * place, and unbind_feature takes entries out.
 */
#include "ui_model/shortcuts.hpp"

#include <algorithm>
#include <exception>

#include "common/text.hpp"

namespace vx {

// Splits at '+', sorts the parts into modifier flags and rebuilds them in fixed order. For
// "shift+ctrl+f5" the flags give "Ctrl+Shift+" and the key becomes "F5". With two non-modifier
// parts the last one wins. Other named keys keep their spelling, so "Delete" and "delete" stay
// different.
std::string normalize_shortcut(std::string_view key) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // A '+' right after a separator (or at the start) is the plus key itself.
    if (c == '+' && !cur.empty()) {
      parts.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(trim(cur));
  bool ctrl = false, alt = false, shift = false, meta = false;
  std::string main;
  for (const auto& p : parts) {
    std::string l = lower_ascii(p);
    if (l == "ctrl" || l == "control")
      ctrl = true;
    else if (l == "alt")
      alt = true;
    else if (l == "shift")
      shift = true;
    else if (l == "meta")
      meta = true;
    else
      main = p;
  }
  std::string lk = lower_ascii(main);
  if (main.size() == 1)
    main = upper_ascii(main);
  else if (lk == "comma")
    main = ",";
  else if (lk == "period")
    main = ".";
  else if (lk == "plus")
    main = "+";
  else if (lk.size() >= 2 && lk[0] == 'f' &&
           std::all_of(lk.begin() + 1, lk.end(), [](char d) { return d >= '0' && d <= '9'; }))
    main = upper_ascii(lk);
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (meta) out += "Meta+";
  return out + main;
}

void ShortcutDispatcher::bind(std::string_view feature, std::string_view key, Handler handler) {
  std::string k = normalize_shortcut(key);
  for (auto& e : entries_) {
    if (e.key == k && e.feature == feature) {
      e.handler = std::move(handler);
      return;
    }
  }
  entries_.push_back({std::move(k), std::string(feature), std::move(handler)});
}

void ShortcutDispatcher::unbind_feature(std::string_view feature) {
  std::erase_if(entries_, [&](const Entry& e) { return e.feature == feature; });
}

std::size_t ShortcutDispatcher::dispatch(std::string_view key) const {
  std::string k = normalize_shortcut(key);
  // A handler may rebuild part of the window and bind again: run a copy of the list.
  std::vector<Entry> run;
  // Handlers unbound by an earlier one during this press still run, as the copy keeps them.
  for (const auto& e : entries_)
    if (e.key == k) run.push_back(e);
  std::size_t n = 0;
  for (const auto& e : run) {
    // An entry with an empty handler counts as bound but neither runs nor adds to the count.
    if (!e.handler) continue;
    // Counted before the call, so a handler that throws is included in the result.
    ++n;
    try {
      e.handler();
    } catch (const std::exception& ex) {
      if (on_error) on_error(e.feature, e.key, ex.what());
    } catch (...) {
      if (on_error) on_error(e.feature, e.key, "unknown error");
    }
  }
  return n;
}

bool ShortcutDispatcher::bound(std::string_view key) const {
  std::string k = normalize_shortcut(key);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == k; });
}

std::vector<std::string> ShortcutDispatcher::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (std::find(out.begin(), out.end(), e.key) == out.end()) out.push_back(e.key);
  return out;
}

std::vector<std::string> ShortcutDispatcher::features_of(std::string_view key) const {
  std::string k = normalize_shortcut(key);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.key == k) out.push_back(e.feature);
  return out;
}

}  // namespace vx
