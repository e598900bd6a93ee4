#pragma once
// The analyzer link tab: listener and analyzer addresses, the listener restart, the connection
// test, the outbound order settings and history, and the automatic printing switch and delay.
class QWidget;

namespace vx {

class VexalLISApp;

// The control center's analyzer tab (SettingsTab::analyzer). `window` owns the tab's boxes and the order send's.
void build_analyzer_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

// The full settings window's twin: its own texts, the plain order push and a shorter history,
// without the reconnect, retry and automatic printing controls.
void build_full_analyzer_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

}  // namespace vx
