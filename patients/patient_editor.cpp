/*
 * Reads and edits JSON records in place for the patient editor. Definitions are shared by all
 * patients, while a patient's own values and corrections sit in the record that patient_record
 * returns for the key. A definition goes out through definition_form and back through
 * save_definition; definition_lines joins the definitions with the session's current rows by
 * upper-cased code. For a cell, cell_field names the field, row_by_id finds the row, and
 * commit_cell writes the row first and then the place in the workspace that keeps the change.
 */
#include "patients/patient_editor.hpp"

#include <algorithm>
#include <charconv>

#include "common/json_text.hpp"
#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "patients/definition_edit.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"

namespace vx::editor {
namespace {

// Puts definitions without a usable order behind those numbered below 9999; a larger stored order
// still sorts after them.
constexpr long long kOrderMissing = 9999;

// Creates the member when it is missing and replaces one that is not an object, so this is for
// writing only; readers use definition_at. Null only when the workspace itself is no object.
ojson* definitions_of(ojson& workspace) {
  if (!workspace.is_object()) return nullptr;
  ojson& defs = workspace["definitions"];
  if (!defs.is_object()) defs = ojson::object();
  return &defs;
}

// The code must match the stored key exactly; nothing is normalised here.
const ojson* definition_at(const ojson& workspace, const std::string& code) {
  const ojson* defs = ConstRecordView(workspace).object("definitions");
  if (!defs) return nullptr;
  auto it = defs->find(code);
  return it != defs->end() && it->is_object() ? &*it : nullptr;
}

// A stored order that is no whole number sorts with the ones that have none.
long long order_of(const ojson& definition) {
  auto it = definition.find("order");
  if (it == definition.end() || it->is_null()) return kOrderMissing;
  return json_whole_number(*it).value_or(kOrderMissing);
}

int decimals_of(std::string_view typed) {
  const std::string_view t = trim_view(typed);
  if (t.empty()) return 2;
  long long n = 0;
  const char* end = t.data() + t.size();
  // from_chars takes no leading '+', so it is skipped by hand. "3" gives 3, "12" gives 8 and "-4"
  // gives 0, while "2.5" stops at the point and gives 2.
  auto [p, ec] = std::from_chars(t.data() + (t.front() == '+' ? 1 : 0), end, n);
  // A whole number too long for 64 bits still clamps by its sign instead of falling back to 2.
  if (ec == std::errc::result_out_of_range && p == end) return t.front() == '-' ? 0 : 8;
  if (ec != std::errc() || p != end) return 2;
  return static_cast<int>(std::clamp<long long>(n, 0, 8));
}

// A row's value text: `value`, else (missing or empty) `result`.
std::string row_value(const ojson& row) {
  std::string v = text_field(row, "value");
  return v.empty() ? text_field(row, "result") : v;
}

}  // namespace

ojson info_fields(const InfoInput& in) {
  // All nine keys are set even when blank, so a cleared field arrives as "" and not as a missing
  // one.
  ojson f = ojson::object();
  f["patient_name"] = trim(in.patient_name);
  f["birth_date"] = trim(in.birth_date);
  f["phone"] = trim(in.phone);
  f["instagram"] = trim(in.instagram);
  f["address"] = trim(in.address);
  f["doctor"] = trim(in.doctor);
  f["gender"] = trim(in.gender);
  f["status"] = trim(in.status);
  f["comment"] = trim(in.comment);
  return f;
}

DefinitionForm definition_form(const ojson& workspace, const std::string& key, const std::string& code) {
  DefinitionForm form;
  const ojson* def = definition_at(workspace, code);
  if (!def) return form;
  form.code = code;
  form.name = first_non_empty({text_field(*def, "name"), code});
  form.mode = text_field(*def, "mode");
  if (form.mode.empty()) form.mode = "manual";
  form.formula = text_field(*def, "formula");
  // Tracks presence, not content: a patient's own empty value still wins over the default.
  bool own = false;
  if (const ojson* patients = ConstRecordView(workspace).object("patients"))
    if (auto r = patients->find(key); r != patients->end())
      if (const ojson* values = ConstRecordView(*r).object("custom_values"))
        if (auto v = values->find(code); v != values->end()) {
          form.value = text_value(*v);
          own = true;
        }
  if (!own) form.value = text_field(*def, "default_value");
  form.unit = text_field(*def, "unit");
  form.reference = text_field(*def, "reference");
  auto d = def->find("decimals");
  // Shown as stored, even outside 0 to 8; the clamp comes with the next save.
  form.decimals = d == def->end() || d->is_null() ? "2" : text_value(*d);
  auto e = def->find("enabled");
  form.enabled = e == def->end() || truthy_value(*e);
  return form;
}

DefinitionSave save_definition(ojson& workspace, const std::string& key, const DefinitionForm& form) {
  DefinitionSave out;
  out.code = definition_code(form.code);
  // Both form checks run before definitions_of, which may already alter the workspace.
  if (out.code.empty()) {
    out.missing = "code";
    return out;
  }
  const std::string mode = trim(form.mode).empty() ? std::string("manual") : trim(form.mode);
  const std::string formula = trim(form.formula);
  if (mode == "formula" && formula.empty()) {
    out.missing = "formula";
    return out;
  }
  ojson* defs = definitions_of(workspace);
  if (!defs) {
    out.missing = "code";
    return out;
  }
  // With three definitions stored, a new one gets 4. An existing one without an order gets 3, the
  // count including itself; a stored order is carried over unchanged, whatever its type.
  ojson order = static_cast<long long>(defs->size()) + 1;
  ojson default_value = "";
  if (auto it = defs->find(out.code); it != defs->end()) {
    order = static_cast<long long>(defs->size());  // the others and itself
    if (it->is_object()) {
      if (auto o = it->find("order"); o != it->end() && !o->is_null()) order = *o;
      if (auto d = it->find("default_value"); d != it->end()) default_value = *d;
    }
  }
  // Built from nothing, so a member of the old record that is not set below is lost, a "flag"
  // written by commit_cell included.
  ojson def = ojson::object();
  def["code"] = out.code;
  def["name"] = first_non_empty({form.name, out.code});
  def["mode"] = mode;
  def["formula"] = formula;
  def["unit"] = trim(form.unit);
  def["reference"] = trim(form.reference);
  def["decimals"] = decimals_of(form.decimals);
  def["enabled"] = form.enabled;
  def["order"] = order;
  def["default_value"] = default_value;
  (*defs)[out.code] = std::move(def);
  // Runs after the definition is stored, because defs points into the workspace that
  // patient_record works on. An empty value is stored as well and then hides the default in
  // definition_form.
  if (mode == "manual") patient_record(workspace, key)["custom_values"][out.code] = trim(form.value);
  return out;
}

std::optional<std::string> delete_definition(ojson& workspace, std::string_view typed_code) {
  return remove_definition(workspace, typed_code);
}

std::vector<DefinitionLine> definition_lines(const ojson& workspace, const ojson& session) {
  std::vector<std::pair<std::string, std::string>> current;  // upper-cased code -> value
  if (const ojson* rows = ConstSessionView(session).rows())
    for (const auto& row : *rows)
      if (row.is_object() && is_custom_row(row))
        current.emplace_back(unicode_upper(trim(text_field(row, "test_code"))), row_value(row));
  // Points into the workspace, which stays unchanged here, so sorting moves no JSON.
  struct Entry {
    long long order;
    const std::string* code;
    const ojson* def;
  };
  std::vector<Entry> entries;
  if (const ojson* defs = ConstRecordView(workspace).object("definitions"))
    for (auto it = defs->begin(); it != defs->end(); ++it)
      if (it.value().is_object()) entries.push_back({order_of(it.value()), &it.key(), &it.value()});
  // Equal orders, such as several at 9999, fall back to the code, which keeps the list steady
  // between calls.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.order != b.order ? a.order < b.order : *a.code < *b.code;
  });
  std::vector<DefinitionLine> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    DefinitionLine l;
    l.code = *e.code;
    l.name = first_non_empty({text_field(*e.def, "name"), *e.code});
    l.mode = text_field(*e.def, "mode");
    if (l.mode.empty()) l.mode = "manual";
    const std::string upper = unicode_upper(*e.code);
    for (const auto& [code, value] : current)
      if (code == upper) l.value = value;  // a later row of the code wins, as the lists show
    out.push_back(std::move(l));
  }
  return out;
}

// The names returned must stay within kFields in commit_cell, or the edit is refused.
std::optional<std::string_view> cell_field(std::string_view column) {
  if (column == "name") return "test_name";
  if (column == "value") return "value";
  if (column == "unit") return "unit";
  if (column == "reference") return "reference_range";
  if (column == "flag") return "abnormal_flag";
  return std::nullopt;
}

ojson* row_by_id(ojson& session, std::string_view row_id) {
  ojson* rows = SessionView(session).rows();
  // A row without an id reads as empty text, so an empty row_id would otherwise match it.
  if (!rows || row_id.empty()) return nullptr;
  for (auto& row : *rows)
    if (row.is_object() && text_field(row, "_v65_uid") == row_id) return &row;
  return nullptr;
}

std::string cell_text(const ojson& row, std::string_view field) { return text_field(row, field); }

bool commit_cell(ojson& session, ojson& workspace, const std::string& key, std::string_view row_id,
                 std::string_view field, std::string_view typed) {
  static constexpr std::string_view kFields[] = {"test_name", "value", "unit", "reference_range", "abnormal_flag"};
  // Field and row are both checked before the first write, which is what lets false mean that
  // nothing changed.
  if (std::find(std::begin(kFields), std::end(kFields), field) == std::end(kFields)) return false;
  ojson* row = row_by_id(session, row_id);
  if (!row) return false;
  const std::string text = trim(typed);
  // The fields a column sets on the row; the second is its older twin.
  std::string twin = field == "test_name"         ? "parameter"
                     : field == "value"           ? "result"
                     : field == "reference_range" ? "norma"
                                                  : "";
  (*row)[std::string(field)] = text;
  // Without this, clearing a value would bring the old one back: row_value falls back to "result"
  // when "value" is empty.
  if (!twin.empty()) (*row)[twin] = text;
  ojson& record = patient_record(workspace, key);
  if (is_custom_row(*row)) {
    std::string code = trim(text_field(*row, "test_code"));
    // Upper case matches the form of the keys that save_definition stores.
    code = unicode_upper(code.empty() ? row_code(*row) : code);
    if (field == "value") {
      // A value needs no definition; definition_form reads it back from here as the patient's own.
      record["custom_values"][code] = text;
      return true;
    }
    ojson* defs = definitions_of(workspace);
    auto def = defs ? defs->find(code) : ojson::iterator();
    if (!defs || def == defs->end() || !def->is_object()) return true;  // the row alone, until the next application
    // The definition uses other member names than the row. The value has already returned above,
    // so the last case can only be the flag.
    const char* slot = field == "test_name"         ? "name"
                       : field == "unit"            ? "unit"
                       : field == "reference_range" ? "reference"
                                                    : "flag";
    (*def)[slot] = text;
    return true;
  }
  // An analyzer or profile formula row: the correction holds for this patient and this row id.
  ojson& overrides = record["result_overrides"];
  if (!overrides.is_object()) overrides = ojson::object();
  // Fields are merged into the entry, so correcting the unit leaves an earlier correction of the
  // value in place.
  ojson& entry = overrides[std::string(row_id)];
  if (!entry.is_object()) entry = ojson::object();
  entry[std::string(field)] = text;
  if (!twin.empty()) entry[twin] = text;
  return true;
}

}  // namespace vx::editor
