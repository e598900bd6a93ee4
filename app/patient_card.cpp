// The patient card's operations, in the order of their steps.
#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "patients/workspace_apply.hpp"

namespace vx {

const ojson* VexalLISApp::prepare_patient_card(const std::string& key) {
  ojson* session = result_sessions.find(key);
  if (!session) return nullptr;
  apply_workspace_to_session(*session, patient_workspace_.data(), language_);
  return session;
}

SaveOutcome VexalLISApp::save_patient_card(const std::string& key, const ojson& fields) {
  patient_workspace_.patient_record(key)["fields"] = fields;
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
