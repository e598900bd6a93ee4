#pragma once
// The rules of the analyzer and system settings tabs, without a window: what each save writes to
// the preferences, what the tabs start from, and the worklist history lines.
#include <string>
#include <string_view>
#include <vector>

#include "common/data_dir.hpp"
#include "common/pref_keys.hpp"
#include "common/records.hpp"

namespace vx {

// The outbound protocols a user picks from.
inline constexpr std::string_view kWorklistProtocols[] = {"HL7_MLLP", "HL7_PLAIN", "ASTM"};

inline constexpr long long kRetrySecondsMin = pref::worklist_retry_seconds.low;
inline constexpr long long kRetrySecondsMax = pref::worklist_retry_seconds.high;
inline constexpr long long kAutoPrintDelayMin = pref::auto_print_delay_ms.low;
inline constexpr long long kAutoPrintDelayMax = pref::auto_print_delay_ms.high;
inline constexpr long long kAutoPrintDelayStep = 200;
inline constexpr std::size_t kHistoryLines = 150;       // the control center's analyzer tab
inline constexpr std::size_t kOlderHistoryLines = 100;  // the full settings window's

// What the analyzer tab's preference-backed controls start from.
struct LinkPrefs {
  bool auto_reconnect = pref::auto_reconnect.fallback;
  bool auto_retry = pref::auto_retry_worklist.fallback;
  long long retry_seconds = pref::worklist_retry_seconds.fallback;  // clamped to its range
  std::string worklist_protocol{pref::worklist_protocol.fallback};  // as stored when one of the choices
  std::string default_test{pref::worklist_default_test.fallback};
  bool auto_print = pref::auto_print_results.fallback;
  long long auto_print_delay_ms = pref::auto_print_delay_ms.fallback;  // clamped to its range
};
LinkPrefs link_prefs_of(const ojson& prefs);

// Each reads the preferences afresh, lays its keys over them and writes the whole file (throws
// when it cannot be written).
// auto_reconnect, auto_retry_worklist and worklist_retry_seconds (as given, not clamped).
void save_reconnect_prefs(const DataDir& dir, bool auto_reconnect, bool auto_retry, long long retry_seconds);
// worklist_protocol as chosen and worklist_default_test trimmed, "CBC" when blank.
void save_worklist_prefs(const DataDir& dir, std::string_view protocol, std::string_view default_test);
// auto_print_results and auto_print_delay_ms cut to a whole number and clamped to 800..15000.
void save_auto_print_prefs(const DataDir& dir, bool on, double delay_ms);

// The newest `count` history events of a worklist store, newest first: `updated_at`, `event`,
// `sample_id` and `patient_name` joined by two blanks, a missing field as empty text.
std::vector<std::string> worklist_history_lines(const ojson& store, std::size_t count);

}  // namespace vx
