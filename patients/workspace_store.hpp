#pragma once
// The patient workspace: what the laboratory adds to the analyzer's results (edited patient
// details, row corrections, manual values, hidden rows), the manual and formula parameter
// definitions shared by every patient, and the trash of deleted patients.
//
// One JSON object in "vexal_patient_workspace.json", loaded once while the window is built, held in
// memory and changed there on the window thread, and written whole by every change. Records stay
// open ordered_json objects so keys keep their order and unknown keys survive.
//
// Layout:
//   version      1
//   patients     session key -> PatientRecord {fields, result_overrides, custom_values, hidden_rows}
//   definitions  code -> ParameterDefinition {code, name, name_uz/ru/en, mode, formula, unit,
//                reference, flag, decimals, enabled, order, default_value}
//   trash        session key -> {deleted_at, session}      (once a patient was deleted)
//   deleted_keys sorted keys of deleted patients            (once a patient was deleted)
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

// The patient details a record's `fields` may replace on its session, in this order.
inline constexpr std::array<std::string_view, 9> PATIENT_FIELDS = {
    "patient_name", "birth_date", "phone", "instagram", "address", "doctor", "gender", "comment", "status"};

// `version` 1, empty `patients`, empty `definitions`.
ojson default_workspace();

// What reading the file found.
struct WorkspaceLoad {
  ojson workspace;  // always a usable workspace
  bool existed = false;
  bool damaged = false;               // existed but could not be read, parsed, or was no object
  std::string error;                  // why it was damaged
  std::filesystem::path moved_aside;  // where the damaged file went; empty when it could not move
};

// Reads the file under the workspace lock. A stored object is laid over the default (its keys win,
// unknown keys kept); `patients` or `definitions` that are no objects become empty. A missing file
// gives the default quietly; a damaged one is renamed to "<name>.bad-<compact_ts>" and logged first,
// so the next save cannot overwrite what it held.
WorkspaceLoad load_workspace_file(const std::filesystem::path& file);

// Writes the whole workspace (2-space indent, UTF-8 as is) to a temporary sibling and renames it over
// the file, under the workspace lock; creates the folder when missing. Throws on failure, leaving the
// previous file whole.
void save_workspace_file(const std::filesystem::path& file, const ojson& workspace);

// `_patient_record`: the record under the key in `patients`, created when missing, with each of its
// four parts added empty when missing. The reference points into the workspace. A hand-edited
// record that is no object is replaced by an empty one. For writers: a reader that must not leave
// an empty record behind looks with find_patient_record.
ojson& patient_record(ojson& workspace, const std::string& key);

// The record under the key as stored, nothing added; nullptr when there is none.
const ojson* find_patient_record(const ojson& workspace, const std::string& key);
// A record with its four parts empty, for a session that has none stored.
const ojson& empty_patient_record();
// True for a record that adds nothing to its session: an object whose members are only the four
// parts, each empty (or null). Such records are neither kept at load nor written.
bool record_holds_nothing(const ojson& record);
// Takes the records that hold nothing out of `patients`; how many went.
std::size_t drop_empty_records(ojson& workspace);

// The definition code of a typed code: trimmed, upper case, each run of white space made "_".
std::string definition_code(std::string_view typed);

// Local time to the second in ISO form with a "T" and no zone (2026-03-05T09:07:04).
std::string iso_local_now();

// `deleted_keys` as non-empty texts, in stored order.
std::vector<std::string> deleted_keys(const ojson& workspace);

// Puts each (key, session) in the trash under one deletion time (an earlier entry of the key is
// replaced) and stores the deleted keys sorted without repeats. Does not save.
void put_in_trash(ojson& workspace, const std::vector<std::pair<std::string, const ojson*>>& sessions,
                  const std::string& deleted_at);

// Removes the key from `deleted_keys` (the list becomes the sorted set of its other non-empty
// entries); false, and nothing changed, when the key is empty or not listed. Does not save.
bool remove_deleted_key(ojson& workspace, const std::string& key);

// The application's workspace: the in-memory object and the file it is saved to.
class PatientWorkspace {
 public:
  explicit PatientWorkspace(std::filesystem::path file) : file_(std::move(file)), data_(default_workspace()) {}

  // Reads the file once (see load_workspace_file) and keeps the result in memory.
  WorkspaceLoad load();
  // `_save_workspace(workspace)`: writes the whole workspace; throws on failure (the in-memory
  // change stays). A damaged file that could not be moved aside at load is moved aside first;
  // when that still fails, the save fails rather than overwrite it.
  void save();
  // `_save_workspace(app)`: the same, a failure logged and otherwise ignored; false on failure.
  bool save_ignoring_failure() noexcept;
  // The last save failed: the file lacks what changed in memory since.
  bool save_failed() const { return save_failed_; }

  // While held, a save only notes that the memory has changes the file lacks and writes nothing:
  // after a damaged file, nothing is written until the user was told. The release writes what was
  // held (throws on failure, the hold then gone); false when nothing was waiting.
  void hold_saves() { held_ = true; }
  bool release_saves();
  bool saves_held() const { return held_; }

  ojson& data() { return data_; }
  const ojson& data() const { return data_; }
  const std::filesystem::path& file() const { return file_; }
  // vx::patient_record through an index of `patients` (it holds a record for every session, so a
  // look from the start costs a key per session); `place` gets the record's place there.
  ojson& patient_record(const std::string& key, std::size_t* place = nullptr);
  // The record under the key as stored (nothing added); nullptr when there is none. `place`, when
  // given and the record is found, gets its place in `patients`.
  const ojson* find_patient(const std::string& key, std::size_t* place = nullptr);

  // Un-delete at intake: when the item key is listed as deleted, removes it and saves (failure
  // ignored). True when the key was listed. The trash entry stays.
  bool restore_deleted_key(const std::string& item_key);

  // `delete_patient_keys`: moves the sessions of the given keys to the trash and out of `sessions`;
  // returns the number of distinct keys that named a session (0: nothing changed). Saves, ignoring
  // a failure; the caller then rebuilds the result list.
  // Sessions: peek(key) -> const ojson* (nullptr when absent) and erase(key), as SessionMap has.
  template <class Sessions>
  std::size_t delete_patient_keys(Sessions& sessions, const std::vector<std::string>& keys,
                                  const std::string& deleted_at = iso_local_now());

  // `_apply_deleted_tombstones`: erases every session whose key is listed as deleted; returns how
  // many were erased. Run once after the start-up replay.
  template <class Sessions>
  std::size_t apply_deleted_tombstones(Sessions& sessions) const;

 private:
  ojson::object_t* indexed_patients();
  ojson::object_t::value_type* indexed_entry(const std::string& key);

  std::filesystem::path file_;
  ojson data_;
  bool damaged_in_place_ = false;  // a damaged file could not be moved aside at load
  bool held_ = false;
  bool save_waiting_ = false;  // a save came while held
  bool save_failed_ = false;
  // Places in `patients` by key. Records are only ever added there, at the end; the index checks
  // each place it gives, and starts over when the object is another one or no longer ends as it did.
  std::unordered_map<std::string, std::size_t> places_;
  const ojson::object_t* indexed_object_ = nullptr;
  std::size_t indexed_ = 0;
  std::string indexed_last_;
};

template <class Sessions>
std::size_t PatientWorkspace::delete_patient_keys(Sessions& sessions, const std::vector<std::string>& keys,
                                                  const std::string& deleted_at) {
  std::vector<std::pair<std::string, const ojson*>> taken;
  for (const auto& key : keys) {
    bool seen = false;
    for (const auto& t : taken) seen = seen || t.first == key;
    if (seen) continue;
    if (const ojson* s = sessions.peek(key)) taken.emplace_back(key, s);
  }
  if (taken.empty()) return 0;
  put_in_trash(data_, taken, deleted_at);  // copies before the sessions go
  for (const auto& t : taken) sessions.erase(t.first);
  save_ignoring_failure();
  return taken.size();
}

template <class Sessions>
std::size_t PatientWorkspace::apply_deleted_tombstones(Sessions& sessions) const {
  std::size_t removed = 0;
  for (const auto& key : deleted_keys(data_))
    if (sessions.erase(key)) ++removed;
  return removed;
}

}  // namespace vx
