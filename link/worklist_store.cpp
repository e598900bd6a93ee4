/*
 * Keeps analyzer orders in a JSON file, with a parsed copy of it in memory. Readers go through
 * current(), which decides from the file's stamp, and sometimes its bytes, whether the copy still
 * holds; if not, take() replaces it and index() rebuilds the key lookups. The marking methods pass
 * a lambda to update(), which refreshes the copy, lets the lambda edit it and then has write()
 * store it. The copy, its lookups and the parse count are shared state under mu_, so the private
 * helpers expect the lock to be held.
 */
#include "link/worklist_store.hpp"

#include "link/link_upkeep.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "common/dates.hpp"
#include "common/json_io.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace fs = std::filesystem;

namespace vx {

namespace {

// from_json pairs these names by position with its array of member pointers, so a field added or
// moved here must be added or moved there too.
constexpr const char* kOrderFields[] = {"sample_id", "patient_id", "patient_name", "birth_date", "gender",
                                        "phone",     "doctor",     "test_code",    "updated_at"};

ojson empty_store() { return ojson{{"version", 1}, {"items", ojson::object()}, {"history", ojson::array()}}; }

// Seconds with their fraction, the unit in which mark_failed stores `next_retry`.
double epoch_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

// A number of the file, 0 when it is none.
double number_or_zero(const ojson& order, const char* key) {
  auto it = order.find(key);
  return it != order.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < limit) {
    next_utf8(text, i);
    ++n;
  }
  return std::string(text.substr(0, i));
}

// Puts the event name and the extra value first, then copies the order's fields. An order key
// equal to "event" or to the extra key is skipped, since it would otherwise overwrite what the
// event itself says.
ojson event_of(std::string_view event, const char* extra_key, std::string_view extra, const ojson& order) {
  ojson e = ojson::object();
  e["event"] = event;
  if (extra_key) e[extra_key] = extra;
  if (order.is_object())
    for (auto it = order.begin(); it != order.end(); ++it)
      if (it.key() != "event" && (!extra_key || it.key() != extra_key)) e[it.key()] = it.value();
  return e;
}

void append_event(ojson& store, ojson event) {
  ojson& h = store["history"];
  h.push_back(std::move(event));
  // The oldest events stand at the front and go first: at 501 entries one is erased and 500
  // remain.
  if (h.size() > WORKLIST_HISTORY_LIMIT) {
    auto& arr = h.get_ref<ojson::array_t&>();
    arr.erase(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(arr.size() - WORKLIST_HISTORY_LIMIT));
  }
}

// The stored order of a sample id as an object, put in place from `from` when missing.
ojson& order_slot(ojson& store, const std::string& key, const ojson& from) {
  // operator[] creates a null entry for an unknown key, and the object test below then fills it.
  // The reference points into the items container, so it must not be used after another key has
  // been added there.
  ojson& slot = store["items"][key];
  if (!slot.is_object()) slot = from.is_object() ? from : ojson::object();
  return slot;
}

// Reads the system clock and not the store's own clock, because the result is compared with the
// modification time of a real file.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void to_json(ojson& j, const WorklistItem& it) {
  j = ojson{{"sample_id", it.sample_id},   {"patient_id", it.patient_id}, {"patient_name", it.patient_name},
            {"birth_date", it.birth_date}, {"gender", it.gender},         {"phone", it.phone},
            {"doctor", it.doctor},         {"test_code", it.test_code},   {"updated_at", it.updated_at}};
}

void from_json(const ojson& j, WorklistItem& it) {
  std::string* dst[] = {&it.sample_id, &it.patient_id, &it.patient_name, &it.birth_date, &it.gender,
                        &it.phone,     &it.doctor,     &it.test_code,    &it.updated_at};
  for (std::size_t i = 0; i < std::size(kOrderFields); ++i) *dst[i] = text_field(j, kOrderFields[i]);
}

std::string local_iso_seconds(const Clock& clock) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  // Integer division drops the fraction, so 16.9 seconds is written as 16 and the time never runs
  // ahead of the clock.
  LocalDateTime t = local_from_epoch(static_cast<double>(us / 1000000));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

WorklistItem session_worklist_item(const ojson& session, std::string_view test_code, const Clock& clock) {
  WorklistItem it;
  // The sample id becomes the storage key, so other identifiers stand in for a missing one; it
  // stays empty only when all three are, and queue() refuses that case.
  it.sample_id = first_non_empty(
      {text_field(session, "sample_id"), text_field(session, "patient_id"), text_field(session, "key")});
  it.patient_id = first_non_empty({text_field(session, "patient_id"), it.sample_id});
  it.patient_name = trimmed_text_field(session, "patient_name");
  it.birth_date = trimmed_text_field(session, "birth_date");
  it.gender = trimmed_text_field(session, "gender");
  it.phone = trimmed_text_field(session, "phone");
  it.doctor = trimmed_text_field(session, "doctor");
  it.test_code = unicode_upper(trim(test_code.empty() ? std::string_view("CBC") : test_code));
  it.updated_at = local_iso_seconds(clock);
  return it;
}

// Builds the key for forgiving lookups, where "AB-12" and "ab 12" both become "ab12". The original
// bytes of a kept character are copied whole, and lower-casing comes last, over the finished text.
// An id made only of punctuation gives "".
std::string loose_sample_key(std::string_view sample_id) {
  std::string kept;
  kept.reserve(sample_id.size());
  for (std::size_t i = 0; i < sample_id.size();) {
    const std::size_t from = i;
    const std::int32_t cp = next_utf8(sample_id, i);
    if (cp == '_' || is_unicode_letter(cp) || is_unicode_number(cp)) kept.append(sample_id.substr(from, i - from));
  }
  return unicode_lower(kept);
}

// ---------------------------------------------------------------- the store

WorklistStore::WorklistStore(fs::path file, const Clock* clock)
    : file_(std::move(file)), file_text_(file_.string()), clock_(clock) {}

const Clock& WorklistStore::clock() const { return clock_ ? *clock_ : global_clock(); }

std::size_t WorklistStore::parses() const {
  std::lock_guard lk(mu_);
  return parses_;
}

// The parsed store as the file stands: parsed again only when its stamp changed, or, for a file
// someone else wrote within the last second (a stamp that may not show a quick second write), when
// its bytes changed. Within one stamp scope the file is looked at once.
const WorklistStore::Cache& WorklistStore::current() const {
  const std::uint64_t epoch = file_stamp_epoch();
  const std::thread::id self = std::this_thread::get_id();
  // Within one stamp scope the file is not even statted again. Epoch 0 means that no scope is
  // open, and the thread must match because an equal number on another thread belongs to a
  // different scope.
  if (cache_.loaded && epoch != 0 && epoch == cache_.epoch && self == cache_.epoch_thread) return cache_;
  cache_.epoch_thread = self;
  const FileStamp st = file_stamp(file_text_);
  if (cache_.loaded && st == cache_.stamp && !cache_.confirm_bytes) {
    cache_.epoch = epoch;
    return cache_;
  }
  // Stays empty when the file is missing, is not a regular file or cannot be opened. For a missing
  // file take() gives the sound empty store; for one that is present, empty text fails to parse
  // and marks the copy damaged.
  std::string bytes;
  if (st.present && st.regular) {
    std::ifstream in(file_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) bytes.clear();
  }
  if (cache_.loaded && st == cache_.stamp && bytes == cache_.bytes) {
    // The bytes go on being compared while the file is younger than one second. If it was changed
    // 0.4 s ago, the next look outside this scope compares again; at 1.2 s this comparison is the
    // last and the stamp alone decides from then on.
    cache_.confirm_bytes = now_ns() - st.mtime_ns < 1'000'000'000;
    cache_.epoch = epoch;
    return cache_;
  }
  take(std::move(bytes), st, false);
  cache_.epoch = epoch;
  return cache_;
}

// Makes the cache describe the given bytes and stamp. With `own` set, cache_.store already holds
// what was just written, so it is neither parsed nor counted, and only the stamp, bytes, damage
// marks and index are renewed. Otherwise the store is rebuilt from the bytes.
void WorklistStore::take(std::string bytes, const FileStamp& st, bool own) const {
  Cache& c = cache_;
  c.loaded = true;
  c.stamp = st;
  c.confirm_bytes = !own && st.present && now_ns() - st.mtime_ns < 1'000'000'000;
  c.damaged = false;
  c.damage.clear();
  if (!own) {
    ++parses_;
    c.store = empty_store();
    if (st.present) {
      // The false turns parse exceptions off: bad text comes back as a discarded value, which is
      // recorded as damage instead of being thrown at a reader.
      ojson parsed = ojson::parse(bytes, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        c.damaged = true;
        c.damage = parsed.is_discarded() ? "not JSON" : "not a JSON object";
      } else {
        c.store = std::move(parsed);
        // A missing member is simply filled in and is no damage; only one of the wrong type is.
        // The sound member is kept, so a file with broken items still brings its history along.
        // When both are wrong, `damage` names the history.
        if (!c.store.contains("items")) c.store["items"] = ojson::object();
        if (!c.store.contains("history")) c.store["history"] = ojson::array();
        // What cannot be read as orders or events is kept aside for a person, not overwritten.
        if (!c.store["items"].is_object()) {
          c.damaged = true;
          c.damage = "items is not an object";
          c.store["items"] = ojson::object();
        }
        if (!c.store["history"].is_array()) {
          c.damaged = true;
          c.damage = "history is not an array";
          c.store["history"] = ojson::array();
        }
      }
    }
  }
  c.bytes = std::move(bytes);
  // Must follow every change of the store, since the index holds positions in `items`.
  index();
}

// Records positions instead of pointers. Entries that are not objects are left out of both maps
// but still counted by i, so a recorded place fits the container that order_at() reads.
void WorklistStore::index() const {
  cache_.exact.clear();
  cache_.loose.clear();
  const auto& items = cache_.store["items"].get_ref<const ojson::object_t&>();
  cache_.exact.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items.begin()[static_cast<std::ptrdiff_t>(i)].second.is_object()) continue;
    cache_.exact.emplace(items.begin()[static_cast<std::ptrdiff_t>(i)].first, i);
    std::string loose = loose_sample_key(items.begin()[static_cast<std::ptrdiff_t>(i)].first);
    if (!loose.empty()) cache_.loose.emplace(std::move(loose), i);  // the first in file order stays
  }
}

// `place` must come from the current index. The pointer is good only while the lock is held and
// the store is unchanged, which is why lookup() returns a copy.
const ojson* WorklistStore::order_at(std::size_t place) const {
  const auto& items = cache_.store["items"].get_ref<const ojson::object_t&>();
  return place < items.size() ? &items.begin()[static_cast<std::ptrdiff_t>(place)].second : nullptr;
}

ojson WorklistStore::load() const {
  std::lock_guard lk(mu_);
  return current().store;
}

// fn must not keep the reference after it returns, because a later refresh or update replaces the
// contents. A slow fn holds up the other users of this store.
void WorklistStore::read(const std::function<void(const ojson&)>& fn) const {
  std::lock_guard lk(mu_);
  fn(current().store);
}

std::optional<ojson> WorklistStore::lookup(std::string_view sample_id) const {
  const std::string id = trim(sample_id);
  if (id.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  const Cache& c = current();
  // The exact key goes first, so an order stored as "ab12" is found under its own name even if
  // "AB-12" stands earlier in the file and owns the loose key.
  if (auto it = c.exact.find(id); it != c.exact.end()) return *order_at(it->second);
  const std::string loose = loose_sample_key(id);
  if (loose.empty()) return std::nullopt;  // "---" must not find an order stored under "..."
  if (auto it = c.loose.find(loose); it != c.loose.end()) return *order_at(it->second);
  return std::nullopt;
}

// The key is taken as it stands, without the trimming or loose match of lookup(). It is the same
// test that mark_completed() applies before it writes.
bool WorklistStore::has_order(std::string_view key) const {
  std::lock_guard lk(mu_);
  const Cache& c = current();
  return c.exact.find(key) != c.exact.end();
}

namespace {
// Returns the new path, or an empty one when the move failed; write() then refuses to go on.
fs::path move_damaged_worklist(const fs::path& file, const std::string& damage) {
  fs::path bad = move_aside_bad(file);
  if (bad.empty())
    log_error("Worklist fayli o'qilmadi (" + damage + ") va ko'chirib bo'lmadi: " + file.string());
  else
    log_warning("Worklist fayli o'qilmadi (" + damage + "), " + bad.string() + " ga ko'chirildi");
  return bad;
}
}  // namespace

std::optional<DamagedFile> WorklistStore::set_aside_if_damaged() {
  std::lock_guard lk(mu_);
  const Cache& c = current();
  std::error_code ec;
  // The copy may still be marked damaged after the file itself has gone, and then there is nothing
  // to move.
  if (!c.damaged || !fs::exists(file_, ec)) return std::nullopt;
  DamagedFile found{file_, move_damaged_worklist(file_, c.damage), c.damage};
  // After a failed move the cache stays loaded and marked damaged, so the next write tries the
  // move again. The caller gets a result in both cases, with `kept_as` empty on failure.
  if (!found.kept_as.empty()) cache_.loaded = false;  // the file is gone: read as the empty store
  return found;
}

// Expects cache_.store as its argument, because the closing take() treats the copy in memory as
// the written content.
void WorklistStore::write(ojson& store) {
  // The text is made before anything on disk is touched, so a failure here leaves the old file in
  // its place.
  std::string text = dump_pretty(store);
  if (cache_.damaged) {
    std::error_code ec;
    if (fs::exists(file_, ec) && move_damaged_worklist(file_, cache_.damage).empty())
      throw WorklistError("cannot move the damaged worklist " + file_.string() + " aside");
  }
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
  write_text_atomic(file_, text);
  // The stamp is read after the write, so the next current() recognises the file as unchanged and
  // does not parse it.
  take(std::move(text), file_stamp(file_text_), true);
}

void WorklistStore::update(const std::function<bool(ojson&)>& change) {
  std::lock_guard lk(mu_);
  // Brings the copy and its index up to date first, so the change is applied to the file as it
  // stands and lambdas may consult cache_.exact.
  current();
  try {
    // A change that returns false must have left the store untouched: the cache is kept as it is,
    // and an edit made in it would reach the file with the next write.
    if (!change(cache_.store)) return;
    write(cache_.store);
  } catch (...) {
    cache_.loaded = false;  // memory may hold a change the file does not: read it again
    throw;
  }
}

WorklistItem WorklistStore::queue(const ojson& session, std::string_view test_code) {
  WorklistItem item = session_worklist_item(session, test_code, clock());
  if (item.sample_id.empty()) throw WorklistError(std::string(kSampleIdEmpty));
  const ojson order = item;
  update([&](ojson& store) {
    // Replaces the whole object, so the status, attempts, reply and completion time of an earlier
    // order with this id are dropped, unlike the marking methods, which keep keys they do not set.
    store["items"][item.sample_id] = order;
    append_event(store, event_of("queued", nullptr, {}, order));
    return true;
  });
  return item;
}

void WorklistStore::mark_pending(const WorklistItem& item, std::string_view error) {
  const ojson fields = item;
  update([&](ojson& store) {
    // An existing order is kept and overlaid field by field, so keys the item does not carry, such
    // as `sent_at`, survive.
    ojson& o = order_slot(store, item.sample_id, fields);
    for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = it.value();
    o["status"] = "pending";
    o["last_error"] = error;
    // Rewrites the stored count as an integer, or 0 when it is missing or no number; queuing for a
    // push is not itself an attempt.
    o["attempts"] = static_cast<long long>(number_or_zero(o, "attempts"));
    o["next_retry"] = 0;
    append_event(store, event_of("pending", "error", error, fields));
    return true;
  });
}

namespace {
bool is_completed(const ojson& order) {
  auto it = order.find("status");
  return it != order.end() && it->is_string() && it->get_ref<const std::string&>() == "completed";
}
}  // namespace

void WorklistStore::mark_sent(const ojson& pushed, std::string_view reply, bool keep_completed) {
  const std::string key = trimmed_text_field(pushed, "sample_id");
  if (key.empty()) throw WorklistError(std::string(kSampleIdEmpty));
  const std::string cut = cut_chars(reply, WORKLIST_REPLY_LIMIT);
  update([&](ojson& store) {
    ojson& o = order_slot(store, key, pushed);
    // Must be read before the loop below, since `pushed` may carry an older status that would hide
    // the completion. If the stored order is "completed" and the pushed copy says "pending", the
    // order keeps its status and `completed_at` while the reply and `sent_at` are still recorded.
    const bool completed = keep_completed && is_completed(o);
    for (auto it = pushed.begin(); it != pushed.end(); ++it)
      if (!completed || (it.key() != "status" && it.key() != "completed_at")) o[it.key()] = it.value();
    o["status"] = completed ? "completed" : "sent";
    o["sent_at"] = now_iso();
    o["last_error"] = "";
    o["reply"] = cut;
    append_event(store, event_of("pushed", "reply", cut, pushed));
    return true;
  });
}

void WorklistStore::mark_failed(const ojson& pushed, std::string_view error, long long retry_seconds,
                                bool keep_completed) {
  const std::string key = trimmed_text_field(pushed, "sample_id");
  if (key.empty()) throw WorklistError(std::string(kSampleIdEmpty));
  const double now = epoch_seconds(clock());
  update([&](ojson& store) {
    // `pushed` only fills a missing order here; an existing one keeps its fields, and just the
    // bookkeeping keys change.
    ojson& o = order_slot(store, key, pushed);
    // With 2 attempts stored this is the third: 3 is saved and also passed to the delay
    // calculation, so the wait depends on the failures so far. The count starts from 0 again once
    // queue() replaces the order.
    const long long attempts = static_cast<long long>(number_or_zero(o, "attempts")) + 1;
    if (!(keep_completed && is_completed(o))) o["status"] = "pending";
    o["last_error"] = error;
    o["attempts"] = attempts;
    o["next_retry"] = now + static_cast<double>(retry_delay_seconds(retry_seconds, attempts));
    return true;
  });
}

bool WorklistStore::mark_completed(std::string_view key, std::string_view at) {
  bool marked = false;
  update([&](ojson& store) {
    // Tested before operator[], which would create an entry for an unknown key. The index lists
    // object values only, so the assignments below have an object to work on. Returning false
    // leaves the file unwritten.
    if (cache_.exact.find(key) == cache_.exact.end()) return false;
    ojson& o = store["items"][std::string(key)];
    o["status"] = "completed";
    o["completed_at"] = at.empty() ? now_iso() : std::string(at);
    return marked = true;
  });
  return marked;
}

WorklistStore& worklist_store(const fs::path& file) {
  static std::mutex mu;
  static auto* stores = new std::map<fs::path, std::unique_ptr<WorklistStore>>();  // outlives every task
  std::error_code ec;
  // Different spellings of one path must lead to one store, or two locks and two copies would
  // serve the same file. weakly_canonical also accepts a path whose last parts do not exist yet;
  // if resolving fails, the plain normalised path is the key.
  fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (key.empty()) key = file.lexically_normal();
  std::lock_guard lk(mu);
  auto& slot = (*stores)[key];
  if (!slot) slot = std::make_unique<WorklistStore>(file);
  return *slot;
}

}  // namespace vx
