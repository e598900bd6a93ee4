#pragma once
// The formula tab of the settings: the workspace's manual and formula parameters, the six ready
// formulas, and the recalculation over every loaded session.
//
// Widgets by object name: "formula_ready", "formula_add", "formula_add_all", "formula_blank",
// "formula_list", "formula_code", "formula_mode", "formula_name_uz", "formula_name_ru",
// "formula_name_en", "formula_text", "formula_value", "formula_unit", "formula_reference",
// "formula_decimals", "formula_enabled", "formula_save", "formula_new", "formula_delete",
// "formula_recalc".
// With a single name, "formula_name" stands for the three name fields.
#include "common/catalog.hpp"
#include "patients/definition_edit.hpp"

class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; the window holding the frame owns the tab's message boxes.
void build_formula_tab(QWidget* frame, VexalLISApp& app);

// What sets one formula tab apart from another: its texts, how it names a definition (a single
// name also names the ready formulas in Uzbek and shows the mode as stored) and column widths.
struct FormulaTabKind {
  CatalogId catalog;
  NameForm names;
  int ready_name_width;
  int list_name_width, list_mode_width;
};
void build_formula_tab_of(QWidget* frame, VexalLISApp& app, const FormulaTabKind& kind);

}  // namespace vx
