// The whole window side under an analyzer's backlog: the listener on a loopback port, the main
// window (offscreen) and the application on the window thread's timers, a client that sends every
// message at once and reads the ACKs. Prints how long after the last ACK the dashboard lists the
// last sample with all its results, and the longest the window thread then went without
// answering its timers until the result panel had shown the sample and 2 s had passed.
// Usage: bench_window [messages] [results per message] [rounds]
#include <QApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/vexal_app.hpp"
#include "app_test_access.hpp"
#include "fakes.hpp"
#include "program/qt_platform.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"

using namespace vx;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {
std::string message(int round, int n, int results) {
  static const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "PLT", "MCV", "MCH", "MCHC", "RDW-CV", "MPV",
                                "NEU", "LYM", "MON", "EOS", "BAS", "PCT", "PDW", "P-LCR", "NEU%", "LYM%"};
  std::string id = "R" + std::to_string(round) + "S" + std::to_string(n);
  std::string m = "\x0bMSH|^~\\&|HA|LAB1|LISAPP|LAB|20260605090616||ORU^R01|C" + id + "|P|2.3.1\rPID|1||P" + id +
                  "||DOE^JOHN\rOBR|1||" + id + "\r";
  for (int k = 0; k < results; ++k)
    m += "OBX|" + std::to_string(k + 1) + "|NM|" + codes[k % 20] + "^" + codes[k % 20] + "^LN||" +
         std::to_string(5 + k % 3) + "." + std::to_string(k % 10) + "|10*9/L|4.0-10.0|N|||F\r";
  m += "\x1c\r";
  return m;
}

// Sends every message, then reads until every ACK came; the time of the last one.
Steady::time_point send_backlog(std::uint16_t port, int round, int messages, int results) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string all;
  for (int n = 0; n < messages; ++n) all += message(round, n, results);
  std::thread writer([&] {
    for (std::size_t off = 0; off < all.size();) {
      ssize_t w = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  });
  int acks = 0;
  char buf[65536];
  Steady::time_point last{};
  while (acks < messages) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i)
      if (buf[i] == 0x1c) ++acks;
    last = Steady::now();
  }
  writer.join();
  ::close(fd);
  if (acks < messages) std::fprintf(stderr, "only %d of %d ACKs\n", acks, messages);
  return last;
}
}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 300;
  const int results = argc > 2 ? std::atoi(argv[2]) : 30;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fs::path root = fs::temp_directory_path() / ("vexal-bench-window-" + std::to_string(::getpid()));
  DataDir dir{root / "vexal_lis_data"};
  dir.create();

  QApplication qapp(argc, argv);
  SystemClock clock;
  test::FakeNetworkInfo net{{"127.0.0.1"}};
  test::FakeSecretStore secrets;
  test::FakeMessageSink boxes;
  test::FakeBeeper beep;
  QtScheduler scheduler(&qapp);
  MainWindow window;
  window.resize(1366, 768);
  window.show();
  ListenerOptions options;
  options.bind_any_port_for_tests = true;
  auto app = std::make_unique<VexalLISApp>(AppDeps{dir, scheduler, clock, net, secrets, boxes, beep, options},
                                           [&window](VexalLISApp& a) { window.build(a); });
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  VexalLISServer* server = AppTestAccess::server(*app);
  if (!server || !app->server_running()) {
    std::fprintf(stderr, "the listener did not start\n");
    return 1;
  }
  const std::uint16_t port = server->port();

  int round = 0;
  std::atomic<bool> acked{false};
  Steady::time_point last_ack{};
  std::thread client;
  QTimer poll;
  // After the listing: the longest gap between two polls, until the panel showed the sample.
  bool listed = false;
  double listed_ms = 0, longest_gap = 0;
  Steady::time_point last_poll{}, listed_at{};
  auto start_round = [&] {
    acked = false;
    client = std::thread([&, r = round] {
      last_ack = send_backlog(port, r, messages, results);
      acked = true;
    });
  };
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!acked) return;
    const std::string key = "R" + std::to_string(round) + "S" + std::to_string(messages - 1);
    const auto now = Steady::now();
    if (listed) {
      longest_gap = std::max(longest_gap, std::chrono::duration<double, std::milli>(now - last_poll).count());
      last_poll = now;
      if (app->selected_patient_key() != key || now - listed_at < std::chrono::seconds(2)) return;
      std::printf("round %d: %d messages x %d results: the last sample on the dashboard %.0f ms after the last ACK; "
                  "then the window thread answered its timers within %.0f ms\n",
                  round + 1, messages, results, listed_ms, longest_gap);
      std::fflush(stdout);
      listed = false;
      longest_gap = 0;
      client.join();
      if (++round == rounds) {
        qapp.quit();
        return;
      }
      start_round();
      return;
    }
    const auto& rows = window.dashboard()->model().rows();
    for (const auto& row : rows) {
      if (row.key != key || row.result_count < static_cast<std::size_t>(results)) continue;
      listed_ms = std::chrono::duration<double, std::milli>(now - last_ack).count();
      listed = true;
      listed_at = last_poll = now;
      return;
    }
  });
  poll.start(2);
  start_round();
  QTimer::singleShot(600000, [&] {
    std::fprintf(stderr, "gave up waiting\n");
    std::exit(1);
  });
  qapp.exec();
  app->stop_server();
  app.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
