/*
 * Turns the preferences file into one JSON object and back, and reads single values out of that
 * object as text, flags or whole numbers. A read starts from the seeded defaults and lays the
 * stored object over them; a change edits that merged copy, and the save replaces the file with
 * it. The value readers share one lookup that treats a stored null like a missing key, then
 * convert what they find or take the fallback.
 */
#include "common/prefs.hpp"

#include "common/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace vx {
namespace fs = std::filesystem;

// Built on the first call and shared from then on. Flag and whole-number keys have no seed field,
// so they are left out and get their defaults from the typed readers instead.
const ojson& prefs_base_defaults() {
  static const ojson defaults = [] {
    ojson d = ojson::object();
    for (const PrefEntry& e : pref_table()) {
      // `key` is an untyped pointer, so `type` must be tested before each cast.
      const bool seeded = e.type == PrefType::text   ? static_cast<const TextPref*>(e.key)->seed == PrefSeed::yes
                          : e.type == PrefType::list ? static_cast<const ListPref*>(e.key)->seed == PrefSeed::yes
                                                     : false;
      if (seeded) d[std::string(e.name)] = pref_default(e);
    }
    return d;
  }();
  return defaults;
}

ojson read_json_with_defaults(const fs::path& file, const ojson& defaults) {
  try {
    JsonRead r = read_json_file(file, kSettingsStoreMaxBytes);
    // The value is moved out only on this returning path, so `r` is still intact for the call
    // below.
    if (r.value && r.value->is_object()) return merge_defaults(defaults, std::move(*r.value));
    set_aside_oversized(file, r, "Preferences file");
  } catch (...) {
    log_caught({"Reading ", file.native(), " (defaults used) failed: "});
  }
  return defaults;
}

void write_json_store(const fs::path& file, const ojson& value) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::error_code ec;
  // With the error code a failed status check counts as no file instead of throwing, and the write
  // goes ahead.
  if (fs::is_regular_file(file, ec)) {
    JsonRead r = read_json_file(file, kSettingsStoreMaxBytes);
    if (!r.value || !r.value->is_object()) {
      // Keep what cannot be read for a person to look at; never overwrite it.
      fs::path bad = move_aside_bad(file);
      // Throwing here stops before the write, so the damaged file is not replaced.
      if (bad.empty()) throw std::runtime_error("cannot move the damaged file " + file.string() + " aside");
      log_warning("Damaged file " + file.string() + " moved aside to " + bad.string() + ": " +
                  (r.error.empty() ? std::string("not a JSON object") : r.error));
    }
  }
  write_json_atomic(file, value);
}

ojson read_prefs(const fs::path& file) { return read_json_with_defaults(file, prefs_base_defaults()); }

void save_prefs(const fs::path& file, const ojson& value) { write_json_store(file, value); }

// If `change` throws, nothing is saved.
void update_prefs(const fs::path& file, const std::function<void(ojson&)>& change) {
  ojson prefs = read_prefs(file);
  change(prefs);
  save_prefs(file, prefs);
}

bool PrefsStore::update_if(const std::function<bool(ojson&)>& change) const {
  ojson prefs = read();
  // Edits made before returning false are dropped with the local copy.
  if (!change(prefs)) return false;
  save_prefs(file_, prefs);
  return true;
}

namespace {
// The pointer leads into `prefs` and holds only while that object is unchanged.
const ojson* find_present(const ojson& prefs, std::string_view key) {
  if (!prefs.is_object()) return nullptr;
  auto it = prefs.find(key);
  if (it == prefs.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

std::string prefs_text(const ojson& prefs, std::string_view key, std::string_view fallback) {
  const ojson* v = find_present(prefs, key);
  if (!v) return std::string(fallback);
  std::string text = json_form_text(*v);
  // Only a fully empty text takes the fallback; a single space is returned as stored.
  return text.empty() ? std::string(fallback) : text;
}

bool prefs_flag(const ojson& prefs, std::string_view key, bool fallback) {
  const ojson* v = find_present(prefs, key);
  return v ? truthy_value(*v) : fallback;
}

std::optional<long long> json_whole_number(const ojson& v) {
  std::optional<double> d;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float())
    d = v.get<double>();
  else if (v.is_string())
    d = parse_double(v.get_ref<const std::string&>());
  // NaN must be stopped here, since it would pass both range comparisons below.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  // Cuts toward zero: 12.9 gives 12 and -3.7 gives -3.
  double t = std::trunc(*d);
  // The limit lies just under 2^63 (about 9.223e18), so the cast cannot overflow.
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return static_cast<long long>(t);
}

long long prefs_int(const ojson& prefs, std::string_view key, long long fallback) {
  const ojson* v = find_present(prefs, key);
  if (!v) return fallback;
  return json_whole_number(*v).value_or(fallback);
}

// Needs lo <= hi. With 5..300 and a fallback of 1, a missing key gives 5, a value that does not
// convert gives 1, and a stored 900 gives 300.
long long prefs_int(const ojson& prefs, std::string_view key, long long fallback, long long lo, long long hi) {
  const ojson* v = find_present(prefs, key);
  if (!v) return std::clamp(fallback, lo, hi);
  auto n = json_whole_number(*v);
  if (!n) return fallback;
  return std::clamp(*n, lo, hi);
}

std::string prefs_language(const ojson& prefs) {
  std::string code = lower_ascii(trim(pref_get(prefs, pref::language)));
  // " RU " is trimmed and lowered to "ru", while "fr" ends as "uz".
  return code == "ru" || code == "en" ? code : "uz";
}

std::string prefs_worklist_protocol(const ojson& prefs, std::string_view config_protocol_mode) {
  std::string fallback = trim(config_protocol_mode);
  // A stored text wins, then the trimmed configured mode, then the table's default. `fallback` is
  // passed as a view and must outlive the call, which returns a copy.
  return prefs_text(prefs, pref::worklist_protocol.name,
                    fallback.empty() ? pref::worklist_protocol.fallback : fallback);
}

std::string prefs_worklist_default_test(const ojson& prefs) {
  std::string t = trim(pref_get(prefs, pref::worklist_default_test));
  // A stored text of spaces passes the reader's empty check and becomes empty only after trimming,
  // hence this second fallback.
  return t.empty() ? std::string(pref::worklist_default_test.fallback) : t;
}

bool prefs_auto_reconnect(const ojson& prefs) { return pref_get(prefs, pref::auto_reconnect); }
bool prefs_auto_retry_worklist(const ojson& prefs) { return pref_get(prefs, pref::auto_retry_worklist); }
long long prefs_worklist_retry_seconds(const ojson& prefs) { return pref_get(prefs, pref::worklist_retry_seconds); }
bool prefs_auto_print_results(const ojson& prefs) { return pref_get(prefs, pref::auto_print_results); }
long long prefs_auto_print_delay_ms(const ojson& prefs) { return pref_get(prefs, pref::auto_print_delay_ms); }

}  // namespace vx
