#pragma once
// The plain main window: the link state and the log view; closing it runs the close handler.
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <functional>

namespace vx {

class VexalLISApp;

class PlainMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  PlainMainWindow();
  void attach(VexalLISApp* app);
  void refresh();  // mirrors the application's state

  std::function<void()> close_requested;

 protected:
  void closeEvent(QCloseEvent* ev) override;

 private:
  VexalLISApp* app_ = nullptr;
  QLabel* status_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  std::size_t shown_revision_ = static_cast<std::size_t>(-1);
  bool closing_ = false;
};

}  // namespace vx
