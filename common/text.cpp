/*
 * Formats local time stamps, decodes and displays received bytes, and supplies the trimming,
 * splitting and number reading that the rest builds on. The stamps share one path: a time from
 * global_clock(), or the caller's own, is broken down by local_tm and printed by format_tm.
 * Decoding rests on next_utf8, which is_valid_utf8 runs over a whole text so that safe_decode can
 * choose between copying it and reading it as Latin-1. The only state kept between calls is the
 * last stamp in compact_ts, an atomic shared by all threads.
 */
#include "common/text.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/clock.hpp"

namespace vx {
namespace {

std::tm local_tm(std::time_t t) {
  // localtime_r fills this local struct, where localtime would hand out a buffer shared between
  // calls.
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[64];
  // strftime returns 0 when the result and its NUL do not fit in 64 bytes, so an overlong format
  // gives an empty string, not a cut one.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

const char kHex[] = "0123456789ABCDEF";

std::string more_suffix(std::size_t n) { return " ... <" + std::to_string(n) + " bytes more>"; }

}  // namespace

std::string local_text(std::chrono::system_clock::time_point t, const char* format) {
  return format_tm(local_tm(std::chrono::system_clock::to_time_t(t)), format);
}

std::string now_str() {
  auto t = std::chrono::system_clock::to_time_t(global_clock().wall_now());
  return format_tm(local_tm(t), "%Y-%m-%d %H:%M:%S");
}

std::string ts14() {
  auto t = std::chrono::system_clock::to_time_t(global_clock().wall_now());
  return format_tm(local_tm(t), "%Y%m%d%H%M%S");
}

std::string compact_ts() {
  // Increasing per process, so two names stamped in one microsecond still differ; a clock set
  // back by more than a second is followed as it is.
  static std::atomic<long long> last_us{0};
  auto now = global_clock().wall_now();
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  long long prev = last_us.load();
  for (;;) {
    // With the last stamp at 5000000, a reading of 5000000 or 4999990 gives 5000001, while
    // 3999999, more than a second back, is taken as read. Stamps can therefore run slightly ahead
    // of the clock during a burst.
    long long next = (us > prev || prev - us > 1000000) ? us : prev + 1;
    // A failed exchange reloads prev with the value another thread stored, so next is worked out
    // again from it and no two threads take the same step.
    if (last_us.compare_exchange_weak(prev, next)) {
      us = next;
      break;
    }
  }
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long long frac = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 µs gives
  // secs 0 and frac -1, corrected here to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  char micro[8];
  std::snprintf(micro, sizeof micro, "%06lld", frac);
  return format_tm(local_tm(secs), "%Y%m%d_%H%M%S_") + micro;
}

// Needs i < s.size(), as it reads s[i] at once. The lead byte fixes the length and its payload
// bits, then each continuation byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC. i stays on the
// lead byte until the sequence is accepted, so after a failure the bytes behind it are tried as
// starts of their own.
std::int32_t next_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  std::int32_t cp = 0;
  // C0 and C1 could only begin overlong forms, so they are left out here and the later overlong
  // test needs only lengths 3 and 4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  }
  if (len == 0 || s.size() - i < len) {
    ++i;
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  // F4 may lead a valid sequence, yet F4 90 80 80 decodes to 0x110000, so the upper bound still
  // has to be tested on the finished value.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_utf8(s, i) < 0) return false;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The top two bits go into the lead byte and the low six into the continuation: E9 becomes
      // C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The choice covers the whole text: one invalid byte makes every byte be read as Latin-1,
// including those that formed valid sequences.
std::string safe_decode(std::string_view data) {
  if (is_valid_utf8(data)) return std::string(data);
  return latin1_to_utf8(data);
}

std::string hex_view(std::string_view data, std::size_t limit) {
  std::size_t n = data.size() < limit ? data.size() : limit;
  std::string out;
  // Two digits and a space per byte, plus room for the suffix that tells how many bytes were left
  // out.
  out.reserve(n * 3 + 32);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    unsigned char c = static_cast<unsigned char>(data[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  if (data.size() > limit) out += more_suffix(data.size() - limit);
  return out;
}

std::string human_control_names(std::string_view data, std::size_t limit) {
  std::size_t n = data.size() < limit ? data.size() : limit;
  std::string out;
  out.reserve(n + 32);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case 0x00: out += "<NUL>"; break;
      case 0x02: out += "<STX>"; break;
      case 0x03: out += "<ETX>"; break;
      case 0x04: out += "<EOT>"; break;
      case 0x05: out += "<ENQ>"; break;
      case 0x06: out += "<ACK>"; break;
      case 0x0A: out += "<LF>"; break;
      case 0x0B: out += "<VT>"; break;
      case 0x0D: out += "<CR>"; break;
      case 0x15: out += "<NAK>"; break;
      case 0x17: out += "<ETB>"; break;
      case 0x1C: out += "<FS>"; break;
      default:
        // Works on bytes, not characters, so a UTF-8 é shows as <0xC3><0xA9>, and a tab, having no
        // name above, as <0x09>.
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "<0x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('>');
        }
    }
  }
  if (data.size() > limit) out += more_suffix(data.size() - limit);
  return out;
}

// The limit counts input bytes, before decoding. Control bytes are dropped and CR turned into a
// newline in a first pass, so that the second pass sees newlines as neighbours even where a
// control byte stood between them.
std::string clean_text_for_view(std::string_view data, std::size_t limit) {
  std::size_t n = data.size() < limit ? data.size() : limit;
  std::string text = safe_decode(data.substr(0, n));
  std::string step;
  step.reserve(text.size());
  for (char ch : text) {
    switch (static_cast<unsigned char>(ch)) {
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x06:
      case 0x0B:
      case 0x1C:
      case 0x15:
      case 0x17:
      case 0x00: break;
      case 0x0D: step.push_back('\n'); break;
      default: step.push_back(ch);
    }
  }
  std::string out;
  out.reserve(step.size());
  std::size_t run = 0;
  for (char ch : step) {
    if (ch == '\n') {
      // Runs are capped at two newlines, that is one blank line: three CRs between A and B leave
      // two newlines.
      if (++run <= 2) out.push_back('\n');
    } else {
      run = 0;
      out.push_back(ch);
    }
  }
  if (data.size() > limit) out += "\n... <" + std::to_string(data.size() - limit) + " bytes more>";
  return trim(out);
}

std::string first_non_empty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = trim_view(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string first_non_empty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    auto t = trim_view(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Signs and points vanish too, so "1.5" gives "15"; digits outside ASCII are not taken.
std::string digits_of(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// One pass over the input, so the & of an inserted entity is not escaped again.
std::string html_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 16);
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's storage and must not outlive it; an all-blank text gives an
// empty view.
std::string_view trim_view(std::string_view s) {
  // Python's strip() also removes the ASCII separators 0x1C..0x1F.
  auto blank = [](unsigned char c) { return is_ascii_space(static_cast<char>(c)) || (c >= 0x1C && c <= 0x1F); };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// Only a-z change, so the bytes of multi-byte UTF-8 characters stay intact.
std::string upper_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return o;
}

std::string lower_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// Keeps empty parts: n separators give n + 1 parts, so "a,,b" gives three and an empty text gives
// one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The views are valid only while the text behind s lives unchanged.
void split_views(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A missing part and a blank one look the same to the caller.
std::string_view trimmed_part(const std::vector<std::string_view>& parts, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= parts.size()) return {};
  return trim_view(parts[static_cast<std::size_t>(index)]);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving start, so the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Continues after the match in the source, so inserted text is not searched: "aa" to "b" turns
    // "aaa" into "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::optional<long long> parse_int(std::string_view s) {
  s = trim_view(s);
  // from_chars accepts no leading plus sign, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and trailing characters leave p short of the end: "12a" and "12.0" are both
  // refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  s = trim_view(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan"; the finite test turns those away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string format_double(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

}  // namespace vx
