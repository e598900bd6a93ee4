#pragma once
// How a stored JSON value reads as text. Each rule is written once here; readers of the open
// records (sessions, rows, patient records, preferences) name the rule they read by.
//
// "JSON form" is the value's compact JSON text: numbers in their shortest form ("1.5", "0.0",
// "-3"), true/false as "true"/"false", lists and records as JSON. Broken UTF-8 inside a list or
// record is written as U+FFFD, except by the *_strict rules, which throw nlohmann's type_error
// there as the plain dump does. A text value is always given as stored, broken bytes included.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

// ---- the record rule: the text of a value as the record helpers read it ----
// null: ""; text as it is; true/false: "True"/"False"; numbers, lists and records in JSON form.
std::string text_value(const ojson& v);
// A value (nullptr: absent, read as "") by the record rule, as a view: into the value when it is
// stored as text, else into `scratch` (written only then).
std::string_view text_view(const ojson* value, std::string& scratch);
// A key of an open record by the record rule; "" when the record is no object or lacks the key.
std::string text_field(const ojson& record, std::string_view key);
std::string trimmed_text_field(const ojson& record, std::string_view key);
// The same as a view: into the record when the value is stored as text, else into `scratch`
// (written only then). Valid while the record and `scratch` stay unchanged.
std::string_view text_view_of(const ojson& record, std::string_view key, std::string& scratch);

// ---- the JSON-form rule ----
// null: ""; text as it is; anything else in JSON form (true: "true").
std::string json_form_text(const ojson& v);
// The same with the strict JSON form (throws on broken text inside a list or record).
std::string json_form_text_strict(const ojson& v);
void append_json_form_text_strict(std::string& out, const ojson& v);

// ---- text or number ----
// Text as it is, numbers in JSON form, anything else (null, true/false, lists, records) "".
std::string text_or_number(const ojson& v);

// ---- false reads as nothing ----
// As the record rule, but false gives "" (true still gives "True").
std::string text_unless_false(const ojson& v);
// The same as a view: into the value when it is text, else into `scratch` (written only then).
std::string_view text_unless_false_view(const ojson& v, std::string& scratch);
// As text_unless_false, and a whole number 0 also gives "" (0.0, [] and {} do not); strict JSON form.
std::string text_unless_false_or_zero_strict(const ojson& v);

// ---- empty or false values give nothing (the html_escape rule) ----
// Values that truthy_value calls off (null, false, 0, 0.0, "", [], {}) give ""; others as the
// record rule.
std::string text_unless_off(const ojson& v);

// Truth of a stored value as the files' writers meant it: false, null, 0, "", [] and {} are off.
bool truthy_value(const ojson& v);

// One key looked up in many records of one layout, such as a session's rows: the place where the
// last record held the key is tried first (a record holds each key once), the record walked on a
// miss. Keeps a view of `key`.
class FieldLookup {
 public:
  explicit FieldLookup(std::string_view key) : key_(key) {}
  const ojson* find(const ojson& record);
  // As text_view_of.
  std::string_view text(const ojson& record, std::string& scratch) { return text_view(find(record), scratch); }

 private:
  std::string_view key_;
  std::size_t hint_ = 0;
};

// ---- inline fast paths: a stored text is read in place ----

inline std::string_view text_view(const ojson* v, std::string& scratch) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  scratch = text_value(*v);
  return scratch;
}

inline std::string_view text_unless_false_view(const ojson& v, std::string& scratch) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  scratch = text_unless_false(v);
  return scratch;
}

}  // namespace vx
