// New parameter codes arriving at the window: each result of a 40-result message carries a code
// the analyzer's profile does not hold yet, as with a new analyzer or a changed test menu. Prints
// the window thread's time for all of them and how often the profile file was written.
// Usage: new_codes_bench [codes] (default 10,000)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "headless_app.hpp"
#include "test_support.hpp"

using namespace vx;

namespace {

// A write goes through a temporary sibling and a rename: each one leaves a new inode.
unsigned long long inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int codes = argc > 1 ? std::atoi(argv[1]) : 10000;
  set_log_echo(false);
  TempDir tmp;
  DataDir dir{tmp.path / "vexal_lis_data"};
  dir.create();
  HeadlessPlatform platform;
  VexalLISApp app(platform.deps(dir));
  const std::string file = dir.profiles_file().string();

  std::vector<UiEvent> events;
  for (int i = 0; i < codes; ++i) {
    ojson item = {{"timestamp", "2026-01-01 10:00:00"},
                  {"protocol", "HL7"},
                  {"source_addr", "10.0.0.5:7000"},
                  {"sample_id", "S" + std::to_string(i / 40)},
                  {"test_code", "NEW" + std::to_string(i)},
                  {"value", "1.5"},
                  {"unit", "g/L"},
                  {"status", "F"}};
    events.push_back(result_event(std::move(item)));
  }
  const auto t0 = std::chrono::steady_clock::now();
  app.ui_queue().put_all(events);
  int passes = 0, writes = 0;
  unsigned long long inode = inode_of(file);
  while (!app.ui_queue().empty()) {
    platform.sched.advance(20);
    ++passes;
    if (unsigned long long now = inode_of(file); now != inode) {
      ++writes;
      inode = now;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "%d new codes in %zu sessions over %d queue passes: %.1f ms on the window thread (%.1f us a code), "
      "profile file written %d times\n",
      codes, app.current_sessions().size(), passes, ms, ms * 1000.0 / codes, writes);
  return 0;
}
