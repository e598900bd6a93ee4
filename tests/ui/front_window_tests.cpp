// When the window in front closes, the keyboard goes to the window the user then sees in front:
// a window the main window owns stays over it, so closing the registry opened over the print
// settings gives the keys to the print settings, not to the covered main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "held_window.hpp"
#include "ui/front_window.hpp"
#include "ui/registry_window.hpp"
#include "ui/settings/print_settings_window.hpp"

using namespace vx;

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void press_escape(QWidget* window) {
  QWidget* target = QApplication::focusWidget() && QApplication::focusWidget()->window() == window
                        ? QApplication::focusWidget()
                        : window;
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(target, &up);
}

struct FrontWindowTest : ::testing::Test, test::HeldWindowSeams {
  void SetUp() override {
    dir.create();
    build_window();
    window->resize(1366, 768);
    window->show();
    window->activateWindow();
    settle();
  }
  QWidget* open_print_settings() {
    window->shortcuts().dispatch("Ctrl+Shift+D");
    settle();
    return print_settings_window();
  }
  RegistryWindow* open_registry() {
    window->shortcuts().dispatch("F7");
    settle();
    return window->registry_window();
  }
  // Escape on the registry, as the user closes it.
  void close_registry_by_key() {
    RegistryWindow* registry = window->registry_window();
    ASSERT_NE(registry, nullptr);
    ASSERT_EQ(QApplication::activeWindow(), registry);
    press_escape(registry);
    ASSERT_TRUE(wait_for([&] {
      QApplication::processEvents();
      return !window->registry_window() || !window->registry_window()->isVisible();
    }));
    settle();
  }
};

}  // namespace

TEST_F(FrontWindowTest, ClosingTheRegistryOverThePrintSettingsGivesThemTheKeys) {
  QWidget* print_settings = open_print_settings();
  ASSERT_NE(print_settings, nullptr);
  ASSERT_NE(open_registry(), nullptr);
  close_registry_by_key();
  EXPECT_EQ(QApplication::activeWindow(), print_settings);
  // The next Escape closes the print settings, not anything of the main window behind them.
  press_escape(print_settings);
  settle();
  EXPECT_FALSE(print_settings_window() && print_settings_window()->isVisible());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(FrontWindowTest, AWindowTheMainWindowOwnsStaysInFrontOfItWhenTheMainWindowWasLastActive) {
  QWidget* print_settings = open_print_settings();
  ASSERT_NE(print_settings, nullptr);
  window->activateWindow();  // a click on the main window: the print settings stay over it
  settle();
  ASSERT_NE(open_registry(), nullptr);
  close_registry_by_key();
  EXPECT_EQ(QApplication::activeWindow(), print_settings);
}
