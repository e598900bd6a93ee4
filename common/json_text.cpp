/*
 * Reads stored JSON values as text under rules that differ in what null, booleans, zeros and
 * broken UTF-8 become. Keyed readers find the value first, where a record that is no object counts
 * as one lacking the key, and then apply the record rule. Lenient rules end in a dump that
 * replaces broken bytes; strict ones end in the plain dump, which throws.
 */
#include "common/json_text.hpp"

#include "common/text.hpp"

namespace vx {

namespace {

std::string json_form(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

const ojson* field_of(const ojson& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

std::string text_value(const ojson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json_form(v);
}

std::string text_field(const ojson& record, std::string_view key) {
  const ojson* v = field_of(record, key);
  return v ? text_value(*v) : std::string();
}

std::string trimmed_text_field(const ojson& record, std::string_view key) { return trim(text_field(record, key)); }

std::string_view text_view_of(const ojson& record, std::string_view key, std::string& scratch) {
  return text_view(field_of(record, key), scratch);
}

std::string json_form_text(const ojson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get_ref<const std::string&>();
  return json_form(v);
}

std::string json_form_text_strict(const ojson& v) {
  std::string out;
  append_json_form_text_strict(out, v);
  return out;
}

void append_json_form_text_strict(std::string& out, const ojson& v) {
  if (v.is_null()) return;
  // Text is appended raw before any dump could check its bytes, so only lists and records can
  // throw here. The dump is complete before the append starts, so a throw leaves `out` as it was.
  if (v.is_string())
    out += v.get_ref<const std::string&>();
  else
    out += v.dump();
}

std::string text_or_number(const ojson& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_number()) return v.dump();
  return {};
}

std::string text_unless_false(const ojson& v) {
  if (v.is_boolean() && !v.get<bool>()) return {};
  return text_value(v);
}

std::string text_unless_false_or_zero_strict(const ojson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // Unsigned values count as integers too; one beyond the long long range turns negative, never 0.
  // 0.0 is a float, passes by and gives "0.0".
  if (v.is_number_integer() && v.get<long long>() == 0) return {};
  return v.dump();
}

std::string text_unless_off(const ojson& v) { return truthy_value(v) ? text_value(v) : std::string(); }

bool truthy_value(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// If the first row holds the key at index 3, four fields are compared and 3 is kept; the next row
// of that layout needs one comparison. A miss leaves the hint alone.
const ojson* FieldLookup::find(const ojson& record) {
  if (!record.is_object()) return nullptr;
  const auto& fields = record.get_ref<const ojson::object_t&>();
  // A shorter record may end before the hinted place.
  if (hint_ < fields.size()) {
    const auto& hinted = *(fields.begin() + static_cast<std::ptrdiff_t>(hint_));
    if (hinted.first == key_) return &hinted.second;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = *(fields.begin() + static_cast<std::ptrdiff_t>(i));
    if (field.first == key_) {
      hint_ = i;
      return &field.second;
    }
  }
  return nullptr;
}

}  // namespace vx
