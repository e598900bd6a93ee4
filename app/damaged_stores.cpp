// The notice of the stores found damaged at start, and what waited for it.
#include <exception>
#include <string>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"

namespace vx {

namespace {

std::string_view store_key(VexalLISApp::DamagedStore::Store store) {
  using Store = VexalLISApp::DamagedStore::Store;
  switch (store) {
    case Store::configuration: return "damaged_configuration";
    case Store::workspace: return "damaged_workspace";
    case Store::profiles: return "damaged_profiles";
    case Store::worklist: return "damaged_worklist";
  }
  return "damaged_workspace";
}

// One paragraph per store: what it holds and its file's name, where its content went, and for the
// configuration the port the listener took instead of the configured one.
std::string notice_text(Lang lang, const std::vector<VexalLISApp::DamagedStore>& stores) {
  auto t = [lang](std::string_view key) { return tr(CatalogId::control_center, lang, key); };
  std::string text = t("damaged_intro");
  for (const auto& s : stores) {
    text += "\n\n\u2022 " + t(store_key(s.store)) + ": " + s.found.file.filename().string() + "\n";
    if (s.found.kept_as.empty())
      text += "   " + t("damaged_left_in_place");
    else
      text += "   " + t("damaged_kept_as") + " " + s.found.kept_as.string();
    if (s.store == VexalLISApp::DamagedStore::Store::configuration)
      text += "\n   " + t("damaged_default_port") + " " + std::to_string(s.port);
  }
  text += "\n\n" + t("damaged_outro");
  return text;
}

}  // namespace

void VexalLISApp::tell_damaged_stores() {
  if (damaged_stores_.empty()) return;
  // Taken first: a box that runs a nested event loop never shows the same notice twice.
  std::vector<DamagedStore> told = std::move(damaged_stores_);
  damaged_stores_.clear();
  const Lang lang = language_of(language_);
  try {
    deps.messages.warning(tr(CatalogId::control_center, lang, "damaged_title"), notice_text(lang, told));
  } catch (...) {
    log_caught("showing the notice of the damaged files");
  }
  release_store_holds();
}

void VexalLISApp::release_store_holds() noexcept {
  try {
    const bool untold = !damaged_stores_.empty();
    if (profile_hold_) {
      if (untold) log_warning("Parameter profiles written before the notice of the damaged file was seen");
      profile_hold_.reset();  // writes the codes registered meanwhile
    }
    if (patient_workspace_.saves_held()) {
      try {
        if (patient_workspace_.release_saves() && untold)
          log_warning("Patient workspace written before the notice of the damaged file was seen");
      } catch (const std::exception& e) {
        log_warning(std::string("Patient workspace not saved: ") + e.what());
      }
    }
  } catch (...) {
    log_caught("writing the stores held for the notice of the damaged files");
  }
}

}  // namespace vx
