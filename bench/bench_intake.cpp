// Window-thread time of result intake: 10,000 items into 300 sessions, each up to 40 rows and
// two image attachments, in rounds (default 3) that each start a fresh program object and data
// folder. Prints each round's total, its split by step, and the session layer's first and best
// round. Usage: bench_intake [items] [rounds]. It takes the program's allocator settings
// (common/allocator_settings.hpp); a build without jemalloc wants GLIBC_TUNABLES=glibc.malloc.hugetlb=1,
// as scripts/run gives the program, for the figure the program sees.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstdlib>
#include <sys/resource.h>

#include "app/vexal_app.hpp"
#include "link/result_files.hpp"
#include "reports/attachments.hpp"
#include "common/log.hpp"
#include "headless_app.hpp"
#include "heap_in_use.hpp"
#include "common/allocator_settings.hpp"

using namespace vx;
namespace fs = std::filesystem;

// One burst into a fresh program and data folder; returns the session layer's window-thread time.
double run_round(int round, int kItems) {
  fs::path root =
      fs::temp_directory_path() / ("vexal-bench-intake-" + std::to_string(::getpid()) + "-" + std::to_string(round));
  DataDir dir{root / "vexal_lis_data"};
  dir.create();
  HeadlessPlatform platform;
  double session_ms = 0;
  {
    VexalLISApp app(platform.deps(dir));

    const int kSessions = 300;
    // Two distinct images per session, saved before the items arrive, by the listener's own writer.
    std::vector<std::array<std::string, 2>> images(kSessions);
    const auto w0 = std::chrono::steady_clock::now();
    for (int s = 0; s < kSessions; ++s)
      for (int k = 0; k < 2; ++k) {
        std::string bytes =
            std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, static_cast<char>('a' + k)) + std::to_string(s);
        images[s][k] = save_attachment_bytes(dir.attachments_dir(), bytes, "image/png", "graph").string();
      }
    const double writer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    std::vector<ojson> items;
    items.reserve(kItems);
    std::vector<int> per_session(kSessions, 0);
    for (int i = 0; i < kItems; ++i) {
      int s = i % kSessions;
      int n = per_session[s]++;
      ResultItem it;
      it.timestamp = "2026-01-01 10:00:00";
      it.protocol = "HL7";
      it.source_addr = "10.0.0.5:7000";
      it.sample_id = "S" + std::to_string(s);
      it.patient_id = "P" + std::to_string(s);
      it.patient_name = "Patient " + std::to_string(s);
      it.test_code = "T" + std::to_string(n % 40);
      it.test_name = it.test_code;
      it.value = std::to_string(3 + n % 7) + ".5";
      it.unit = "10^9/L";
      it.reference_range = "4-10";
      it.status = "F";
      it.raw_line = "OBX|" + std::to_string(n) + "|NM|" + it.test_code + "||" + it.value;
      if (n < 2) it.attachment_path = images[s][n];
      items.push_back(ojson(it));
    }

    auto faults = [] {
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      return static_cast<long long>(ru.ru_minflt + ru.ru_majflt);
    };
    // The items arrive as the listener hands them over: on the window queue, taken by the pump
    // pass by pass; the clock moves on only between passes, so every timer the burst arms fires
    // at its own time and its work is counted too.
    std::vector<UiEvent> events;
    events.reserve(items.size());
    for (auto& it : items) {
      ResultsEvent one;
      one.items.push_back(std::move(it));
      events.push_back(std::move(one));
    }
    VexalLISApp::IntakeTimes split;
    app.measure_intake(&split);
    const long long faults0 = faults();
    const std::size_t heap0 = test::heap_in_use();
    auto t0 = std::chrono::steady_clock::now();
    app.ui_queue().put_all(events);
    int passes = 0;
    while (!app.ui_queue().empty()) {
      platform.sched.advance(20);
      ++passes;
    }
    auto t1 = std::chrono::steady_clock::now();
    const long long faults1 = faults();
    const std::size_t heap1 = test::heap_in_use();
    platform.sched.advance(2000);  // the redraw and signal timers still pending after the burst
    auto t2 = std::chrono::steady_clock::now();

    double intake_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double timers_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    std::size_t rows = 0;
    for (const auto& e : app.current_sessions()) rows += e.session["rows"].size();
    std::printf("round %d%s\n", round, round == 1 ? " (a fresh process: its heap grows)" : "");
    std::printf(
        "intake: %d items into %zu sessions (%zu rows) in %d queue passes: %.1f ms (%.2f us/item), "
        "timers after: %.1f ms, total %.1f ms\n",
        kItems, app.current_sessions().size(), rows, passes, intake_ms, 1000.0 * intake_ms / kItems, timers_ms,
        intake_ms + timers_ms);
    const double others = split.mapping_ms + split.profile_ms + split.card_ms + split.workspace_ms;
    session_ms = intake_ms + timers_ms - others;
    std::printf(
        "  session intake and pump (grouping, de-duplication, examination time and images, signal, "
        "redraw and dashboard timers, log): %.1f ms\n",
        session_ms);
    std::printf("    of it grouping %.1f ms, passes over the sessions %.1f ms\n", split.grouping_ms, split.passes_ms);
    std::printf(
        "  parameter profile %.1f ms (mapping %.1f, formulas and row order %.1f), card file %.1f ms, "
        "patient workspace %.1f ms\n",
        split.mapping_ms + split.profile_ms, split.mapping_ms, split.profile_ms, split.card_ms, split.workspace_ms);
    std::printf("(the listener's worker: %d images saved and digested in %.1f ms)\n", 2 * kSessions, writer_ms);
    std::printf(
        "files read to hash on the window thread: %llu; during intake: %lld page faults, heap grew by %.1f MiB\n",
        static_cast<unsigned long long>(file_hash_cache().files_hashed()), faults1 - faults0,
        (static_cast<double>(heap1) - static_cast<double>(heap0)) / 1048576.0);
  }
  fs::remove_all(root);
  return session_ms;
}

int main(int argc, char** argv) {
  set_log_echo(false);
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double first = 0, best = 0;
  for (int r = 1; r <= rounds; ++r) {
    double ms = run_round(r, items);
    if (r == 1) first = best = ms;
    best = std::min(best, ms);
  }
  std::printf("session intake and pump, %d items: first round %.1f ms, best of %d rounds %.1f ms\n", items, first,
              rounds, best);
  return 0;
}
