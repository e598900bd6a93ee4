#pragma once
// The control center: one top-level settings window with five tabs (report design, parameters,
// formulas, analyzer, system) under a header with the language selector and Close. The frame
// keeps one window at a time, shows the requested tab and rebuilds itself in a newly picked
// language; each tab is filled by its own builder and saves its own settings.
#include <QPointer>
#include <QWidget>

#include "ui_model/settings_tabs.hpp"

class QComboBox;
class QPushButton;
class QTabWidget;

namespace vx {

class VexalLISApp;
class ImageCache;

class ControlCenterWindow : public QWidget {
  Q_OBJECT
 public:
  ControlCenterWindow(VexalLISApp& app, QWidget* over, ImageCache& icons, SettingsTab tab);
  QTabWidget* tabs() const { return tabs_; }
  QComboBox* language_box() const { return language_box_; }
  QPushButton* close_button() const { return close_; }
  ImageCache& icons() const { return icons_; }

  // `language_changed`: the language set, this window destroyed, and 80 ms later a new one
  // opened on the tab shown now.
  void change_language(const QString& code);
  static constexpr int kReopenDelayMs = 80;

 protected:
  void closeEvent(QCloseEvent* ev) override;
  void keyPressEvent(QKeyEvent* ev) override;

 private:
  VexalLISApp& app_;
  QPointer<QWidget> over_;
  ImageCache& icons_;
  QTabWidget* tabs_ = nullptr;
  QComboBox* language_box_ = nullptr;
  QPushButton* close_ = nullptr;
};

// `open_control_center`: raises and focuses the open window (the tab stays), else opens a new one
// over `over` on the start tab held to the tabs.
void open_control_center(VexalLISApp& app, QWidget* over, ImageCache& icons, SettingsTab tab);
// The open control center, or null.
ControlCenterWindow* control_center_window();

// The icons of the control center a tab was built in; the program's icon folder for any other
// window (a tab tested on its own).
ImageCache& settings_icons(QWidget* window);

}  // namespace vx
