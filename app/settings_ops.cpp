// What the settings windows ask of the application beyond the save: the listener restart and the
// connection test toward the analyzer.
#include "app/vexal_app.hpp"

#include "common/text.hpp"
#include "link/orders.hpp"

namespace vx {

void VexalLISApp::restart_server() {
  // Refused input must not cost the running listener: the fields are checked before the stop.
  auto rec = read_cfg_from_ui();
  if (!rec) return;
  if (server_running()) stop_server();
  launch_server(std::move(*rec), deps.messages);
}

bool VexalLISApp::test_connection(std::function<void(const ConnectionTest&)> done) {
  ConnectionTest test;
  test.ip = trim(vars->analyzer_ip);
  test.port = push_port(vars->analyzer_port);
  if (test.ip.empty() || !is_tcp_port(test.port)) return false;
  const double timeout = push_timeouts_.connection_test_s;
  push_background().run([life = lifeline_, sched = &deps.scheduler, test, timeout, done = std::move(done)]() mutable {
    test.error = probe_connection(test.ip, test.port, timeout);
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([life, test, done = std::move(done)] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      if (done) done(test);
    });
  });
  return true;
}

}  // namespace vx
