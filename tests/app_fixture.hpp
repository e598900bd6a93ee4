#pragma once
// The application object's platform seams as fakes, with a hand-driven scheduler: shared by the
// tests of the application object and of the windows (tests/ui links lis_app through lis_ui).
#include "app/vexal_app.hpp"
#include "common/manual_clock.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace vx::test {

// Background work held until the test runs it; run_all runs what was held then (work it starts
// waits for the next call) and says how much.
struct HeldTasks : Background {
  std::vector<std::function<void()>> tasks;
  void run(std::function<void()> work) override { tasks.push_back(std::move(work)); }
  std::size_t run_all() {
    std::vector<std::function<void()>> now;
    now.swap(tasks);
    for (auto& t : now) t();
    return now.size();
  }
};

struct AppSeams {
  // The data directory is the folder `data_folder` of a fresh temporary folder.
  explicit AppSeams(const char* data_folder = "data") : dir(tmp.path / data_folder) {}

  TempDir tmp;
  DataDir dir;
  ManualClock clock;
  ManualScheduler sched{clock};
  FakeNetworkInfo net{{"192.168.1.10"}};
  FakeSecretStore secrets;
  FakeMessageSink messages;
  FakeBeeper beeper;

  // A listener the watchdog starts binds a port the OS chooses.
  AppDeps deps() {
    AppDeps d{dir, sched, clock, net, secrets, messages, beeper};
    d.listener_options.bind_any_port_for_tests = true;
    return d;
  }
};

}  // namespace vx::test
