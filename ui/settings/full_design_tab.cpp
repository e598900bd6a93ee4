/*
 * Builds a variant of the shared design tab by handing it a fixed set of rules and drawing
 * functions.
 */
#include "ui/settings/full_design_tab.hpp"

#include "ui/settings/design_tab.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui_model/design_settings.hpp"

namespace vx {

void build_full_design_tab(QWidget* frame, VexalLISApp& app, QWidget* window) {
  // Filled by position: false leaves out the margins box, true takes the cards from the registry.
  // The lambdas drop arguments their functions do not take.
  static const DesignTabKind kind{
      CatalogId::older_control_center,
      false,
      true,
      "remove",
      &settings::full_design_spins(),
      &settings::full_design_flags(),
      [](const ojson& prefs, Lang) { return settings::full_design_tab_initial(prefs); },
      &settings::collect_full_design_tab,
      [](std::string_view key, bool selected, const ojson&, Lang) { return draw_template_thumb(key, selected); }};
  build_design_tab_of(frame, app, window, kind);
}

}  // namespace vx
