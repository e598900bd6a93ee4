#pragma once
// One tab of the control center. A tab reads what it shows from the settings when it is built and
// writes them through its own buttons; the control center only places the tabs and names them.
// A new tab is its entry in SettingsTab, its rules in ui_model/, its page here and its texts.
#include <span>

#include "ui_model/settings_tabs.hpp"

class QWidget;

namespace vx {

class VexalLISApp;

class SettingsPage {
 public:
  virtual ~SettingsPage() = default;
  virtual SettingsTab tab() const = 0;
  // The catalog key of its title in the control center's texts.
  virtual const char* title_key() const = 0;
  // What the log calls it when its build fails ("the design tab").
  virtual const char* log_name() const = 0;
  // Fills `frame`; `window` (the control center) owns the tab's dialogs and boxes.
  virtual void build(QWidget* frame, VexalLISApp& app, QWidget* window) const = 0;
};

// A page whose build is one function: what every tab needs so far.
class FunctionPage final : public SettingsPage {
 public:
  using Build = void (*)(QWidget* frame, VexalLISApp& app, QWidget* window);
  FunctionPage(SettingsTab tab, const char* title_key, const char* log_name, Build build)
      : tab_(tab), title_key_(title_key), log_name_(log_name), build_(build) {}
  SettingsTab tab() const override { return tab_; }
  const char* title_key() const override { return title_key_; }
  const char* log_name() const override { return log_name_; }
  void build(QWidget* frame, VexalLISApp& app, QWidget* window) const override { build_(frame, app, window); }

 private:
  SettingsTab tab_;
  const char* title_key_;
  const char* log_name_;
  Build build_;
};

// Each tab's page, defined beside its window code.
const SettingsPage& design_settings_page();
const SettingsPage& parameter_settings_page();
const SettingsPage& formula_settings_page();
const SettingsPage& analyzer_settings_page();
const SettingsPage& system_settings_page();

// The control center's pages in the order of SettingsTab.
std::span<const SettingsPage* const> settings_pages();

}  // namespace vx
