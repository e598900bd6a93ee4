#pragma once
// The analyzer worklist: one order per sample id in "vexal_analyzer_worklist.json", with a short
// history of what happened to the orders. Read per result row and per query, so the file is parsed
// again only when it changed; every change is one read-change-write under the store's lock.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/file_stamp.hpp"
#include "common/json_io.hpp"
#include "common/records.hpp"

namespace vx {

inline constexpr std::size_t WORKLIST_HISTORY_LIMIT = 500;
inline constexpr std::size_t WORKLIST_REPLY_LIMIT = 300;  // characters of a stored reply
inline constexpr std::string_view kSampleIdEmpty = "Sample ID bo\u2018sh";

// The order proper, as built from a session; bookkeeping keys live beside it in the stored object.
struct WorklistItem {
  std::string sample_id, patient_id, patient_name, birth_date, gender, phone, doctor, test_code, updated_at;
  bool operator==(const WorklistItem&) const = default;
};
void to_json(ojson& j, const WorklistItem& item);    // the nine fields, in their order
void from_json(const ojson& j, WorklistItem& item);  // texts by the record rule; missing ones ""

// Local time to the second, "2026-06-05T09:06:16".
std::string local_iso_seconds(const Clock& clock);
// The order of a session: sample id (else patient id, else the session key), patient id (else the
// sample id), the patient fields, the test code ("CBC" when empty) upper-cased; all trimmed.
WorklistItem session_worklist_item(const ojson& session, std::string_view test_code, const Clock& clock);
// A sample id with every character that is no letter, digit or underscore removed, lower-cased.
std::string loose_sample_key(std::string_view sample_id);

class WorklistError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorklistStore {
 public:
  // `clock` stamps the time fields (nullptr: the global clock at each use).
  explicit WorklistStore(std::filesystem::path file, const Clock* clock = nullptr);
  WorklistStore(const WorklistStore&) = delete;
  WorklistStore& operator=(const WorklistStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // A copy of the store: `version`, `items` (an object) and `history` (an array) always present.
  // A missing or unreadable file reads as the empty store.
  ojson load() const;
  // The stored order of the sample id: the exact key, else the first whose loose key is equal.
  // Nothing for an id that is empty once trimmed, and no loose match when its loose key is empty.
  std::optional<ojson> lookup(std::string_view sample_id) const;
  // Whether an order is stored under exactly this key (no copy).
  bool has_order(std::string_view key) const;
  // Calls fn with the store under the lock, without a copy.
  void read(const std::function<void(const ojson& store)>& fn) const;

  // Builds the order of a session and stores it in place of any order of its sample id, with a
  // "queued" event. Throws WorklistError(kSampleIdEmpty) without a sample id; write errors propagate.
  WorklistItem queue(const ojson& session, std::string_view test_code = "CBC");
  // The order put in place when missing and refreshed from `item`: "pending", `last_error`,
  // the stored attempts, `next_retry` 0; a "pending" event.
  void mark_pending(const WorklistItem& item, std::string_view error = {});
  // A delivered push: the order refreshed from the pushed one, "sent", `sent_at`, the reply; a
  // "pushed" event with the reply. With `keep_completed` (the retry), an order whose results came
  // meanwhile stays "completed".
  void mark_sent(const ojson& pushed, std::string_view reply, bool keep_completed = false);
  // A failed push: "pending", `last_error`, attempts + 1 and the next retry min(300, S x attempts
  // taken between 1 and 6) seconds ahead; no event. `keep_completed` as for mark_sent.
  void mark_failed(const ojson& pushed, std::string_view error, long long retry_seconds, bool keep_completed = false);
  // A result row for the exact key: "completed" and `completed_at` (`at`, else now); false
  // (nothing written) when no order is stored under the key.
  bool mark_completed(std::string_view key, std::string_view at = {});

  // One read-change-write under the lock; `change` returns false to write nothing. A file that was
  // found damaged is moved aside ("<name>.bad-<compact_ts>", logged) before the write.
  void update(const std::function<bool(ojson& store)>& change);

  // At start: a file that cannot be read as a store is moved aside and logged at once (its orders
  // would otherwise be read as none and lost with the next write), and the store reads as empty.
  // Nothing for a sound or missing file.
  std::optional<DamagedFile> set_aside_if_damaged();

  // How often the file was parsed (tests and the benchmark).
  std::size_t parses() const;

 private:
  struct Cache {
    bool loaded = false;
    FileStamp stamp;
    bool confirm_bytes = false;    // written by someone else within the last second: compare the bytes
    std::uint64_t epoch = 0;       // the stamp scope in which it was last confirmed, of this thread:
    std::thread::id epoch_thread;  // scopes count per thread
    std::string bytes;
    ojson store;
    bool damaged = false;
    std::string damage;
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
    Index exact;  // key -> place in items (object values)
    Index loose;  // loose key -> first such place
  };
  const Cache& current() const;
  void take(std::string bytes, const FileStamp& stamp, bool own) const;
  void index() const;
  void write(ojson& store);
  const Clock& clock() const;
  std::string now_iso() const { return local_iso_seconds(clock()); }
  const ojson* order_at(std::size_t place) const;

  std::filesystem::path file_;
  std::string file_text_;  // the path as stat takes it, made once
  const Clock* clock_;
  mutable std::recursive_mutex mu_;
  mutable Cache cache_;
  mutable std::size_t parses_ = 0;
};

// The one store of a worklist file in this process, shared by the window, the push tasks and the
// listener, so that they share its lock and its parsed copy. Never destroyed.
WorklistStore& worklist_store(const std::filesystem::path& file);

}  // namespace vx
