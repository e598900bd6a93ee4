// The window input variables as one observable model, and the connection probe of the settings.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <string>

#include "link/orders.hpp"
#include "link/settings_input.hpp"

using namespace vx;
using asio::ip::tcp;

TEST(SettingsModel, TellsEveryWatcherOfAChangeAndOnlyOfAChange) {
  SettingsModel vars(settings_input_from(AppConfig{}));
  int a = 0, b = 0;
  SettingsModel::Watch wa = vars.watch([&] { ++a; });
  SettingsModel::Watch wb = vars.watch([&] { ++b; });

  vars.set(&SettingsInput::port, "5001");
  vars.set(&SettingsInput::port, "5001");  // the same value: nobody is told
  vars.set(&SettingsInput::save_csv, false);
  EXPECT_EQ(vars->port, "5001");
  EXPECT_FALSE(vars->save_csv);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);

  SettingsInput next = vars.values();
  next.analyzer_ip = "10.0.0.7";
  next.django_token = "tok";
  vars.assign(next);  // several fields at once: one notice
  vars.assign(next);
  EXPECT_EQ(a, 3);

  wb.reset();  // a field that went stops watching
  vars.set(&SettingsInput::analyzer_port, "5100");
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(vars.watchers(), 1u);
}

// A watcher that writes another variable, or ends another watch, while it is told.
TEST(SettingsModel, AWatcherMaySetVariablesAndEndWatchesWhileTold) {
  SettingsModel vars;
  SettingsModel::Watch second;
  int second_told = 0;
  SettingsModel::Watch first = vars.watch([&] {
    vars.set(&SettingsInput::display_ip, vars->bind_ip);  // follows the bind address
    second.reset();
  });
  second = vars.watch([&] { ++second_told; });
  vars.set(&SettingsInput::bind_ip, "127.0.0.1");
  EXPECT_EQ(vars->display_ip, "127.0.0.1");
  EXPECT_EQ(second_told, 0);
  EXPECT_EQ(vars.watchers(), 1u);
}

namespace {
std::string probe(tcp::acceptor& a, double timeout_s) {
  return probe_connection("127.0.0.1", a.local_endpoint().port(), timeout_s);
}
}  // namespace

TEST(ConnectionProbe, OpenClosedAndTimedOut) {
  asio::io_context io;
  {
    tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_EQ(probe(open, 3.0), "");
  }
  {
    // A port nothing listens on any more: refused at once.
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = gone.local_endpoint().port();
    gone.close();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string error = probe_connection("127.0.0.1", port, 3.0);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  {
    // A listener whose queue is full never answers the handshake: the attempt runs out.
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    tcp::socket waiting(io);
    waiting.connect(full.local_endpoint());  // never accepted: the queue of one is full
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(full, 0.2), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  // A port above the range fails with the resolver's text, not a crash.
  EXPECT_FALSE(probe_connection("127.0.0.1", 70000, 0.2).empty());
}
