// The advanced patient editor's and the patient registry's operations, in the order of their steps.
#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/patient_editor.hpp"
#include "ui_model/dashboard_model.hpp"

namespace vx {

namespace {
LocalDateTime local_now(const Clock& clock) { return local_from_epoch(dashboard::epoch_seconds(clock.wall_now())); }
}  // namespace

// Turns an exception from the store into false and one warning line that begins with the given
// text, so the callers here can go on to update the sessions and the list even when the file was
// not written.
bool VexalLISApp::save_workspace_logged(const char* what) {
  try {
    patient_workspace_.save();
    return true;
  } catch (const std::exception& e) {
    log_warning(std::string(what) + ": " + e.what());
    return false;
  }
}

VexalLISApp::DefinitionOutcome VexalLISApp::save_definition(const std::string& key,
                                                            const editor::DefinitionForm& form) {
  DefinitionOutcome out;
  const editor::DefinitionSave done = editor::save_definition(patient_workspace_.data(), key, form);
  out.code = done.code;
  out.missing = done.missing;
  // When the editor reports failure, only the code and the missing part are passed on; nothing is
  // saved and no session is laid over again.
  if (!done) return out;
  out.saved = save_workspace_logged("Parametr saqlanmadi");
  // The workspace is laid over the whole session store, not just the session under the key, and
  // this happens even if the save failed; the saved flag alone tells the caller about the file.
  apply_workspace_to_sessions(result_sessions, patient_workspace_.data(), language_);
  rebuild_result_tree();
  return out;
}

SaveOutcome VexalLISApp::delete_definition(std::string_view typed_code) {
  // If nothing was deleted, there is no write and no refresh, and the caller gets a default
  // outcome.
  if (!editor::delete_definition(patient_workspace_.data(), typed_code)) return SaveOutcome{};
  const bool saved = save_workspace_logged("Parametr o'chirilmadi");
  refresh_all_sessions();
  return SaveOutcome{saved};
}

std::optional<SaveOutcome> VexalLISApp::commit_cell_edit(const std::string& key, const std::string& row_id,
                                                         std::string_view field, std::string_view text) {
  ojson* session = result_sessions.find(key);
  if (!session) return std::nullopt;
  const ojson* row = editor::row_by_id(*session, row_id);
  // Decided before the commit, while the row pointer still refers to the unedited session. For a
  // custom row, an edit of any field but "value" gives true and reaches all sessions below; an
  // edit of "value", or of a row that is not custom, gives false and only this session is laid
  // over again.
  const bool definition_field = row && is_custom_row(*row) && field != "value";
  if (!editor::commit_cell(*session, patient_workspace_.data(), key, row_id, field, text)) return std::nullopt;
  const bool saved = save_workspace_logged("Natija tuzatmasi saqlanmadi");
  // A definition's name, unit, reference or flag holds for every patient.
  if (definition_field)
    apply_workspace_to_sessions(result_sessions, patient_workspace_.data(), language_);
  else if (ojson* s = result_sessions.find(key))
    apply_workspace_to_session(*s, patient_workspace_.data(), language_);
  rebuild_result_tree();
  return SaveOutcome{saved};
}

std::vector<editor::DefinitionLine> VexalLISApp::definition_lines(const std::string& key) {
  ojson* session = result_sessions.find(key);
  if (!session) return {};
  // Laid over first, so the lines are built from a session that matches the current workspace.
  apply_workspace_to_session(*session, patient_workspace_.data(), language_);
  return editor::definition_lines(patient_workspace_.data(), *session);
}

editor::DefinitionForm VexalLISApp::definition_form(const std::string& key, const std::string& code) const {
  return editor::definition_form(patient_workspace_.data(), key, code);
}

registry::RegistryModel::Refresh VexalLISApp::refresh_registry(registry::RegistryModel& model,
                                                               const std::optional<std::string>& selected, bool asked) {
  return model.refresh(result_sessions, patient_workspace_.data(), language_, local_now(deps.clock), selected, asked);
}

LocalDateTime VexalLISApp::local_today() const { return local_now(deps.clock); }

}  // namespace vx
