// The patient card's operations, in the order of their steps.
#include <algorithm>
#include <exception>

#include "app/vexal_app.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"

namespace vx {

namespace {
// The field as the record stands now: its stored value, else the session's own.
std::string current_field(const ojson& record, const ojson& session, const std::string& field) {
  const ojson* stored = record.is_object() ? &record["fields"] : nullptr;
  if (stored && stored->is_object() && stored->contains(field)) return text_field(*stored, field);
  return text_field(session, field);
}

// What of the edit is written: the touched fields, and a field the window only wrote in its own
// form while nobody else changed it.
ojson fields_to_write(const PatientFieldsEdit& edit, const ojson& record, const ojson& session) {
  ojson out = ojson::object();
  if (!edit.fields.is_object()) return out;
  for (const auto& [field, value] : edit.fields.items()) {
    const bool touched = std::find(edit.touched.begin(), edit.touched.end(), field) != edit.touched.end();
    const std::string opened = text_field(edit.opened, field);
    if (touched || (text_value(value) != opened && current_field(record, session, field) == opened)) out[field] = value;
  }
  return out;
}
}  // namespace

bool VexalLISApp::patient_deleted(const std::string& key) const {
  if (result_sessions.contains(key)) return false;
  const std::vector<std::string> deleted = deleted_keys(patient_workspace_.data());
  return std::find(deleted.begin(), deleted.end(), key) != deleted.end();
}

const ojson* VexalLISApp::prepare_patient_card(const std::string& key) {
  ojson* session = result_sessions.find(key);
  if (!session) return nullptr;
  apply_workspace_to_session(*session, patient_workspace_.data(), language_);
  return session;
}

SaveOutcome VexalLISApp::save_patient_card(const std::string& key, const ojson& fields) {
  PatientFieldsEdit edit;
  edit.fields = fields;
  if (fields.is_object())
    for (const auto& [field, value] : fields.items()) edit.touched.push_back(field);
  return save_patient_card(key, edit);
}

SaveOutcome VexalLISApp::save_patient_card(const std::string& key, const PatientFieldsEdit& edit) {
  // A patient deleted meanwhile gets no record under the trashed key.
  if (patient_deleted(key)) return SaveOutcome{false, true};
  const ojson* before = result_sessions.peek(key);
  const ojson* stored = patient_workspace_.find_patient(key);
  const ojson fields = fields_to_write(edit, stored ? *stored : ojson(), before ? *before : ojson());
  ojson& record_fields = patient_workspace_.patient_record(key)["fields"];
  if (!record_fields.is_object()) record_fields = ojson::object();
  for (const auto& [k, v] : fields.items()) record_fields[k] = v;
  if (ojson* session = result_sessions.find(key))
    for (const auto& [k, v] : fields.items()) (*session)[k] = v;
  bool saved = true;
  try {
    patient_workspace_.save();
  } catch (const std::exception& e) {
    saved = false;
    log_warning(std::string("Bemor kartasi saqlanmadi: ") + e.what());
  }
  if (ojson* session = result_sessions.find(key))
    apply_workspace_to_session(*session, patient_workspace_.data(), language_);
  rebuild_result_tree();
  return SaveOutcome{saved};
}

}  // namespace vx
