#pragma once
// The application object's platform as the benches give it: a manual clock and scheduler and the
// test fakes, no window.
#include "app/vexal_app.hpp"
#include "common/manual_clock.hpp"
#include "fakes.hpp"

struct HeadlessPlatform {
  vx::ManualClock clock;
  vx::ManualScheduler sched{clock};
  vx::test::FakeNetworkInfo net{{"192.168.1.10"}};
  vx::test::FakeSecretStore secrets;
  vx::test::FakeMessageSink boxes;
  vx::test::FakeBeeper beep;
  vx::AppDeps deps(const vx::DataDir& dir) { return vx::AppDeps{dir, sched, clock, net, secrets, boxes, beep}; }
};
