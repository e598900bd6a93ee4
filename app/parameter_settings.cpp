// The parameter and formula settings' operations, in the order of their steps.
#include <exception>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "patients/workspace_apply.hpp"
#include "ui_model/parameter_settings.hpp"

namespace vx {

ojson VexalLISApp::current_profile() { return load_profile(deps.dir.profiles_file(), current_profile_key(), true); }

int VexalLISApp::sync_parameters_from_sessions() {
  // Borrowed pointers into result_sessions: they serve this one call, so no session may be removed
  // before it returns.
  std::vector<const ojson*> sessions;
  for (const auto& e : result_sessions) sessions.push_back(&e.session);
  return vx::sync_parameters_from_sessions(sessions, deps.dir.profiles_file(), current_profile_key());
}

namespace {
// The dashboard refresh after a settings action; its failure leaves the action done.
template <class Refresh>
void refresh_quietly(Refresh&& refresh) noexcept {
  // The profile or preference is already stored when this runs, so an exception here is logged
  // instead of making the finished action look failed.
  try {
    refresh();
  } catch (...) {
    log_caught("refreshing the dashboard after a settings change");
  }
}
}  // namespace

bool VexalLISApp::save_parameter_entry(const ParameterEdit& edit) {
  const std::string key = current_profile_key();
  // Held from the load to the save, so another holder of this lock cannot change the profile in
  // between and have its change overwritten.
  std::lock_guard lock(profile_lock());
  ojson profile = current_profile();
  // An empty result means the edit was not taken: the changed copy is dropped and the file stays
  // as it was.
  if (put_parameter_edit(profile, edit).empty()) return false;
  save_profile(deps.dir.profiles_file(), key, profile);
  reapply_profiles();
  refresh_quietly([this] { dashboard_refresh(); });
  return true;
}

bool VexalLISApp::toggle_parameter_entry(const std::string& code) {
  const std::string key = current_profile_key();
  std::lock_guard lock(profile_lock());
  ojson profile = current_profile();
  if (!toggle_parameter(profile, code)) return false;
  save_profile(deps.dir.profiles_file(), key, profile);
  reapply_profiles();
  refresh_quietly([this] { dashboard_refresh(); });
  return true;
}

void VexalLISApp::enable_all_parameter_entries() {
  const std::string key = current_profile_key();
  std::lock_guard lock(profile_lock());
  ojson profile = current_profile();
  enable_all_parameters(profile);
  save_profile(deps.dir.profiles_file(), key, profile);
  reapply_profiles();
}

void VexalLISApp::save_graph_box(const settings::GraphBox& box) {
  PrefsStore(deps.dir).update([&](ojson& prefs) { settings::put_graph_box(prefs, box); });
  // A copy, so the key handed to show_session does not alias the member current_key.
  const std::string shown = current_key;
  refresh_quietly([&] {
    if (!shown.empty()) show_session(shown);
  });
}

// Puts the definition into the workspace in memory, then writes it. A refusal returns before the
// write and leaves saved untouched; a failed write shows only in saved, as the returned put is the
// same either way.
DefinitionPut VexalLISApp::save_definition(const DefinitionInput& input, std::string_view value, SaveOutcome* saved,
                                           NameForm names) {
  DefinitionPut put = put_definition(patient_workspace_.data(), input, language_, names);
  if (put.refusal != DefinitionRefusal::none) return put;
  // A manual definition takes its value for the open patient only, under the code put_definition
  // returned, and both go out in the same write.
  if (put.mode == "manual" && !current_key.empty())
    set_custom_value(patient_workspace_.data(), current_key, put.code, trim(value));
  const bool written = patient_workspace_.save_ignoring_failure();
  if (saved) *saved = SaveOutcome{written};
  if (written) refresh_all_sessions();
  return put;
}

SaveOutcome VexalLISApp::add_formula_presets(const std::vector<const FormulaPreset*>& presets, NameForm names) {
  if (presets.empty()) return {};
  // Null entries are skipped, and one write after the loop covers all the presets.
  for (const FormulaPreset* p : presets)
    if (p) put_formula_preset(patient_workspace_.data(), *p, language_, names);
  if (!patient_workspace_.save_ignoring_failure()) return SaveOutcome{false};
  refresh_all_sessions();
  return {};
}

void VexalLISApp::refresh_all_sessions() {
  ojson& workspace = patient_workspace_.data();
  // The order matters: the workspace is laid over the sessions first, as the columns are collected
  // from their rows and the list is rebuilt with those columns.
  result_sessions.for_each_mut(
      [&](const std::string&, ojson& s) { apply_workspace_to_session(s, workspace, language_); });
  // A row a new definition made is a column of the list from now on.
  for (const auto& e : result_sessions) append_param_columns(e.session, result_param_columns);
  rebuild_result_tree();
  refresh_quietly([this] { dashboard_refresh(); });
}

}  // namespace vx
