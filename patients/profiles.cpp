#include "patients/profiles.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/file_stamp.hpp"
#include "common/json_text.hpp"
#include "common/analyzer_models.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/prefs.hpp"
#include "common/profile_entry.hpp"
#include "common/row_marks.hpp"
#include "common/raw_items.hpp"
#include "common/text.hpp"
#include "patients/formulas.hpp"
#include "common/unicode_text.hpp"

namespace vx {
// Keys as views: the size is compared before the bytes.
using namespace std::string_view_literals;
namespace fs = std::filesystem;

namespace {

bool has_text(const ojson& record, std::string_view key) { return !trim_view(text_field(record, key)).empty(); }

// ---- reading the file, with a cache that is exactly a fresh read ----
// The bytes are read at every use and the parse is reused only when they are the same bytes, so
// no clock granularity or reused inode can ever hand out a stale profile.

struct RawFile {
  bool exists = false;
  bool readable = false;
  std::string bytes;
  bool operator==(const RawFile&) const = default;
};

RawFile read_raw(const fs::path& file) {
  RawFile r;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.exists = errno != ENOENT && errno != ENOTDIR;
    return r;
  }
  r.exists = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    r.readable = true;
    r.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.readable = false;
        r.bytes.clear();
        break;
      }
      if (n == 0) break;
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return r;
}

// Profiles used to be kept under the model text as typed ("BC-5000"); they are now kept under
// the normalised key. A stored spelling of a known model whose key has no profile yet becomes that
// key, in its place; the first of several spellings wins and the others stay as they are.
void take_older_model_spellings(ojson& data) {
  auto all = data.find("profiles"sv);
  if (all == data.end() || !all->is_object()) return;
  auto& profiles = all->get_ref<ojson::object_t&>();
  for (auto& entry : profiles) {
    std::optional<std::string> key = known_analyzer_model(entry.first);
    if (!key || *key == entry.first || profiles.find(*key) != profiles.end()) continue;
    ojson renamed = ojson::object();
    for (auto& [k, v] : profiles)
      renamed.get_ref<ojson::object_t&>().emplace_back(&v == &entry.second ? *key : k, std::move(v));
    *all = std::move(renamed);
    take_older_model_spellings(data);
    return;
  }
}

ojson parse_profiles(const RawFile& raw) {
  if (!raw.readable) return default_profiles();
  std::string_view text = raw.bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A damaged file gives the defaults here; saving them moves it aside first and says so.
  try {
    ojson stored = ojson::parse(text, nullptr, false);
    if (stored.is_object()) {
      ojson data = merge_defaults(default_profiles(), stored);
      take_older_model_spellings(data);
      return data;
    }
  } catch (...) {
    log_caught("reading the parameter profiles (the defaults stand)");
  }
  return default_profiles();
}

// A file last changed longer ago than one clock tick of any file system cannot have changed
// unseen while its stamp stays the same.
bool settled(const FileStamp& f) {
  constexpr std::int64_t kSettleNs = 50'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return std::max(f.mtime_ns, f.ctime_ns) < now_ns - kSettleNs;
}

struct CachedRead {
  RawFile raw;
  FileStamp stamp;
  std::uint64_t epoch = 0;  // the stamp scope in which the bytes were read
  std::shared_ptr<const ojson> data;
};

// Registrations waiting for the end of a ProfileRegistrations scope, by file. Under the lock.
struct PendingWrites {
  int depth = 0;
  // Made here and handed to readers as const: changed in place while no reader holds one.
  std::unordered_map<std::string, std::shared_ptr<ojson>> docs;
};
PendingWrites& pending_writes() {
  static PendingWrites p;
  return p;
}

// The file as read now, or as a registration waiting to be written leaves it; shared, never
// changed after it is made. Caller holds the lock.
std::shared_ptr<const ojson> profiles_snapshot(const fs::path& file) {
  if (PendingWrites& p = pending_writes(); p.depth > 0 && !p.docs.empty())
    if (auto it = p.docs.find(file.string()); it != p.docs.end()) return it->second;
  static std::unordered_map<std::string, CachedRead> cache;
  auto& slot = cache[file.string()];
  // A settled file with the same stamp holds the bytes read last time: skip the read.
  // Within one stamp scope the bytes read once stand as well, unless this thread wrote a file.
  FileStamp stamp = file_stamp(file.string());
  if (slot.data && stamp.regular && stamp == slot.stamp && settled(stamp)) return slot.data;
  const std::uint64_t epoch = file_stamp_epoch();
  if (slot.data && epoch != 0 && slot.epoch == epoch && stamp == slot.stamp) return slot.data;
  RawFile raw = read_raw(file);
  if (!slot.data || !(slot.raw == raw)) {
    slot.data = std::make_shared<const ojson>(parse_profiles(raw));
    slot.raw = std::move(raw);
  }
  slot.stamp = stamp;
  slot.epoch = epoch;
  return slot.data;
}

const ojson* find_profile(const ojson& profiles, const std::string& key) {
  auto all = profiles.find("profiles"sv);
  if (all == profiles.end() || !all->is_object()) return nullptr;
  auto it = all->find(key);
  return it == all->end() ? nullptr : &*it;
}

// A profile as the callers use it: an object with an object `parameters` and a list `formulas`.
ojson normalized_profile(const ojson* stored) {
  ojson p = stored && stored->is_object() ? *stored : ojson::object();
  if (!p.contains("parameters") || !p["parameters"].is_object()) p["parameters"] = ojson::object();
  if (!p.contains("formulas") || !p["formulas"].is_array()) p["formulas"] = ojson::array();
  return p;
}

ojson empty_profile() { return ojson{{"parameters", ojson::object()}, {"formulas", ojson::array()}}; }

// Why the file on disk cannot be read as profiles; empty when it is sound or missing.
std::string profiles_damage(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  JsonRead r = read_json_file(file);
  if (!r.value) return r.error.empty() ? "cannot be read" : r.error;
  if (!r.value->is_object()) return "not a JSON object";
  if (r.value->contains("profiles") && !(*r.value)["profiles"].is_object()) return "\"profiles\" is not an object";
  return {};
}

// Moves a damaged file aside with a log line; the new path, empty when it could not move.
fs::path move_damaged_profiles(const fs::path& file, const std::string& why) {
  fs::path bad = move_aside_bad(file);
  if (bad.empty())
    log_error("Parameter profile file " + file.string() + " could not be read (" + why +
              ") and could not be moved aside; it is kept and will not be overwritten");
  else
    log_warning("Parameter profile file " + file.string() + " could not be read (" + why + "); moved aside to " +
                bad.string());
  return bad;
}

std::atomic<std::uint64_t> g_profile_writes{0};

// Writes the whole file; what is on disk and cannot be read is moved aside first, never overwritten.
void write_profiles_file(const fs::path& file, const ojson& data) {
  g_profile_writes.fetch_add(1, std::memory_order_relaxed);
  if (std::string why = profiles_damage(file); !why.empty())
    if (move_damaged_profiles(file, why).empty())
      throw std::runtime_error("cannot move the damaged profile file " + file.string() + " aside");
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  write_json_atomic(file, data);
}

enum class WhenWritten { now, at_scope_end };

void store_profile_locked(const fs::path& file, const std::string& key, const ojson& profile,
                          WhenWritten when = WhenWritten::now) {
  ojson data = *profiles_snapshot(file);
  if (!data.is_object()) data = default_profiles();
  if (!data.contains("profiles") || !data["profiles"].is_object()) data["profiles"] = ojson::object();
  data["profiles"][key] = profile;
  PendingWrites& p = pending_writes();
  if (when == WhenWritten::at_scope_end && p.depth > 0) {
    p.docs[file.string()] = std::make_shared<ojson>(std::move(data));
    return;
  }
  write_profiles_file(file, data);
  p.docs.erase(file.string());  // written with the rest
}

// The profile of `key` in the document a scope's registrations wait in, made a usable profile.
// The document is changed in place; the first registration of a scope copies the file's, and a
// reader still holding the waiting one costs a copy. Caller holds the lock.
ojson& waiting_profile(const fs::path& file, const std::string& key) {
  PendingWrites& p = pending_writes();
  std::shared_ptr<const ojson> now = profiles_snapshot(file);
  auto& slot = p.docs[file.string()];
  if (!slot) slot = std::make_shared<ojson>(*now);
  now.reset();
  if (slot.use_count() > 1) slot = std::make_shared<ojson>(*slot);
  ojson& data = *slot;
  if (!data.is_object()) data = default_profiles();
  if (!data.contains("profiles") || !data["profiles"].is_object()) data["profiles"] = ojson::object();
  ojson& profile = data["profiles"][key];
  if (!profile.is_object()) profile = ojson::object();
  if (!profile.contains("parameters") || !profile["parameters"].is_object()) profile["parameters"] = ojson::object();
  if (!profile.contains("formulas") || !profile["formulas"].is_array()) profile["formulas"] = ojson::array();
  return profile;
}

// A new ProfileParameter for the item, at the end of `parameters`. It takes no reference: the
// analyzer sends each patient's range by age and sex, and the first patient's range would replace
// every later one's. Only a range the laboratory sets replaces the analyzer's.
ojson new_parameter_entry(const std::string& code, const ojson& item, const ojson& parameters) {
  std::string name = first_non_empty({text_field(item, "test_name"), text_field(item, "test_code"), code});
  ojson e = ojson::object();
  e["code"] = code;
  e["name_uz"] = name;
  e["name_ru"] = name;
  e["name_en"] = name;
  e["unit"] = text_field(item, "unit");
  e["reference"] = "";
  e["enabled"] = true;
  e["order"] = static_cast<long long>(parameters.size()) + 1;
  return e;
}

// The registration: the entry of the item's code, the profile added to and stored when it was
// new. `on_failure` decides what a failed write means (rethrow, or log and go on).
template <class OnFailure>
ojson ensure_parameter_impl(const fs::path& file, const std::string& key, const ojson& item, OnFailure&& on_failure,
                            WhenWritten when = WhenWritten::now) {
  std::lock_guard lock(profile_lock());
  std::shared_ptr<const ojson> snap = profiles_snapshot(file);
  const ojson* stored = find_profile(*snap, key);
  std::string code = parameter_code(item);
  // A known code, the usual case, needs no copy of the profile.
  if (stored && stored->is_object() && !code.empty()) {
    auto params = stored->find("parameters"sv);
    if (params != stored->end() && params->is_object())
      if (auto it = params->find(code); it != params->end()) return it->is_object() ? *it : ojson::object();
  }
  if (when == WhenWritten::at_scope_end && pending_writes().depth > 0) {
    // Added where the registrations wait instead of to a copy of the whole document each time:
    // a pass bringing thousands of new codes would copy the profile as many times.
    const ojson* params = stored && stored->is_object() ? &*stored : nullptr;
    if (params) {
      auto it = params->find("parameters"sv);
      params = it != params->end() && it->is_object() ? &*it : nullptr;
    }
    if (code.empty() && stored) return ojson{{"code", ""}};
    static const ojson no_parameters = ojson::object();
    ojson entry =
        code.empty() ? ojson{{"code", ""}} : new_parameter_entry(code, item, params ? *params : no_parameters);
    stored = nullptr;
    snap.reset();
    ojson& profile = waiting_profile(file, key);
    // Not there: the waiting document is the one looked at above.
    if (!code.empty()) profile["parameters"].get_ref<ojson::object_t&>().emplace_back(code, entry);
    return entry;
  }
  ojson profile = normalized_profile(stored);
  bool changed = stored == nullptr;  // the first use creates the profile
  ojson entry;
  if (code.empty()) {
    entry = ojson{{"code", ""}};
  } else if (auto it = profile["parameters"].find(code); it != profile["parameters"].end()) {
    entry = it->is_object() ? *it : ojson::object();
  } else {
    entry = new_parameter_entry(code, item, profile["parameters"]);
    profile["parameters"][code] = entry;
    changed = true;
  }
  if (changed) {
    try {
      store_profile_locked(file, key, profile, when);
    } catch (const std::exception& e) {
      on_failure(e);
    }
  }
  return entry;
}

void log_profile_write_failure(const fs::path& file, const std::exception& e) {
  // The line is kept: it joins its session with the entry as registered in memory.
  log_error("Parameter profile file " + file.string() + " could not be written: " + e.what());
}

// ---- formulas ----

std::string name_in(const ojson& entry, std::string_view lang, const std::string& fallback_code) {
  std::string n = display_name(entry, lang);
  return n.empty() ? fallback_code : n;
}

// parameter_code, for one record or for all rows of a session.
class CodeReader {
 public:
  std::string code(const ojson& record) {
    for (FieldLookup* key : {&source_, &code_, &name_}) {
      std::string_view v = key->text(record, scratch_);
      if (trim_view(v).empty()) continue;
      // Plain codes, the usual case, need neither the white-space nor the code-point pass.
      return is_plain_ascii_word(v) ? upper_ascii(v) : unicode_upper(squeeze_white(v));
    }
    return {};
  }

 private:
  FieldLookup source_{"_source_code"}, code_{"test_code"}, name_{"test_name"};
  std::string scratch_;
};

// The profile's parameters by code, for the many look-ups of one call.
class ParameterIndex {
 public:
  explicit ParameterIndex(const ojson* parameters) {
    if (!parameters) return;
    entries_.reserve(parameters->size());
    for (auto it = parameters->begin(); it != parameters->end(); ++it) entries_.push_back({it.key(), &it.value()});
    // Stable, so a repeated code finds its first entry as the object's own find does.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
  }
  const ojson* find(std::string_view code) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                               [](const Entry& e, std::string_view c) { return e.code < c; });
    return it != entries_.end() && it->code == code ? it->entry : nullptr;
  }

 private:
  struct Entry {
    std::string_view code;
    const ojson* entry;
  };
  std::vector<Entry> entries_;
};

// The trimmed first of the texts that is not blank; views stay views.
std::string_view first_filled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (std::string_view v = trim_view(t); !v.empty()) return v;
  return {};
}

bool any_enabled_formula(const ojson& profile) {
  if (!profile.is_object()) return false;
  auto formulas = profile.find("formulas"sv);
  if (formulas == profile.end() || !formulas->is_array()) return false;
  for (const auto& f : *formulas)
    if (f.is_object() && profile_entry_enabled(f)) return true;
  return false;
}

}  // namespace

std::optional<DamagedFile> set_aside_damaged_profiles(const fs::path& file) {
  std::lock_guard lock(profile_lock());
  std::string why = profiles_damage(file);
  if (why.empty()) return std::nullopt;
  return DamagedFile{file, move_damaged_profiles(file, why), why};
}

ProfileRegistrations::ProfileRegistrations() {
  std::lock_guard lock(profile_lock());
  ++pending_writes().depth;
}

ProfileRegistrations::~ProfileRegistrations() {
  try {
    std::lock_guard lock(profile_lock());
    PendingWrites& p = pending_writes();
    if (--p.depth > 0) return;
    auto docs = std::move(p.docs);
    p.docs.clear();
    for (auto& [file, data] : docs) {
      try {
        write_profiles_file(file, *data);
      } catch (const std::exception& e) {
        log_profile_write_failure(file, e);
      }
    }
  } catch (...) {
    log_caught("writing the parameter profiles registered during intake");
  }
}

std::uint64_t profile_file_writes() { return g_profile_writes.load(std::memory_order_relaxed); }

std::recursive_mutex& profile_lock() {
  static std::recursive_mutex mu;
  return mu;
}

std::string profile_key(std::string_view analyzer_model) { return normalize_analyzer_model(analyzer_model); }

std::string profile_language(std::string_view lang) {
  std::string code = lower_ascii(trim(lang));
  return code == "ru" || code == "en" ? code : "uz";
}

std::string parameter_code(const ojson& item_or_row) { return CodeReader().code(item_or_row); }

ojson default_profiles() { return ojson{{"version", 1}, {"profiles", ojson::object()}}; }

ojson read_profiles(const fs::path& file) {
  std::lock_guard lock(profile_lock());
  return *profiles_snapshot(file);
}

ojson load_profile(const fs::path& file, const std::string& key, bool create) {
  std::lock_guard lock(profile_lock());
  std::shared_ptr<const ojson> snap = profiles_snapshot(file);
  if (const ojson* stored = find_profile(*snap, key)) return normalized_profile(stored);
  ojson profile = empty_profile();
  if (create) store_profile_locked(file, key, profile);
  return profile;
}

void save_profile(const fs::path& file, const std::string& key, const ojson& profile) {
  std::lock_guard lock(profile_lock());
  store_profile_locked(file, key, profile);
}

ojson ensure_parameter(const fs::path& file, const std::string& key, const ojson& item) {
  return ensure_parameter_impl(file, key, item, [](const std::exception&) { throw; });
}

bool profile_entry_enabled(const ojson& entry) {
  if (!entry.is_object()) return true;
  auto it = entry.find("enabled"sv);
  return it == entry.end() || truthy_value(*it);
}

std::string display_name(const ojson& entry, std::string_view lang) {
  const std::string own = "name_" + profile_language(lang);
  // has_text, reading each field once.
  for (std::string_view key : {std::string_view(own), "name_uz"sv, "code"sv}) {
    std::string text = text_field(entry, key);
    if (!trim_view(text).empty()) return text;
  }
  return {};
}

long long parameter_order(const ojson& entry) {
  if (!entry.is_object()) return 9999;
  auto it = entry.find("order"sv);
  if (it == entry.end() || it->is_null()) return 9999;
  std::optional<long long> n = json_whole_number(*it);
  return !n || *n == 0 ? 9999 : *n;
}

int profile_formula_shown_decimals(const ojson& formula) {
  // A hand-edited decimals that is no whole number shows the default rather than losing the row.
  return profile_decimals_setting(formula).value_or(2);
}

std::string profile_formula_code(const ojson& formula) {
  std::string code = unicode_upper(trim(text_field(formula, "code")));
  return code.empty() ? "FORMULA" : code;
}

namespace {
// The mapping, with `take` making the mapped record: a copy of the item, or the item itself when
// it is handed over. The known code of the usual line reads its entry where the profile holds it.
template <class Take>
std::optional<ojson> map_item(const fs::path& file, const std::string& key, const std::string& lang, const ojson& item,
                              Take&& take) {
  std::string code = parameter_code(item);
  std::shared_ptr<const ojson> snap;
  const ojson* entry = nullptr;
  ojson registered;
  {
    std::lock_guard lock(profile_lock());
    snap = profiles_snapshot(file);
    const ojson* stored = find_profile(*snap, key);
    if (stored && stored->is_object() && !code.empty())
      if (auto params = stored->find("parameters"sv); params != stored->end() && params->is_object())
        if (auto it = params->find(code); it != params->end() && it->is_object()) entry = &*it;
    if (!entry) {
      snap.reset();  // nothing points into it: the registration may change the waiting document in place
      registered = ensure_parameter_impl(
          file, key, item, [&](const std::exception& e) { log_profile_write_failure(file, e); },
          WhenWritten::at_scope_end);
      entry = &registered;
    }
  }
  if (!profile_entry_enabled(*entry)) return std::nullopt;
  std::string name = display_name(*entry, lang);
  if (name.empty()) name = text_field(item, "test_name");
  if (name.empty()) name = code;
  ojson mapped = take();
  mapped["_source_code"] = code;
  mapped["test_name"] = name;
  // What the analyzer sent for this patient stands unless the laboratory set its own.
  if (has_text(*entry, "unit")) {
    std::string sent = text_field(mapped, "unit");
    std::string unit = profile_text_for_row(*entry, "unit", sent);
    if (unit != sent) mapped["unit"] = std::move(unit);
  }
  if (has_text(*entry, "reference")) {
    std::string sent = text_field(mapped, "reference_range");
    std::string ref = profile_text_for_row(*entry, "reference", sent);
    if (ref != sent) mapped["reference_range"] = std::move(ref);
  }
  return mapped;
}
}  // namespace

std::optional<ojson> map_item_through_profile(const fs::path& file, const std::string& key, const std::string& lang,
                                              const ojson& item) {
  return map_item(file, key, lang, item, [&item] {
    // The copy's entries get room for the key added here and no more. A plain copy is full, and
    // adding a key would double its entries.
    ojson mapped = ojson::object();
    if (item.is_object()) {
      const auto& from = item.get_ref<const ojson::object_t&>();
      auto& fields = mapped.get_ref<ojson::object_t&>();
      fields.reserve(from.size() + 1);
      for (const auto& [k, v] : from) fields.emplace_back(k, v);
    }
    return mapped;
  });
}

std::optional<ojson> map_item_through_profile(const fs::path& file, const std::string& key, const std::string& lang,
                                              ojson&& item) {
  return map_item(file, key, lang, item, [&item] {
    if (!item.is_object()) return ojson::object();
    auto& from = item.get_ref<ojson::object_t&>();
    if (from.capacity() == from.size() + 1) return std::move(item);
    // Room for the one added key, as for a copy; the values move over.
    ojson mapped = ojson::object();
    auto& fields = mapped.get_ref<ojson::object_t&>();
    fields.reserve(from.size() + 1);
    for (auto& [k, v] : from) fields.emplace_back(k, std::move(v));
    return mapped;
  });
}

bool session_holds_raw_item(const ojson& session, const ojson& item) {
  return session_holds_packed_item(session, pack_record(item));
}

void tag_newest_row(ojson& session, const std::string& code) {
  if (code.empty() || !session.is_object()) return;
  auto it = session.find("rows"sv);
  if (it == session.end() || !it->is_array()) return;
  std::string scratch;
  for (auto row = it->rbegin(); row != it->rend(); ++row) {
    if (!row->is_object()) continue;
    if (!text_view_of(*row, "_source_code", scratch).empty()) continue;
    (*row)["_source_code"] = code;
    return;
  }
}

namespace {
const ojson* profile_parameters(const ojson& profile);
void sort_rows(ojson::array_t& list, std::size_t count, const ojson* parameters, std::size_t sorted = 0);

// How a recalculation ends: with `params` rebuilt, or, when the workspace rebuilds them next, with
// the rows sorted and the new names added to the columns as the rebuilt `params` would add them.
enum class ParamsStep { rebuild, left_to_workspace };

void recalculate(ojson& session, const ojson& profile, std::string_view lang, std::vector<std::string>* columns,
                 ParamsStep step, std::size_t sorted = 0, std::optional<std::size_t> received_before = std::nullopt);
void append_row_names(const ojson& session, std::vector<std::string>& columns);
}  // namespace

void recalculate_formulas(ojson& session, const ojson& profile, std::string_view lang,
                          std::vector<std::string>* columns) {
  recalculate(session, profile, lang, columns, ParamsStep::rebuild);
}

namespace {
// `sorted`: the rows before that place are in the order a recalculation leaves. `received_before`:
// see recalculate_session_profile.
void recalculate(ojson& session, const ojson& profile, std::string_view lang, std::vector<std::string>* columns,
                 ParamsStep step, std::size_t sorted, std::optional<std::size_t> received_before) {
  if (!session.is_object()) return;
  ojson kept = ojson::array();
  if (auto it = session.find("rows"sv); it != session.end() && it->is_array()) {
    kept.get_ref<ojson::array_t&>().reserve(it->size() + 1);
    std::size_t place = 0, dropped_sorted = 0, dropped_received = 0;
    for (auto& row : *it) {
      const std::size_t here = place++;
      bool formula_row = !row.is_object();
      if (!formula_row) {
        auto mark = row.find("_dudovaziva_formula"sv);
        formula_row = mark != row.end() && truthy_value(*mark);
      }
      if (formula_row) {
        dropped_sorted += here < sorted;
        dropped_received += received_before && here < *received_before;
        continue;
      }
      kept.push_back(std::move(row));
    }
    sorted = std::min(sorted, it->size()) - dropped_sorted;
    if (received_before) received_before = std::min(*received_before, it->size()) - dropped_received;
  } else {
    sorted = 0;
    received_before.reset();
  }
  // The formulas read the values in row order, a later row of a code winning: the rows as a
  // recalculation after each result would have left them.
  if (received_before && any_enabled_formula(profile)) {
    auto& list = kept.get_ref<ojson::array_t&>();
    sort_rows(list, *received_before, profile_parameters(profile), sorted);
    sorted = std::max(sorted, std::min(*received_before, list.size()));
  }

  // The values only feed the formulas.
  FormulaValues values;
  if (any_enabled_formula(profile)) {
    for (const auto& row : kept) {
      if (row_superseded(row)) continue;
      std::string code = parameter_code(row);
      if (code.empty()) continue;
      std::optional<double> num;
      if (auto v = row.find("value"sv); v != row.end()) num = formula_numeric(*v);
      if (!num)
        if (auto r = row.find("result"sv); r != row.end()) num = formula_numeric(*r);
      if (num) values.set(code, *num);
    }
  }

  auto formulas = profile.is_object() ? profile.find("formulas"sv) : profile.end();
  if (profile.is_object() && formulas != profile.end() && formulas->is_array()) {
    for (const auto& f : *formulas) {
      if (!f.is_object() || !profile_entry_enabled(f)) continue;
      FormulaResult result = profile_safe_formula(text_field(f, "formula"), values);
      if (!result) continue;  // a failing formula is left out without a word
      std::string code = profile_formula_code(f);
      std::string name = name_in(f, lang, code);
      std::string shown = format_decimals(result.value, profile_formula_shown_decimals(f));
      ojson row = ojson::object();
      row["test_code"] = code;
      row["test_name"] = name;
      row["parameter"] = name;
      RowView(row).set_value(shown);
      row["unit"] = text_field(f, "unit");
      RowView(row).set_reference_range(text_field(f, "reference"));
      row["abnormal_flag"] = "";
      row["status"] = "F";
      row["_source_code"] = code;
      row["_dudovaziva_formula"] = true;
      kept.push_back(std::move(row));
      values.set(normalize_formula_code(code), result.value);
    }
  }
  session["rows"] = std::move(kept);
  if (step == ParamsStep::rebuild) {
    rebuild_session_params(session, profile, columns);
    return;
  }
  auto& list = session["rows"].get_ref<ojson::array_t&>();
  sort_rows(list, list.size(), profile_parameters(profile), sorted);
  if (columns) append_row_names(session, *columns);
}

// The rows' names the columns do not hold yet, in row order, as the rebuilt `params` adds them.
void append_row_names(const ojson& session, std::vector<std::string>& columns) {
  const ojson* rows = ConstSessionView(session).rows();
  if (!rows) return;
  std::string a, b;
  for (const auto& row : *rows) {
    std::string_view name = param_name_of(row, a, b);
    if (!name.empty() && std::find(columns.begin(), columns.end(), name) == columns.end()) columns.emplace_back(name);
  }
}
}  // namespace

namespace {
const ojson* profile_parameters(const ojson& profile) {
  if (!profile.is_object()) return nullptr;
  auto it = profile.find("parameters"sv);
  return it != profile.end() && it->is_object() ? &*it : nullptr;
}

// Sorts the first `count` rows by the profile's order of their code, then by name, keeping the
// order of equal rows. Rows before `sorted` are in that order already: when the others are few,
// each is put after the rows it does not sort before, as the stable sort would place it.
void sort_rows(ojson::array_t& list, std::size_t count, const ojson* parameters, std::size_t sorted) {
  count = std::min(count, list.size());
  const ParameterIndex index(parameters);
  if (sorted > 0 && sorted <= count && (count - sorted) * 16 <= count) {
    CodeReader codes;
    FieldLookup test_name("test_name");
    auto key = [&](const ojson& row, std::string& scratch) {
      long long order = 10000;
      if (parameters)
        if (const ojson* entry = index.find(codes.code(row))) order = parameter_order(*entry);
      return std::pair<long long, std::string_view>(order, test_name.text(row, scratch));
    };
    std::string own, other;
    for (std::size_t i = sorted; i < count; ++i) {
      const auto k = key(list[i], own);
      std::size_t lo = 0, hi = i;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (k < key(list[mid], other))
          hi = mid;
        else
          lo = mid + 1;
      }
      if (lo < i)
        std::rotate(list.begin() + static_cast<std::ptrdiff_t>(lo), list.begin() + static_cast<std::ptrdiff_t>(i),
                    list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return;
  }
  // `keys` is filled once and never moves, so a name may view its own `text`.
  struct Keyed {
    long long order;
    std::string_view name;
    std::string text;  // a name stored as something else than text
  };
  std::vector<Keyed> keys(count);
  CodeReader codes;
  FieldLookup test_name("test_name");
  for (std::size_t i = 0; i < count; ++i) {
    Keyed& k = keys[i];
    k.order = 10000;
    if (parameters)
      if (const ojson* entry = index.find(codes.code(list[i]))) k.order = parameter_order(*entry);
    k.name = test_name.text(list[i], k.text);
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    if (keys[a].order != keys[b].order) return keys[a].order < keys[b].order;
    return keys[a].name < keys[b].name;
  });
  if (std::is_sorted(order.begin(), order.end())) return;
  ojson::array_t in_order;
  in_order.reserve(list.size() + 1);  // room for the next result's row
  for (std::size_t pos : order) in_order.push_back(std::move(list[pos]));
  for (std::size_t pos = count; pos < list.size(); ++pos) in_order.push_back(std::move(list[pos]));
  list = std::move(in_order);
}
}  // namespace

void rebuild_session_params(ojson& session, const ojson& profile, std::vector<std::string>* columns) {
  if (!session.is_object()) return;
  ojson& rows = session["rows"];
  if (!rows.is_array()) rows = ojson::array();
  auto& list = rows.get_ref<ojson::array_t&>();
  sort_rows(list, list.size(), profile_parameters(profile));

  FieldLookup test_name("test_name"), test_code("test_code"), value("value"), result("result"), unit("unit"),
      reference("reference_range");
  TextObjectBuilder params;
  params.reserve(list.size());
  std::string s1, s2, s3, s4, s5, s6, text;
  for (const auto& row : list) {
    std::string_view name = first_filled({test_name.text(row, s1), test_code.text(row, s2)});
    if (name.empty()) continue;
    std::string_view shown = first_filled({value.text(row, s3), result.text(row, s4)});
    std::string_view u = trim_view(unit.text(row, s5));
    std::string_view ref = trim_view(reference.text(row, s6));
    text.assign(shown);
    if (!u.empty()) text.append(" ").append(u);
    if (!ref.empty()) text.append(" (").append(ref).append(")");
    params.add(name, text);
  }
  params.store_into(session["params"]);
  if (columns) append_param_columns(session, *columns);
}

void profile_after_grouping(ojson& session, const ojson& mapped, const fs::path& file, const std::string& key,
                            const std::string& lang, std::vector<std::string>& columns) {
  tag_newest_row(session, parameter_code(mapped));
  std::lock_guard lock(profile_lock());
  std::shared_ptr<const ojson> snap = profiles_snapshot(file);
  const ojson* stored = find_profile(*snap, key);
  static const ojson none = ojson::object();
  recalculate_formulas(session, stored ? *stored : none, lang, &columns);
}

namespace {
// The parameter index of the profile last recalculated with: the snapshot it points into is kept.
struct CachedIndex {
  std::shared_ptr<const ojson> snapshot;
  std::string key;
  std::optional<ParameterIndex> index;
};

// The rows appended after `known` put in their places among rows sorted before them, as the stable
// sort places them; false, with nothing changed, when the recalculation must run whole.
bool place_appended_rows(ojson& session, const ojson& profile, const ParameterIndex& index, std::size_t sorted,
                         RowPlacement& placement) {
  if (!session.is_object() || any_enabled_formula(profile)) return false;
  auto it = session.find("rows"sv);
  if (it == session.end() || !it->is_array()) return false;
  auto& list = it->get_ref<ojson::array_t&>();
  const std::size_t known = placement.known;
  if (known > list.size() || sorted < known) return false;
  for (std::size_t i = known; i < list.size(); ++i) {
    if (!list[i].is_object()) return false;
    auto mark = list[i].find("_dudovaziva_formula"sv);
    if (mark != list[i].end() && truthy_value(*mark)) return false;
  }
  const ojson* parameters = profile_parameters(profile);
  CodeReader codes;
  FieldLookup test_name("test_name");
  auto sort_key = [&](const ojson& row, std::string& scratch) {
    long long order = 10000;
    if (parameters)
      if (const ojson* entry = index.find(codes.code(row))) order = parameter_order(*entry);
    return std::pair<long long, std::string_view>(order, test_name.text(row, scratch));
  };
  placement.added.clear();
  std::string own, other;
  for (std::size_t i = known; i < list.size(); ++i) {
    const auto k = sort_key(list[i], own);
    std::size_t lo = 0, hi = i;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (k < sort_key(list[mid], other))
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo < i)
      std::rotate(list.begin() + static_cast<std::ptrdiff_t>(lo), list.begin() + static_cast<std::ptrdiff_t>(i),
                  list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    // The appended rows placed before move up by one where this one went in before them.
    for (std::size_t& at : placement.added)
      if (at >= lo) ++at;
    placement.added.insert(std::upper_bound(placement.added.begin(), placement.added.end(), lo), lo);
  }
  placement.placed = true;
  return true;
}
}  // namespace

void recalculate_session_profile(ojson& session, const fs::path& file, const std::string& key, const std::string& lang,
                                 std::vector<std::string>* columns, std::optional<std::size_t> received_before,
                                 std::size_t sorted, RowPlacement* placement) {
  std::lock_guard lock(profile_lock());
  std::shared_ptr<const ojson> snap = profiles_snapshot(file);
  const ojson* stored = find_profile(*snap, key);
  static const ojson none = ojson::object();
  const ojson& profile = stored ? *stored : none;
  if (placement) {
    placement->placed = false;
    placement->added.clear();
    static CachedIndex cached;
    if (cached.snapshot != snap || cached.key != key || !cached.index) {
      cached.index.reset();
      cached.snapshot = snap;
      cached.key = key;
      cached.index.emplace(profile_parameters(profile));
    }
    if (place_appended_rows(session, profile, *cached.index, sorted, *placement)) {
      if (columns) append_row_names(session, *columns);
      return;
    }
  }
  recalculate(session, profile, lang, columns, ParamsStep::left_to_workspace, sorted, received_before);
}

std::vector<ProfileFormulaUse> profile_formula_uses(const fs::path& file, const std::string& key,
                                                    const std::string& lang) {
  std::vector<ProfileFormulaUse> uses;
  std::lock_guard lock(profile_lock());
  std::shared_ptr<const ojson> snap = profiles_snapshot(file);
  const ojson* profile = find_profile(*snap, key);
  if (!profile || !profile->is_object()) return uses;
  auto formulas = profile->find("formulas"sv);
  if (formulas == profile->end() || !formulas->is_array()) return uses;
  for (const auto& f : *formulas) {
    if (!f.is_object() || !profile_entry_enabled(f)) continue;
    std::string code = profile_formula_code(f);
    std::string name(first_filled({name_in(f, lang, code), code}));
    uses.push_back(
        {std::move(name), normalize_formula_code(code), unicode_upper(squeeze_white(text_field(f, "formula")))});
  }
  return uses;
}

bool formula_may_read(std::string_view formula_text, std::string_view code) {
  if (code.empty()) return false;
  if (formula_text.find(code) != std::string_view::npos) return true;
  // A bare name: runs of other characters than letters, digits and '_' are one '_', none at the ends.
  std::string bare;
  bool gap = false;
  for (unsigned char c : code) {
    const bool word =
        c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap && !bare.empty()) bare.push_back('_');
    gap = false;
    bare.push_back(static_cast<char>(c));
  }
  while (!bare.empty() && bare.back() == '_') bare.pop_back();
  std::size_t lead = bare.find_first_not_of('_');
  if (lead == std::string::npos) return false;
  return formula_text.find(std::string_view(bare).substr(lead)) != std::string_view::npos;
}

std::string_view param_name_of(const ojson& row, std::string& scratch1, std::string& scratch2) {
  if (!row.is_object()) return {};
  std::string_view name = trim_view(text_view_of(row, "test_name", scratch1));
  return name.empty() ? trim_view(text_view_of(row, "test_code", scratch2)) : name;
}

void apply_profile_to_session(ojson& session, const ojson& profile, std::string_view lang) {
  if (!session.is_object()) return;
  const ojson* parameters = nullptr;
  if (profile.is_object())
    if (auto it = profile.find("parameters"sv); it != profile.end() && it->is_object()) parameters = &*it;
  ojson rows = ojson::array();
  if (auto it = session.find("rows"sv); it != session.end() && it->is_array()) {
    for (const auto& stored : *it) {
      if (!stored.is_object()) continue;
      auto mark = stored.find("_dudovaziva_formula"sv);
      if (mark != stored.end() && truthy_value(*mark)) continue;
      ojson row = stored;
      std::string code = parameter_code(row);
      const ojson* entry = nullptr;
      if (parameters && !code.empty())
        if (auto e = parameters->find(code); e != parameters->end()) entry = &*e;
      if (entry) {
        if (!profile_entry_enabled(*entry)) continue;
        std::string name = name_in(*entry, lang, code);
        row["test_name"] = name;
        row["parameter"] = name;
        if (has_text(*entry, "unit")) row["unit"] = profile_text_for_row(*entry, "unit", text_field(row, "unit"));
        RowView(row).set_reference_range(profile_text_for_row(*entry, "reference", text_field(row, "reference_range")));
      }
      rows.push_back(std::move(row));
    }
  }
  session["rows"] = std::move(rows);
  recalculate_formulas(session, profile, lang, nullptr);
}

void TextObjectBuilder::store_into(ojson& target) {
  // Repeats are found among equal hashes after one sort, where assigning one by one would
  // search the growing object for every key.
  std::vector<std::pair<std::size_t, std::size_t>> by_hash(entries_.size());  // hash, position
  for (std::size_t i = 0; i < entries_.size(); ++i) by_hash[i] = {std::hash<std::string>{}(entries_[i].key), i};
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<char> dropped;
  for (std::size_t b = 0; b < by_hash.size();) {
    std::size_t e = b + 1;
    while (e < by_hash.size() && by_hash[e].first == by_hash[b].first) ++e;
    if (e - b > 1) {
      if (dropped.empty()) dropped.assign(entries_.size(), 0);
      // Positions rise within the run: the first of a key keeps its place, the last gives the text.
      for (std::size_t i = b; i < e; ++i) {
        Entry& first = entries_[by_hash[i].second];
        if (dropped[by_hash[i].second]) continue;
        for (std::size_t j = i + 1; j < e; ++j) {
          const std::size_t pos = by_hash[j].second;
          if (!dropped[pos] && entries_[pos].key == first.key) {
            dropped[pos] = 1;
            first.offset = entries_[pos].offset;
            first.size = entries_[pos].size;
          }
        }
      }
    }
    b = e;
  }

  // The object is mostly the one it replaces with a key added or gone: the old value of a key is
  // looked for at the next place or the one after, and its string storage assigned to.
  ojson::object_t* old = target.is_object() ? &target.get_ref<ojson::object_t&>() : nullptr;
  std::size_t cursor = 0;
  ojson out = ojson::object();
  auto& object = out.get_ref<ojson::object_t&>();
  object.reserve(entries_.size() + 1);  // room for the next result's parameter
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!dropped.empty() && dropped[i]) continue;
    Entry& e = entries_[i];
    ojson value;
    for (std::size_t j = cursor; old && j < old->size() && j < cursor + 2; ++j) {
      auto& slot = *(old->begin() + static_cast<std::ptrdiff_t>(j));
      if (slot.first == e.key) {
        value = std::move(slot.second);
        cursor = j + 1;
        break;
      }
    }
    std::string_view text(texts_.data() + e.offset, e.size);
    if (value.is_string())
      value.get_ref<std::string&>().assign(text);
    else
      value = std::string(text);
    object.emplace_back(std::move(e.key), std::move(value));
  }
  target = std::move(out);
  entries_.clear();
  texts_.clear();
}

void append_param_columns(const ojson& session, std::vector<std::string>& columns) {
  if (!session.is_object()) return;
  auto it = session.find("params"sv);
  if (it == session.end() || !it->is_object()) return;
  for (auto p = it->begin(); p != it->end(); ++p)
    if (std::find(columns.begin(), columns.end(), p.key()) == columns.end()) columns.push_back(p.key());
}

}  // namespace vx
