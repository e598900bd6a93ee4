#pragma once
// The current language as one observable value. Every write of the language variable, whoever
// makes it, schedules one run of the follow-up 60 ms later: the re-translation walk, then the
// patient registry and the open patient cards closed and opened again in the new language.
// `set_language` is the switch the language boxes call. The windows plug in through the hooks;
// a hook left empty is a window that does not exist (yet) and its step is skipped.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/clock.hpp"

namespace vx {

class LanguageSwitch {
 public:
  // `var` is the application's language variable; it outlives this object.
  LanguageSwitch(std::string& var, Scheduler& scheduler, std::filesystem::path prefs_file);
  ~LanguageSwitch();
  LanguageSwitch(const LanguageSwitch&) = delete;
  LanguageSwitch& operator=(const LanguageSwitch&) = delete;

  const std::string& value() const { return var_; }
  Lang current() const { return language_of(var_); }  // lower-cased; unknown codes count as Uzbek

  // Writes the variable as given and schedules the follow-up.
  void write(std::string code);

  // The switch: code lower-cased ("uz" when empty, unknown codes "uz"); the variable written; the
  // preference `language` and the default report title stored; the profiles re-applied; the
  // dashboard rebuilt. A failing preferences save or profile pass ends the switch there (the
  // error propagates; the variable keeps the new code).
  void set_language(std::string_view language);

  // The delayed follow-up of a write (public so a test can run it at once).
  void language_changed();
  // Schedules the first walk once, after the window build step that watches the variable.
  void schedule_first_walk();

  // True from a write until its follow-up has opened the registry and the cards again: a window
  // shown meanwhile would end up under them.
  bool settling() const { return unsettled_ > 0; }
  // Runs `fn` once the windows are back; at once when no switch is under way.
  void when_settled(std::function<void()> fn);

  // ---- hooks ----
  std::function<void(Lang)> walk;        // the re-translation walk over every window
  std::function<bool()> close_registry;  // true when an open registry was closed
  std::function<void()> open_registry;
  std::function<std::vector<std::string>()> close_cards;  // closes every open card; their session keys
  std::function<void(const std::string&)> open_card;      // through the card window's own build step
  std::function<void()> reapply_profiles;
  std::function<void()> rebuild_dashboard;             // rebuild, then refresh (its failure ignored)
  std::function<void(const std::string&)> on_written;  // observers of the variable (a language box)

  long long follow_ups_run = 0;
  long long walks_run = 0;

 private:
  TimerPtr arm(std::int64_t ms, std::function<void()> fn);
  // A timer of the switch that `settling` waits for.
  void arm_unsettled(std::int64_t ms, std::function<void()> fn);
  void settled_one();
  std::string& var_;
  Scheduler& scheduler_;
  std::filesystem::path prefs_file_;
  std::vector<TimerPtr> timers_;
  int unsettled_ = 0;
  std::vector<std::function<void()>> after_settled_;
};

}  // namespace vx
