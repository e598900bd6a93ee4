// Start-up replay of the results history: a history of 50,000 lines in 500 sessions (two images
// each), replayed by a process that does nothing else, so its peak resident memory is the
// replay's. Prints the replay's time and the process's peak RSS.
// Usage: history_replay_bench [lines] [sessions] [older lines before them]; --write DIR [...] writes
// the history only, --replay DIR replays the one in DIR; --reused [lines] [ids] replays a history
// of an analyzer whose sample ids start again every day.
// One older line in a hundred belongs to a session of the newest lines (a sample sent again
// later); the others to sessions of their own, which the replay passes over.
// With --reused, every line belongs to one of `ids` sample ids (1, 2, 3, ... each day, twenty
// result lines a sample, no images), so the newest lines name every id and each id's earlier
// lines reach back over the whole history.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "headless_app.hpp"
#include "link/history_lines.hpp"
#include "link/result_files.hpp"
#include "common/allocator_settings.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

ResultItem line_item(const std::string& sample, int n, const std::string& image) {
  ResultItem it;
  it.timestamp = "2026-01-01 10:" + std::to_string(10 + n % 50) + ":00";
  it.protocol = "HL7";
  it.source_addr = "10.0.0.5:7000";
  it.sample_id = sample;
  it.patient_id = "P-" + sample;
  it.patient_name = "Patient " + sample;
  it.test_code = "T" + std::to_string(n % 40);
  it.test_name = it.test_code;
  it.value = std::to_string(3 + n % 7) + ".5";
  it.unit = "10^9/L";
  it.reference_range = "4-10";
  it.status = "F";
  it.raw_line = "OBX|" + std::to_string(n) + "|NM|" + it.test_code + "||" + it.value + "|10^9/L|4-10||||F";
  it.message_control_id = "MSG-" + sample;
  it.attachment_path = image;
  return it;
}

void write_history(const DataDir& dir, int lines, int sessions, int older) {
  std::ofstream out(dir.results_jsonl(), std::ios::binary);
  std::string buf;
  std::vector<int> made(static_cast<std::size_t>(sessions), 0);
  auto image = [&](int s, int k) {
    std::string bytes =
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, static_cast<char>('a' + k)) + std::to_string(s);
    return save_attachment_bytes(dir.attachments_dir(), bytes, "image/png", "graph").string();
  };
  std::vector<std::string> images;
  for (int s = 0; s < sessions; ++s)
    for (int k = 0; k < 2; ++k) images.push_back(image(s, k));
  for (int i = 0; i < older; ++i) {
    buf.clear();
    const bool own = i % 100 != 0;
    const int s = (i / 100) % sessions;
    append_jsonl_line(buf, line_item(own ? "OLD" + std::to_string(i / 25) : "S" + std::to_string(s), i, ""));
    if (!own) ++made[static_cast<std::size_t>(s)];
    out << buf;
  }
  for (int i = 0; i < lines; ++i) {
    buf.clear();
    const int s = i % sessions;
    const int n = made[static_cast<std::size_t>(s)]++;
    append_jsonl_line(buf,
                      line_item("S" + std::to_string(s), n, n < 2 ? images[static_cast<std::size_t>(2 * s + n)] : ""));
    out << buf;
  }
}

void write_reused_history(const DataDir& dir, int lines, int ids) {
  std::ofstream out(dir.results_jsonl(), std::ios::binary);
  std::string buf;
  for (int i = 0; i < lines; ++i) {
    buf.clear();
    const int sample = i / 20;  // twenty result lines a sample
    ResultItem it = line_item(std::to_string(sample % ids + 1), i % 20, "");
    it.timestamp = "2026-01-01 10:00:00";
    it.message_control_id = "MSG-" + std::to_string(sample);
    append_jsonl_line(buf, it);
    out << buf;
  }
}

// The reading alone: lines found, UTF-8 cleaned and parsed, nothing grouped.
double read_only(const DataDir& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t objects = 0;
  for_each_replay_line(dir.results_jsonl(), 50000, [&](std::string_view line) {
    ojson item;
    objects += parse_history_line(line, item) ? 1 : 0;
  });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  of it reading the file and parsing its lines alone: %.1f ms (%zu records)\n", ms, objects);
  return ms;
}

// The child: the application object and the replay, nothing else.
int replay(const fs::path& root) {
  set_log_echo(false);
  DataDir dir{root};
  HeadlessPlatform platform;
  VexalLISApp app(platform.deps(dir));
  VexalLISApp::IntakeTimes split;
  app.measure_intake(&split);
  const auto t0 = std::chrono::steady_clock::now();
  app.load_history();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::size_t rows = 0;
  std::size_t rowless = 0;
  for (const auto& e : app.current_sessions()) {
    auto it = e.session.find("rows");
    if (it != e.session.end())
      rows += it->size();
    else
      ++rowless;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("replay: %lld results into %zu sessions (%zu rows), %lld list rebuilds: %.1f ms\n",
              app.link_status().result_count, app.current_sessions().size(), rows, app.list_rebuilds(), ms);
  const double steps =
      split.mapping_ms + split.profile_ms + split.card_ms + split.workspace_ms + split.grouping_ms + split.passes_ms;
  std::printf(
      "  grouping %.1f ms, passes over the sessions %.1f ms, profile mapping %.1f ms, formulas and row "
      "order %.1f ms, card file %.1f ms; reading, parsing and the rest %.1f ms\n",
      split.grouping_ms, split.passes_ms, split.mapping_ms, split.profile_ms, split.card_ms, ms - steps);
  read_only(dir);
  if (rowless) std::printf("sessions without rows: %zu\n", rowless);
  std::printf("peak RSS of the replaying process: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::printf("log: %s", app.log_view().text().empty() ? "(none)\n" : app.log_view().text().c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return replay(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--write") {  // a history to look at, e.g. under a profiler
    DataDir dir{argv[2]};
    dir.create();
    write_history(dir, argc > 3 ? std::atoi(argv[3]) : 50000, argc > 4 ? std::atoi(argv[4]) : 500,
                  argc > 5 ? std::atoi(argv[5]) : 0);
    return 0;
  }
  const bool reused = argc > 1 && std::string(argv[1]) == "--reused";
  const int first = reused ? 2 : 1;
  const int lines = argc > first ? std::atoi(argv[first]) : reused ? 600000 : 50000;
  const int sessions = argc > first + 1 ? std::atoi(argv[first + 1]) : reused ? 100 : 500;
  const int older = !reused && argc > 3 ? std::atoi(argv[3]) : 0;
  set_log_echo(false);
  const fs::path root = fs::temp_directory_path() / ("vexal-bench-replay-" + std::to_string(::getpid()));
  DataDir dir{root / "vexal_lis_data"};
  dir.create();
  if (reused) {
    write_reused_history(dir, lines, sessions);
    std::printf("history: %d lines over %d sample ids used again every day, %.1f MB\n", lines, sessions,
                static_cast<double>(fs::file_size(dir.results_jsonl())) / 1e6);
  } else {
    write_history(dir, lines, sessions, older);
    std::printf("history: %d lines in %d sessions after %d older lines, %.1f MB\n", lines, sessions, older,
                static_cast<double>(fs::file_size(dir.results_jsonl())) / 1e6);
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--replay", dir.root.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
