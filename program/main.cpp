// Start-up: data directory, program log, configuration, the window and its application object,
// then the listener half a second after the window is up.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "program/qt_platform.hpp"
#include "program/secret_store_qt.hpp"
#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "common/system_platform.hpp"
#include "link/config.hpp"
#include "link/history_repair.hpp"
#include "link/result_files.hpp"
#include "link/system_network.hpp"
#include "ui/clipboard_sink.hpp"
#include "ui/main_window.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "common/allocator_settings.hpp"

namespace {

#ifdef VEXAL_PACKAGED
constexpr bool kPackaged = true;
#else
constexpr bool kPackaged = false;
#endif

int g_signal_fds[2] = {-1, -1};

void on_stop_signal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_signal_fds[1], &c, 1);
}

std::filesystem::path program_dir(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  // Serve the analyzer on a machine without a screen too.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // Loading: data directory and its folders, then the program log.
  vx::DataDir dir = vx::data_dir_for(program_dir(argv[0]), kPackaged);
  try {
    dir.create();
    vx::open_program_log(dir.log_file());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexal-lis: %s\n", e.what());
    return 1;
  }

  // The display scale reaches Qt only before the application object exists.
  vx::set_toolkit_scaling(vx::load_ui_prefs(dir));
  QApplication qapp(argc, argv);
  vx::SystemClock clock;
  vx::SystemNetworkInfo network;
  vx::QtKeychainSecretStore secrets;
  vx::QtMessageSink messages;
  vx::QtBeeper beeper;
  vx::QtScheduler scheduler(&qapp);
  vx::ThreadBackground background;  // the credential store, the print pages' opener, PDF conversions

  // A stop signal closes the window the ordinary way, so the listener drains before the end.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) == 0) {
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
  }

  // 1. The main window, hidden.
  vx::MainWindow window;
  window.hide();
  std::unique_ptr<vx::VexalLISApp> app;
  try {
    // 2. Configuration (the file: the application object asks the credential store, off the
    // window thread); 3. old raw captures.
    // What a killed run left: the stores' temporary files, a torn history line, a CSV behind.
    vx::remove_store_temporaries(dir);
    std::optional<vx::DamagedFile> damaged_config;
    vx::AppConfig cfg = vx::load_config_file(dir, network, nullptr, &damaged_config);
    vx::repair_history_files(dir, cfg.save_results_jsonl && cfg.save_results_csv);
    vx::purge_raw_captures(dir.raw_dir(), cfg.max_raw_days, clock.wall_now(), clock);
    // 4. Show the window; 5. the application object builds on it.
    window.show();
    app = std::make_unique<vx::VexalLISApp>(
        vx::AppDeps{dir, scheduler, clock, network, secrets, messages, beeper, {}, &background, damaged_config},
        [&window](vx::VexalLISApp& a) { window.build(a); });
  } catch (const std::exception& e) {
    vx::log_error(std::string("Start-up failed: ") + e.what());
    return 1;
  }

  // Printing and PDF: the default browser, the headless browser and the window's save dialog.
  // Automatic printing: the browser path, as the desktop cannot print a report page by itself.
  vx::XdgUrlOpener url_opener(vx::system_process_runner());
  vx::SystemBrowserLocator browsers;
  vx::NoPagePrintAction page_printer;
  vx::PrintServices print_services{messages,  url_opener, browsers, vx::system_process_runner(),
                                   scheduler, background, clock};
  print_services.system_print = &page_printer;
  app->set_printing(std::make_unique<vx::PrintActions>(print_services), vx::save_file_dialog_over(&window));
  app->set_clipboard(std::make_shared<vx::QtClipboardSink>());
  app->set_url_opener(std::make_shared<vx::XdgUrlOpener>(vx::system_process_runner()));  // contact links

  window.print_checked_op = [&app](const std::vector<std::string>& keys) { app->print_checked(keys); };
  window.export_checked_pdf_op = [&app](const std::vector<std::string>& keys) { app->export_checked_pdf(keys); };

  window.close_requested = [&] { app->on_close(); };
  app->on_close_window = [] {};  // the close event itself destroys the window

  QSocketNotifier* stop_notifier = nullptr;
  if (g_signal_fds[0] >= 0) {
    stop_notifier = new QSocketNotifier(g_signal_fds[0], QSocketNotifier::Read, &qapp);
    QObject::connect(stop_notifier, &QSocketNotifier::activated, &window, [&window] {
      char buf[16];
      [[maybe_unused]] auto n = ::read(g_signal_fds[0], buf, sizeof buf);
      window.stop();
    });
  }

  // 6. The notification client, when the preferences name the service; 7. the center: first poll
  // 800 ms ahead, then 300,000 ms after each.
  app->attach_notification_client();
  app->start_notification_center();

  // Stores found damaged at start are told once the window is up, before anything is written over them.
  scheduler.after(0, [&app] { app->tell_damaged_stores(); });

  // 8. The listener starts 450 ms after the window is up; start_server reports its own failures.
  scheduler.after(450, [&app] {
    if (!app->server_running()) app->start_server();
  });

  // 9. The event loop runs until the window is closed; 10. done.
  qapp.exec();
  app.reset();
  vx::close_program_log();
  return 0;
}
