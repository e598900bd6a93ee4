#pragma once
// The parameter tab of the settings: the analyzer model's parameter profile (names in three
// languages, unit, reference, order, active state) and the report's graph box.
//
// Widgets by object name: "param_search", "param_list", "param_code", "param_name_uz",
// "param_name_ru", "param_name_en", "param_unit", "param_reference", "param_order",
// "param_active", "param_save", "param_toggle", "param_enable_all", "param_sync",
// "graph_indicators", "graph_curves", "graph_indicator_codes", "graph_curve_codes", "graph_save".
class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; `window` owns the tab's message boxes.
void build_parameter_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

}  // namespace vx
