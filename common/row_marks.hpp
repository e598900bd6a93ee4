#pragma once
// A sample measured again (a rerun) brings a second row of a code into its session. The newest row
// is the result: every view, report and formula reads it, while the earlier rows stay among the
// session's rows, marked, with their ids (and in the results history files).
#include <string_view>

#include "common/json_text.hpp"
#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kSupersededKey = "_superseded";

// True for an analyzer row a newer row of its code replaced.
inline bool row_superseded(const ojson& row) {
  if (!row.is_object()) return false;
  auto it = row.find(kSupersededKey);
  return it != row.end() && truthy_value(*it);
}

// The mark goes before the row id when the row has one, where it stands when the row is marked
// before the patient workspace numbers it: a row reads the same whichever came first.
inline void mark_superseded(ojson& row) {
  auto& fields = row.get_ref<ojson::object_t&>();
  if (auto own = fields.find(std::string(kSupersededKey)); own != fields.end()) {
    own->second = true;
    return;
  }
  if (fields.find("_v65_uid") == fields.end()) {
    fields.emplace_back(std::string(kSupersededKey), true);
    return;
  }
  ojson::object_t ordered;
  ordered.reserve(fields.size() + 1);
  for (auto& [key, value] : fields) {
    if (key == "_v65_uid") ordered.emplace_back(std::string(kSupersededKey), true);
    ordered.emplace_back(key, std::move(value));
  }
  fields = std::move(ordered);
}

// The analyzer rows before `newest` whose `_source_code` is `code` are marked replaced. Formula and
// manual rows are made again from the values and are never marked.
inline void supersede_earlier_rows(ojson& rows, std::size_t newest, std::string_view code) {
  if (code.empty() || !rows.is_array()) return;
  auto& list = rows.get_ref<ojson::array_t&>();
  std::string scratch;
  for (std::size_t i = 0; i < list.size() && i < newest; ++i) {
    ojson& row = list[i];
    if (!row.is_object() || row_superseded(row)) continue;
    if (text_view_of(row, "_source_code", scratch) != code) continue;
    if (truthy_value(row.value("_dudovaziva_formula", ojson(false))) ||
        truthy_value(row.value("_v65_custom", ojson(false))))
      continue;
    mark_superseded(row);
  }
}

}  // namespace vx
