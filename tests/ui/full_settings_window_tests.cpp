// The full settings window opened from the real main window: its ways in, its single instance,
// its saves reaching the listener and the credential store, and its texts whole in each language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "dialog_catcher.hpp"
#include "typing.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/settings/analyzer_tab.hpp"
#include "ui/settings/full_settings_window.hpp"
#include "ui/settings/system_tab.hpp"
#include "link/listener.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

struct FullSettings : ::testing::Test, test::AppSeams {
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override { build(); }
  void build() {
    dir.create();
    window = std::make_unique<MainWindow>(std::vector<fs::path>{tmp.path / "program"});
    AppDeps d = deps();
    d.listener_options.bind_any_port_for_tests = false;  // the listener takes the port the settings name
    app = std::make_unique<VexalLISApp>(d, [this](VexalLISApp& a) { window->build(a); });
    window->resize(1400, 860);
  }
  void TearDown() override {
    app.reset();
    window.reset();
  }
  // A key pressed in the main window (`target`: in another window), as a user does: the
  // window is active and the press goes to its focused widget.
  void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, QWidget* target = nullptr) {
    if (!target) {
      window->show();
      window->activateWindow();
      wait_for([&] {
        QApplication::processEvents();
        return QApplication::activeWindow() == window.get();
      });
      QWidget* focus = QApplication::focusWidget();
      target = focus && focus->window() == window.get() ? focus : window.get();
    }
    QKeyEvent ev(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(target, &ev);
    QApplication::processEvents();
  }
  FullSettingsWindow* full() { return dynamic_cast<FullSettingsWindow*>(window->older_control_center_window()); }
  template <class W>
  W* in_full(const char* name) {
    W* w = full() ? full()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
};

}  // namespace

TEST_F(FullSettings, OpensFromF8TheHeaderButtonAndCtrlCommaOnceAndIsRaisedAfter) {
  press(Qt::Key_F8);
  ASSERT_NE(full(), nullptr);
  EXPECT_EQ(full()->tabs()->currentIndex(), 1);  // the formula tab
  EXPECT_EQ(full()->windowTitle(), QStringLiteral("RE ROZ Uzivaderaz 6.9 — To‘liq sozlamalar"));
  EXPECT_EQ(full()->tabs()->count(), 4);
  EXPECT_EQ(full()->tabs()->tabText(2), QStringLiteral("Apparat va real-time"));
  EXPECT_EQ(full()->tabs()->tabText(3), QStringLiteral("Tizim va integratsiya"));
  FullSettingsWindow* first = full();
  first->tabs()->setCurrentIndex(3);
  press(Qt::Key_F8);  // only raised: the tab stays
  press(Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(full(), first);
  EXPECT_EQ(full()->tabs()->currentIndex(), 3);
  EXPECT_NE(window->control_center_window(), nullptr);  // the second handler of the key ran too

  // Escape ends it and empties the slot; the header's button then builds a new one on tab 0.
  full()->activateWindow();
  wait_for([&] {
    QApplication::processEvents();
    return QApplication::activeWindow() == full();
  });
  QWidget* focus = QApplication::focusWidget();
  press(Qt::Key_Escape, Qt::NoModifier, focus && focus->window() == full() ? focus : full());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(full(), nullptr);
  window->dashboard()->findChild<QPushButton*>(QStringLiteral("dash_settings"))->click();
  ASSERT_NE(full(), nullptr);
  EXPECT_EQ(full()->tabs()->currentIndex(), 0);

  // The Close button destroys it; Ctrl+comma opens a new one on tab 0.
  in_full<QPushButton>("FullSettings.Close")->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(full(), nullptr);
  press(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_NE(full(), nullptr);
  EXPECT_EQ(full()->tabs()->currentIndex(), 0);
  EXPECT_TRUE(messages.empty());
}

// Its saves take effect: a port typed in its analyzer tab reaches the listener at the restart;
// the token typed in its system tab goes to the credential store and never to a file.
TEST_F(FullSettings, SavesReachTheListenerAndTheCredentialStore) {
  DialogCatcher dialogs;
  press(Qt::Key_F8);
  ASSERT_NE(full(), nullptr);
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  type(in_full<QLineEdit>("Analyzer.Field.bind_ip"), QStringLiteral("127.0.0.1"));
  type(in_full<QLineEdit>("Analyzer.Field.port"), QString::number(port));
  in_full<QPushButton>("Analyzer.SaveNetwork")->click();
  EXPECT_EQ(app->config().port, port);
  in_full<QPushButton>("Analyzer.Restart")->click();
  ASSERT_TRUE(app->server_running()) << (messages.empty() ? "" : messages.last().text);
  EXPECT_EQ(AppTestAccess::server(*app)->port(), port);
  EXPECT_EQ(in_full<QLabel>("Analyzer.Status")->text(), QStringLiteral("Ishlayapti"));

  type(in_full<QLineEdit>("System.Field.django_token"), QStringLiteral("tok-Full-9"));
  in_full<QPushButton>("System.Save")->click();
  EXPECT_EQ(secrets.entries[TOKEN_SECRET_KEY], "tok-Full-9");
  for (const auto& entry : fs::recursive_directory_iterator(dir.root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("tok-Full-9"), std::string::npos) << entry.path();
  }
  ASSERT_FALSE(dialogs.seen.empty());
  EXPECT_EQ(dialogs.seen.back().what, QStringLiteral("Sozlamalar saqlandi."));
  EXPECT_EQ(dialogs.seen.back().parent, full());
}

namespace {
// Every button and one-line label at least as wide as its text, wrapped labels as tall as their
// lines, and the frame no smaller than its layout needs.
void expect_whole(QWidget* top, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_LE(top->minimumSizeHint().height(), top->height());
  EXPECT_LE(top->minimumSizeHint().width(), top->width());
  for (QPushButton* b : top->findChildren<QPushButton*>()) {
    if (!b->isVisible()) continue;
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
  }
  for (QLabel* l : top->findChildren<QLabel*>()) {
    if (!l->isVisible()) continue;
    if (l->wordWrap())
      EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
    else
      EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
  }
}

void picture(QWidget* w, const QString& name) {
  if (const char* out = std::getenv("VX_SCREENSHOT_DIR")) {
    EXPECT_TRUE(w->grab().save(QString::fromUtf8(out) + QLatin1Char('/') + name + QStringLiteral(".png")));
  }
}

void fill(VexalLISApp& app, const DataDir& dir) {
  ojson store{{"version", 1}, {"items", ojson::object()}, {"history", ojson::array()}};
  for (int i = 1; i <= 40; ++i)
    store["history"].push_back(ojson{{"updated_at", "2026-01-12T10:" + std::to_string(10 + i % 50) + ":00"},
                                     {"event", i % 3 ? "queued" : "pushed"},
                                     {"sample_id", "S" + std::to_string(1000 + i)},
                                     {"patient_name", i % 2 ? "Aliyev Anvar" : "Иванов Пётр"}});
  write_json_atomic(dir.worklist_file(), store);
  SettingsModel& v = app.settings_vars();
  v.set(&SettingsInput::analyzer_ip, "192.168.1.50");
  v.set(&SettingsInput::analyzer_port, "5100");
  v.set(&SettingsInput::allowed_ips, "192.168.1.50");
  v.set(&SettingsInput::django_url, "https://lab.example.uz/api/lis/result/");
  v.set(&SettingsInput::django_token, "tok-shown-as-stars");
}
}  // namespace

// Both windows' analyzer and system tabs whole in each language at 1366x768 and larger; with
// VX_SCREENSHOT_DIR set, each pictured.
TEST_F(FullSettings, EveryTextFitsInEachLanguage) {
  const QSize sizes[] = {{1366, 768}, {1600, 900}};
  for (const char* lang : {"uz", "ru", "en"}) {
    SCOPED_TRACE(lang);
    app->set_language(lang);
    fill(*app, dir);
    for (const QSize& size : sizes) {
      const QString tag = QString::fromLatin1(lang) + QLatin1Char('_') + QString::number(size.width());
      if (full()) full()->close();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      press(Qt::Key_F8);
      ASSERT_NE(full(), nullptr);
      full()->setWindowState(Qt::WindowNoState);
      full()->resize(size);
      for (int tab : {0, 1, 2, 3}) {
        full()->tabs()->setCurrentIndex(tab);
        ASSERT_TRUE(wait_for([&] {
          QApplication::processEvents();
          return full()->size() == size;
        }));
        expect_whole(full(), "full " + std::to_string(tab));
        picture(full(), QStringLiteral("full_settings_") + tag + QLatin1Char('_') + QString::number(tab));
      }
      // The control center's tabs in a frame of the room its notebook gives them.
      for (int tab : {3, 4}) {
        QWidget frame;
        frame.setAttribute(Qt::WA_StyledBackground);
        frame.setStyleSheet(QStringLiteral("QWidget#Frame { background: #EEF3F8; }"));
        frame.setObjectName(QStringLiteral("Frame"));
        if (tab == 3)
          build_analyzer_tab(&frame, *app, &frame);
        else
          build_system_tab(&frame, *app, &frame);
        frame.layout()->setContentsMargins(12, 12, 12, 12);
        // The header, the notebook's margins and its tab bar take about 120 px of the height.
        const QSize room(size.width() - 2 * 14 - 4, size.height() - 120);
        frame.resize(room);
        frame.show();
        QApplication::processEvents();
        EXPECT_EQ(frame.size(), room);
        expect_whole(&frame, "control center " + std::to_string(tab));
        picture(&frame, QStringLiteral("control_center_") + tag + QLatin1Char('_') + QString::number(tab));
      }
    }
  }
}
