#pragma once
// The formula tab of the settings: the workspace's manual and formula parameters, the six ready
// formulas, and the recalculation over every loaded session.
//
// Widgets by object name: "formula_ready", "formula_add", "formula_add_all", "formula_blank",
// "formula_list", "formula_code", "formula_mode", "formula_name_uz", "formula_name_ru",
// "formula_name_en", "formula_text", "formula_value", "formula_unit", "formula_reference",
// "formula_decimals", "formula_enabled", "formula_save", "formula_new", "formula_delete",
// "formula_recalc".
class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; the window holding the frame owns the tab's message boxes.
void build_formula_tab(QWidget* frame, VexalLISApp& app);

}  // namespace vx
