#include "link/history_lines.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/records.hpp"
#include "common/sessions.hpp"
#include "common/text.hpp"

namespace vx {

namespace {

// The four fields the key is made of, taken from the top level of a line without building the
// whole record; anything unusual in them (a nested value) leaves the line to the full parse.
class KeyFields final : public nlohmann::json_sax<ojson> {
 public:
  enum Field { kSample, kPatient, kSource, kControl, kStamp, kNone };
  ojson values[5];
  bool nested_value = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_is_object_ = false;
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = field_of(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }
  bool object_read() const { return !failed_ && top_is_object_ && seen_top_; }

 private:
  static Field field_of(const std::string& k) {
    if (k == "sample_id") return kSample;
    if (k == "patient_id") return kPatient;
    if (k == "source_addr") return kSource;
    if (k == "message_control_id") return kControl;
    if (k == "timestamp") return kStamp;
    return kNone;
  }
  template <class V>
  bool scalar(V&& v) {
    if (depth_ == 0) top_is_object_ = false;
    if (depth_ == 1 && field_ != kNone) values[field_] = ojson(std::forward<V>(v));
    return true;
  }
  bool open() {
    if (depth_ == 0) seen_top_ = true;
    if (depth_ == 1 && field_ != kNone) nested_value = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  Field field_ = kNone;
  bool failed_ = false;
  bool top_is_object_ = true;
  bool seen_top_ = false;
};

// The line's own time stamp names its session, as grouping does; one without a digit names none,
// since grouping named it after the time of grouping.
std::optional<std::string> key_of(const ojson& sample, const ojson& patient, const ojson& source, const ojson& control,
                                  const ojson& stamp) {
  return session_key(
      {text_value(sample), text_value(patient), text_value(source), text_value(control), text_value(stamp)},
      UndatedKey::none);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::size_t kBlock = 1 << 20;

// Where the newest `lines` lines begin.
bool window_start(std::FILE* f, long long size, std::size_t lines, long long& start) {
  start = 0;
  if (size <= 0 || lines == 0) return true;
  std::string block(kBlock, '\0');
  long long end = size;
  bool skip_terminator = true;  // an LF that ends the file ends the last line; it starts none
  std::size_t counted = 1;      // the last line
  while (end > 0) {
    const long long from = end > static_cast<long long>(kBlock) ? end - static_cast<long long>(kBlock) : 0;
    const std::size_t n = static_cast<std::size_t>(end - from);
    if (std::fseek(f, from, SEEK_SET) != 0 || std::fread(block.data(), 1, n, f) != n) return false;
    for (std::size_t i = n; i-- > 0;) {
      if (block[i] != '\n') {
        skip_terminator = false;
        continue;
      }
      if (skip_terminator) {
        skip_terminator = false;
        continue;
      }
      if (counted == lines) {
        start = from + static_cast<long long>(i) + 1;
        return true;
      }
      ++counted;
    }
    end = from;
  }
  return true;
}

// Calls fn(line, offset) for every line in [from, to), read a block at a time.
template <class Fn>
bool each_line(std::FILE* f, long long from, long long to, Fn&& fn) {
  if (std::fseek(f, from, SEEK_SET) != 0) return false;
  std::string block(kBlock, '\0');
  std::string carry;  // a line cut by the end of a block
  long long carry_at = from;
  long long pos = from;
  while (pos < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(to - pos, static_cast<long long>(kBlock)));
    const std::size_t n = std::fread(block.data(), 1, want, f);
    if (n != want) return false;
    std::string_view data(block.data(), n);
    std::size_t begin = 0;
    while (begin < n) {
      const void* lf = std::memchr(data.data() + begin, '\n', n - begin);
      if (!lf) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
      if (!carry.empty()) {
        carry.append(data.substr(begin, at - begin));
        fn(std::string_view(carry), carry_at);
        carry.clear();
      } else {
        fn(data.substr(begin, at - begin), pos + static_cast<long long>(begin));
      }
      begin = at + 1;
    }
    if (begin < n) {
      if (carry.empty()) carry_at = pos + static_cast<long long>(begin);
      carry.append(data.substr(begin));
    }
    pos += static_cast<long long>(n);
  }
  if (!carry.empty()) fn(std::string_view(carry), carry_at);
  return true;
}

// Calls fn(line, offset) for every line in [0, to), newest first, until fn returns false; `to`
// is 0 or just past an LF. Read a block at a time from the end.
template <class Fn>
bool each_line_backward(std::FILE* f, long long to, Fn&& fn) {
  if (to <= 0) return true;
  std::string block(kBlock, '\0');
  std::string carry;            // the end of a line whose start lies in an earlier block
  long long end = to;           // the bytes before `end` are still to be read
  long long line_end = to - 1;  // the LF that ends the line being looked for
  while (end > 0) {
    const long long from = end > static_cast<long long>(kBlock) ? end - static_cast<long long>(kBlock) : 0;
    const std::size_t n = static_cast<std::size_t>(end - from);
    if (std::fseek(f, from, SEEK_SET) != 0 || std::fread(block.data(), 1, n, f) != n) return false;
    std::size_t hi = static_cast<std::size_t>(std::min(line_end, end) - from);  // the line's bytes here end
    for (std::size_t i = hi; i > 0;) {
      const void* lf = ::memrchr(block.data(), '\n', i);
      if (!lf) break;
      i = static_cast<std::size_t>(static_cast<const char*>(lf) - block.data());
      const long long at = from + static_cast<long long>(i) + 1;
      bool go_on;
      if (carry.empty()) {
        go_on = fn(std::string_view(block.data() + i + 1, hi - i - 1), at);
      } else {
        carry.insert(0, block.data() + i + 1, hi - i - 1);
        go_on = fn(std::string_view(carry), at);
        carry.clear();
      }
      if (!go_on) return true;
      line_end = at - 1;
      hi = i;
    }
    carry.insert(0, block.data(), hi);
    end = from;
  }
  fn(std::string_view(carry), 0);  // the file's first line
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view s, std::size_t& i, std::uint32_t& out) {
  if (s.size() - i < 4) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(s[i++]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A JSON string at `i` (just past its opening quote), by the JSON rules; `i` ends past the closing
// quote. The bytes are valid UTF-8 already.
bool read_string(std::string_view s, std::size_t& i, std::string& out) {
  out.clear();
  for (;;) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '"' && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) ++j;
    out.append(s.substr(i, j - i));
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < 0x20) return false;
    i = j + 1;
    if (s[j] == '"') return true;
    if (i >= s.size()) return false;
    const char e = s[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(s, i, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
          i += 2;
          if (!read_hex4(s, i, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
}

// Walks an object of text values only, calling fn(key, value) for each member in order; false
// when the line is anything else (the general parser's business then).
template <class Fn>
bool scan_flat_text_object(std::string_view s, std::string& key, std::string& value, Fn&& fn) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_json_space(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skip();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip();
      if (i >= s.size() || s[i] != '"') return false;
      ++i;
      if (!read_string(s, i, key)) return false;
      skip();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      skip();
      if (i >= s.size() || s[i] != '"') return false;
      ++i;
      if (!read_string(s, i, value)) return false;
      if (!fn(key, value)) return false;
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip();
  return i == s.size();
}

// An object of text values only, each key once: what the history writer makes. Its sixteen
// fields get room for one more: the profile mapping adds the source code, and takes a record with
// exactly that room over as it is, where it would copy another.
bool parse_flat_text_object(std::string_view s, ojson& out) {
  ojson obj = ojson::object();
  auto& fields = obj.get_ref<ojson::object_t&>();
  fields.reserve(17);
  std::string key, value;
  const bool flat = scan_flat_text_object(s, key, value, [&](const std::string& k, const std::string& v) {
    for (const auto& [name, held] : fields)
      if (name == k) return false;  // a repeated key: the general parser's rule decides
    fields.emplace_back(k, v);
    return true;
  });
  if (!flat) return false;
  out = std::move(obj);
  return true;
}

}  // namespace

bool parse_history_line(std::string_view line, ojson& out) {
  if (parse_flat_text_object(line, out)) return true;
  ojson parsed = ojson::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  out = std::move(parsed);
  return true;
}

std::string_view drop_invalid_utf8(std::string_view line, std::string& scratch) {
  std::size_t i = 0;
  while (i < line.size() && static_cast<unsigned char>(line[i]) < 0x80) ++i;
  if (i == line.size() || is_valid_utf8(line.substr(i))) return line;
  scratch.assign(line.substr(0, i));
  while (i < line.size()) {
    const std::size_t at = i;
    if (next_utf8(line, i) >= 0) scratch.append(line.substr(at, i - at));
  }
  return scratch;
}

std::optional<std::string> history_line_key(std::string_view line) {
  {
    // The writer's lines: the four texts taken on the way, nothing built (the last of a repeated
    // key counts, as with the general parser).
    thread_local std::string key, value;
    std::string found[5];
    bool seen[5] = {false, false, false, false, false};
    const bool flat = scan_flat_text_object(line, key, value, [&](const std::string& k, const std::string& v) {
      int f = k == "sample_id"            ? 0
              : k == "patient_id"         ? 1
              : k == "source_addr"        ? 2
              : k == "message_control_id" ? 3
              : k == "timestamp"          ? 4
                                          : -1;
      if (f >= 0) {
        found[f] = v;
        seen[f] = true;
      }
      return true;
    });
    if (flat) {
      auto text = [&](int f) { return seen[f] ? ojson(found[f]) : ojson(); };
      return key_of(text(0), text(1), text(2), text(3), text(4));
    }
  }
  KeyFields fields;
  ojson::sax_parse(line, &fields);
  if (!fields.object_read()) return std::nullopt;
  if (fields.nested_value) {
    ojson item = ojson::parse(line, nullptr, false);
    if (!item.is_object()) return std::nullopt;
    auto at = [&](const char* k) { return item.contains(k) ? item[k] : ojson(); };
    return key_of(at("sample_id"), at("patient_id"), at("source_addr"), at("message_control_id"), at("timestamp"));
  }
  return key_of(fields.values[KeyFields::kSample], fields.values[KeyFields::kPatient],
                fields.values[KeyFields::kSource], fields.values[KeyFields::kControl],
                fields.values[KeyFields::kStamp]);
}

namespace {

// The key of a writer's line of valid UTF-8 without a backslash or control byte, the usual line:
// every quote then delimits a string, so the strings are found by a search for the next quote.
// False when the line is any other: history_line_key reads it then.
bool plain_line_key(std::string_view s, std::optional<std::string>& key) {
  // Eight bytes at a time: a control byte, a backslash, a byte of a multi-byte character.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::uint64_t unusual = 0, high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t slash = x ^ (kOnes * '\\');
    unusual |= (x - kOnes * 0x20) & ~x;   // a high bit set by a byte below 0x20 (exact as a whole)
    unusual |= (slash - kOnes) & ~slash;  // the same for a backslash
    high |= x;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unusual |= (c < 0x20 || c == '\\') ? 0x80u : 0u;
    high |= c;
  }
  // Valid UTF-8 is read as it is: nothing would be dropped from it.
  if ((unusual & kHighs) || ((high & kHighs) && !is_valid_utf8(s))) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  auto skip = [&] {
    while (p < end && is_json_space(*p)) ++p;
  };
  auto text = [&](std::string_view& out) {
    if (p == end || *p != '"') return false;
    const void* q = std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1));
    if (!q) return false;
    out = std::string_view(p + 1, static_cast<std::size_t>(static_cast<const char*>(q) - p - 1));
    p = static_cast<const char*>(q) + 1;
    return true;
  };
  std::string_view found[5];
  skip();
  if (p == end || *p != '{') return false;
  ++p;
  skip();
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      std::string_view k, v;
      skip();
      if (!text(k)) return false;
      skip();
      if (p == end || *p != ':') return false;
      ++p;
      skip();
      if (!text(v)) return false;
      const int f = k == "sample_id"            ? 0
                    : k == "patient_id"         ? 1
                    : k == "source_addr"        ? 2
                    : k == "message_control_id" ? 3
                    : k == "timestamp"          ? 4
                                                : -1;
      if (f >= 0) found[f] = v;  // the last of a repeated key counts
      skip();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == '}') {
        ++p;
        break;
      }
      return false;
    }
  }
  skip();
  if (p != end) return false;
  // A field the line lacks is "", as text_value makes of a missing one.
  key = session_key({found[0], found[1], found[2], found[3], found[4]}, UndatedKey::none);
  return true;
}

// history_line_key of the line with invalid UTF-8 dropped, the usual line read without a copy.
std::optional<std::string> replay_line_key(std::string_view line, std::string& scratch) {
  std::optional<std::string> key;
  if (plain_line_key(line, key)) return key;
  return history_line_key(drop_invalid_utf8(line, scratch));
}

}  // namespace

HistoryLinesOutcome for_each_replay_line(const std::filesystem::path& file, std::size_t window_lines,
                                         const std::function<void(std::string_view)>& fn) {
  HistoryLinesOutcome out;
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) return out;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return out;
  const long long size = std::ftell(f.get());
  if (size < 0) return out;
  long long start = 0;
  if (!window_start(f.get(), size, window_lines, start)) return out;

  std::string scratch;
  // The earlier lines of the newest lines' sessions, newest first kept: at most as many as the
  // window holds, however long a reused sample id has been coming back. Their offsets only.
  std::vector<long long> earlier;
  if (start > 0 && window_lines > 0) {
    std::unordered_set<std::string> keys;
    bool ok = each_line(f.get(), start, size, [&](std::string_view line, long long) {
      if (auto key = replay_line_key(line, scratch)) keys.insert(std::move(*key));
    });
    if (!ok) return out;
    if (!keys.empty()) {
      // Looked for from the window backwards, among the lines of a few windows before it: once
      // enough are found, or those lines are read, the older part of the file is not read at all,
      // so a start costs the same after years of results.
      const std::size_t look_back = kEarlierLookBack * window_lines;
      std::size_t looked = 0;
      ok = each_line_backward(f.get(), start, [&](std::string_view line, long long at) {
        auto key = replay_line_key(line, scratch);
        if (key && keys.count(*key)) earlier.push_back(at);
        return earlier.size() < window_lines && ++looked < look_back;
      });
      if (!ok) return out;
      std::reverse(earlier.begin(), earlier.end());
    }
  }
  std::size_t taken = 0;
  const long long from = earlier.empty() ? start : earlier.front();
  bool ok = each_line(f.get(), from, size, [&](std::string_view raw, long long at) {
    if (at < start) {
      if (taken == earlier.size() || earlier[taken] != at) return;
      ++taken;
      ++out.earlier;
    } else {
      ++out.window;
    }
    fn(drop_invalid_utf8(raw, scratch));
  });
  out.read = ok;
  return out;
}

HistoryLinesOutcome for_each_replay_record(const std::filesystem::path& file, std::size_t window_lines,
                                           const std::function<void(ojson&& record)>& fn,
                                           const std::function<void(const ojson& record)>& ahead) {
  return for_each_replay_record(file, window_lines, [&fn](ojson&& record, ojson&&) { fn(std::move(record)); }, ahead,
                                {});
}

HistoryLinesOutcome for_each_replay_record(const std::filesystem::path& file, std::size_t window_lines,
                                           const std::function<void(ojson&& record, ojson&& prepared)>& fn,
                                           const std::function<void(const ojson& record)>& ahead,
                                           const std::function<ojson(const ojson& record)>& prepare) {
  // Batches keep the hand-over rare; a few of them in flight keep the reader ahead without
  // holding much of the history twice.
  constexpr std::size_t kBatch = 256;
  constexpr std::size_t kBatchesAhead = 8;
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::pair<ojson, ojson>>> batches;  // record, prepared
    bool done = false;
    bool stop = false;
    std::exception_ptr failure;
    HistoryLinesOutcome outcome;
  } shared;
  struct Stopped {};

  std::thread reader([&shared, &file, window_lines, &ahead, &prepare] {
    std::vector<std::pair<ojson, ojson>> batch;
    batch.reserve(kBatch);
    auto hand_over = [&] {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.stop || shared.batches.size() < kBatchesAhead; });
      if (shared.stop) return false;
      shared.batches.push_back(std::move(batch));
      shared.changed.notify_all();
      batch = {};
      batch.reserve(kBatch);
      return true;
    };
    HistoryLinesOutcome outcome;
    std::exception_ptr failure;
    try {
      outcome = for_each_replay_line(file, window_lines, [&](std::string_view line) {
        ojson record;
        if (!parse_history_line(line, record)) return;
        // Either step failing costs its own work only: the record is replayed all the same.
        if (ahead) {
          try {
            ahead(record);
          } catch (...) {
            log_caught("looking ahead at a line of the results history");
          }
        }
        ojson prepared;
        if (prepare) {
          try {
            prepared = prepare(record);
          } catch (...) {
            log_caught("preparing a line of the results history");
          }
        }
        batch.emplace_back(std::move(record), std::move(prepared));
        if (batch.size() == kBatch && !hand_over()) throw Stopped{};
      });
      if (!batch.empty()) hand_over();
    } catch (const Stopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared.mutex);
    shared.outcome = outcome;
    shared.failure = failure;
    shared.done = true;
    shared.changed.notify_all();
  });
  // However the caller's side ends, the reader is stopped and joined before `shared` goes.
  struct Joined {
    Shared& shared;
    std::thread& reader;
    ~Joined() {
      {
        std::lock_guard lock(shared.mutex);
        shared.stop = true;
        shared.changed.notify_all();
      }
      reader.join();
    }
  } joined{shared, reader};

  for (;;) {
    std::vector<std::pair<ojson, ojson>> batch;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.done || !shared.batches.empty(); });
      if (shared.batches.empty()) break;
      batch = std::move(shared.batches.front());
      shared.batches.pop_front();
      shared.changed.notify_all();
    }
    for (auto& [record, prepared] : batch) fn(std::move(record), std::move(prepared));
  }
  std::lock_guard lock(shared.mutex);
  if (shared.failure) std::rethrow_exception(shared.failure);
  return shared.outcome;
}

}  // namespace vx
