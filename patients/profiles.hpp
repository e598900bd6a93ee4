#pragma once
// Parameter profiles ("vexal_parameter_profiles.json"): per analyzer model, the names, unit,
// reference, order and switch of every parameter code, and the profile formulas. Nothing is kept
// between uses: every operation reads the file again (a cache keyed by the file's identity, size
// and times makes that cheap without changing what is read), so edits saved by the settings
// windows take effect with the next received line.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_io.hpp"
#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kDefaultProfileKey = "AUTO_MINDRAY";

// Held around each read of the file and around each save's re-read and write. Re-entrant, so a
// settings action may hold it across a read-change-save of its own.
std::recursive_mutex& profile_lock();

// While one lives, the codes the intake registers (map_item_through_profile) are written to the
// file once, when the last one ends; every read in between sees them. A failed write is logged
// then. Made and ended on one thread.
class ProfileRegistrations {
 public:
  ProfileRegistrations();
  ~ProfileRegistrations();
  ProfileRegistrations(const ProfileRegistrations&) = delete;
  ProfileRegistrations& operator=(const ProfileRegistrations&) = delete;
};

// How many times the profile file was written since start: what a pass of new codes costs.
std::uint64_t profile_file_writes();

// The normalised analyzer model (normalize_analyzer_model), as the configuration stores it.
std::string profile_key(std::string_view analyzer_model);
// "uz", "ru" or "en"; any other code counts as "uz".
std::string profile_language(std::string_view lang);

// The first non-empty of `_source_code`, `test_code`, `test_name`, trimmed, white-space runs made
// one blank, upper-cased; "" when none is set.
std::string parameter_code(const ojson& item_or_row);

// {"version": 1, "profiles": {}}.
ojson default_profiles();
// The whole file laid over the defaults (file keys win); a missing, unreadable or non-object
// file gives the defaults. Never throws.
ojson read_profiles(const std::filesystem::path& profiles_file);
// The profile of `model_key` (a copy), with `parameters` an object and `formulas` a list. When
// the key is missing: with `create`, an empty profile is stored at once (throws when the write
// fails); without, an empty profile that is not stored.
ojson load_profile(const std::filesystem::path& profiles_file, const std::string& model_key, bool create = true);
// Re-reads the file, puts `profile` under `model_key` and writes the whole file through a
// temporary sibling and a rename. A file that cannot be read (or whose `profiles` is not an
// object) is moved aside as "<name>.bad-<time stamp>" and logged first. Throws on failure.
void save_profile(const std::filesystem::path& profiles_file, const std::string& model_key, const ojson& profile);

// At start: a file that cannot be read as profiles (as save_profile judges it) is moved aside
// and logged at once, so that the window can say so before anything writes a new one. Nothing
// for a sound or missing file.
std::optional<DamagedFile> set_aside_damaged_profiles(const std::filesystem::path& profiles_file);

// Registers the item's code when it is new (names from the item, order at the end) and returns
// its entry; an item without a code gives {"code": ""}, which counts as enabled. Throws when the
// write fails.
ojson ensure_parameter(const std::filesystem::path& profiles_file, const std::string& model_key, const ojson& item);

// Entry fields as the profile means them.
bool profile_entry_enabled(const ojson& entry);  // missing: on; false, null, 0, "", [], {}: off
// name_<lang>, else name_uz, else code, else "".
std::string display_name(const ojson& entry, std::string_view lang);
// `order` as a whole number; 9999 when it is 0, empty, missing or not a number.
long long parameter_order(const ojson& entry);
// Decimals of a profile formula row (profile_formula_decimals of patients/formulas.hpp), 2 when
// the stored value is not a whole number.
int profile_formula_shown_decimals(const ojson& formula);
// Code of a profile formula: trimmed, upper-cased, "FORMULA" when empty.
std::string profile_formula_code(const ojson& formula);

// ---- the intake, step "profile mapping" ----

// Before the inner steps: registers the item's code, then gives the mapped copy for grouping
// (`_source_code`, the display name, the profile's unit and reference when not empty), or
// nullopt when the profile switches the code off. A failing write of the file is logged and the
// line goes on with the entry in memory.
std::optional<ojson> map_item_through_profile(const std::filesystem::path& profiles_file, const std::string& model_key,
                                              const std::string& lang, const ojson& item);
// The same for an item handed over: it becomes the mapped record without a copy. A switched-off
// code leaves it as it was.
std::optional<ojson> map_item_through_profile(const std::filesystem::path& profiles_file, const std::string& model_key,
                                              const std::string& lang, ojson&& item);

// True when the session's `raw_items` holds an item equal to `item` (the lookup of a session
// whose item key is empty). Over many sessions, pack the item once and ask
// session_holds_packed_item (common/raw_items).
bool session_holds_raw_item(const ojson& session, const ojson& item);

// After the inner steps, for the session that holds the mapped item: the newest untagged row gets
// the code, the profile formulas are recomputed, rows sorted and `params` rebuilt; new names are
// appended to `result_param_columns`. The web sync is scheduled by the caller.
void profile_after_grouping(ojson& session, const ojson& mapped, const std::filesystem::path& profiles_file,
                            const std::string& model_key, const std::string& lang,
                            std::vector<std::string>& result_param_columns);

// The same without the tag and without `params`, for a session the workspace is laid over next
// (it rebuilds them): the rows sorted, and the names the rebuilt `params` would add appended to
// the columns when given. When `received_before` is given, the session received several rows since
// it was last recalculated: the rows before that place are first put in the order a recalculation
// after each of them would have left, so the formulas read the values as they would have then (the
// newest row, at that place, is read last). `sorted`: the rows before that place are as the last
// recalculation left them.
//
// `placement`, when given, asks for the rows appended since the last recalculation: its `known`
// says that the rows before that place are as the last recalculation left them, with no formula
// row among them. When the profile has no enabled formula, none of the appended rows is a formula
// row and `sorted` covers the known rows, the appended rows are put in their places without a pass
// over the others and `placed` is set, with `added` their final places, ascending; otherwise the
// whole recalculation runs and `placed` stays false.
struct RowPlacement {
  std::size_t known = 0;
  bool placed = false;
  std::vector<std::size_t> added;
};
void recalculate_session_profile(ojson& session, const std::filesystem::path& profiles_file,
                                 const std::string& model_key, const std::string& lang,
                                 std::vector<std::string>* result_param_columns,
                                 std::optional<std::size_t> received_before = std::nullopt, std::size_t sorted = 0,
                                 RowPlacement* placement = nullptr);
// An enabled formula of the profile: the name its row takes in `params`, its code as the values
// hold it, and its text upper-cased with white-space runs made one blank.
struct ProfileFormulaUse {
  std::string name, code, text;
};
std::vector<ProfileFormulaUse> profile_formula_uses(const std::filesystem::path& profiles_file,
                                                    const std::string& model_key, const std::string& lang);
// Whether a formula text (as ProfileFormulaUse holds it) may read the value of a code, as a
// placeholder or as a bare name; true also where it only looks so.
bool formula_may_read(std::string_view formula_text, std::string_view code);
// The name a row takes in `params`: its test name, else its test code, trimmed.
std::string_view param_name_of(const ojson& row, std::string& scratch1, std::string& scratch2);

// ---- the pieces, for the intake, the re-application and the settings ----

// Walking from the last row, the first row without `_source_code` gets `code`.
void tag_newest_row(ojson& session, const std::string& code);
// Drops the profile formula rows, recomputes them over the session's values, then sorts the rows
// and rebuilds `params` (rebuild_session_params). `profile` is one ParameterProfile.
void recalculate_formulas(ojson& session, const ojson& profile, std::string_view lang,
                          std::vector<std::string>* result_param_columns);
// Sorts the rows by the profile's order, then by name, and rebuilds `params` as
// "value unit (reference)"; new names are appended to the columns when given.
void rebuild_session_params(ojson& session, const ojson& profile, std::vector<std::string>* result_param_columns);

// One session of the re-application: rows of switched-off codes dropped, names, units and
// references taken from the profile, formulas recomputed. The caller then sets the result
// columns from every session (append_param_columns) and rebuilds the list.
void apply_profile_to_session(ojson& session, const ojson& profile, std::string_view lang);
// Appends each name of the session's `params` that the list does not hold yet.
void append_param_columns(const ojson& session, std::vector<std::string>& columns);

// Makes an object of text values, such as a session's `params`, as assigning the pairs one by one
// would: a repeated key keeps the place of its first assignment and takes the value of its last.
// Storing re-uses the text storage of the values it replaces under the same keys.
class TextObjectBuilder {
 public:
  void reserve(std::size_t pairs) { entries_.reserve(pairs); }
  void add(std::string_view key, std::string_view text) {
    entries_.push_back({std::string(key), texts_.size(), text.size()});
    texts_.append(text);
  }
  // `target` becomes the object.
  void store_into(ojson& target);

 private:
  struct Entry {
    std::string key;
    std::size_t offset, size;
  };
  std::vector<Entry> entries_;
  std::string texts_;
};

}  // namespace vx
