#pragma once
// Text rules of the patient workspace: Unicode case mapping and white-space runs, as the codes,
// row ids and search texts of the workspace need them.
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

// Unicode upper / lower case (simple mapping); bytes that are not UTF-8 pass through unchanged.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

// Trimmed of Unicode white space at both ends, each inner run of white space replaced by `sep`.
std::string squeeze_white(std::string_view s, std::string_view sep = " ");

// Text of a stored value: "" for null, texts as they are, True/False, numbers in JSON form.
std::string text_value(const ojson& v);
// Text of a key of an open record; "" when the record is no object or lacks the key.
std::string text_field(const ojson& record, std::string_view key);
// Truth of a stored value as the files' writers meant it: false, null, 0, "", [] and {} are off.
bool truthy_value(const ojson& v);

}  // namespace vx
