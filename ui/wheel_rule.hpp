#pragma once
// The mouse wheel over a form scrolls the form: a spin box or a choice list takes wheel turns only
// while it has the keyboard focus, and the wheel never gives it the focus.

namespace vx {

// Installs the rule on the application once; later calls do nothing.
void install_wheel_rule();

}  // namespace vx
