/*
 * Moves the link, worklist and printing settings between the preferences and plain values, and
 * formats worklist history for display. Reading starts from the defaults in LinkPrefs and replaces
 * them with what the preferences give; each save changes its own group of keys inside one store
 * update, leaving the other groups alone.
 */
#include "ui_model/link_settings.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_text.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"

namespace vx {

LinkPrefs link_prefs_of(const ojson& prefs) {
  LinkPrefs p;
  p.auto_reconnect = prefs_auto_reconnect(prefs);
  p.auto_retry = prefs_auto_retry_worklist(prefs);
  p.retry_seconds = prefs_worklist_retry_seconds(prefs);
  const std::string stored = prefs_text(prefs, pref::worklist_protocol.name, "");
  // A stored protocol outside the offered choices is ignored, and the default already in p stays.
  if (std::find(std::begin(kWorklistProtocols), std::end(kWorklistProtocols), stored) != std::end(kWorklistProtocols))
    p.worklist_protocol = stored;
  p.default_test = prefs_worklist_default_test(prefs);
  p.auto_print = prefs_auto_print_results(prefs);
  p.auto_print_delay_ms = prefs_auto_print_delay_ms(prefs);
  return p;
}

void save_reconnect_prefs(const DataDir& dir, bool auto_reconnect, bool auto_retry, long long retry_seconds) {
  PrefsStore(dir).update([&](ojson& p) {
    pref_set(p, pref::auto_reconnect, auto_reconnect);
    pref_set(p, pref::auto_retry_worklist, auto_retry);
    pref_set(p, pref::worklist_retry_seconds, retry_seconds);
  });
}

void save_worklist_prefs(const DataDir& dir, std::string_view protocol, std::string_view default_test) {
  std::string test = trim(default_test);
  if (test.empty()) test = pref::worklist_default_test.fallback;
  PrefsStore(dir).update([&](ojson& p) {
    pref_set(p, pref::worklist_protocol, std::string(protocol));
    pref_set(p, pref::worklist_default_test, test);
  });
}

void save_auto_print_prefs(const DataDir& dir, bool on, double delay_ms) {
  // The first clamp keeps the cast within long long, since converting a larger double is
  // undefined; NaN and infinities take the minimum instead. 1250.9 becomes 1250, and 20000 is then
  // cut to 15000.
  long long delay = std::isfinite(delay_ms) ? static_cast<long long>(std::trunc(std::clamp(delay_ms, -1e15, 1e15)))
                                            : kAutoPrintDelayMin;
  delay = std::clamp(delay, kAutoPrintDelayMin, kAutoPrintDelayMax);
  PrefsStore(dir).update([&](ojson& p) {
    pref_set(p, pref::auto_print_results, on);
    pref_set(p, pref::auto_print_delay_ms, delay);
  });
}

std::vector<std::string> worklist_history_lines(const ojson& store, std::size_t count) {
  std::vector<std::string> out;
  const auto it = store.is_object() ? store.find("history") : store.end();
  if (!store.is_object() || it == store.end() || !it->is_array()) return out;
  const ojson& history = *it;
  const std::size_t n = std::min(count, history.size());
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The newest event is stored last, so the index runs backwards: with five entries, k = 0 reads
    // index 4. n never exceeds the size, so the index cannot wrap below zero.
    const ojson& e = history[history.size() - 1 - k];
    // An entry that is not an object still yields a line, made of the separators alone.
    const auto field = [&e](const char* key) { return e.is_object() ? text_field(e, key) : std::string(); };
    out.push_back(field("updated_at") + "  " + field("event") + "  " + field("sample_id") + "  " +
                  field("patient_name"));
  }
  return out;
}

}  // namespace vx
