#pragma once
// The full settings window: four tabs (report design, formulas and rows, analyzer link, system)
// in the language current when it was built, beside the control center.
#include <QWidget>

#include "ui_model/settings_tabs.hpp"

class QTabWidget;

namespace vx {

class VexalLISApp;

class FullSettingsWindow : public QWidget {
 public:
  static constexpr int kTabs = 4;
  // A top-level window over `owner`, shown maximised on the start tab clamped to 0..3.
  FullSettingsWindow(QWidget* owner, VexalLISApp& app, FullSettingsTab start_tab);
  QTabWidget* tabs() const { return tabs_; }

 protected:
  void keyPressEvent(QKeyEvent* ev) override;  // Escape that no field took closes it

 private:
  QTabWidget* tabs_ = nullptr;
};

}  // namespace vx
