#pragma once
// Time stamps, tolerant decoding, text views of received bytes and escaping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

using Bytes = std::string;  // raw bytes travel in std::string; text is UTF-8 in std::string

std::string now_str();     // "%Y-%m-%d %H:%M:%S", local time
std::string compact_ts();  // "%Y%m%d_%H%M%S_%f", local time with microseconds
std::string ts14();        // "%Y%m%d%H%M%S", local time
// The time in local time, by strftime's `format`.
std::string local_text(std::chrono::system_clock::time_point t, const char* format);

// UTF-8 when valid, else every byte as the Latin-1 character of the same code.
std::string safe_decode(std::string_view data);
bool is_valid_utf8(std::string_view data);
// The code point of the UTF-8 sequence at `i`, moving `i` past it; -1, moving one byte on, when the
// bytes at `i` start no valid sequence (overlong, a surrogate, above U+10FFFF or cut short).
std::int32_t next_utf8(std::string_view s, std::size_t& i);
std::string latin1_to_utf8(std::string_view data);

std::string hex_view(std::string_view data, std::size_t limit = 8000);
std::string human_control_names(std::string_view data, std::size_t limit = 8000);
std::string clean_text_for_view(std::string_view data, std::size_t limit = 8000);

// The first value that is non-blank once trimmed, trimmed; "" when none.
std::string first_non_empty(std::initializer_list<std::string_view> values);
std::string first_non_empty(const std::vector<std::string>& values);

// The decimal digits of a text, in order, run together.
std::string digits_of(std::string_view text);

// HTML escaping with quotes; an empty text gives "" ("0" is kept: numbers are text first).
std::string html_escape(std::string_view value);

// Small helpers.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string upper_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);
bool contains(std::string_view s, std::string_view needle);
std::vector<std::string> split(std::string_view s, char sep);
// Splits into views of `s` (no copies), reusing `out`.
void split_views(std::string_view s, char sep, std::vector<std::string_view>& out);
// The trimmed view at `index`; empty when there is no such part.
std::string_view trimmed_part(const std::vector<std::string_view>& parts, long long index);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool is_ascii_space(char c);

// Locale-independent number reading: the whole trimmed text must be the number.
std::optional<long long> parse_int(std::string_view s);
std::optional<double> parse_double(std::string_view s);
std::string format_double(double v);  // shortest round-trip form

}  // namespace vx
