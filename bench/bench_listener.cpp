// The listener end to end on loopback: HL7 MLLP result messages in, acknowledgements out,
// history files and raw captures written. Prints its figures. Usage: bench_listener [messages] [obx].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.hpp"
#include "link/listener.hpp"
#include "test_support.hpp"
#include "common/allocator_settings.hpp"

using namespace vx;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;  // vx::Clock is the time seam

namespace {

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// Builds one MLLP frame: 0x0b, segments that each end in a carriage return, then 0x1c and a
// carriage return. The control id also goes into the patient and sample ids, so different ids make
// different samples: "100000" with 5 results gives P100000, S100000, and WBC to PLT with values
// 4.25 to 8.25.
std::string oru(const std::string& ctrl, int obx) {
  std::string m = "MSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|" + ctrl + "|P|2.3.1\r";
  m += "PID|1||P" + ctrl + "||DOE^JOHN\rOBR|1||S" + ctrl + "\r";
  static const char* const codes[] = {"WBC", "RBC", "HGB", "HCT", "PLT", "MCV", "MCH", "MCHC", "RDW-CV", "MPV"};
  // Codes repeat after ten rows and values after seven, so the eleventh row is WBC again, with
  // 7.25.
  for (int i = 0; i < obx; ++i) {
    const char* c = codes[i % 10];
    m += "OBX|" + std::to_string(i + 1) + "|NM|" + c + "^" + c + "||" + std::to_string(4 + i % 7) +
         ".25|10^9/L|4.0-10.0|N|||F\r";
  }
  return "\x0b" + m + "\x1c\r";
}

// A blocking client that owns its socket. Bytes received beyond one reply stay in buf_ for the
// next read_ack.
class Client {
 public:
  // A failed connect only prints its reason; the caller notices it when send or read_ack returns
  // false.
  explicit Client(std::uint16_t port, const char* source = nullptr) {
    bool connected = false;
    fd_ = open_loopback_client(port, connected, source);
    if (!connected) std::perror("connect");
  }
  ~Client() { ::close(fd_); }
  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // peer into an error return, where SIGPIPE would end the whole benchmark.
      ssize_t w = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  // Reads one MLLP-framed reply; false on close.
  bool read_ack() {
    for (;;) {
      std::size_t e = buf_.find("\x1c\r", scan_);
      if (e != std::string::npos) {
        // One recv can bring several replies. Only the first is removed, and the next calls serve
        // the others without touching the socket.
        buf_.erase(0, e + 2);
        scan_ = 0;
        return true;
      }
      // Steps back one byte, because the two-byte terminator may be split between reads: with 40
      // bytes held and 0x1c as the last, the next search starts at index 39. Earlier bytes are not
      // searched again.
      scan_ = buf_.empty() ? 0 : buf_.size() - 1;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
  std::size_t scan_ = 0;
};

// Counts the lines of a growing file, reading only what was appended since the last call.
class LineCounter {
 public:
  explicit LineCounter(fs::path p) : path_(std::move(p)) {}
  std::size_t count() {
    std::ifstream f(path_, std::ios::binary);
    // Before the file exists this gives 0, so a waiting caller simply asks again.
    if (!f) return lines_;
    f.seekg(static_cast<std::streamoff>(offset_));
    char buf[1 << 16];
    // The last, shorter block makes read() fail although it delivered bytes, so gcount() is asked
    // too. A growth of 100000 bytes comes as 65536 and then 34464.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
      auto n = static_cast<std::size_t>(f.gcount());
      lines_ += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
      // Moves on by the bytes read, not by lines: a half-written line counts once its newline
      // arrives, and no newline counts twice.
      offset_ += n;
    }
    return lines_;
  }

 private:
  fs::path path_;
  std::size_t offset_ = 0, lines_ = 0;
};

// Counts before it looks at the time, so a file that is already complete passes even with a zero
// or negative time-out, which the burst's second wait can hand in.
bool wait_lines(LineCounter& c, std::size_t n, double timeout_ms) {
  auto t0 = Steady::now();
  while (c.count() < n) {
    if (ms_since(t0) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A listener with its own data directory and a consumer that drains the UI queue like the window.
struct Rig {
  DataDir dir;
  UiQueue q;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> results{0};
  std::thread pump;
  // Declared last and so destroyed first, while the queue and the folder it was given still exist.
  std::unique_ptr<VexalLISServer> server;

  explicit Rig(const std::string& name) {
    dir.root = fs::temp_directory_path() / ("vexal_bench_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir.root);
    dir.create();
    open_program_log(dir.log_file());
    AppConfig cfg;
    cfg.bind_ip = "127.0.0.1";
    cfg.display_ip = "127.0.0.1";
    // Port 0 lets the system pick a free port; the clients ask the server for it.
    cfg.port = 0;
    ListenerOptions o;
    o.bind_any_port_for_tests = true;
    server = std::make_unique<VexalLISServer>(cfg, q, dir, o);
    auto r = server->start();
    if (!r.first) {
      std::fprintf(stderr, "start failed: %s\n", r.second.c_str());
      std::exit(1);
    }
    // Like the window's pump: passes of at most 350 events, 20 ms apart (here every pass drains
    // the queue, so that the benchmark's memory stays bounded).
    pump = std::thread([this] {
      while (!done.load()) {
        for (;;) {
          auto evs = q.take(350);
          for (auto& e : evs)
            if (auto* r = std::get_if<vx::ResultsEvent>(&e)) results += r->items.size();
          // A full batch means more may be waiting: 700 events are taken as 350, 350 and 0, and
          // only then does the thread sleep.
          if (evs.size() < 350) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Rig() {
    // The order matters: the server stops while the pump still drains the queue, then the pump
    // ends, and the log and the folder go when neither can use them.
    server->stop();
    done = true;
    pump.join();
    close_program_log();
    fs::remove_all(dir.root);
  }
  std::size_t raw_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.raw_dir())) ++n;
    return n;
  }
};

// CPU time spent so far by the process's threads of one name, in ms (load-independent figure).
double thread_cpu_ms(const std::string& name) {
  // The first field of schedstat is the time on a CPU in nanoseconds. A thread that has ended has
  // no entry any more, so its time drops out of the sum.
  double ns = 0;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(t.path() / "schedstat");
    double on_cpu = 0;
    st >> on_cpu;
    ns += on_cpu;
  }
  return ns / 1e6;
}

// Nearest rank on a sorted copy, so the caller's order stays. For 20000 values and p = 0.99 the
// index is 19799.51 cut to 19799; for p = 1.0 it is the last one.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  set_log_echo(false);
  const int single_n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int kObx = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;  // results per message
  int failures = 0;

  // 1. One client that waits for each acknowledgement.
  {
    Rig rig("single");
    Client c(rig.server->port());
    std::vector<std::string> msgs;
    for (int i = 0; i < 200; ++i) msgs.push_back(oru(std::to_string(100000 + i), kObx));
    // These 500 messages are stored like the others, which is why the expected counts below use
    // single_n + 500.
    for (int i = 0; i < 500; ++i) {  // warm-up
      c.send(msgs[i % msgs.size()]);
      c.read_ack();
    }
    std::vector<double> lat;
    lat.reserve(single_n);
    // Read after the warm-up, so that the differences cover the measured messages. Linux keeps 15
    // characters of a thread name, exactly the length of the second name here.
    double conn_cpu0 = thread_cpu_ms("lis-client"), worker_cpu0 = thread_cpu_ms("vexal-persist-w");
    auto t0 = Steady::now();
    for (int i = 0; i < single_n; ++i) {
      auto s = Steady::now();
      if (!c.send(msgs[i % msgs.size()]) || !c.read_ack()) {
        std::printf("single: connection lost at %d\n", i);
        return 1;
      }
      lat.push_back(ms_since(s));
    }
    double total_ms = ms_since(t0);
    double rate = single_n / (total_ms / 1000.0);
    double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99), mx = percentile(lat, 1.0);
    LineCounter jl(rig.dir.results_jsonl());
    // With the default arguments this waits for (20000 + 500) * 5 = 102500 lines.
    bool all = wait_lines(jl, static_cast<std::size_t>(single_n + 500) * kObx, 10000);
    double conn_cpu = thread_cpu_ms("lis-client") - conn_cpu0;
    // Captures can reach the folder after the acknowledgement. Without this wait the worker's CPU
    // figure would leave out writes still to come, and it has to be read before stop(), while the
    // thread is there.
    for (auto tw = Steady::now(); rig.raw_files() < static_cast<std::size_t>(single_n + 500) && ms_since(tw) < 10000;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double worker_cpu = thread_cpu_ms("vexal-persist-w") - worker_cpu0;
    std::printf("single client, wait per ACK, HL7 MLLP ORU %d OBX, raw captures + history on:\n", kObx);
    std::printf("  %d messages in %.1f ms = %.0f msg/s; ACK latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", single_n,
                total_ms, rate, p50, p99, mx);
    auto ts = Steady::now();
    rig.server->stop();  // writes every queued capture
    std::printf("  JSONL lines %zu (expected %d) %s; raw capture files %zu (stop took %.1f ms)\n", jl.count(),
                (single_n + 500) * kObx, all ? "ok" : "MISSING", rig.raw_files(), ms_since(ts));
    std::printf("  CPU per message: connection thread %.1f us, persistence worker %.1f us\n",
                conn_cpu * 1000.0 / single_n, worker_cpu * 1000.0 / single_n);
    // Each ACK waits for the JSONL's sync (about 200 us on this machine's disk).
    std::printf("  target >= 2000 msg/s and p99 < 20 ms: %s\n", rate >= 2000 && p99 < 20.0 ? "met" : "NOT met");
    if (!all) ++failures;
  }

  // 2. Sixteen such clients at once.
  {
    constexpr int kClients = 16;
    // By default 2500 messages for each of 16 clients: 40000 messages and 200000 results.
    const int per = std::max(1, single_n / 8);
    Rig rig("multi");
    std::atomic<int> acked{0};
    std::vector<std::thread> threads;
    auto t0 = Steady::now();
    for (int t = 0; t < kClients; ++t)
      threads.emplace_back([&, t] {
        // From as many loopback addresses as the listener's share per address needs.
        const std::string from = "127.0.0." + std::to_string(1 + t / MAX_CONNECTIONS_PER_ADDRESS);
        Client c(rig.server->port(), from.c_str());
        for (int i = 0; i < per; ++i) {
          // A client that loses its connection just ends; the shortfall in acked then marks the
          // run as LOST.
          if (!c.send(oru(std::to_string(t) + "-" + std::to_string(i), kObx)) || !c.read_ack()) return;
          ++acked;
        }
      });
    for (auto& t : threads) t.join();
    double total_ms = ms_since(t0);
    std::size_t expected = static_cast<std::size_t>(kClients) * per * kObx;
    LineCounter jl(rig.dir.results_jsonl()), csv(rig.dir.results_csv());
    // The CSV has a header line, hence one more line than results here and one less in the printed
    // count.
    bool all = wait_lines(jl, expected, 10000) && wait_lines(csv, expected + 1, 10000);
    std::printf("%d clients at once, %d messages each, wait per ACK:\n", kClients, per);
    std::printf("  %d ACKs in %.1f ms = %.0f msg/s; JSONL lines %zu, CSV rows %zu (expected %zu): %s\n", acked.load(),
                total_ms, acked.load() / (total_ms / 1000.0), jl.count(), csv.count() - 1, expected,
                all && acked.load() == kClients * per ? "none lost" : "LOST");
    if (!all || acked.load() != kClients * per) ++failures;
  }

  // 3. A backlog burst sent without waiting: 300 messages of 30 results.
  {
    constexpr int kMsgs = 300, kBurstObx = 30;
    Rig rig("burst");
    Client c(rig.server->port());
    std::string burst;
    for (int i = 0; i < kMsgs; ++i) burst += oru("B" + std::to_string(i), kBurstObx);
    auto t0 = Steady::now();
    // Sent from a thread of its own so that replies are read meanwhile. If this side only wrote,
    // both directions' socket buffers could fill and each end would wait for the other.
    std::thread sender([&] { c.send(burst); });
    int acks = 0;
    while (acks < kMsgs && c.read_ack()) ++acks;
    double last_ack_ms = ms_since(t0);
    sender.join();
    // Storage time counts from the last acknowledgement, and the CSV gets what the JSONL left of
    // the 1000 ms.
    auto t_ack = Steady::now();
    std::size_t expected = static_cast<std::size_t>(kMsgs) * kBurstObx;
    LineCounter jl(rig.dir.results_jsonl()), csv(rig.dir.results_csv());
    bool in_time = wait_lines(jl, expected, 1000) && wait_lines(csv, expected + 1, 1000 - ms_since(t_ack));
    double stored_ms = ms_since(t_ack);
    std::printf("backlog burst of %d messages x %d results (%zu bytes) sent at once:\n", kMsgs, kBurstObx,
                burst.size());
    std::printf("  last ACK after %.1f ms (%d ACKs); all %zu items in JSONL and CSV %.1f ms after it: %s\n",
                last_ack_ms, acks, expected, stored_ms, in_time ? "within 1 s" : "NOT within 1 s");
    if (!in_time || acks != kMsgs) ++failures;
  }
  // The exit code reflects lost data and the burst's one-second limit; the message rate and
  // latency target is only printed.
  return failures == 0 ? 0 : 1;
}
