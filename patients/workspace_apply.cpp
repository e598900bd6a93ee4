#include "patients/workspace_apply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "common/prefs.hpp"
#include "common/text.hpp"
#include "patients/workspace_store.hpp"
#include "common/unicode_text.hpp"

namespace vx {
namespace {

constexpr long long kOrderMissing = 9999;

ojson* rows_of(ojson& session) {
  if (!session.is_object()) return nullptr;
  auto it = session.find("rows");
  return it != session.end() && it->is_array() ? &*it : nullptr;
}

const ojson* rows_of(const ojson& session) {
  if (!session.is_object()) return nullptr;
  auto it = session.find("rows");
  return it != session.end() && it->is_array() ? &*it : nullptr;
}

// A field's text without a copy when it is stored as text; other values in their text form in `scratch`.
std::string_view text_ref(const ojson& record, const char* key, std::string& scratch) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (it->is_string()) return it->get_ref<const std::string&>();
  scratch = text_value(*it);
  return scratch;
}

std::string_view uid_ref(const ojson& row, std::string& scratch) { return text_ref(row, "_v65_uid", scratch); }

const ojson* object_part(const ojson& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() && it->is_object() ? &*it : nullptr;
}

// The row's value text: `value`, else (missing or empty) `result`.
const ojson* value_or_result(const ojson& row) {
  auto it = row.find("value");
  if (it != row.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
    return &*it;
  auto r = row.find("result");
  return r != row.end() ? &*r : nullptr;
}

bool is_hidden(const ojson& row, const HiddenRows& hidden) {
  if (hidden.empty()) return false;
  std::string scratch;
  std::string_view id = uid_ref(row, scratch);
  return !id.empty() && hidden.count(std::string(id)) != 0;
}

// The number after "<code>#" when the id is exactly that; -1 otherwise.
long long id_number(std::string_view id, std::string_view code) {
  if (id.size() <= code.size() + 1 || id.substr(0, code.size()) != code || id[code.size()] != '#') return -1;
  std::string_view digits = id.substr(code.size() + 1);
  for (char c : digits)
    if (c < '0' || c > '9') return -1;
  long long n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n == std::numeric_limits<long long>::max()) return -1;
  return n;
}

long long definition_order(const ojson& definition) {
  if (!definition.is_object()) return kOrderMissing;
  auto it = definition.find("order");
  if (it == definition.end() || it->is_null()) return kOrderMissing;
  // A hand-edited order that is no whole number sorts with the ones that have none.
  return json_whole_number(*it).value_or(kOrderMissing);
}

std::string language_code(std::string_view lang) {
  std::string code = lower_ascii(trim(lang));
  return code == "ru" || code == "en" ? code : "uz";
}

ojson custom_row(const std::string& code, const ojson& def, const std::string& name, const std::string& value,
                 const std::string& error, bool failed) {
  ojson row = ojson::object();
  row["_v65_uid"] = "CUSTOM:" + code;
  row["_v65_custom"] = true;
  row["test_code"] = code;
  row["test_name"] = name;
  row["parameter"] = name;
  row["value"] = value;
  row["result"] = value;
  row["unit"] = text_field(def, "unit");
  std::string reference = text_field(def, "reference");
  row["reference_range"] = reference;
  row["norma"] = reference;
  row["abnormal_flag"] = text_field(def, "flag");
  row["status"] = failed ? "FORMULA_ERROR" : "CUSTOM";
  row["_v65_formula_error"] = error;
  return row;
}

}  // namespace

std::string row_code(const ojson& row) {
  for (const char* key : {"test_code", "test_name", "parameter"}) {
    std::string scratch;
    std::string code = normalize_formula_code(text_ref(row, key, scratch));
    if (!code.empty()) return code;
  }
  return "PARAM";
}

bool is_custom_row(const ojson& row) {
  if (!row.is_object()) return false;
  auto it = row.find("_v65_custom");
  return it != row.end() && truthy_value(*it);
}

void ensure_row_uids(ojson& session) {
  ojson* rows = rows_of(session);
  if (!rows) return;
  std::string scratch;
  // The usual case on a repeated application: every row already has its id.
  bool missing = false;
  for (const auto& row : *rows) missing = missing || (row.is_object() && uid_ref(row, scratch).empty());
  if (!missing) return;
  std::map<std::string, long long> next;
  for (const auto& row : *rows) {
    if (!row.is_object() || is_custom_row(row)) continue;
    std::string_view id = uid_ref(row, scratch);
    if (id.empty()) continue;
    std::string code = row_code(row);
    long long n = id_number(id, code);
    if (n < 0) continue;
    long long& slot = next[code];
    slot = std::max(slot, n + 1);
  }
  for (auto& row : *rows) {
    if (!row.is_object() || !uid_ref(row, scratch).empty()) continue;
    std::string code = row_code(row);
    long long& slot = next[code];
    row["_v65_uid"] = code + "#" + std::to_string(slot++);
  }
}

HiddenRows hidden_row_ids(const ojson& patient_record) {
  HiddenRows out;
  if (!patient_record.is_object()) return out;
  auto it = patient_record.find("hidden_rows");
  if (it == patient_record.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    std::string id = text_value(v);
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

FormulaValues value_map(const ojson& session, const HiddenRows& hidden) {
  FormulaValues values;
  const ojson* rows = rows_of(session);
  if (!rows) return values;
  for (const auto& row : *rows) {
    if (!row.is_object() || is_custom_row(row) || is_hidden(row, hidden)) continue;
    const ojson* v = value_or_result(row);
    if (!v) continue;
    if (auto n = formula_numeric(*v)) values.set(row_code(row), *n);
  }
  return values;
}

void sync_session_params(ojson& session, const HiddenRows& hidden) {
  if (!session.is_object()) return;
  ojson params = ojson::object();
  if (const ojson* rows = rows_of(session)) {
    for (const auto& row : *rows) {
      if (!row.is_object() || is_hidden(row, hidden)) continue;
      std::string s1, s2, s3;
      std::string name = first_non_empty(
          {text_ref(row, "test_name", s1), text_ref(row, "parameter", s2), text_ref(row, "test_code", s3)});
      if (name.empty()) continue;
      std::string text;
      if (const ojson* v = value_or_result(row)) text = trim(v->is_string() ? v->get_ref<const std::string&>() : text_value(*v));
      auto add = [&text](std::string_view part, char open, char close) {
        if (part.empty()) return;
        if (!text.empty()) text += ' ';
        if (open) text += open;
        text += part;
        if (close) text += close;
      };
      add(trim_view(text_ref(row, "unit", s1)), 0, 0);
      add(trim_view(text_ref(row, "abnormal_flag", s1)), '[', ']');
      add(first_non_empty({text_ref(row, "reference_range", s1), text_ref(row, "norma", s2)}), '(', ')');
      params[name] = std::move(text);
    }
  }
  session["params"] = std::move(params);
}

std::string definition_display_name(const ojson& definition, std::string_view code, std::string_view lang) {
  std::string own = first_non_empty({text_field(definition, "name_" + language_code(lang)),
                                     text_field(definition, "name"), text_field(definition, "name_uz")});
  return own.empty() ? std::string(code) : own;
}

void apply_workspace_to_session(ojson& session, ojson& workspace, std::string_view lang) {
  if (!session.is_object()) return;
  std::string key = text_field(session, "key");
  if (key.empty()) return;
  ojson& record = patient_record(workspace, key);

  // A stored detail wins over the analyzer's, an empty one included.
  if (const ojson* fields = object_part(record, "fields")) {
    for (std::string_view f : PATIENT_FIELDS) {
      auto it = fields->find(std::string(f));
      if (it != fields->end()) session[std::string(f)] = *it;
    }
  }

  ensure_row_uids(session);

  ojson* rows = rows_of(session);
  if (const ojson* overrides = object_part(record, "result_overrides"); overrides && rows && !overrides->empty()) {
    for (auto& row : *rows) {
      if (!row.is_object()) continue;
      std::string scratch;
      auto entry = overrides->find(std::string(uid_ref(row, scratch)));
      if (entry == overrides->end() || !entry->is_object()) continue;
      for (auto it = entry->begin(); it != entry->end(); ++it) {
        if (std::find(std::begin(CORRECTION_FIELDS), std::end(CORRECTION_FIELDS), it.key()) !=
            std::end(CORRECTION_FIELDS))
          row[it.key()] = it.value();
      }
    }
  }

  // Custom rows are made afresh below, so applying twice gives the same rows.
  if (rows) {
    auto& list = rows->get_ref<ojson::array_t&>();
    list.erase(std::remove_if(list.begin(), list.end(), [](const ojson& row) { return is_custom_row(row); }),
               list.end());
  }
  ensure_row_uids(session);

  HiddenRows hidden = hidden_row_ids(record);
  FormulaValues values = value_map(session, hidden);

  const ojson* custom_values = object_part(record, "custom_values");
  if (const ojson* defs = object_part(workspace, "definitions")) {
    struct Ordered {
      long long order;
      const std::string* code;
      const ojson* def;
    };
    std::vector<Ordered> ordered;
    ordered.reserve(defs->size());
    for (auto it = defs->begin(); it != defs->end(); ++it) {
      if (!it.value().is_object()) continue;
      ordered.push_back({definition_order(it.value()), &it.key(), &it.value()});
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
      return a.order != b.order ? a.order < b.order : *a.code < *b.code;
    });

    ojson made = ojson::array();
    for (const auto& d : ordered) {
      const ojson& def = *d.def;
      if (auto en = def.find("enabled"); en != def.end() && !truthy_value(*en)) continue;
      const std::string& code = *d.code;
      std::string value;
      std::string error;
      bool failed = false;
      if (text_field(def, "mode") == "formula") {
        FormulaResult r = safe_formula(text_field(def, "formula"), values);
        std::optional<int> decimals = r ? workspace_decimals_setting(def) : std::nullopt;
        if (!r) {
          failed = true;
          error = r.error;
        } else if (!decimals) {
          failed = true;
          error = std::string(kFormulaDecimalsInvalid);
        } else {
          value = format_decimals(r.value, *decimals);
          values.set(normalize_formula_code(code), r.value);  // later formulas use full precision
        }
      } else {
        // The patient's own entry wins, an empty one included.
        if (custom_values && custom_values->contains(code))
          value = text_value(custom_values->at(code));
        else
          value = text_field(def, "default_value");
        if (auto n = formula_numeric(std::string_view(value))) values.set(normalize_formula_code(code), *n);
      }
      made.push_back(custom_row(code, def, definition_display_name(def, code, lang), value, error, failed));
    }
    if (!made.empty()) {
      if (!rows) {
        session["rows"] = ojson::array();
        rows = rows_of(session);
      }
      for (auto& row : made) rows->push_back(std::move(row));
    }
  }

  sync_session_params(session, hidden);
}

std::vector<const ojson*> visible_rows(const ojson& session, ojson& workspace) {
  std::vector<const ojson*> out;
  HiddenRows hidden;
  std::string key = text_field(session, "key");
  if (!key.empty()) hidden = hidden_row_ids(patient_record(workspace, key));
  if (const ojson* rows = rows_of(session))
    for (const auto& row : *rows)
      if (row.is_object() && !is_hidden(row, hidden)) out.push_back(&row);
  return out;
}

std::vector<ojson*> visible_rows(ojson& session, ojson& workspace) {
  std::vector<ojson*> out;
  for (const ojson* row : visible_rows(static_cast<const ojson&>(session), workspace))
    out.push_back(const_cast<ojson*>(row));
  return out;
}

std::string session_search_text(const ojson& session) {
  std::string text;
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) text += ' ';
    first = false;
    text += part;
  };
  for (const char* key : {"patient_name", "patient_id", "sample_id", "phone", "birth_date", "doctor", "address", "status"})
    add(text_field(session, key));
  if (const ojson* params = object_part(session, "params"))
    for (auto it = params->begin(); it != params->end(); ++it) add(it.key());
  return unicode_lower(text);
}

bool search_text_matches(std::string_view search_text, std::string_view query) {
  std::string q = unicode_lower(trim(query));
  return search_text.find(q) != std::string_view::npos;
}

}  // namespace vx
