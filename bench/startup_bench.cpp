// Start-up with stores that grew over months of use, each against an empty data folder: the
// application object's build, the history replay and the restore of stored orders, as the window
// build runs them, in a process of its own. Prints each case's time and what it adds to the empty
// folder's; the history's own case is the replay's 50,000 newest lines alone, which any history as
// long as that costs. The running program's window adds some 0.6 s to every case.
// Usage: startup_bench [orders] [history lines] [workspace records]
//   (defaults 10,000 orders, 3,000,000 history lines, 100,000 workspace records)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include "app/vexal_app.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "headless_app.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Thirty result lines a sample, each sample its own, as the history writer lays them out.
void write_history(const DataDir& dir, long long lines) {
  std::ofstream out(dir.results_jsonl(), std::ios::binary);
  std::string buf;
  char line[768];
  for (long long i = 0; i < lines; ++i) {
    const long long s = i / 30;
    const int t = static_cast<int>(i % 30);
    std::snprintf(line, sizeof line,
                  "{\"timestamp\": \"2026-01-%02lld 10:%02lld:%02lld\", \"protocol\": \"HL7\", \"source_addr\": "
                  "\"10.0.0.5:7000\", \"sample_id\": \"S%07lld\", \"patient_id\": \"P%07lld\", \"patient_name\": "
                  "\"Patient %lld\", \"test_code\": \"T%d\", \"test_name\": \"T%d\", \"value\": \"%d.5\", \"unit\": "
                  "\"10^9/L\", \"reference_range\": \"4-10\", \"abnormal_flag\": \"\", \"status\": \"F\", "
                  "\"raw_line\": \"OBX|%d|NM|T%d^T%d||%d.5|10^9/L|4-10||||F|||20260101101000\", "
                  "\"attachment_path\": \"\", \"message_control_id\": \"MSG-%lld\"}\n",
                  1 + s % 28, s / 60 % 60, s % 60, s, s, s, t, t, 3 + t % 7, t, t, t, 3 + t % 7, s);
    buf += line;
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// Every session ever seen with an empty record, one in a hundred with a name typed in.
void write_workspace(const DataDir& dir, int records) {
  ojson ws = ojson::object();
  ws["version"] = 1;
  ojson& patients = ws["patients"] = ojson::object();
  auto& all = patients.get_ref<ojson::object_t&>();
  for (int i = 0; i < records; ++i) {
    ojson r = {{"fields", ojson::object()},
               {"result_overrides", ojson::object()},
               {"custom_values", ojson::object()},
               {"hidden_rows", ojson::array()}};
    if (i % 100 == 0) r["fields"]["patient_name"] = "Bemor " + std::to_string(i);
    char key[16];
    std::snprintf(key, sizeof key, "S%07d", i);
    all.emplace_back(key, std::move(r));
  }
  ws["definitions"] = ojson::object();
  write_json_atomic(dir.workspace_file(), ws);
}

// Stored orders over some three hundred days, most of them long completed.
void write_orders(const DataDir& dir, int orders) {
  ojson items = ojson::object();
  auto& all = items.get_ref<ojson::object_t&>();
  const char* states[] = {"completed", "completed", "completed", "completed", "completed",
                          "completed", "completed", "completed", "sent",      "pending"};
  for (int i = 0; i < orders; ++i) {
    char id[16], day[32];
    std::snprintf(id, sizeof id, "S%06d", i);
    std::snprintf(day, sizeof day, "2026-%02d-%02dT10:00:00", 1 + (i * 10 / orders), 1 + i % 28);
    all.emplace_back(id, ojson{{"sample_id", id},
                               {"patient_id", "P" + std::to_string(i)},
                               {"patient_name", "Bemor " + std::to_string(i)},
                               {"birth_date", "1990-01-02"},
                               {"gender", "female"},
                               {"phone", ""},
                               {"doctor", ""},
                               {"test_code", "CBC"},
                               {"status", states[i % 10]},
                               {"updated_at", day}});
  }
  write_json_atomic(dir.worklist_file(),
                    ojson{{"version", 1}, {"items", std::move(items)}, {"history", ojson::array()}});
}

// The child: what the window build runs before the listener can start.
int start(const fs::path& root) {
  set_log_echo(false);
  DataDir dir{root};
  HeadlessPlatform platform;
  const auto t0 = std::chrono::steady_clock::now();
  VexalLISApp app(platform.deps(dir));
  app.load_history();
  app.restore_pending_patients();
  std::printf("%.1f %zu\n", ms_since(t0), app.current_sessions().size());
  return 0;
}

struct Figure {
  double ms = -1;
  std::size_t sessions = 0;
};

Figure run_case(const char* self, const fs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/proc/self/exe", self, "--start", root.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figure f;
  if (std::sscanf(text.c_str(), "%lf %zu", &f.ms, &f.sessions) != 2) f.ms = -1;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--start") return start(argv[2]);
  const int orders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const long long lines = argc > 2 ? std::atoll(argv[2]) : 3000000;
  const int records = argc > 3 ? std::atoi(argv[3]) : 100000;
  set_log_echo(false);
  const fs::path base = fs::temp_directory_path() / ("vexal-bench-startup-" + std::to_string(::getpid()));
  struct Case {
    std::string what;
    std::function<void(const DataDir&)> fill;
  };
  const std::vector<Case> cases = {
      {"empty data folder", [](const DataDir&) {}},
      {std::to_string(orders) + " stored orders", [&](const DataDir& d) { write_orders(d, orders); }},
      {"50000 history lines", [](const DataDir& d) { write_history(d, 50000); }},
      {std::to_string(lines) + " history lines", [&](const DataDir& d) { write_history(d, lines); }},
      {std::to_string(records) + " workspace records", [&](const DataDir& d) { write_workspace(d, records); }},
  };
  double empty_ms = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    DataDir dir{base / std::to_string(i) / "vexal_lis_data"};
    dir.create();
    cases[i].fill(dir);
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir.root))
      if (e.is_regular_file()) bytes += e.file_size();
    Figure best;
    for (int run = 0; run < 2; ++run) {  // the first run also reads the files into the page cache
      Figure f = run_case(argv[0], dir.root);
      if (best.ms < 0 || (f.ms >= 0 && f.ms < best.ms)) best = f;
    }
    if (i == 0) empty_ms = best.ms;
    std::printf("%-26s %8.1f MB on disk: build, replay and restore %8.1f ms (+%.1f ms), %zu sessions\n",
                cases[i].what.c_str(), static_cast<double>(bytes) / 1e6, best.ms, best.ms - empty_ms, best.sessions);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(base / std::to_string(i), ec);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
