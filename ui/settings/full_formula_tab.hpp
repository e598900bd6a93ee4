#pragma once
// Tab 1 of the full settings window: the control center's formula tab with one name per
// definition. A save here replaces the stored record whole, so names per language written
// elsewhere are dropped and every language shows the typed name. Widgets carry the formula tab's
// object names (ui/settings/formula_tab.hpp), "formula_name" for the single name field.
class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; the window holding the frame owns the tab's message boxes.
void build_full_formula_tab(QWidget* frame, VexalLISApp& app);

}  // namespace vx
