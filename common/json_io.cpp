/*
 * Reads and writes JSON files with the order of keys kept. Reading goes from a size check through
 * the whole text to a SAX parser whose events build the ordered document; open and parse failures
 * land in JsonRead instead of being thrown. Writing dumps the document and either replaces the
 * file by rename or rewrites it in place, and throws on failure. The functions that write or move
 * a file call note_file_written(), so stamps remembered on this thread do not outlive the change.
 */
#include "common/json_io.hpp"

#include "common/file_stamp.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace vx {
namespace fs = std::filesystem;

// Invalid UTF-8 is replaced in the output; the library's default handler would throw on it.
std::string dump_pretty(const ojson& j) { return j.dump(2, ' ', false, ojson::error_handler_t::replace); }

namespace {
// Calls itself for each nested value and puts a blank after each comma and colon, as in {"a": [1,
// 2]}. Keys and plain values go through dump(), which adds the quotes and escapes.
void dump_line_into(const ojson& j, std::string& out) {
  if (j.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += ojson(it.key()).dump(-1, ' ', false, ojson::error_handler_t::replace);
      out += ": ";
      dump_line_into(it.value(), out);
    }
    out.push_back('}');
  } else if (j.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& v : j) {
      if (!first) out += ", ";
      first = false;
      dump_line_into(v, out);
    }
    out.push_back(']');
  } else {
    out += j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
}

std::string unique_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%016llx", static_cast<int>(getpid()), static_cast<unsigned long long>(rng()));
  return buf;
}

void write_file_fd(const fs::path& path, const std::string& data, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    }
    off += static_cast<std::size_t>(n);
  }
  // EINVAL means that the target does not support syncing, as with a pipe, so it does not count as
  // a failed write.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot flush " + path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path.string());
}
}  // namespace

namespace {
// Builds the document as ojson::parse does (a repeated key keeps its first place and takes the
// last value), but finds the keys of a large object through an index: the ordered object looks
// for a key from its start, so a store of many records would cost their square to read.
class OrderedDomBuilder final : public nlohmann::json_sax<ojson> {
 public:
  explicit OrderedDomBuilder(ojson& root) : root_(root) {}

  bool null() override { return put(ojson(nullptr)); }
  bool boolean(bool v) override { return put(ojson(v)); }
  bool number_integer(number_integer_t v) override { return put(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(ojson(v)); }
  bool string(string_t& v) override { return put(ojson(std::move(v))); }
  bool binary(binary_t& v) override { return put(ojson::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(ojson::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ojson::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Held until the value arrives: put() files the value under this key before an inner object
    // can bring its own keys.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // value points into the parent container. It stays valid because the parent gets no new element
  // until this one is closed.
  struct Open {
    ojson* value;
    std::unordered_map<std::string, std::size_t> places;  // made once the object is large
  };

  ojson* put(ojson&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& list = top.value->get_ref<ojson::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    auto& fields = top.value->get_ref<ojson::object_t&>();
    // Below 16 fields a plain scan is used. The index is first built when a key arrives with 16
    // fields already held, covering positions 0 to 15; after that each new key adds its own. It
    // holds positions, not pointers, because the fields move in memory as the object grows.
    if (fields.size() < kIndexFrom) {
      for (auto& [k, held] : fields)
        if (k == key_) return &(held = std::move(v));
    } else {
      if (top.places.empty())
        for (std::size_t i = 0; i < fields.size(); ++i)
          top.places.emplace((fields.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      if (auto it = top.places.find(key_); it != top.places.end())
        return &((fields.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v));
      // This copy of the key must be made before key_ is moved into the new field.
      top.places.emplace(key_, fields.size());
    }
    fields.emplace_back(std::move(key_), std::move(v));  // the keys are told apart above
    return &fields.back().second;
  }
  bool open(ojson&& empty) {
    ojson* at = put(std::move(empty));
    open_.push_back(Open{at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  ojson& root_;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};
}  // namespace

ojson parse_json_text(std::string_view text) {
  ojson out;
  OrderedDomBuilder builder(out);
  // The last argument asks for strict parsing: text left over after the document is an error.
  if (!ojson::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true))
    throw std::runtime_error(builder.error().empty() ? std::string("cannot parse") : builder.error());
  return out;
}

std::string dump_line(const ojson& j) {
  std::string out;
  out.reserve(512);
  dump_line_into(j, out);
  return out;
}

JsonRead read_json_file(const fs::path& path, std::uintmax_t max_bytes) {
  JsonRead r;
  const FileStamp stamp = file_stamp(path.string());
  if (!stamp.present) return r;
  r.existed = true;
  // A file of exactly max_bytes is still read. existed stays true, which tells an oversized file
  // from a missing one.
  if (stamp.regular && static_cast<std::uintmax_t>(stamp.size) > max_bytes) {
    r.too_large = true;
    r.error = "too large to be read: " + std::to_string(stamp.size) + " bytes, at most " + std::to_string(max_bytes);
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = "cannot open " + path.string();
    return r;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  try {
    r.value = parse_json_text(text);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// The temporary file lies in the target's folder, so the rename stays within one file system and
// swaps the contents in one step: a reader sees the old text or the new, not a part. When the
// write or the rename fails, the target keeps its old contents and the error is passed on.
void write_text_atomic(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp-" + unique_suffix();
  try {
    write_file_fd(tmp, text, O_WRONLY | O_CREAT | O_EXCL);
    fs::rename(tmp, path);
    note_file_written();
  } catch (...) {
    note_file_written();
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

void write_json_atomic(const fs::path& path, const ojson& j) { write_text_atomic(path, dump_pretty(j)); }

// Keeps an existing file's inode, unlike the rename. The file is emptied on opening, so a failed
// write can leave it incomplete. The dump is made before that, and Noted runs on return and on a
// throw alike.
void write_json_in_place(const fs::path& path, const ojson& j) {
  struct Noted {
    ~Noted() { note_file_written(); }
  } noted;
  write_file_fd(path, dump_pretty(j), O_WRONLY | O_CREAT | O_TRUNC);
}

// An empty result means that the rename failed and nothing was moved.
fs::path move_aside_bad(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad-" + compact_ts();
  std::error_code ec;
  fs::rename(path, bad, ec);
  note_file_written();
  if (ec) return {};
  return bad;
}

// An empty result means either that the read did not stop at the size limit or that the move
// failed; only the second is logged.
fs::path set_aside_oversized(const fs::path& path, const JsonRead& read, std::string_view what) {
  if (!read.too_large) return {};
  fs::path kept = move_aside_bad(path);
  if (kept.empty())
    log_warning(std::string(what) + " " + path.string() + " is " + read.error + "; not read, defaults used");
  else
    log_warning(std::string(what) + " " + path.string() + " is " + read.error + "; moved aside to " + kept.string() +
                ", defaults used");
  return kept;
}

// Merges the top level only: defaults {"a":1,"b":{"x":1,"y":2}} with stored {"b":{"x":5},"c":3}
// give {"a":1,"b":{"x":5},"c":3}, the inner object being taken whole. Stored values are moved out,
// so the caller must not rely on them afterwards.
ojson merge_defaults(const ojson& defaults, ojson&& stored) {
  if (!stored.is_object()) return defaults;
  ojson out = defaults;
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

ojson merge_defaults(const ojson& defaults, const ojson& stored) {
  if (!stored.is_object()) return defaults;
  ojson out = defaults;
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace vx
