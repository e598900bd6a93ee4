#pragma once
// The boxes and the save dialog of one window: a print or PDF started from a window other than
// the main window reports over that window, not behind it.
#include <QPointer>
#include <QWidget>

#include "common/platform.hpp"
#include "reports/print_actions.hpp"

namespace vx {

// Message boxes parented to `window`; once the window has gone, the boxes go to `fallback`.
class WindowMessageSink final : public MessageSink {
 public:
  WindowMessageSink(QWidget* window, MessageSink& fallback) : window_(window), fallback_(fallback) {}
  void show(Kind kind, const std::string& title, const std::string& text) override;
  QWidget* window() const { return window_.data(); }

 private:
  QPointer<QWidget> window_;
  MessageSink& fallback_;
};

// The save-file dialog over `parent`; the request's suffix is added to a name typed without one.
SaveFileDialog save_file_dialog_over(QWidget* parent);

}  // namespace vx
