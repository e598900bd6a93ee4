#pragma once
// The print settings window (Ctrl+Shift+D): the template, the clinic texts and logo, twelve sizes
// and nine switches of the report in one form, beside a live drawing of the page that follows
// each change once the window is idle. Save writes them into the preferences; Preview saves and
// prints. The rules of what it starts from and writes are in ui_model/design_settings.hpp.
//
// Widgets by object name: "ps_template", "ps_<preference key>" for each entry, spin box and check
// box, "ps_choose_logo", "ps_clear_logo", "ps_restore", "ps_apply", "ps_preview", "ps_close",
// "ps_canvas".
#include <QPointer>
#include <QWidget>

#include <memory>

#include "common/catalog.hpp"
#include "common/records.hpp"

class QComboBox;

namespace vx {

class VexalLISApp;
class WindowMessageSink;

class PrintSettingsWindow : public QWidget {
  Q_OBJECT
 public:
  PrintSettingsWindow(VexalLISApp& app, QWidget* parent);
  ~PrintSettingsWindow() override;

  // The design the preview shows now, and how often it was drawn afresh.
  const ojson& shown_design() const { return design_; }
  int drawings() const { return drawings_; }

  void redraw();  // collects the form and draws it once the window is idle
  void save();
  void preview();
  void restore();

 protected:
  void closeEvent(QCloseEvent* ev) override;
  void keyPressEvent(QKeyEvent* ev) override;

 private:
  struct Fields;
  Lang lang() const;
  void build();
  void draw_now();
  bool write();

  VexalLISApp& app_;
  std::unique_ptr<Fields> fields_;
  std::shared_ptr<WindowMessageSink> messages_;
  QWidget* canvas_ = nullptr;
  ojson design_ = ojson::object();
  ojson pending_;  // collected and waiting for the idle drawing
  bool draw_queued_ = false;
  int drawings_ = 0;
};

// Raises and focuses the open window (whatever the parent), else opens a new one as a child of
// `parent`, maximised.
void open_print_settings_window(VexalLISApp& app, QWidget* parent);
// The open print settings window, or null.
PrintSettingsWindow* print_settings_window();

}  // namespace vx
