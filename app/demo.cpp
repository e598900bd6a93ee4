// The demo patients' loading, in the order of its steps.
#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "patients/demo.hpp"
#include "patients/workspace_apply.hpp"

namespace vx {

int VexalLISApp::load_demo_patients(const MessageOwner& parent, bool notify) {
  auto demo = build_demo_sessions(deps.clock.wall_now());
  // The demo's definitions come with its sessions (see definitions_with_demo), never into the
  // workspace, where they would make rows on every real patient.
  ojson& workspace = patient_workspace_.data();
  int added = 0;
  for (auto& [key, session] : demo) {
    if (!result_sessions.contains(key)) {
      result_sessions.emplace(key, std::move(session));
      ++added;
    }
    ojson& record = patient_workspace_.patient_record(key);
    ojson& values = record["custom_values"];
    if (!values.is_object()) values = ojson::object();
    if (!values.contains("LAB_NOTE")) values["LAB_NOTE"] = kDemoNote;
    try {
      if (ojson* s = result_sessions.find(key)) apply_workspace_to_session(*s, workspace, language_);
    } catch (...) {
      log_caught("the patient workspace over a demo session");
    }
  }
  if (!patient_workspace_.save_ignoring_failure()) log_warning("Demo bemorlar: ish maydoni saqlanmadi.");
  try {
    rebuild_result_tree();
  } catch (...) {
    log_caught("the list after the demo patients");
  }
  if (notify) {
    const Lang lang = language_of(language_);
    (parent ? *parent : deps.messages)
        .info(tr(CatalogId::registry, lang, "demo"),
              tr(CatalogId::registry, lang, added > 0 ? "demo_loaded" : "demo_exists"));
  }
  return added;
}

}  // namespace vx
