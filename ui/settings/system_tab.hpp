#pragma once
// The system tab: the web platform address, token and switch, the raw capture retention and the
// storage switches, saved with the rest of the listener settings.
class QWidget;

namespace vx {

class VexalLISApp;

// The control center's system tab (SettingsTab::system). `window` owns the tab's boxes.
void build_system_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

// The full settings window's twin: the same controls and save with its own texts.
void build_full_system_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

}  // namespace vx
