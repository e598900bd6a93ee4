// The whole window side under an analyzer's backlog: the listener on a loopback port, the main
// window (offscreen) and the application on the window thread's timers, a client that sends every
// message at once and reads the ACKs. Prints how long after the last ACK the dashboard lists the
// last sample with all its results, and the longest the window thread then went without
// answering its timers until the result panel had shown the sample and 2 s had passed.
// Usage: bench_window [messages] [results per message] [rounds]
//
// The flood: connections that each send their messages one at a time, waiting for each ACK, as
// long as the link takes them. Prints, every second, the results the window took and its queue,
// then how long after the last ACK the queue was empty, the queue's peak and the process's peak
// resident memory.
// Usage: bench_window flood [connections] [messages per connection] [results per message]
#include <QApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>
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
#include "common/allocator_settings.hpp"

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
// One connection of the flood: each message waits for its ACK, as an analyzer does. Each leaves
// from a loopback address of its own, as separate analyzers would: the listener gives one address
// only a share of its connections.
Steady::time_point send_one_by_one(std::uint16_t port, int conn, int messages, int results) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(conn % 250));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[4096];
  Steady::time_point last{};
  for (int n = 0; n < messages; ++n) {
    const std::string m = message(conn, n, results);
    if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) break;
    bool acked = false;
    while (!acked) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        std::fprintf(stderr, "connection %d: no ACK for message %d\n", conn, n);
        std::exit(1);  // the window would wait for results that never come
      }
      for (ssize_t i = 0; i < r; ++i) acked = acked || buf[i] == 0x1c;
    }
    last = Steady::now();
  }
  ::close(fd);
  return last;
}

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

int flood(QApplication& qapp, VexalLISApp& app, std::uint16_t port, int conns, int messages, int results) {
  const long long expected = static_cast<long long>(conns) * messages * results;
  const long long before = app.link_status().result_count;
  std::atomic<int> running{conns};
  std::mutex mu;
  Steady::time_point last_ack{};
  const Steady::time_point start = Steady::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c)
    clients.emplace_back([&, c] {
      const auto last = send_one_by_one(port, c, messages, results);
      std::lock_guard lk(mu);
      last_ack = std::max(last_ack, last);
      --running;
    });
  std::size_t peak_queue = 0, peak_results = 0, peak_rss = resident_kib();
  double longest_gap = 0;
  long long taken_at_second = 0;
  Steady::time_point last_poll = start, next_second = start + std::chrono::seconds(1);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const auto now = Steady::now();
    longest_gap = std::max(longest_gap, std::chrono::duration<double, std::milli>(now - last_poll).count());
    last_poll = now;
    const std::size_t queued = app.ui_queue().size();
    peak_queue = std::max(peak_queue, queued);
    peak_results = std::max(peak_results, app.ui_queue().results());
    peak_rss = std::max(peak_rss, resident_kib());
    const long long taken = app.link_status().result_count - before;
    if (now >= next_second) {
      std::printf("  %4.1f s: the window took %lld results/s, %zu events queued, %zu MiB resident\n",
                  std::chrono::duration<double>(now - start).count(), taken - taken_at_second, queued,
                  resident_kib() / 1024);
      std::fflush(stdout);
      taken_at_second = taken;
      next_second += std::chrono::seconds(1);
    }
    if (running.load() > 0 || taken < expected || queued > 0) return;
    Steady::time_point acked;
    {
      std::lock_guard lk(mu);
      acked = last_ack;
    }
    const double send_s = std::chrono::duration<double>(acked - start).count();
    const double all_s = std::chrono::duration<double>(now - start).count();
    std::printf("flood: %d connections x %d messages x %d results: the link %.0f msg/s (%.0f results/s) over "
                "%.2f s; the queue empty %.0f ms after the last ACK; the window took %.0f results/s over the "
                "whole run; queue peak %zu events (%zu results at most), resident peak %zu MiB; the window thread answered its "
                "timers within %.0f ms\n",
                conns, messages, results, conns * messages / send_s, static_cast<double>(expected) / send_s, send_s,
                std::chrono::duration<double, std::milli>(now - acked).count(), static_cast<double>(expected) / all_s,
                peak_queue, peak_results, peak_rss / 1024, longest_gap);
    std::fflush(stdout);
    qapp.quit();
  });
  poll.start(5);
  qapp.exec();
  for (auto& t : clients) t.join();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const bool flooding = argc > 1 && std::string(argv[1]) == "flood";
  if (flooding) {
    --argc;
    ++argv;
  }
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
  if (flooding) {
    const int rc = flood(qapp, *app, port, argc > 1 ? std::atoi(argv[1]) : 1, argc > 2 ? std::atoi(argv[2]) : 20000,
                         argc > 3 ? std::atoi(argv[3]) : 5);
    app->stop_server();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
  }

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
