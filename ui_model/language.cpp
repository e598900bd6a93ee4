/*
 * Carries a language change from the variable to the stored preferences and the open windows. A
 * write sets the variable, tells its observer and arms a delayed follow-up; that re-translates,
 * closes what is open and arms one more timer per window to reopen. The timers armed through
 * arm_unsettled share a counter, and callbacks queued by when_settled run once it is back at zero.
 */
#include "ui_model/language.hpp"

#include <algorithm>
#include <utility>

#include "common/prefs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace vx {

LanguageSwitch::LanguageSwitch(std::string& var, Scheduler& scheduler, std::filesystem::path prefs_file)
    : var_(var), scheduler_(scheduler), prefs_file_(std::move(prefs_file)) {}

// The armed callbacks capture this object, so none may fire after it is gone.
LanguageSwitch::~LanguageSwitch() {
  for (auto& t : timers_)
    if (t) t->cancel();
}

TimerPtr LanguageSwitch::arm(std::int64_t ms, std::function<void()> fn) {
  // Timers that have fired or been cancelled are dropped here, so the list does not grow with
  // every switch.
  std::erase_if(timers_, [](const TimerPtr& t) { return !t || !t->active(); });
  TimerPtr t = scheduler_.after(ms, std::move(fn));
  timers_.push_back(t);
  return t;
}

void LanguageSwitch::arm_unsettled(std::int64_t ms, std::function<void()> fn) {
  arm(ms, [this, fn = std::move(fn)] {
    // The destructor counts the timer off even when fn throws, and only after fn has armed its own
    // timers. A follow-up that reopens a registry and two cards goes 1, 4, 3, so the count never
    // touches zero in between.
    struct Settles {
      LanguageSwitch* sw;
      ~Settles() { sw->settled_one(); }
    } settles{this};
    fn();
  });
  ++unsettled_;
}

void LanguageSwitch::settled_one() {
  if (unsettled_ > 0 && --unsettled_ > 0) return;
  // The list is emptied before the calls, so a callback that starts another switch queues new
  // waiters without disturbing this loop.
  for (auto& fn : std::exchange(after_settled_, {})) {
    try {
      fn();
    } catch (...) {
      log_caught({"Language switch: a window waiting for the switch failed: "});
    }
  }
}

void LanguageSwitch::when_settled(std::function<void()> fn) {
  if (!fn) return;
  if (settling()) return after_settled_.push_back(std::move(fn));
  fn();
}

void LanguageSwitch::write(std::string code) {
  var_ = std::move(code);
  if (on_written) {
    try {
      on_written(var_);
    } catch (...) {
      log_caught({"Language switch: writing the language variable failed: "});
    }
  }
  arm_unsettled(kLanguageChangedDelayMs, [this] { language_changed(); });
}

void LanguageSwitch::set_language(std::string_view language) {
  std::string code = lower_ascii(language);
  if (code.empty()) code = "uz";
  code = normalize_language(code);
  write(code);
  const Lang lang = language_of(code);
  PrefsStore(prefs_file_).update([&](ojson& prefs) {
    pref_set(prefs, pref::language, code);
    std::string stored = prefs_text(prefs, pref::document_title.name, "");
    // The stored title changes only when the helper returns one; otherwise it stays as it is.
    if (auto title = document_title_after_switch(stored, lang)) pref_set(prefs, pref::document_title, *title);
  });
  if (reapply_profiles) reapply_profiles();
  if (rebuild_dashboard) rebuild_dashboard();
}

void LanguageSwitch::language_changed() {
  ++follow_ups_run;
  const Lang lang = current();
  if (walk) {
    try {
      ++walks_run;
      walk(lang);
    } catch (...) {
      log_caught({"Language switch: the walk over the open windows failed: "});
    }
  }
  if (close_registry && open_registry) {
    try {
      if (close_registry()) arm_unsettled(kRegistryReopenDelayMs, [this] { open_registry(); });
    } catch (...) {
      log_caught({"Language switch: reopening the registry failed: "});
    }
  }
  if (close_cards && open_card) {
    std::vector<std::string> keys;
    try {
      keys = close_cards();
    } catch (...) {
      log_caught({"Language switch: closing the patient cards failed: "});
    }
    for (const auto& key : keys) {
      try {
        // The key is captured by value because the list is gone when the timer fires.
        arm_unsettled(kCardReopenDelayMs, [this, key] { open_card(key); });
      } catch (...) {
        log_caught({"Language switch: reopening the card of ", key, " failed: "});
      }
    }
  }
}

void LanguageSwitch::schedule_first_walk() {
  // Armed without the counter, so settling() stays false while this walk is pending.
  arm(kFirstWalkDelayMs, [this] {
    if (!walk) return;
    ++walks_run;
    walk(current());
  });
}

}  // namespace vx
