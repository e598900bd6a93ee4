#pragma once
// A window shown at one screen's size: out of the maximised state the window manager would give
// it, so the size asked for is the size laid out.
#include <QSize>
#include <QWidget>

namespace vx::test {

inline void show_at(QWidget& window, QSize size) {
  window.setWindowState(Qt::WindowNoState);
  window.resize(size);
  window.show();
}

}  // namespace vx::test
