#pragma once
// What the application and window tests set up or look into beyond the application's own
// queries: the window input variables, the sessions, the workspace and the link figures.
#include <set>

#include "app/vexal_app.hpp"

namespace vx {

struct AppTestAccess {
  static SettingsInput& vars(VexalLISApp& a) { return a.vars.values_; }
  static SessionMap& sessions(VexalLISApp& a) { return a.result_sessions; }
  static PatientWorkspace& workspace(VexalLISApp& a) { return a.patient_workspace_; }
  static LinkActivity& comm(VexalLISApp& a) { return a.comm; }
  static LogView& log(VexalLISApp& a) { return a.log_text; }
  static std::vector<std::string>& param_columns(VexalLISApp& a) { return a.result_param_columns; }
  static VexalLISServer* server(VexalLISApp& a) { return a.server.get(); }
  static bool& each_result_alone(VexalLISApp& a) { return a.intake_.each_result_alone_; }
  static VexalLISApp::PushTimeouts& push_timeouts(VexalLISApp& a) { return a.push_timeouts_; }
  static WebSyncState& web(VexalLISApp& a) { return a.web_; }
  // Every key the application keeps something for beside its sessions.
  static std::set<std::string> keys_kept_beside_sessions(VexalLISApp& a) {
    std::set<std::string> keys;
    for (const auto& [k, v] : a.signal_jobs_) keys.insert(k);
    for (const auto& [k, v] : a.intake_.settled_generation_) keys.insert(k);
    for (const auto& [k, v] : a.intake_.sorted_rows_) keys.insert(k);
    for (const auto& [k, v] : a.intake_.applied_rows_) keys.insert(k);
    for (const auto& [k, v] : a.web_.debounces) keys.insert(k);
    keys.insert(a.web_.waiting_keys.begin(), a.web_.waiting_keys.end());
    return keys;
  }
};

}  // namespace vx
