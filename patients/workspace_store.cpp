/*
 * Keeps the patient workspace, one JSON object, in memory and in its file. Loading lays the file's
 * content over the defaults and drops records that hold nothing; saving leaves such records out of
 * the text but not out of memory. The free functions work on a plain JSON value, and
 * `PatientWorkspace` wraps them with its own copy, saves that can be held back, and an index from
 * patient key to place. The one lock covers file access only, so changes to the JSON in memory are
 * not guarded by it.
 */
#include "patients/workspace_store.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/json_text.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

// Held around each read and each write of the file; re-entrant so a writer may read under it.
std::recursive_mutex& workspace_lock() {
  // `PatientWorkspace::save` holds this lock while it calls `save_workspace_file`, which takes it
  // again; a plain mutex would block there.
  static std::recursive_mutex mu;
  return mu;
}

// Replaces the whole list. The set gives the order and removes duplicates, so keys b, a, b are
// stored as a, b.
void sorted_unique_into(ojson& workspace, std::set<std::string> keys) {
  ojson list = ojson::array();
  for (const auto& k : keys) list.push_back(k);
  workspace["deleted_keys"] = std::move(list);
}

}  // namespace

ojson default_workspace() {
  ojson ws = ojson::object();
  ws["version"] = 1;
  ws["patients"] = ojson::object();
  ws["definitions"] = ojson::object();
  return ws;
}

// A missing file and a damaged one both give the default workspace; `existed`, `damaged` and
// `error` tell them apart. When damaged, an empty `moved_aside` means the bad file is still in
// place, which `PatientWorkspace::load` remembers.
WorkspaceLoad load_workspace_file(const fs::path& file) {
  std::lock_guard<std::recursive_mutex> lock(workspace_lock());
  WorkspaceLoad out;
  out.workspace = default_workspace();
  JsonRead read = read_json_file(file, kWorkspaceStoreMaxBytes);
  out.existed = read.existed;
  if (!read.existed) return out;
  if (!read.value) {
    out.damaged = true;
    out.error = read.error.empty() ? "unreadable" : read.error;
  } else if (!read.value->is_object()) {
    out.damaged = true;
    out.error = "not a JSON object";
  }
  if (out.damaged) {
    // Keep what the damaged file held: the next save would otherwise replace it with the default.
    out.moved_aside = move_aside_bad(file);
    if (out.moved_aside.empty())
      log_error("Patient workspace " + file.string() + " cannot be read (" + out.error +
                ") and could not be moved aside; it is kept and will not be overwritten");
    else
      log_warning("Patient workspace " + file.string() + " cannot be read (" + out.error + "); moved aside to " +
                  out.moved_aside.string() + ", starting with an empty workspace");
    return out;
  }
  out.workspace = merge_defaults(default_workspace(), std::move(*read.value));
  // The code after this takes both entries for objects, so a list or null found in the file is
  // replaced by an empty object.
  if (!out.workspace["patients"].is_object()) out.workspace["patients"] = ojson::object();
  if (!out.workspace["definitions"].is_object()) out.workspace["definitions"] = ojson::object();
  drop_empty_records(out.workspace);  // a file from before keeps one for every session ever seen
  return out;
}

namespace {
// While one lives, the records that hold nothing are out of `patients`; they come back to their
// places when it ends, so references into the workspace and the places indexed stay good.
class EmptyRecordsOut {
 public:
  // Counts first, so that with no empty record nothing is moved and the destructor has nothing to
  // undo. With A, an empty B and C, `kept` becomes A, C and `from_` becomes 0, 2.
  explicit EmptyRecordsOut(ojson& workspace) {
    if (!workspace.is_object()) return;
    auto it = workspace.find("patients");
    if (it == workspace.end() || !it->is_object()) return;
    auto& all = it->get_ref<ojson::object_t&>();
    std::size_t empty = 0;
    for (const auto& [key, record] : all) empty += record_holds_nothing(record) ? 1 : 0;
    if (empty == 0) return;
    all_ = &all;
    ojson::object_t kept;
    kept.reserve(all.size() - empty);
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto& entry = *(all.begin() + static_cast<std::ptrdiff_t>(i));
      if (record_holds_nothing(entry.second)) continue;
      // Only the value is moved; the key stays in the old slot, so the old list is complete again
      // once the values return.
      kept.emplace_back(entry.first, std::move(entry.second));
      from_.push_back(i);
    }
    all.swap(kept);  // the whole list, elements in place, is now `held_`
    held_ = std::move(kept);
  }
  // Runs also when the write throws. Value i of the shortened list goes back to place `from_[i]`,
  // so records must not be added or removed while this object lives.
  ~EmptyRecordsOut() {
    if (!all_) return;
    for (std::size_t i = 0; i < from_.size(); ++i)
      (held_.begin() + static_cast<std::ptrdiff_t>(from_[i]))->second =
          std::move((all_->begin() + static_cast<std::ptrdiff_t>(i))->second);
    all_->swap(held_);
  }
  EmptyRecordsOut(const EmptyRecordsOut&) = delete;
  EmptyRecordsOut& operator=(const EmptyRecordsOut&) = delete;

 private:
  ojson::object_t* all_ = nullptr;
  ojson::object_t held_;
  std::vector<std::size_t> from_;
};
}  // namespace

// Although taken as const, the workspace is changed for the time of the write, so it must not be a
// truly constant object and no other thread may read it meanwhile.
void save_workspace_file(const fs::path& file, const ojson& workspace) {
  std::lock_guard<std::recursive_mutex> lock(workspace_lock());
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // The records are left as they were whatever the write does; only the text leaves them out.
  EmptyRecordsOut out(const_cast<ojson&>(workspace));
  write_json_atomic(file, workspace);
}

namespace {
// Adds only absent entries; one that is there with another type stays as it is. A value that is
// not an object, such as the null of a newly made key, is replaced first.
ojson& completed_record(ojson& record) {
  if (!record.is_object()) record = ojson::object();
  if (!record.contains("fields")) record["fields"] = ojson::object();
  if (!record.contains("result_overrides")) record["result_overrides"] = ojson::object();
  if (!record.contains("custom_values")) record["custom_values"] = ojson::object();
  if (!record.contains("hidden_rows")) record["hidden_rows"] = ojson::array();
  return record;
}
}  // namespace

// Adding a key can move the whole list of patients in memory, so references to other records taken
// earlier must not be used after a call that creates one.
ojson& patient_record(ojson& workspace, const std::string& key) {
  if (!workspace.is_object()) workspace = default_workspace();
  ojson& patients = workspace["patients"];
  if (!patients.is_object()) patients = ojson::object();
  return completed_record(patients[key]);
}

const ojson* find_patient_record(const ojson& workspace, const std::string& key) {
  if (!workspace.is_object()) return nullptr;
  auto patients = workspace.find("patients");
  if (patients == workspace.end() || !patients->is_object()) return nullptr;
  auto it = patients->find(key);
  return it == patients->end() ? nullptr : &*it;
}

// Lets a reader treat a patient without a record like one with four empty entries, without adding
// anything to the workspace. One shared object, built on first use.
const ojson& empty_patient_record() {
  static const ojson empty = [] {
    ojson r = ojson::object();
    completed_record(r);
    return r;
  }();
  return empty;
}

// Errs towards keeping: a record that is not an object, or has a key outside these four, counts as
// holding something. So does a number or text under one of the four, since only null and empty
// containers are `empty()`. A record without entries holds nothing.
bool record_holds_nothing(const ojson& record) {
  if (!record.is_object()) return false;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& k = it.key();
    if (k != "fields" && k != "result_overrides" && k != "custom_values" && k != "hidden_rows") return false;
    if (!it->is_null() && !it->empty()) return false;
  }
  return true;
}

// Returns how many were dropped: five records with two empty ones give 2. Later records move up,
// so places and references taken before the call no longer hold.
std::size_t drop_empty_records(ojson& workspace) {
  if (!workspace.is_object()) return 0;
  auto patients = workspace.find("patients");
  if (patients == workspace.end() || !patients->is_object()) return 0;
  auto& all = patients->get_ref<ojson::object_t&>();
  const std::size_t before = all.size();
  ojson::object_t kept;
  kept.reserve(before);
  // The keys are unique already: appended as they are, not looked for again.
  for (auto& entry : all)
    if (!record_holds_nothing(entry.second)) kept.emplace_back(entry.first, std::move(entry.second));
  all.swap(kept);
  return before - all.size();
}

std::string definition_code(std::string_view typed) { return unicode_upper(squeeze_white(typed, "_")); }

std::string iso_local_now() {
  std::string t = now_str();
  // Place 10 is the character after a ten-character YYYY-MM-DD date. A text that is shorter or has
  // something else there is returned unchanged, and no zone offset is added.
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  return t;
}

std::vector<std::string> deleted_keys(const ojson& workspace) {
  std::vector<std::string> out;
  if (!workspace.is_object()) return out;
  auto it = workspace.find("deleted_keys");
  if (it == workspace.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    std::string k = text_value(v);
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

// Keys already listed as deleted are kept and the new ones added. A null session still gets a
// trash entry, with an empty object as its session.
void put_in_trash(ojson& workspace, const std::vector<std::pair<std::string, const ojson*>>& sessions,
                  const std::string& deleted_at) {
  if (!workspace.contains("trash") || !workspace["trash"].is_object()) workspace["trash"] = ojson::object();
  std::vector<std::string> listed = deleted_keys(workspace);
  std::set<std::string> keys(listed.begin(), listed.end());
  ojson& trash = workspace["trash"];
  for (const auto& [key, session] : sessions) {
    ojson entry = ojson::object();
    entry["deleted_at"] = deleted_at;
    // The trash goes into the workspace file: the kept raw items go in as records.
    entry["session"] = session ? session_for_writing(*session) : ojson::object();
    trash[key] = std::move(entry);  // a later deletion of the same key replaces the entry
    keys.insert(key);
  }
  // Must come after the last use of `trash`: adding `deleted_keys` to the workspace can move its
  // entries and leave that reference dangling.
  sorted_unique_into(workspace, std::move(keys));
}

// False means nothing changed, so the caller need not save. The session's entry in `trash` is left
// where it is.
bool remove_deleted_key(ojson& workspace, const std::string& key) {
  if (key.empty()) return false;
  std::vector<std::string> listed = deleted_keys(workspace);
  if (std::find(listed.begin(), listed.end(), key) == listed.end()) return false;
  std::set<std::string> keys(listed.begin(), listed.end());
  keys.erase(key);
  sorted_unique_into(workspace, std::move(keys));
  return true;
}

WorkspaceLoad PatientWorkspace::load() {
  WorkspaceLoad r = load_workspace_file(file_);
  data_ = r.workspace;
  // The new `patients` object may lie at the old address, so the index is dropped explicitly
  // rather than left to the address check.
  indexed_object_ = nullptr;
  damaged_in_place_ = r.damaged && r.moved_aside.empty();
  return r;
}

// While saves are held this only notes that one is due; returning normally then does not mean the
// file was written.
void PatientWorkspace::save() {
  if (held_) {
    save_waiting_ = true;
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(workspace_lock());
  save_failed_ = true;  // until the write below has gone through
  // Loading could not move the bad file away, so it is tried again before the write would replace
  // it. On a throw both flags stay set, and the next save tries once more.
  if (damaged_in_place_) {
    std::error_code ec;
    if (fs::exists(file_, ec)) {
      fs::path moved = move_aside_bad(file_);
      if (moved.empty())
        throw std::runtime_error("the damaged patient workspace " + file_.string() +
                                 " could not be moved aside; not overwriting it");
      log_warning("Patient workspace " + file_.string() + " was damaged; moved aside to " + moved.string());
    }
    damaged_in_place_ = false;
  }
  save_workspace_file(file_, data_);
  save_failed_ = false;
}

// The hold ends first, or `save` would only note itself again. Any number of held saves become one
// write. If that write throws, nothing is waiting any more, but `save_failed_` stays true.
bool PatientWorkspace::release_saves() {
  held_ = false;
  if (!std::exchange(save_waiting_, false)) return false;
  save();
  return true;
}

// Also returns true when saves are held and nothing was written yet. The inner try is needed
// because an exception leaving a noexcept function ends the program.
bool PatientWorkspace::save_ignoring_failure() noexcept {
  try {
    save();
    return true;
  } catch (const std::exception& e) {
    try {
      log_warning(std::string("Patient workspace not saved: ") + e.what());
    } catch (...) {  // the log line itself failed: nothing left to tell
    }
  } catch (...) {
    log_caught("saving the patient workspace");
  }
  return false;
}

// True tells that the key was taken off the list in memory, even if the save failed.
bool PatientWorkspace::restore_deleted_key(const std::string& item_key) {
  if (!remove_deleted_key(data_, item_key)) return false;
  save_ignoring_failure();
  return true;
}

}  // namespace vx

namespace vx {

ojson::object_t* PatientWorkspace::indexed_patients() {
  if (!data_.is_object()) return nullptr;
  auto it = data_.find("patients");
  if (it == data_.end() || !it->is_object()) return nullptr;
  auto& patients = it->get_ref<ojson::object_t&>();
  // The index still fits if the list is the same object, has not shrunk and has the last indexed
  // key at its old place. Then only the tail is added: with 3 indexed and 5 present, places 3 and
  // 4. Otherwise it is rebuilt from the start.
  const bool same =
      indexed_object_ == &patients && patients.size() >= indexed_ &&
      (indexed_ == 0 || (patients.begin() + static_cast<std::ptrdiff_t>(indexed_ - 1))->first == indexed_last_);
  if (!same) {
    places_.clear();
    indexed_ = 0;
    indexed_object_ = &patients;
  }
  if (indexed_ < patients.size()) {
    for (; indexed_ < patients.size(); ++indexed_)
      places_.insert_or_assign((patients.begin() + static_cast<std::ptrdiff_t>(indexed_))->first, indexed_);
    indexed_last_ = patients.back().first;
  }
  return &patients;
}

// The check above can miss a change among earlier records, so the key at the found place is
// compared too. A mismatch forces a full rebuild and one more try. The pointer holds until the
// list of patients changes size.
ojson::object_t::value_type* PatientWorkspace::indexed_entry(const std::string& key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ojson::object_t* patients = indexed_patients();
    if (!patients) return nullptr;
    auto it = places_.find(key);
    if (it == places_.end()) return nullptr;
    if (it->second < patients->size()) {
      auto& entry = *(patients->begin() + static_cast<std::ptrdiff_t>(it->second));
      if (entry.first == key) return &entry;
    }
    indexed_object_ = nullptr;  // a place that no longer holds its key: index again
  }
  return nullptr;
}

const ojson* PatientWorkspace::find_patient(const std::string& key, std::size_t* place) {
  const auto* entry = indexed_entry(key);
  if (!entry) return nullptr;
  if (place) *place = static_cast<std::size_t>(entry - &*indexed_patients()->begin());
  return &entry->second;
}

ojson& PatientWorkspace::patient_record(const std::string& key, std::size_t* place) {
  auto* entry = indexed_entry(key);
  if (!entry) {
    if (!indexed_patients()) vx::patient_record(data_, key);  // makes the workspace and its `patients`
    ojson::object_t* patients = indexed_patients();
    // Checked again because the call above may have made this very record; appending it blindly
    // would give the key two entries.
    if (!indexed_entry(key)) patients->emplace_back(key, ojson::object());  // at the end, where the index finds it
    // Looked up anew, since appending can move all records.
    entry = indexed_entry(key);
  }
  if (place) *place = static_cast<std::size_t>(entry - &*indexed_patients()->begin());
  return completed_record(entry->second);
}

}  // namespace vx
