#pragma once
// Text rules of the patient workspace: Unicode case mapping and white-space runs, as the codes,
// row ids and search texts of the workspace need them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// Unicode upper / lower case (simple mapping); bytes that are not UTF-8 pass through unchanged.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

// Classes of one code point; -1 (a byte that is no UTF-8, see next_utf8) is in none of them.
bool is_unicode_white(std::int32_t cp);   // white space as Python's str.isspace counts it
bool is_unicode_letter(std::int32_t cp);  // general categories Lu, Ll, Lt, Lm, Lo
bool is_unicode_digit(std::int32_t cp);   // Nd
bool is_unicode_number(std::int32_t cp);  // Nd, Nl, No
// Appends the UTF-8 bytes of a code point.
void append_utf8(std::string& out, std::int32_t cp);

// Trimmed of Unicode white space at both ends, each inner run of white space replaced by `sep`.
std::string squeeze_white(std::string_view s, std::string_view sep = " ");

// True for ASCII text without white space, which squeeze_white leaves as it is and whose
// Unicode case mapping is the ASCII one.
bool is_plain_ascii_word(std::string_view s);

}  // namespace vx
