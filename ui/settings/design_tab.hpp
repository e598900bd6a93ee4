#pragma once
// Tab 0 of the control center: the gallery of report template cards drawn from the saved
// preferences, the form of clinic texts, images, colours, sizes and print rules with Save and
// Preview, and the page margins box that saves at every change. The rules of what it starts
// from and writes are in ui_model/design_settings.hpp.
//
// Widgets by object name (for the window assembly and tests): "design_card_<key>" (the card, its
// property "selected"), "design_thumb_<key>", "design_<preference key>" for each entry, spin box
// and check box, "design_choose_<key>" / "design_clear_<key>" (images), "design_pick_<key>"
// (colours), "design_save", "design_preview", "margin_top", "margin_side".
class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; `window` (the control center) owns the tab's dialogs and boxes.
void build_design_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

}  // namespace vx
