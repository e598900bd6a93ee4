#pragma once
// Which of a profile entry's unit and reference the laboratory set. A code the profile registers by
// itself takes the first patient's unit (and, in files of earlier versions, the first patient's
// range); those must not replace what the analyzer sends for every later patient. The parameter tab
// lists the fields it set under `lab_set`; a value not listed there counts as registered, also in a
// file written before the key existed.
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "common/records.hpp"
#include "common/text.hpp"

namespace vx {

inline constexpr std::string_view kLabSetKey = "lab_set";

// True when the entry's `lab_set` list names `field` ("unit" or "reference").
inline bool profile_field_lab_set(const ojson& entry, std::string_view field) {
  if (!entry.is_object()) return false;
  auto it = entry.find(kLabSetKey);
  if (it == entry.end() || !it->is_array()) return false;
  for (const auto& f : *it)
    if (f.is_string() && f.get_ref<const std::string&>() == field) return true;
  return false;
}

// The text a row shows for `field`: the laboratory's value when it set one, else what the analyzer
// sent for this patient, else what the profile registered. `sent` is the row's own text.
inline std::string profile_text_for_row(const ojson& entry, std::string_view field, std::string_view sent) {
  std::string own = text_field(entry, field);
  const bool has_own = !trim_view(own).empty();
  if (has_own && profile_field_lab_set(entry, field)) return own;
  if (!trim_view(sent).empty() || !has_own) return std::string(sent);
  return own;
}

}  // namespace vx
