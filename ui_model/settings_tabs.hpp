#pragma once
// The tabs of the control center and of the full settings window, named in the order they stand.

namespace vx {

enum class SettingsTab : int { design, parameters, formulas, analyzer, system };
enum class FullSettingsTab : int { design, formulas, analyzer, system };

namespace settings {

inline constexpr int kControlCenterTabs = 5;
// The start tab held to the tabs (a number from outside the enum stays a tab).
SettingsTab clamp_start_tab(long long tab);
inline SettingsTab clamp_start_tab(SettingsTab tab) { return clamp_start_tab(static_cast<long long>(tab)); }

}  // namespace settings
}  // namespace vx
