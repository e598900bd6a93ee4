/*
 * Stores result history as JSON lines and CSV, writes raw messages and attachments to new files,
 * and deletes files by age. History text is finished in memory first, from JSON objects or
 * straight from result items, and append_whole then adds it in one step; the append functions hold
 * the mutex of their kind of file around that call. For queued batches, take_drain moves chunks
 * out, history_lines turns them into both texts, and append_jsonl_text and append_csv_text store
 * them. Raw messages and attachments go through create_new_file, where the exclusive open settles
 * which name is free.
 */
#include "link/result_files.hpp"

#include "common/file_hash.hpp"
#include "common/image_sniff.hpp"
#include "common/log.hpp"

#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

// One lock per kind of file, each held for one file operation.
std::mutex g_jsonl_mu;
std::mutex g_csv_mu;
std::mutex g_raw_mu;

constexpr std::string_view kBom{"\xEF\xBB\xBF"};

[[noreturn]] void throw_errno(int e, const std::string& what, const fs::path& path) {
  throw std::system_error(e, std::generic_category(), what + " " + path.string());
}

// Owns one descriptor and closes it on every way out of the scope, a throw included. A negative
// number means there is nothing to close. Copying is deleted because two owners would close the
// same number twice, and release() hands the number over so the destructor leaves it alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  // write may take fewer bytes than offered, so the loop goes on from what was taken: of 10 bytes
  // with 6 accepted, the second call offers the last 4.
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // Interrupted before any byte was taken, so the offset still holds and the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// The descriptor is released before the result is known, so the destructor cannot close the number
// again when close fails. The result matters because some file systems report a delayed write
// error only at close.
void close_checked(Fd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0) throw_errno(errno, "cannot close", path);
}

// A file just created is only found after a crash once its folder's entry is on the disk too.
int sync_parent_folder(const fs::path& path) {
  // A bare file name has no parent part; its folder is the current one.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

// Appends `data` whole or not at all: a failed write is cut back to the old end of the file,
// so the history never holds half a line. A file that ends inside a line (a kill in the middle
// of an earlier write) gets `line_end` first, so the new lines start on their own. With `syncer`
// the lines are on the disk when it returns; a failed sync is cut back too, since the caller
// reports the lines as not stored and they come again.
void append_whole(const fs::path& path, const std::string& prefix_if_empty, std::string_view data,
                  std::string_view line_end = "\n", HistoryWriter* syncer = nullptr) {
  bool created = false;
  // The first open leaves out O_CREAT so that `created` can tell a new file from an old one; only
  // a new one needs its folder synced. Reading is asked for as well because the last byte is
  // looked at below.
  int raw_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (raw_fd < 0 && errno == ENOENT) {
    raw_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    created = raw_fd >= 0;
  }
  Fd fd(raw_fd);
  if (fd.get() < 0) throw_errno(errno, "cannot open", path);
  struct stat st {};
  // The size before the write decides three things: whether the prefix is due, where the last byte
  // is, and how far a failed write is cut back.
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot examine", path);
  std::string joined;
  std::string_view out = data;
  // The prefix joins the data in one buffer, so a failure takes both away again and no header is
  // left without its rows.
  if (st.st_size == 0 && !prefix_if_empty.empty()) {
    joined.reserve(prefix_if_empty.size() + data.size());
    joined.append(prefix_if_empty).append(data);
    out = joined;
  } else if (st.st_size > 0 && !data.empty()) {
    // Starts as a line feed so that a failed read adds nothing. For a file that holds only the 7
    // bytes {"a": 1 the byte at offset 6 is 1, so the line end goes in first.
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      joined.reserve(line_end.size() + data.size());
      joined.append(line_end).append(data);
      out = joined;
    }
  }
  int e = write_all(fd.get(), out);
  const char* what = "cannot write";
  if (e == 0 && syncer) {
    e = syncer->sync(fd.get());
    if (e == 0 && created) e = sync_parent_folder(path);
    what = "cannot sync";
  }
  if (e != 0) {
    // `e` keeps the first error, whatever errno ftruncate leaves. A file created by this call
    // stays behind with length zero, so the next append treats it as empty and writes the prefix
    // again.
    if (::ftruncate(fd.get(), st.st_size) != 0) {
      // Nothing more can be done; the error below still reaches the caller.
    }
    throw_errno(e, what, path);
  }
  close_checked(fd, path);
}

// Null pointers are passed over. If nothing is left the text is empty, and the caller returns
// before it locks or creates a file.
std::string json_lines(const std::vector<const ojson*>& objs) {
  std::string out;
  for (const ojson* o : objs) {
    if (!o) continue;
    out += dump_line(*o);
    out.push_back('\n');
  }
  return out;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b", while a b stays as it is.
void csv_field(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Strings go out without JSON quotes, and null gives the same empty field as a missing key.
// Numbers, arrays and objects are dumped as compact JSON, where the replace handler keeps invalid
// UTF-8 from throwing.
std::string csv_value(const ojson& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string csv_header_text(const std::vector<std::string>& headers) {
  // The mark goes in ahead of the first field and outside csv_field, so it stays the very first
  // bytes of the file even when that field is quoted.
  std::string out(kBom);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out.push_back(',');
    csv_field(out, headers[i]);
  }
  out += "\r\n";
  return out;
}

// Creates dir/stem+ext exclusively; on a clash tries stem_1+ext, stem_2+ext, ...
fs::path create_new_file(const fs::path& dir, const std::string& stem, const std::string& ext, std::string_view data) {
  // Allows one attempt to make the folder. If the open still reports a missing path after that,
  // the error is thrown instead of looping.
  bool made_dir = false;
  for (int n = 0; n < 100000; ++n) {
    fs::path p = dir / (n == 0 ? stem + ext : stem + "_" + std::to_string(n) + ext);
    // O_EXCL makes the check for a free name and the creation one step, so two writers, even in
    // different processes, cannot get the same file.
    int raw = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0) {
      int e = errno;
      if (e == EEXIST) continue;
      if (e == ENOENT && !made_dir) {
        made_dir = true;
        std::error_code ec;
        fs::create_directories(dir, ec);
        // Undoes the loop's increment so the same name is tried again: n goes from 0 to -1 and
        // back to 0, and the file keeps its plain stem instead of getting "_1".
        --n;
        continue;
      }
      throw_errno(e, "cannot create", p);
    }
    Fd fd(raw);
    int e = write_all(fd.get(), data);
    if (e == 0 && ::close(fd.release()) != 0) e = errno;
    if (e != 0) {
      std::error_code ec;
      // The file is removed so that a partial one is not taken for a complete message. The error
      // is already held in `e`, so the removal cannot change what is reported.
      fs::remove(p, ec);
      throw_errno(e, "cannot write", p);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // The file is already complete here, so a failure to form the absolute path falls back to the
    // path as given instead of throwing.
    return ec ? p : abs;
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name for " + (dir / (stem + ext)).string());
}

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

std::vector<std::string> result_csv_headers() {
  std::vector<std::string> out;
  for (auto name : ResultItem::field_names()) out.emplace_back(name);
  return out;
}

void append_jsonl(const fs::path& path, const ojson& obj) {
  // The line is built before the lock is taken, so other writers wait only for the file work.
  std::string line = dump_line(obj);
  line.push_back('\n');
  std::lock_guard lk(g_jsonl_mu);
  append_whole(path, {}, line);
}

void append_jsonl_lines(const fs::path& path, const std::vector<const ojson*>& objs) {
  std::string text = json_lines(objs);
  if (text.empty()) return;
  std::lock_guard lk(g_jsonl_mu);
  append_whole(path, {}, text);
}

// Gives one field per header, in header order; keys without a header are dropped. With headers a,
// b, c the row {"a": 1, "c": "x,y"} becomes 1,,"x,y" and a row that is not an object gives only
// the commas.
std::string csv_row(const ojson& row, const std::vector<std::string>& headers) {
  std::string out;
  out.reserve(256);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out.push_back(',');
    if (row.is_object()) {
      auto it = row.find(headers[i]);
      if (it != row.end()) csv_field(out, csv_value(*it));
    }
  }
  out += "\r\n";
  return out;
}

// With no data to add, only an empty or new file is changed; one that already has content keeps
// it, even if it ends inside a row.
void ensure_csv_header(const fs::path& path, const std::vector<std::string>& headers) {
  append_whole(path, csv_header_text(headers), {});
}

void append_csv(const fs::path& path, const ojson& row, const std::vector<std::string>& headers) {
  std::string line = csv_row(row, headers);
  std::lock_guard lk(g_csv_mu);
  append_whole(path, csv_header_text(headers), line, "\r\n");
}

void append_csv_rows(const fs::path& path, const std::vector<const ojson*>& rows,
                     const std::vector<std::string>& headers) {
  std::string text;
  for (const ojson* r : rows)
    if (r) text += csv_row(*r, headers);
  if (text.empty()) return;
  std::lock_guard lk(g_csv_mu);
  append_whole(path, csv_header_text(headers), text, "\r\n");
}

namespace {

// A drain's buffer larger than this is given back after the write instead of kept for the next.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

// A JSON string as nlohmann's dump writes it without ASCII escaping.
void json_string(std::string& out, std::string_view v) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. Plain characters are only passed over and then appended
  // in one piece: for ab"c the quote at index 2 copies ab and sets run to 3, and the last append
  // copies c.
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values; as negative chars they
    // would fall below 0x20 and be escaped.
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 15]);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

const std::string& item_csv_header() {
  static const std::string header = csv_header_text(result_csv_headers());
  return header;
}

}  // namespace

// Every field is checked before anything is appended, so the change to the general way never
// leaves half a line in `out`.
void append_jsonl_line(std::string& out, const ResultItem& item) {
  const auto fields = item.fields();
  for (const std::string* f : fields) {
    if (!is_valid_utf8(*f)) {
      // Text the analyzer sent broken goes the general way, which replaces what cannot be kept.
      ojson j;
      to_json(j, item);
      out += dump_line(j);
      out.push_back('\n');
      return;
    }
  }
  const auto& names = ResultItem::field_names();
  out.push_back('{');
  // Names and values are paired by index alone, so field_names() and fields() must keep the same
  // order.
  for (std::size_t i = 0; i < ResultItem::kFieldCount; ++i) {
    if (i) out += ", ";
    out.push_back('"');
    out.append(names[i]);  // plain ASCII names
    out += "\": ";
    json_string(out, *fields[i]);
  }
  out += "}\n";
}

// There is no lookup by header as in csv_row: the columns match item_csv_header() only while
// fields() and field_names() list the members in the same order.
void append_csv_row(std::string& out, const ResultItem& item) {
  bool first = true;
  for (const std::string* f : item.fields()) {
    if (!first) out.push_back(',');
    first = false;
    csv_field(out, *f);
  }
  out += "\r\n";
}

void history_lines(const ResultBatches& batches, std::string* jsonl, std::string* csv) {
  // Cleared even when there are no batches, so text from an earlier drain cannot be stored twice;
  // the append functions do nothing with empty text.
  if (jsonl) jsonl->clear();
  if (csv) csv->clear();
  for (const ResultBatch& batch : batches) {
    if (!batch) continue;
    for (const ResultItem& item : *batch) {
      if (jsonl) append_jsonl_line(*jsonl, item);
      if (csv) append_csv_row(*csv, item);
    }
  }
}

void append_jsonl_text(const fs::path& path, std::string_view lines, HistoryWriter* syncer) {
  if (lines.empty()) return;
  std::lock_guard lk(g_jsonl_mu);
  append_whole(path, {}, lines, "\n", syncer);
}

void append_csv_text(const fs::path& path, std::string_view rows, HistoryWriter* syncer) {
  if (rows.empty()) return;
  std::lock_guard lk(g_csv_mu);
  append_whole(path, item_csv_header(), rows, "\r\n", syncer);
}

// fdatasync also writes the metadata needed to read the data back, such as a grown file size, but
// may leave out timestamps. The error is returned, not thrown, so that append_whole can cut the
// file back first.
int HistoryWriter::sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

HistoryWriter& file_history_writer() {
  static HistoryWriter writer;
  return writer;
}

void trim_drain_buffer(std::string& buf) {
  // Swapping with a temporary frees the memory, which clear() would normally keep. The text is
  // lost with it, so call this after the write; a capacity of exactly 4 MiB is still kept.
  if (buf.capacity() > kKeptBufferBytes) std::string().swap(buf);
}

void take_drain(ResultBatches& queue, ResultBatches& out, std::size_t max_items) {
  out.clear();
  std::size_t items = 0, n = 0;
  // The limit is tested before a chunk is added, so the total may pass it: sizes 3, 4, 5 with a
  // limit of 6 take the first two, 7 items. The first chunk goes even when the limit is 0, which
  // keeps the queue moving, and a null chunk counts as no items.
  while (n < queue.size() && (n == 0 || items < max_items)) {
    if (queue[n]) items += queue[n]->size();
    ++n;
  }
  // When everything is taken the vectors trade places: no element is moved, and the queue carries
  // on with the cleared vector.
  if (n == queue.size()) {
    out.swap(queue);
    return;
  }
  const auto end = queue.begin() + static_cast<std::ptrdiff_t>(n);
  out.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
  // The moved chunks are null pointers now and must leave the queue before it is read again.
  queue.erase(queue.begin(), end);
}

std::string safe_addr_name(std::string_view addr) {
  std::string out;
  out.reserve(addr.size());
  bool in_run = false;
  for (char c : addr) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (ok) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

fs::path save_raw_message(const fs::path& raw_dir, std::string_view protocol, std::string_view addr,
                          std::string_view raw) {
  std::string stem = std::string(protocol) + "_" + safe_addr_name(addr) + "_" + compact_ts();
  std::lock_guard lk(g_raw_mu);
  return create_new_file(raw_dir, stem, ".bin", raw);
}

fs::path save_attachment_bytes(const fs::path& attachments_dir, std::string_view data, std::string_view declared_mime,
                               std::string_view prefix) {
  std::string ext = detect_file_extension(data, declared_mime);
  // An empty prefix passed on purpose gets the same word as the default argument, so the name
  // never starts with the underscore.
  std::string stem = std::string(prefix.empty() ? std::string_view("attachment") : prefix) + "_" + compact_ts();
  fs::path path = create_new_file(attachments_dir, stem, ext, data);
  // The window thread compares attachments by content: it learns the digest here, off its own
  // thread, from the bytes in hand instead of reading the file back.
  file_hash_cache().remember_written(path, sha256_hex(data));
  return path;
}

std::string detect_file_extension(std::string_view data, std::string_view declared_mime) {
  // The declared type is matched by substring and wins over the content: data starting with %PDF
  // but declared image/png is named .png. The leading bytes are looked at only when no declared
  // type matches.
  std::string mime = lower_ascii(trim_view(declared_mime));
  if (has(mime, "png")) return ".png";
  if (has(mime, "jpeg") || has(mime, "jpg")) return ".jpg";
  if (has(mime, "pdf")) return ".pdf";
  if (has(mime, "gif")) return ".gif";
  if (has(mime, "bmp")) return ".bmp";
  if (data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (data.starts_with("\xFF\xD8")) return ".jpg";
  if (data.starts_with("%PDF")) return ".pdf";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return ".gif";
  if (std::string ext = image_extension_of(data.substr(0, kImageSniffBytes)); !ext.empty()) return ext;
  return ".bin";
}

// Accepts text made only of the base64 alphabet and white space, with at least 48 characters
// besides the white space. One other character refuses it at once. The place of the padding is not
// examined, so true means likely, not decodable.
bool looks_like_base64(std::string_view value) {
  std::size_t count = 0;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_space(ch) || (c >= 0x1C && c <= 0x1F)) continue;
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
    ++count;
  }
  return count >= 48;
}

namespace {
int remove_old_files(const fs::path& directory, int max_days, const std::vector<std::string>& patterns,
                     std::chrono::system_clock::time_point now,
                     std::optional<std::chrono::system_clock::time_point> keep_from) {
  // Zero or a negative number of days turns the clean-up off.
  if (max_days <= 0) return 0;
  // Declared outside the try block, so files deleted before an exception are still counted.
  int deleted = 0;
  try {
    auto cutoff = now - std::chrono::hours(24) * max_days;
    // The kept moment can only move the cut-off back. With now at day 100 and 7 days the cut-off
    // is day 93; a run started on day 90 moves it to 90, and one started on day 99 leaves it at
    // 93.
    if (keep_from && *keep_from < cutoff) cutoff = *keep_from;
    std::error_code ec;
    fs::directory_iterator it(directory, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      bool match = patterns.empty();
      for (const auto& pat : patterns) {
        // FNM_PERIOD makes a leading dot match only a dot in the pattern, so "*" passes over
        // hidden files. An empty pattern list takes them in.
        if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) == 0) {
          match = true;
          break;
        }
      }
      if (!match) continue;
      std::error_code fec;
      if (!fs::is_regular_file(p, fec) || fec) continue;
      auto ft = fs::last_write_time(p, fec);
      // A file that vanished or cannot be examined is left out, and the loop goes on with the next
      // one.
      if (fec) continue;
      auto mtime = std::chrono::file_clock::to_sys(ft);
      if (mtime >= cutoff) continue;
      if (fs::remove(p, fec) && !fec) ++deleted;
    }
  } catch (...) {
    // Clean-up is best effort.
    log_caught({"Cleaning old files in ", directory.native(), " failed: "});
  }
  return deleted;
}
}  // namespace

int cleanup_old_files(const fs::path& directory, int max_days, const std::vector<std::string>& patterns) {
  return remove_old_files(directory, max_days, patterns, global_clock().wall_now(), std::nullopt);
}

// With the clock set a month ahead, the day limit alone would take captures written today;
// run_start holds the cut-off at the start of this run, and only older ones go.
int purge_raw_captures(const fs::path& raw_dir, int max_days, std::chrono::system_clock::time_point run_start,
                       const Clock& clock) {
  const auto now = clock.wall_now();
  // A file dated after now is past the cut-off anyway.
  const int deleted = remove_old_files(raw_dir, max_days, {}, now, run_start);
  if (deleted > 0) log_info("Old raw captures removed: " + std::to_string(deleted));
  return deleted;
}

}  // namespace vx
