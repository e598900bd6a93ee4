#pragma once
// Results history (JSONL and CSV), raw captures and decoded attachments.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/records.hpp"

namespace vx {

// The sixteen ResultItem field names, the CSV header.
std::vector<std::string> result_csv_headers();

// Under the JSONL lock: one line, keys in order, ", " and ": " separators, non-ASCII as is.
void append_jsonl(const std::filesystem::path& path, const ojson& obj);
// Several lines in one write (the persistence worker's batches).
void append_jsonl_lines(const std::filesystem::path& path, const std::vector<const ojson*>& objs);
void ensure_csv_header(const std::filesystem::path& path, const std::vector<std::string>& headers);
// Under the CSV lock: header when missing or empty (with a byte order mark), then one CRLF row.
void append_csv(const std::filesystem::path& path, const ojson& row, const std::vector<std::string>& headers);
void append_csv_rows(const std::filesystem::path& path, const std::vector<const ojson*>& rows,
                     const std::vector<std::string>& headers);
std::string csv_row(const ojson& row, const std::vector<std::string>& headers);  // with CRLF

// The history lines of result items, straight from the items: byte for byte what append_jsonl and
// append_csv write for the items' JSON, without building it.
void append_jsonl_line(std::string& out, const ResultItem& item);  // with LF
void append_csv_row(std::string& out, const ResultItem& item);     // with CRLF, columns in field order

// A chunk's items, read only: the window's feeder and the persistence worker share them.
using ResultBatch = std::shared_ptr<const std::vector<ResultItem>>;
using ResultBatches = std::vector<ResultBatch>;

// The persistence worker's drain: the lines of every item of every batch, in order, for both files
// made in one pass over the items (each item is read once, while it is still in cache), then one
// append per file. A null buffer is skipped; the buffers are cleared first and reused from drain
// to drain.
void history_lines(const ResultBatches& batches, std::string* jsonl, std::string* csv);
class HistoryWriter;
// Whole or not at all, as above; the CSV gets its header first when it is missing or empty. With
// `syncer` the lines are on the disk when it returns (its sync step), else it throws and the file
// is as it was.
void append_jsonl_text(const std::filesystem::path& path, std::string_view lines, HistoryWriter* syncer = nullptr);
void append_csv_text(const std::filesystem::path& path, std::string_view rows, HistoryWriter* syncer = nullptr);
// Where the persistence worker's appends go: the two history files by default; a test puts a
// writer of its own in their place (one that fails, or whose sync is slow or fails, for example).
// The JSONL append is synced to the disk before it returns: it is the history replayed at start,
// and what an acknowledgement waits for. The CSV, an export written right after it, is not: a
// second sync per drain would double the wait (about 200 us each on an ext4 disk) for rows the
// JSONL already holds.
class HistoryWriter {
 public:
  virtual ~HistoryWriter() = default;
  virtual void append_jsonl(const std::filesystem::path& path, std::string_view lines) {
    append_jsonl_text(path, lines, this);
  }
  virtual void append_csv(const std::filesystem::path& path, std::string_view rows) { append_csv_text(path, rows); }
  // The appends' sync step on the open file: 0 or an errno.
  virtual int sync(int fd);
};
HistoryWriter& file_history_writer();
// A buffer grown past what a usual drain needs is given back instead of kept.
void trim_drain_buffer(std::string& buf);
// Moves the oldest chunks of `queue` into `out` (cleared first), in their order: whole chunks until
// they hold `max_items` items or more, at least one chunk. The rest stays queued in its order.
void take_drain(ResultBatches& queue, ResultBatches& out, std::size_t max_items);

// Creates a new file (never overwriting one: "_1", "_2", ... before the extension on a clash).
// Returns the absolute path. Throws on file errors.
std::filesystem::path save_raw_message(const std::filesystem::path& raw_dir, std::string_view protocol,
                                       std::string_view addr, std::string_view raw);
std::filesystem::path save_attachment_bytes(const std::filesystem::path& attachments_dir, std::string_view data,
                                            std::string_view declared_mime = "",
                                            std::string_view prefix = "attachment");
std::string detect_file_extension(std::string_view data, std::string_view declared_mime);
bool looks_like_base64(std::string_view value);
std::string safe_addr_name(std::string_view addr);

// Deletes regular files in `directory` (not sub-folders) older than max_days; never throws.
// An empty pattern list means every name; patterns are shell-style globs.
int cleanup_old_files(const std::filesystem::path& directory, int max_days,
                      const std::vector<std::string>& patterns = {});
// The raw captures older than max_days by `clock`, logged with their number when any went. A
// capture written since `run_start`, or dated after now, is kept whatever the clock says: a clock
// set ahead must not take the captures of the day.
int purge_raw_captures(const std::filesystem::path& raw_dir, int max_days,
                       std::chrono::system_clock::time_point run_start, const Clock& clock);

}  // namespace vx
