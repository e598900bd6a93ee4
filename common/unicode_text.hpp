#pragma once
// Text rules of the patient workspace: Unicode case mapping and white-space runs, as the codes,
// row ids and search texts of the workspace need them.
#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// Unicode upper / lower case (simple mapping); bytes that are not UTF-8 pass through unchanged.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

// Trimmed of Unicode white space at both ends, each inner run of white space replaced by `sep`.
std::string squeeze_white(std::string_view s, std::string_view sep = " ");

// True for ASCII text without white space, which squeeze_white leaves as it is and whose
// Unicode case mapping is the ASCII one.
bool is_plain_ascii_word(std::string_view s);

}  // namespace vx
