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
//
// One arrival among many patients: the window holds N patients (each a 30-result sample), then
// single samples of 30 results arrive one at a time. Prints per N the longest the window thread
// went without answering its timers from the send until the sample was shown and the timers it
// set had run, and the time spent in the dashboard's list refreshes with their count.
// Usage: bench_window arrival [N ...] (default 500 1000 2000 5000)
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
#include "link/listener.hpp"

using namespace vx;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {
std::string message(int round, int n, int results) {
  static const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "PLT", "MCV", "MCH", "MCHC",  "RDW-CV", "MPV",
                                "NEU", "LYM", "MON", "EOS", "BAS", "PCT", "PDW", "P-LCR", "NEU%",   "LYM%"};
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
    std::printf(
        "flood: %d connections x %d messages x %d results: the link %.0f msg/s (%.0f results/s) over "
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
// The window thread's answer to its timers, polled every 2 ms: the longest gap since reset.
struct Responsiveness {
  Steady::time_point last = Steady::now();
  double longest_ms = 0;
  void tick() {
    const auto now = Steady::now();
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  void reset() {
    last = Steady::now();
    longest_ms = 0;
  }
};

template <class Pred>
bool spin_until(QApplication& qapp, Pred pred, std::chrono::milliseconds most) {
  const auto until = Steady::now() + most;
  while (!pred()) {
    if (Steady::now() > until) return false;
    qapp.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

void spin_for(QApplication& qapp, std::chrono::milliseconds span) {
  const auto until = Steady::now() + span;
  spin_until(
      qapp, [&] { return Steady::now() >= until; }, span + std::chrono::seconds(1));
}

int arrivals(QApplication& qapp, VexalLISApp& app, MainWindow& window, std::uint16_t port, std::vector<int> held) {
  constexpr int kResults = 30;
  constexpr int kArrivals = 6;
  Responsiveness resp;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] { resp.tick(); });
  poll.start(2);
  // The list refreshes through the application's hook; the time in them is the list's share.
  double refresh_ms = 0;
  int refreshes = 0;
  auto inner = app.on_dashboard_refresh;
  app.on_dashboard_refresh = [&, inner] {
    const auto t0 = Steady::now();
    if (inner) inner();
    refresh_ms += std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    ++refreshes;
  };
  int seed_round = 1000;
  int patients = 0;
  long long expected = app.link_status().result_count;
  for (int n : held) {
    // Fill up to n patients in batches, as a day's backlog would come.
    while (patients < n) {
      const int batch = std::min(n - patients, 500);
      send_backlog(port, seed_round++, batch, kResults);
      patients += batch;
      expected += static_cast<long long>(batch) * kResults;
      if (!spin_until(
              qapp, [&] { return app.link_status().result_count >= expected && app.ui_queue().size() == 0; },
              std::chrono::minutes(5))) {
        std::fprintf(stderr, "the window did not take the backlog\n");
        return 1;
      }
    }
    spin_for(qapp, std::chrono::milliseconds(1500));  // every timer of the backlog has run
    const std::size_t listed = window.dashboard()->model().rows().size();
    double worst = 0, worst_refresh = 0, sum_gap = 0, sum_refresh = 0;
    int refresh_count = 0;
    for (int a = 0; a < kArrivals; ++a) {
      const int round = seed_round++;
      const std::string key = "R" + std::to_string(round) + "S0";
      resp.reset();
      refresh_ms = 0;
      refreshes = 0;
      send_backlog(port, round, 1, kResults);
      expected += kResults;
      // Until the panel shows the sample, and then the list, signal and show timers have run.
      const bool shown = spin_until(
          qapp, [&] { return app.selected_patient_key() == key; }, std::chrono::seconds(30));
      spin_for(qapp, std::chrono::milliseconds(1200));
      if (!shown) {
        std::fprintf(stderr, "the sample %s was not shown\n", key.c_str());
        return 1;
      }
      worst = std::max(worst, resp.longest_ms);
      worst_refresh = std::max(worst_refresh, refresh_ms);
      sum_gap += resp.longest_ms;
      sum_refresh += refresh_ms;
      refresh_count += refreshes;
    }
    std::printf(
        "arrival: %5d patients held (%zu listed): the window thread answered within %.1f ms (mean %.1f) "
        "per 30-result sample; list refreshes %.1f ms a sample (worst %.1f), %.1f refreshes a sample\n",
        patients, listed, worst, sum_gap / kArrivals, sum_refresh / kArrivals, worst_refresh,
        static_cast<double>(refresh_count) / kArrivals);
    std::fflush(stdout);
    patients += kArrivals;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const bool flooding = argc > 1 && std::string(argv[1]) == "flood";
  const bool arriving = argc > 1 && std::string(argv[1]) == "arrival";
  if (flooding || arriving) {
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
  if (arriving) {
    std::vector<int> held;
    for (int i = 1; i < argc; ++i) held.push_back(std::atoi(argv[i]));
    if (held.empty()) held = {500, 1000, 2000, 5000};
    const int rc = arrivals(qapp, *app, window, port, held);
    app->stop_server();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
  }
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
      std::printf(
          "round %d: %d messages x %d results: the last sample on the dashboard %.0f ms after the last ACK; "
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
