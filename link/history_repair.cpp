#include "link/history_repair.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "link/history_lines.hpp"
#include "link/result_files.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

// A line longer than this is no line the history writer makes: the search for its start gives up.
constexpr off_t kLongestLine = off_t{16} << 20;
// How much of each history file's end is read to bring the CSV level. A killed run leaves at most
// one drain of the persistence worker behind, far less than this.
constexpr off_t kJsonlWindow = off_t{4} << 20;
constexpr off_t kCsvWindow = off_t{4} << 20;
// Rows compared to place the CSV's end among the JSONL's lines: enough that repeated identical
// results do not pass for the end.
constexpr std::size_t kRowsCompared = 16;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool read_at(int fd, off_t at, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Where the line holding the bytes just before `end` starts: one past the last line feed before
// `end`, or 0. Nothing when no line feed is found within kLongestLine bytes.
std::optional<off_t> line_start_before(int fd, off_t end) {
  constexpr off_t kBlock = 64 * 1024;
  std::string block;
  off_t hi = end;
  while (hi > 0) {
    if (end - hi >= kLongestLine) return std::nullopt;
    const off_t lo = std::max<off_t>(0, hi - kBlock);
    if (!read_at(fd, lo, static_cast<std::size_t>(hi - lo), block)) return std::nullopt;
    const auto nl = block.rfind('\n');
    if (nl != std::string::npos) return lo + static_cast<off_t>(nl) + 1;
    hi = lo;
  }
  return 0;
}

bool is_record_line(std::string_view line) {
  ojson rec;
  return parse_history_line(line, rec);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The bytes from `start` on go to a side file, then are cut from the file. Nothing is cut when
// the side file could not be written.
fs::path set_aside(const fs::path& path, int fd, off_t start, std::string_view bytes) {
  fs::path side = path;
  side += ".torn-" + compact_ts();
  try {
    write_text_atomic(side, std::string(bytes));
  } catch (const std::exception& e) {
    log_warning("A torn last line of " + path.string() + " could not be set aside (" + e.what() + "); left in place");
    return {};
  }
  if (::ftruncate(fd, start) != 0 || ::fsync(fd) != 0) {
    log_warning("A torn last line of " + path.string() + " was copied to " + side.string() +
                " but could not be cut from the file: " + std::error_code(errno, std::generic_category()).message());
    return {};
  }
  log_warning("A torn last line of " + path.string() + " (" + std::to_string(bytes.size()) +
              " bytes) was set aside in " + side.string());
  return side;
}

void repair_jsonl_tail(const fs::path& path, HistoryRepair& out) {
  Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (f.fd < 0) return;
  const off_t size = size_of(f.fd);
  if (size <= 0) return;
  std::string last;
  if (!read_at(f.fd, size - 1, 1, last)) return;
  const bool closed = last[0] == '\n';
  const std::optional<off_t> start = line_start_before(f.fd, closed ? size - 1 : size);
  if (!start) {
    log_warning("The last line of " + path.string() + " is too long to look at; left as it is");
    return;
  }
  std::string line;
  if (!read_at(f.fd, *start, static_cast<std::size_t>(size - *start), line)) return;
  const std::string_view body = closed ? std::string_view(line).substr(0, line.size() - 1) : std::string_view(line);
  if (closed && (body.empty() || blank(body))) return;
  if (is_record_line(body)) {
    if (closed) return;
    // Whole but for its line feed: the line is kept and closed.
    const ssize_t w = ::pwrite(f.fd, "\n", 1, size);
    if (w == 1 && ::fsync(f.fd) == 0)
      out.jsonl_line_closed = true;
    else
      log_warning("The last line of " + path.string() + " could not be closed with a line feed");
    return;
  }
  out.jsonl_torn = set_aside(path, f.fd, *start, line);
}

void repair_csv_tail(const fs::path& path, HistoryRepair& out) {
  Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (f.fd < 0) return;
  const off_t size = size_of(f.fd);
  if (size <= 0) return;
  std::string end;
  if (!read_at(f.fd, std::max<off_t>(0, size - 2), static_cast<std::size_t>(std::min<off_t>(2, size)), end)) return;
  if (!end.empty() && end.back() == '\n') return;  // a row ends there
  const std::optional<off_t> start = line_start_before(f.fd, size);
  if (!start) {
    log_warning("The last row of " + path.string() + " is too long to look at; left as it is");
    return;
  }
  std::string row;
  if (!read_at(f.fd, *start, static_cast<std::size_t>(size - *start), row)) return;
  out.csv_torn = set_aside(path, f.fd, *start, row);
}

std::string csv_header() {
  std::string h = "\xEF\xBB\xBF";
  const auto names = result_csv_headers();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) h.push_back(',');
    h += names[i];
  }
  return h + "\r\n";
}

// The JSONL's last lines as CSV rows, newest first, made only as far back as they are asked for.
class RowsFromEnd {
 public:
  RowsFromEnd(std::string text, bool from_file_start) : text_(std::move(text)), pos_(text_.size()) {
    if (!from_file_start) {
      // The window begins inside a line: that line is not taken.
      const auto nl = text_.find('\n');
      first_ = nl == std::string::npos ? text_.size() : nl + 1;
    }
  }
  // The k-th row from the end (0: the newest), or null past the window's first line.
  const std::string* at(std::size_t k) {
    while (rows_.size() <= k && pos_ > first_) {
      std::size_t end = pos_;
      if (end > first_ && text_[end - 1] == '\n') --end;
      std::size_t start = end;
      while (start > first_ && text_[start - 1] != '\n') --start;
      pos_ = start;
      ojson rec;
      const std::string_view line(text_.data() + start, end - start);
      if (!line.empty() && parse_history_line(line, rec)) rows_.push_back(csv_row(rec, headers_));
    }
    return k < rows_.size() ? &rows_[k] : nullptr;
  }

 private:
  std::string text_;
  std::size_t pos_;
  std::size_t first_ = 0;
  std::vector<std::string> rows_;
  const std::vector<std::string> headers_ = result_csv_headers();
};

// Whether the CSV's end is the rows `k` .. `k + n - 1` from the JSONL's end, compared back from the
// CSV's last byte; a tail that runs out after a whole row has matched counts as a match.
bool csv_ends_with(const std::string& csv, bool csv_whole, RowsFromEnd& rows, std::size_t k, std::size_t n) {
  std::size_t pos = csv.size();
  for (std::size_t j = 0; j < n; ++j) {
    const std::string* row = rows.at(k + j);
    if (row->size() > pos) return !csv_whole && j > 0;
    if (csv.compare(pos - row->size(), row->size(), *row) != 0) return false;
    pos -= row->size();
  }
  return true;
}

void level_csv(const DataDir& dd, HistoryRepair& out) {
  Fd jf(::open(dd.results_jsonl().c_str(), O_RDONLY | O_CLOEXEC));
  if (jf.fd < 0) return;
  const off_t jsize = size_of(jf.fd);
  if (jsize <= 0) return;
  const off_t jfrom = std::max<off_t>(0, jsize - kJsonlWindow);
  std::string jtext;
  if (!read_at(jf.fd, jfrom, static_cast<std::size_t>(jsize - jfrom), jtext)) return;
  RowsFromEnd rows(std::move(jtext), jfrom == 0);

  std::string csv;
  bool csv_whole = true;
  {
    Fd cf(::open(dd.results_csv().c_str(), O_RDONLY | O_CLOEXEC));
    if (cf.fd >= 0) {
      const off_t csize = size_of(cf.fd);
      const off_t cfrom = std::max<off_t>(0, csize - kCsvWindow);
      csv_whole = cfrom == 0;
      if (csize > 0 && !read_at(cf.fd, cfrom, static_cast<std::size_t>(csize - cfrom), csv)) return;
    }
  }
  const bool csv_has_rows = !(csv.empty() || (csv_whole && csv == csv_header()));

  // Both files whole in the windows: the CSV is the header and the rows of the JSONL's first
  // lines, found by its size and then compared, so identical results are counted right.
  std::optional<std::size_t> missing;
  if (jfrom == 0 && csv_whole && csv_has_rows) {
    std::size_t all = 0;
    while (rows.at(all)) ++all;
    const std::string header = csv_header();
    std::size_t size = header.size();
    for (std::size_t held = 0; held <= all && size <= csv.size(); ++held) {
      if (size == csv.size()) {
        if (csv.compare(0, header.size(), header) == 0 && csv_ends_with(csv, true, rows, all - held, held))
          missing = all - held;
        break;
      }
      if (held < all) size += rows.at(all - 1 - held)->size();
    }
  }
  // Else the fewest JSONL lines missing from the CSV's end that make its end match.
  for (std::size_t k = 0; !missing && rows.at(k); ++k) {
    std::size_t n = 0;
    while (n < kRowsCompared && rows.at(k + n)) ++n;
    if (csv_has_rows && csv_ends_with(csv, csv_whole, rows, k, n)) {
      missing = k;
      break;
    }
  }
  // None of the window's lines in the CSV: all of them are missing, but only when the window is
  // the whole JSONL and the CSV holds no row at all.
  if (!missing && !csv_has_rows && jfrom == 0) {
    std::size_t all = 0;
    while (rows.at(all)) ++all;
    missing = all;
  }
  if (!missing) {
    out.csv_unmatched = true;
    log_warning("The end of " + dd.results_csv().string() + " matches none of the last lines of " +
                dd.results_jsonl().string() + "; the CSV is left as it is");
    return;
  }
  if (*missing == 0) return;
  std::string text;
  for (std::size_t k = *missing; k-- > 0;) text += *rows.at(k);
  try {
    append_csv_text(dd.results_csv(), text);
  } catch (const std::exception& e) {
    log_warning("The CSV could not be brought level with the JSONL: " + std::string(e.what()));
    return;
  }
  out.csv_rows_added = *missing;
  log_info(std::to_string(*missing) + " results of " + dd.results_jsonl().string() + " missing from " +
           dd.results_csv().string() + " were added to it");
}

}  // namespace

HistoryRepair repair_history_files(const DataDir& dd, bool level_csv_rows) {
  HistoryRepair out;
  try {
    repair_jsonl_tail(dd.results_jsonl(), out);
    repair_csv_tail(dd.results_csv(), out);
    if (level_csv_rows) level_csv(dd, out);
  } catch (...) {
    log_caught("Repairing the results history");
  }
  return out;
}

int remove_store_temporaries(const DataDir& dd) {
  const fs::path stores[] = {dd.config_file(),        dd.worklist_file(),         dd.profiles_file(),
                             dd.prefs_file(),         dd.workspace_file(),        dd.cards_file(),
                             dd.notifications_file(), dd.result_ui_config_file(), dd.ui_prefs_file()};
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dd.root, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const bool ours = std::any_of(std::begin(stores), std::end(stores), [&](const fs::path& store) {
      return name.starts_with(store.filename().string() + ".tmp-");
    });
    std::error_code fec;
    if (!ours || !it->is_regular_file(fec) || fec) continue;
    if (fs::remove(it->path(), fec) && !fec) ++removed;
  }
  if (removed > 0) log_info("Temporary store files left by an earlier run removed: " + std::to_string(removed));
  return removed;
}

}  // namespace vx
