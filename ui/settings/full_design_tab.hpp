#pragma once
// Tab 0 of the full settings window: the control center's design tab without its page margins
// box, its cards named, described and sketched from the template registry, six print rules and
// the full settings window's texts. Its widgets carry the design tab's object names
// (ui/settings/design_tab.hpp), and "design_about_<key>" for a card's description.
class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; `window` (the full settings window) owns the tab's dialogs and boxes.
void build_full_design_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

}  // namespace vx
