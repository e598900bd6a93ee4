#include "patients/workspace_apply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <initializer_list>
#include <utility>

#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/row_marks.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "patients/demo.hpp"
#include "patients/profiles.hpp"
#include "patients/workspace_store.hpp"
#include "common/unicode_text.hpp"

namespace vx {
// Keys as views: the size is compared before the bytes.
using namespace std::string_view_literals;
namespace {

constexpr long long kOrderMissing = 9999;

// The fields the passes over a session read from every row, looked up where the last row held them.
struct RowFields {
  FieldLookup uid{"_v65_uid"}, custom{"_v65_custom"}, test_code{"test_code"}, test_name{"test_name"},
      parameter{"parameter"}, value{"value"}, result{"result"}, unit{"unit"}, flag{"abnormal_flag"},
      reference{"reference_range"}, norma{"norma"};
  std::string scratch;

  std::string_view id(const ojson& row) { return uid.text(row, scratch); }
  bool is_custom(const ojson& row) {
    const ojson* v = custom.find(row);
    return v && truthy_value(*v);
  }
  bool is_hidden(const ojson& row, const HiddenRows& hidden) {
    if (hidden.empty()) return false;
    std::string_view v = id(row);
    return !v.empty() && hidden.count(std::string(v)) != 0;
  }
  // The row's value text: `value`, else (missing or empty) `result`.
  const ojson* value_or_result(const ojson& row) {
    const ojson* v = value.find(row);
    if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) return v;
    return result.find(row);
  }
  std::string code(const ojson& row) {
    for (FieldLookup* key : {&test_code, &test_name, &parameter}) {
      std::string_view text = key->text(row, scratch);
      // Plain codes, the usual case, need no pass over code points.
      std::string code = is_plain_ascii_word(text) ? upper_ascii(text) : normalize_formula_code(text);
      if (!code.empty()) return code;
    }
    return "PARAM";
  }
};

// The trimmed first of the texts that is not blank.
std::string_view first_filled(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (std::string_view v = trim_view(t); !v.empty()) return v;
  return {};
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
  const RowView view(row);
  view.set_value(value);
  row["unit"] = text_field(def, "unit");
  view.set_reference_range(text_field(def, "reference"));
  row["abnormal_flag"] = text_field(def, "flag");
  row["status"] = failed ? "FORMULA_ERROR" : "CUSTOM";
  row["_v65_formula_error"] = error;
  return row;
}

}  // namespace

long long definition_order(const ojson& definition) {
  if (!definition.is_object()) return kOrderMissing;
  auto it = definition.find("order"sv);
  if (it == definition.end() || it->is_null()) return kOrderMissing;
  // A hand-edited order that is no whole number sorts with the ones that have none.
  return json_whole_number(*it).value_or(kOrderMissing);
}

std::string row_code(const ojson& row) { return RowFields().code(row); }

bool is_custom_row(const ojson& row) { return RowFields().is_custom(row); }

void ensure_row_uids(ojson& session) {
  ojson* rows = SessionView(session).rows();
  if (!rows) return;
  RowFields f;
  // The rows without an id, in row order, with their id entry (none: null) and code; usually
  // none, or the one row just received, or all of them (a replayed session).
  struct Missing {
    ojson* row;
    ojson* id;
    std::string code;
  };
  std::vector<Missing> missing;
  bool any_id = false;
  for (auto& row : *rows) {
    if (!row.is_object()) continue;
    const ojson* id = f.uid.find(row);
    if (!text_view(id, f.scratch).empty()) {
      any_id = true;
      continue;
    }
    missing.push_back({&row, const_cast<ojson*>(id), f.code(row)});
  }
  if (missing.empty()) return;
  std::vector<std::pair<std::string_view, long long>> next;  // code -> next number
  auto slot_of = [&next](std::string_view code) -> long long* {
    for (auto& [c, n] : next)
      if (c == code) return &n;
    return nullptr;
  };
  for (const Missing& m : missing)
    if (!slot_of(m.code)) next.emplace_back(m.code, 0);
  for (const auto& row : *rows) {
    if (!any_id) break;
    if (!row.is_object() || f.is_custom(row)) continue;
    std::string_view id = f.id(row);
    if (id.empty()) continue;
    // An id "<code>#<digits>" holds its number for the code it was given under, whatever code a
    // correction gave its row since: an id never moves, so a new row of that code never gets it.
    std::size_t hash = id.rfind('#');
    if (hash == std::string_view::npos) continue;
    long long* slot = slot_of(id.substr(0, hash));
    if (!slot) continue;
    long long n = id_number(id, id.substr(0, hash));
    if (n >= 0) *slot = std::max(*slot, n + 1);
  }
  for (const Missing& m : missing) {
    long long& slot = *slot_of(m.code);
    std::string id = m.code + "#" + std::to_string(slot++);
    if (m.id)
      *m.id = std::move(id);
    else
      m.row->get_ref<ojson::object_t&>().emplace_back("_v65_uid", std::move(id));  // as operator[] adds it
  }
}

HiddenRows hidden_row_ids(const ojson& patient_record) {
  HiddenRows out;
  if (!patient_record.is_object()) return out;
  auto it = patient_record.find("hidden_rows"sv);
  if (it == patient_record.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    std::string id = text_value(v);
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

FormulaValues value_map(const ojson& session, const HiddenRows& hidden) {
  FormulaValues values;
  const ojson* rows = ConstSessionView(session).rows();
  if (!rows) return values;
  RowFields f;
  for (const auto& row : *rows) {
    if (!row.is_object() || f.is_custom(row) || f.is_hidden(row, hidden) || row_superseded(row)) continue;
    const ojson* v = f.value_or_result(row);
    if (!v) continue;
    if (auto n = formula_numeric(*v)) values.set(f.code(row), *n);
  }
  // The ready formulas name the counts NEU, LYM and MON; Mindray analyzers send them as NEUT#,
  // LYM# and MON#. Either spelling answers for the other when the session lacks it.
  static constexpr std::pair<std::string_view, std::string_view> kCountSpellings[] = {
      {"NEU", "NEUT#"}, {"LYM", "LYM#"}, {"MON", "MON#"}};
  for (const auto& [plain, counted] : kCountSpellings) {
    const double* a = values.find(plain);
    const double* b = values.find(counted);
    if (a && !b)
      values.set(counted, *a);
    else if (b && !a)
      values.set(plain, *b);
  }
  return values;
}

namespace {
// A row's entry in `params`: its name (empty: none) and text. The views are into the row or the
// scratch texts, valid until the next row.
struct ParamEntry {
  RowFields f;
  std::string s1, s2, s3, s4, s5, text;

  std::string_view name(const ojson& row) {
    return first_filled({f.test_name.text(row, s1), f.parameter.text(row, s2), f.test_code.text(row, s3)});
  }
  // "value unit [flag] (reference)", each part only when not empty.
  const std::string& text_of(const ojson& row) {
    text.clear();
    if (const ojson* v = f.value_or_result(row))
      text = trim_view(v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                      : std::string_view(s4 = text_value(*v)));
    auto add = [this](std::string_view part, char open, char close) {
      if (part.empty()) return;
      if (!text.empty()) text += ' ';
      if (open) text += open;
      text += part;
      if (close) text += close;
    };
    // A name may view s1 to s3: the other fields use their own.
    add(trim_view(f.unit.text(row, s4)), 0, 0);
    add(trim_view(f.flag.text(row, s4)), '[', ']');
    add(first_filled({f.reference.text(row, s4), f.norma.text(row, s5)}), '(', ')');
    return text;
  }
};

void set_text(ojson& slot, std::string_view text) {
  if (slot.is_string())
    slot.get_ref<std::string&>().assign(text);
  else
    slot = std::string(text);
}
}  // namespace

void sync_session_params(ojson& session, const HiddenRows& hidden) {
  if (!session.is_object()) return;
  TextObjectBuilder params;
  if (const ojson* rows = ConstSessionView(session).rows()) {
    params.reserve(rows->size());
    ParamEntry entry;
    for (const auto& row : *rows) {
      if (!row.is_object() || entry.f.is_hidden(row, hidden) || row_superseded(row)) continue;
      std::string_view name = entry.name(row);
      if (name.empty()) continue;
      params.add(name, entry.text_of(row));
    }
  }
  params.store_into(session["params"]);
}

std::string definition_display_name(const ojson& definition, std::string_view code, std::string_view lang) {
  std::string own = first_non_empty({text_field(definition, "name_" + language_code(lang)),
                                     text_field(definition, "name"), text_field(definition, "name_uz")});
  return own.empty() ? std::string(code) : own;
}

void apply_workspace_to_session(ojson& session, ojson& workspace, std::string_view lang) {
  if (!session.is_object()) return;
  std::string key = ConstSessionView(session).key().text();
  if (key.empty()) return;
  const ojson* record = find_patient_record(workspace, key);
  apply_workspace_to_session(session, workspace, lang, record ? *record : empty_patient_record());
}

void apply_workspace_to_session(ojson& session, ojson& workspace, std::string_view lang, const ojson& record) {
  if (!session.is_object()) return;
  std::string key = ConstSessionView(session).key().text();
  if (key.empty()) return;

  // A stored detail wins over the analyzer's, an empty one included.
  if (const ojson* fields = ConstRecordView(record).object("fields")) {
    for (std::string_view f : PATIENT_FIELDS) {
      auto it = fields->find(f);
      if (it != fields->end()) session[std::string(f)] = *it;
    }
  }

  ensure_row_uids(session);

  ojson* rows = SessionView(session).rows();
  if (const ojson* overrides = ConstRecordView(record).object("result_overrides");
      overrides && rows && !overrides->empty()) {
    for (auto& row : *rows) {
      if (!row.is_object()) continue;
      std::string scratch;
      auto entry = overrides->find(ConstRowView(row).uid().view(scratch));
      if (entry == overrides->end() || !entry->is_object()) continue;
      for (auto it = entry->begin(); it != entry->end(); ++it) {
        if (std::find(std::begin(CORRECTION_FIELDS), std::end(CORRECTION_FIELDS), it.key()) !=
            std::end(CORRECTION_FIELDS))
          row[it.key()] = it.value();
      }
    }
  }

  // Custom rows are made afresh below, so applying twice gives the same rows. Every other row has
  // its id already: taking rows away leaves none without one.
  if (rows) {
    auto& list = rows->get_ref<ojson::array_t&>();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [f = RowFields()](const ojson& row) mutable { return f.is_custom(row); }),
               list.end());
  }

  HiddenRows hidden = hidden_row_ids(record);
  const ojson* defs = ConstRecordView(workspace).object("definitions");
  ojson demo_defs;
  if (is_demo_session(session)) {
    demo_defs = definitions_with_demo(defs);
    defs = &demo_defs;
  }
  // The values only feed the definitions' formulas and entries.
  FormulaValues values = defs && !defs->empty() ? value_map(session, hidden) : FormulaValues();

  const ojson* custom_values = ConstRecordView(record).object("custom_values");
  if (defs) {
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
      if (auto en = def.find("enabled"sv); en != def.end() && !truthy_value(*en)) continue;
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
        rows = SessionView(session).rows();
      }
      for (auto& row : made) rows->push_back(std::move(row));
    }
  }

  sync_session_params(session, hidden);
}

bool workspace_has_nothing_for(const ojson& workspace, const std::string& key) {
  const ojson* patients = ConstRecordView(workspace).object("patients");
  const ojson* record = nullptr;
  if (patients)
    if (auto it = patients->find(key); it != patients->end()) record = &*it;
  return workspace_has_nothing_for(workspace, record);
}

bool workspace_has_nothing_for(const ojson& workspace, const ojson* record) {
  if (const ojson* defs = ConstRecordView(workspace).object("definitions"); defs && !defs->empty()) return false;
  if (!record || !record->is_object()) return true;
  if (record_has_result_overrides(*record)) return false;
  return hidden_row_ids(*record).empty();
}

namespace {
// The stored record, looked for first at the place in `patients` where it was found last; the
// empty record when the patient has none (nothing is added to the workspace).
const ojson& patient_record_at(const ojson& workspace, const std::string& key, std::size_t* place) {
  const ojson::object_t* patients = nullptr;
  if (workspace.is_object())
    if (auto it = workspace.find("patients"sv); it != workspace.end() && it->is_object())
      patients = &it->get_ref<const ojson::object_t&>();
  if (!patients) return empty_patient_record();
  if (place && *place < patients->size()) {
    const auto& entry = *(patients->begin() + static_cast<std::ptrdiff_t>(*place));
    if (entry.first == key) return entry.second.is_object() ? entry.second : empty_patient_record();
  }
  for (std::size_t i = 0; i < patients->size(); ++i) {
    const auto& entry = *(patients->begin() + static_cast<std::ptrdiff_t>(i));
    if (entry.first != key) continue;
    if (place) *place = i;
    return entry.second.is_object() ? entry.second : empty_patient_record();
  }
  return empty_patient_record();
}
}  // namespace

bool apply_workspace_to_added_rows(ojson& session, ojson& workspace, const std::vector<std::size_t>& added,
                                   std::size_t known_params, bool one_to_one, std::size_t* record_place) {
  if (!session.is_object()) return false;
  const std::string key = ConstSessionView(session).key().text();
  if (key.empty()) return false;
  if (const ojson* defs = ConstRecordView(workspace).object("definitions"); defs && !defs->empty()) return false;
  if (is_demo_session(session)) return false;
  const ojson& record = patient_record_at(workspace, key, record_place);
  if (const ojson* overrides = ConstRecordView(record).object("result_overrides"); overrides && !overrides->empty())
    return false;
  if (!hidden_row_ids(record).empty()) return false;
  ojson* rows = SessionView(session).rows();
  ojson* params = SessionView(session).params();
  if (!rows || !params || params->size() < known_params) return false;
  auto& list = rows->get_ref<ojson::array_t&>();
  const std::size_t m = added.size();
  if (m > list.size()) return false;
  RowFields f;
  for (std::size_t i = 0; i < m; ++i)
    if (added[i] >= list.size() || (i > 0 && added[i] <= added[i - 1]) || !list[added[i]].is_object() ||
        !f.id(list[added[i]]).empty())
      return false;

  // What each added row gives `params`, and whether its name is a key the known rows gave. Grouping
  // puts a new row's name after the known keys, or assigns to the known key of that name.
  auto& keys = params->get_ref<ojson::object_t&>();
  struct Added {
    std::string name, text;
    std::optional<std::size_t> known_key;
  };
  std::vector<Added> entries(m);
  ParamEntry entry;
  auto key_at = [&keys](std::size_t i) -> const std::string& {
    return (keys.begin() + static_cast<std::ptrdiff_t>(i))->first;
  };
  for (std::size_t i = 0; i < m; ++i) {
    const ojson& row = list[added[i]];
    entries[i].name = entry.name(row);
    if (entries[i].name.empty()) continue;
    entries[i].text = entry.text_of(row);
    bool after_known = false;
    for (std::size_t k = known_params; k < keys.size() && !after_known; ++k) after_known = key_at(k) == entries[i].name;
    if (after_known) continue;
    for (std::size_t k = 0; k < known_params; ++k)
      if (key_at(k) == entries[i].name) {
        entries[i].known_key = k;
        break;
      }
  }
  const bool at_end = m == 0 || added.front() == list.size() - m;
  if (!at_end) {
    // Put among the known rows: each row gave a key of its own, and so do the added ones.
    if (!one_to_one || known_params != list.size() - m) return false;
    for (std::size_t i = 0; i < m; ++i) {
      if (entries[i].name.empty() || entries[i].known_key) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (entries[j].name == entries[i].name) return false;
    }
  }

  // A stored detail wins over the analyzer's, an empty one included.
  if (const ojson* fields = ConstRecordView(record).object("fields")) {
    for (std::string_view field : PATIENT_FIELDS) {
      auto it = fields->find(field);
      if (it != fields->end()) session[std::string(field)] = *it;
    }
    rows = SessionView(session).rows();
    params = SessionView(session).params();
  }
  auto& rows_now = rows->get_ref<ojson::array_t&>();
  auto& params_now = params->get_ref<ojson::object_t&>();

  // Ids for the added rows only, each continuing after the highest number of its code.
  if (m > 0) {
    std::vector<std::string> codes(m);
    std::vector<std::pair<std::string_view, long long>> next;  // code -> next number
    auto slot_of = [&next](std::string_view code) -> long long* {
      for (auto& [c, n] : next)
        if (c == code) return &n;
      return nullptr;
    };
    for (std::size_t i = 0; i < m; ++i) {
      codes[i] = f.code(rows_now[added[i]]);
      if (!slot_of(codes[i])) next.emplace_back(codes[i], 0);
    }
    for (const auto& row : rows_now) {
      if (!row.is_object()) continue;
      std::string_view id = f.id(row);
      std::size_t hash = id.rfind('#');
      if (hash == std::string_view::npos) continue;
      long long* slot = slot_of(id.substr(0, hash));
      if (!slot || f.is_custom(row)) continue;
      // As ensure_row_uids: an id holds its number for the code it was given under.
      long long n = id_number(id, id.substr(0, hash));
      if (n >= 0) *slot = std::max(*slot, n + 1);
    }
    for (std::size_t i = 0; i < m; ++i)
      rows_now[added[i]]["_v65_uid"] = codes[i] + "#" + std::to_string((*slot_of(codes[i]))++);
  }

  if (at_end) {
    // The known keys keep their places; a later row of a name gives its text.
    while (params_now.size() > known_params) params_now.pop_back();
    for (const Added& a : entries) {
      if (a.name.empty()) continue;
      if (a.known_key) {
        set_text((params_now.begin() + static_cast<std::ptrdiff_t>(*a.known_key))->second, a.text);
        continue;
      }
      auto it = std::find_if(params_now.begin() + static_cast<std::ptrdiff_t>(known_params), params_now.end(),
                             [&a](const auto& kv) { return kv.first == a.name; });
      if (it != params_now.end())
        set_text(it->second, a.text);
      else
        params_now.emplace_back(a.name, a.text);
    }
    return true;
  }
  // Every row gives one key: the added ones go in at their rows' places.
  ojson merged = ojson::object();
  auto& out = merged.get_ref<ojson::object_t&>();
  out.reserve(rows_now.size() + 1);  // room for the next result's parameter
  std::size_t known = 0, next_added = 0;
  for (std::size_t place = 0; place < rows_now.size(); ++place) {
    if (next_added < m && added[next_added] == place) {
      out.emplace_back(std::move(entries[next_added].name), std::move(entries[next_added].text));
      ++next_added;
    } else {
      auto& kv = *(params_now.begin() + static_cast<std::ptrdiff_t>(known++));
      out.emplace_back(kv.first, std::move(kv.second));
    }
  }
  *params = std::move(merged);
  return true;
}

std::vector<std::string> definition_param_names(const ojson& workspace, std::string_view lang) {
  std::vector<std::string> names;
  const ojson* defs = ConstRecordView(workspace).object("definitions");
  if (!defs) return names;
  for (auto it = defs->begin(); it != defs->end(); ++it) {
    const ojson& def = it.value();
    if (!def.is_object()) continue;
    if (auto en = def.find("enabled"sv); en != def.end() && !truthy_value(*en)) continue;
    names.emplace_back(first_filled({definition_display_name(def, it.key(), lang), it.key()}));
  }
  return names;
}

bool record_has_result_overrides(const ojson& record) {
  const ojson* overrides = ConstRecordView(record).object("result_overrides");
  return overrides && !overrides->empty();
}

std::vector<const ojson*> visible_rows(const ojson& session, ojson& workspace) {
  std::vector<const ojson*> out;
  HiddenRows hidden;
  std::string key = ConstSessionView(session).key().text();
  if (!key.empty())
    if (const ojson* record = find_patient_record(workspace, key)) hidden = hidden_row_ids(*record);
  RowFields f;
  if (const ojson* rows = ConstSessionView(session).rows())
    for (const auto& row : *rows)
      if (row.is_object() && !f.is_hidden(row, hidden) && !row_superseded(row)) out.push_back(&row);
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
  for (const char* key :
       {"patient_name", "patient_id", "sample_id", "phone", "birth_date", "doctor", "address", "status"})
    add(text_field(session, key));
  if (const ojson* params = ConstRecordView(session).object("params"))
    for (auto it = params->begin(); it != params->end(); ++it) add(it.key());
  return unicode_lower(text);
}

bool search_text_matches(std::string_view search_text, std::string_view query) {
  std::string q = unicode_lower(trim(query));
  return search_text.find(q) != std::string_view::npos;
}

}  // namespace vx
