/*
 * Builds the shared formula tab with a single name field and slightly narrower columns.
 */
#include "ui/settings/full_formula_tab.hpp"

#include "ui/settings/formula_tab.hpp"

namespace vx {

void build_full_formula_tab(QWidget* frame, VexalLISApp& app) {
  build_formula_tab_of(frame, app, {CatalogId::older_control_center, NameForm::single, 220, 210, 85});
}

}  // namespace vx
