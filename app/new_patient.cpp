// The new patient dialog's save, in the order of its steps.
#include <exception>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "ui_model/new_patient.hpp"
#include "link/worklist_store.hpp"

namespace vx {

namespace {
std::string form_text(const std::string& language, std::string_view key) {
  return tr(CatalogId::control_center, language_of(language), key);
}

ojson fields_of(const NewPatientForm& form) {
  ojson fields = ojson::object();
  fields["patient_name"] = trim(form.patient_name);
  fields["birth_date"] = trim(form.birth_date);
  fields["phone"] = trim(form.phone);
  fields["patient_id"] = trim(form.patient_id);
  fields["sample_id"] = trim(form.sample_id);
  fields["doctor"] = trim(form.doctor);
  fields["test_code"] = trim(form.test_code);
  fields["gender"] = form.gender;
  return fields;
}
}  // namespace

VexalLISApp::NewPatientSave VexalLISApp::save_new_patient(const NewPatientForm& form, bool send, std::string& created,
                                                          const MessageOwner& parent) {
  NewPatientSave out;
  if (!form.has_required()) {
    out.note = form_text(language_, "required");
    return out;
  }
  const std::string sample_id = trim(form.sample_id);
  const ojson fields = fields_of(form);

  // An earlier save of this dialog made the session and could not write the workspace.
  ojson* earlier = created.empty() ? nullptr : result_sessions.find(created);
  if (earlier && text_field(*earlier, "sample_id") != sample_id) {
    // The sample id was changed since: the session made for the old one goes, unless results came.
    const ojson* rows = ConstSessionView(*earlier).rows();
    if (!rows || rows->empty()) result_sessions.erase(created);
    earlier = nullptr;
    created.clear();
  }
  if (earlier) {
    out.key = created;
    std::string patient_id = trim(form.patient_id);
    if (patient_id.empty()) patient_id = sample_id;
    (*earlier)["patient_id"] = patient_id;
    ojson details = ojson::object();
    for (const char* k : {"patient_name", "birth_date", "gender", "phone", "doctor"}) {
      (*earlier)[k] = fields[k];
      details[k] = fields[k];
    }
    patient_workspace_.patient_record(created)["fields"] = std::move(details);
    try {
      patient_workspace_.save();
    } catch (const std::exception& e) {
      out.outcome = NewPatientSave::Outcome::failed;
      out.note = e.what();
      return out;
    }
    try {
      rebuild_result_tree();
      if (on_session_created) on_session_created(created);
    } catch (...) {
      log_caught("showing a new patient session");
    }
  } else {
    // A taken sample id would file the analyzer's results into the other patient's session.
    bool taken = result_sessions.contains(sample_id);
    try {
      taken = taken || worklist().has_order(sample_id);
    } catch (...) {
      log_caught("looking up the stored orders for a new patient");
    }
    if (taken) {
      out.note = form_text(language_, "sample_taken");
      return out;
    }
    try {
      out.key = text_field(create_patient_session(fields), "key");
    } catch (const std::exception& e) {
      // The session stands, its workspace write did not: a save again takes it.
      if (result_sessions.contains(sample_id)) created = out.key = sample_id;
      out.outcome = NewPatientSave::Outcome::failed;
      out.note = e.what();
      return out;
    }
  }
  created.clear();
  out.outcome = NewPatientSave::Outcome::saved;
  if (send) {
    if (const ojson* session = result_sessions.peek(out.key)) queue_and_push(*session, form.order_test_code(), parent);
  }
  return out;
}

}  // namespace vx
