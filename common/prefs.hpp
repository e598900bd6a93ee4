#pragma once
// The preferences file (DudovazivaPrefs, "vexal_dudovaziva_prefs.json" in the data directory):
// one JSON object read afresh at every use with the seven base defaults merged in, written whole
// through a temporary sibling and a rename. It sits in common/ because the analyzer link (worklist
// retry), the report subsystem (print, graph and automatic-printing keys) and the workspace read it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/data_dir.hpp"
#include "common/pref_keys.hpp"
#include "common/records.hpp"

namespace vx {

// The seeded keys of the table with their defaults: language, preset, clinic_name, clinic_info,
// document_title, logo, patient_print_fields, in that order.
const ojson& prefs_base_defaults();

// A copy of `defaults` with every stored key laid over it (stored values win, new keys follow in
// stored order); a missing, unreadable, non-UTF-8, non-JSON or non-object file gives the defaults.
// Never throws, reports nothing.
ojson read_json_with_defaults(const std::filesystem::path& file, const ojson& defaults);

// Creates the folder, moves an existing file that does not hold a JSON object aside (logged),
// then writes `value` (2-space indent, UTF-8 as is, no trailing newline) to a temporary sibling
// renamed over the file. Throws on failure; the previous file then stays whole.
void write_json_store(const std::filesystem::path& file, const ojson& value);

ojson read_prefs(const std::filesystem::path& file);
inline ojson read_prefs(const DataDir& dir) { return read_prefs(dir.prefs_file()); }
void save_prefs(const std::filesystem::path& file, const ojson& value);
inline void save_prefs(const DataDir& dir, const ojson& value) { save_prefs(dir.prefs_file(), value); }
// The writers' calling order in one step: fresh read, change, whole-file save (throws like save_prefs).
void update_prefs(const std::filesystem::path& file, const std::function<void(ojson&)>& change);

// The one writer of the preferences file: every change is a fresh read, the change and a save of
// the whole file, so keys other windows wrote meanwhile (and keys the table does not know) stay.
class PrefsStore {
 public:
  explicit PrefsStore(std::filesystem::path file) : file_(std::move(file)) {}
  explicit PrefsStore(const DataDir& dir) : file_(dir.prefs_file()) {}
  const std::filesystem::path& path() const { return file_; }

  ojson read() const { return read_prefs(file_); }
  template <class Key>
  auto get(const Key& key) const {
    return pref_get(read(), key);
  }

  // Throws when the file cannot be written; the previous file then stays whole.
  void update(const std::function<void(ojson&)>& change) const { update_prefs(file_, change); }
  // Writes only when `change` says so; true when it wrote.
  bool update_if(const std::function<bool(ojson&)>& change) const;
  template <class Key, class Value>
  void set(const Key& key, Value&& value) const {
    update([&](ojson& p) { pref_set(p, key, std::forward<Value>(value)); });
  }

 private:
  std::filesystem::path file_;
};

// Typed readers. "Absent" includes a stored null; readers of text also treat "" as absent.
std::string prefs_text(const ojson& prefs, std::string_view key, std::string_view fallback = {});
// Off for false, 0, "", [], {}; on for any other stored value; the fallback when absent.
bool prefs_flag(const ojson& prefs, std::string_view key, bool fallback);
// A number, or a text holding a decimal number, cut to its whole part; nullopt when not convertible.
std::optional<long long> json_whole_number(const ojson& v);
// The stored whole number, else the fallback (unclamped).
long long prefs_int(const ojson& prefs, std::string_view key, long long fallback);
// The stored whole number clamped to lo..hi; the fallback (unclamped) when absent or not convertible.
long long prefs_int(const ojson& prefs, std::string_view key, long long fallback, long long lo, long long hi);

// "uz", "ru" or "en"; any other code counts as "uz".
std::string prefs_language(const ojson& prefs);
// Worklist and reconnect keys of the analyzer link.
std::string prefs_worklist_protocol(const ojson& prefs, std::string_view config_protocol_mode);
std::string prefs_worklist_default_test(const ojson& prefs);  // "CBC" when absent or empty
bool prefs_auto_reconnect(const ojson& prefs);                // true
bool prefs_auto_retry_worklist(const ojson& prefs);           // true
long long prefs_worklist_retry_seconds(const ojson& prefs);   // 10, clamped to 5..300
// Automatic printing.
bool prefs_auto_print_results(const ojson& prefs);        // false
long long prefs_auto_print_delay_ms(const ojson& prefs);  // 2600, clamped to 800..15000

}  // namespace vx
