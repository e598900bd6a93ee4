#pragma once
// Text rules of the patient workspace: Unicode case mapping and white-space runs, as the codes,
// row ids and search texts of the workspace need them.
#include <cstddef>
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
// A value (nullptr: absent) as text_value reads it, as a view: into the value when it is stored
// as text, else into `scratch` (written only then).
std::string_view text_view(const ojson* value, std::string& scratch);
// The same as a view: into the record when the value is stored as text, else into `scratch`
// (written only then). Valid while the record and `scratch` stay unchanged.
std::string_view text_view_of(const ojson& record, std::string_view key, std::string& scratch);
// One key looked up in many records of one layout, such as a session's rows: the place where the
// last record held the key is tried first (a record holds each key once), the record walked on a
// miss. Keeps a view of `key`.
class FieldLookup {
 public:
  explicit FieldLookup(std::string_view key) : key_(key) {}
  const ojson* find(const ojson& record);
  // As text_view_of.
  std::string_view text(const ojson& record, std::string& scratch);

 private:
  std::string_view key_;
  std::size_t hint_ = 0;
};

// True for ASCII text without white space, which squeeze_white leaves as it is and whose
// Unicode case mapping is the ASCII one.
bool is_plain_ascii_word(std::string_view s);
// Truth of a stored value as the files' writers meant it: false, null, 0, "", [] and {} are off.
bool truthy_value(const ojson& v);

}  // namespace vx
