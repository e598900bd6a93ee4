// Automatic printing through the application object: results start each session's quiet period,
// the print comes once after the last of them, and what never prints (switch off, demo protocols,
// sessions without a key of their own, the history replay) stays unprinted.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "link/result_files.hpp"
#include "patients/profiles.hpp"
#include "link/listener.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

struct AutoPrint : ::testing::Test, test::AppSeams {
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  test::HeldTasks work;
  TempDir pages;
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    set_log_echo(false);
    dir.create();
  }
  void TearDown() override { app.reset(); }
  VexalLISApp& start(ListenerOptions listener = {}) {
    AppDeps d = deps();
    d.listener_options = listener;
    d.listener_options.bind_any_port_for_tests = true;
    app = std::make_unique<VexalLISApp>(d);
    app->set_printing(
        std::make_unique<PrintActions>(PrintServices{messages, urls, browsers, runner, sched, work, clock, pages.path}),
        {});
    return *app;
  }
  void set_prefs(const ojson& values) {
    update_prefs(dir.prefs_file(), [&](ojson& p) {
      for (auto it = values.begin(); it != values.end(); ++it) p[it.key()] = it.value();
    });
  }
  static ojson item(const std::string& sample, const std::string& code, const std::string& value,
                    const std::string& protocol = "HL7") {
    ResultItem it = hl7_result_item(sample, code, value);
    it.protocol = protocol;
    return ojson(it);
  }
  // Time passes; the opener's work runs where it was handed over and its outcome comes back.
  std::size_t opened_after(std::int64_t ms) {
    sched.advance(ms);
    while (work.run_all() > 0) sched.run_due();
    return urls.opened.size();
  }
  std::string page(std::size_t i) const { return read_text(urls.opened.at(i).substr(std::string("file://").size())); }
  std::size_t files_written() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(pages.path, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string log_text() const { return app->log_view().text(); }
};

TEST_F(AutoPrint, TheStoredDelayIsReadCutAndClampedAtEveryResult) {
  start();
  struct Case {
    ojson stored;  // null: the key is not stored
    std::int64_t ms;
  };
  const std::vector<Case> cases = {{nullptr, 2600}, {100, 800},     {60000, 15000}, {2599.9, 2599},
                                   {"3000", 3000},  {"soon", 2600}, {800, 800}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stored.dump());
    ojson prefs = {{"auto_print_results", true}};
    if (!cases[i].stored.is_null())
      prefs["auto_print_delay_ms"] = cases[i].stored;
    else
      update_prefs(dir.prefs_file(), [](ojson& p) { p.erase("auto_print_delay_ms"); });
    set_prefs(prefs);
    const std::size_t before = urls.opened.size();
    app->add_result(item("S" + std::to_string(i), "WBC", "5"));
    EXPECT_EQ(opened_after(cases[i].ms - 1), before);
    EXPECT_EQ(opened_after(1), before + 1);
    EXPECT_NE(page(before).find("vexal-auto-print"), std::string::npos);
  }
}

TEST_F(AutoPrint, OnePrintPerSessionAFullDelayAfterItsLastResult) {
  start();
  set_prefs({{"auto_print_results", true}});
  app->add_result(item("A", "WBC", "5.1"));
  EXPECT_EQ(opened_after(500), 0u);
  app->add_result(item("B", "WBC", "7.7"));  // interleaved: B's period runs on its own
  EXPECT_EQ(opened_after(500), 0u);
  app->add_result(item("A", "RBC", "4.2"));
  EXPECT_EQ(opened_after(1000), 0u);
  app->add_result(item("A", "HGB", "131"));  // A: 0, 1,000 and 2,000 ms
  EXPECT_EQ(opened_after(1099), 0u);
  EXPECT_EQ(opened_after(1), 1u);  // B at 3,100 ms
  EXPECT_NE(page(0).find("7.7"), std::string::npos);
  EXPECT_EQ(opened_after(1499), 1u);
  EXPECT_EQ(opened_after(1), 2u);  // A at 4,600 ms, 2,600 after its last result
  for (const char* value : {"5.1", "4.2", "131"}) EXPECT_NE(page(1).find(value), std::string::npos) << value;
  EXPECT_EQ(page(1).find("7.7"), std::string::npos);
  EXPECT_EQ(opened_after(60000), 2u);
  EXPECT_EQ(files_written(), 4u);  // a report and its browser copy each
  EXPECT_EQ(log_text().find("Auto print"), std::string::npos) << log_text();
}

TEST_F(AutoPrint, DemoProtocolsAndSessionsWithoutAKeyOfTheirOwnNeitherPrintNorPostpone) {
  start();
  set_prefs({{"auto_print_results", true}});
  app->add_result(item("A", "WBC", "5"));
  EXPECT_EQ(opened_after(1000), 0u);
  for (const char* protocol : {" demo ", "Test", "MANUAL", "DeMo"}) app->add_result(item("A", "RBC", "4", protocol));
  app->add_result(item("D", "WBC", "5", "DEMO"));
  ojson no_key = item("", "WBC", "6");  // filed under the peer address
  app->add_result(no_key);
  ASSERT_GE(app->current_sessions().size(), 3u);
  EXPECT_EQ(opened_after(1600), 1u);  // A, 2,600 ms after its own result
  EXPECT_EQ(opened_after(60000), 1u);
}

TEST_F(AutoPrint, SwitchedOffNothingIsScheduledWrittenOrLogged) {
  start();
  app->add_result(item("A", "WBC", "5"));
  EXPECT_EQ(opened_after(20000), 0u);
  // Switched on, then off during the quiet period and left off until it ends: no print.
  set_prefs({{"auto_print_results", true}});
  app->add_result(item("A", "RBC", "4"));
  set_prefs({{"auto_print_results", false}});
  app->add_result(item("A", "HGB", "130"));  // off at scheduling: the armed timer stays
  EXPECT_EQ(opened_after(20000), 0u);
  EXPECT_EQ(files_written(), 0u);
  EXPECT_EQ(log_text().find("Auto print"), std::string::npos);
  // Printed again only after a later result.
  set_prefs({{"auto_print_results", true}});
  EXPECT_EQ(opened_after(20000), 0u);
  app->add_result(item("A", "PLT", "250"));
  EXPECT_EQ(opened_after(2600), 1u);
}

TEST_F(AutoPrint, AnUnchangedSessionIsNotPrintedAgainAChangedOneIs) {
  start();
  set_prefs({{"auto_print_results", true}, {"auto_print_delay_ms", 800}});
  app->add_result(item("S7", "WBC", "5"));  // registers WBC in the profile
  EXPECT_EQ(opened_after(800), 1u);
  ojson profile = load_profile(dir.profiles_file(), "AUTO_MINDRAY");
  profile["parameters"]["HGB"] = ojson{{"enabled", false}};
  save_profile(dir.profiles_file(), "AUTO_MINDRAY", profile);
  app->add_result(item("S7", "HGB", "130"));  // dropped: the session is as it was printed
  EXPECT_EQ(opened_after(800), 1u);
  EXPECT_EQ(files_written(), 2u);
  EXPECT_EQ(log_text().find("Auto print"), std::string::npos);
  app->add_result(item("S7", "RBC", "4.4"));  // a new row
  EXPECT_EQ(opened_after(800), 2u);
  ojson later = item("S7", "RBC", "4.4");
  later["timestamp"] = "2026-01-01 10:05:00";  // a new last time stamp
  app->add_result(later);
  EXPECT_EQ(opened_after(800), 3u);
}

TEST_F(AutoPrint, AFailedPrintIsLoggedAndTheNextResultTriesAgain) {
  start();
  set_prefs({{"auto_print_results", true}, {"auto_print_delay_ms", 800}});
  urls.fail = true;
  app->add_result(item("S1", "WBC", "5"));
  EXPECT_EQ(opened_after(800), 0u);
  EXPECT_NE(log_text().find("Auto print fallback xatosi: no browser to open the page\n"), std::string::npos)
      << log_text();
  EXPECT_TRUE(messages.empty());  // never a box
  urls.fail = false;
  app->add_result(item("S1", "RBC", "4"));
  EXPECT_EQ(opened_after(800), 1u);
}

TEST_F(AutoPrint, TheHistoryReplayedAtStartUpNeverPrints) {
  set_prefs({{"auto_print_results", true}});
  std::string history;
  for (const char* sample : {"H1", "H2"}) append_jsonl_line(history, hl7_result_item(sample, "WBC", "5"));
  std::ofstream(dir.results_jsonl(), std::ios::binary) << history;
  start().load_history();
  ASSERT_EQ(app->current_sessions().size(), 2u);
  EXPECT_EQ(opened_after(60000), 0u);
  // A live result for a replayed session prints that one only.
  app->add_result(item("H2", "RBC", "4"));
  EXPECT_EQ(opened_after(2600), 1u);
  EXPECT_NE(page(0).find("H2"), std::string::npos);
  EXPECT_EQ(page(0).find("H1"), std::string::npos);
}

namespace {
// Sends one message as an analyzer would and waits for its ACK.
void send_to(std::uint16_t port, const std::string& bytes) {
  bool connected = false;
  const int fd = open_loopback_client(port, connected);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connected && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[1024];
    std::string got;
    while (got.find("\x1c\r") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}
std::string hl7_message(const std::string& control, const std::string& sample, const std::string& wbc) {
  return "\x0bMSH|^~\\&|BC-6000|MINDRAY|LIS|LAB|20260101120000||ORU^R01|" + control + "|P|2.3.1\r" + "PID|1||P-" +
         sample + "||DOE^JOHN\rOBR|1||" + sample + "\r" + "OBX|1|NM|WBC^WBC||" + wbc + "|10^9/L|4-10|H|||F\r" +
         "OBX|2|NM|RBC^RBC||4.6|10^12/L|3.5-5.5|N|||F\r\x1c\r";
}
}  // namespace

TEST_F(AutoPrint, ResultsSentByAnAnalyzerPrintOnePagePerSampleAfterTheQuietPeriod) {
  set_prefs({{"auto_print_results", true}, {"auto_print_delay_ms", 15000}});
  start();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  const std::uint16_t port = AppTestAccess::server(*app)->port();
  send_to(port, hl7_message("C1", "S-A", "12.1"));
  send_to(port, hl7_message("C2", "S-B", "3.3"));
  auto rows_of = [&](const char* key) -> std::size_t {
    const ojson* s = app->current_sessions().peek(key);
    return s ? (*s)["rows"].size() : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int64_t waited = 0;
  while ((rows_of("S-A") < 2 || rows_of("S-B") < 2) && std::chrono::steady_clock::now() < deadline) {
    // The clock moves only while the listener has something queued, so a slow machine does not
    // run the quiet period out before the results are in.
    if (app->ui_queue().empty()) {
      std::this_thread::yield();
      continue;
    }
    sched.advance(20);  // the pump takes what the listener queued
    waited += 20;
  }
  ASSERT_EQ(rows_of("S-A"), 2u);
  ASSERT_EQ(rows_of("S-B"), 2u);
  ASSERT_LT(waited, 15000);
  EXPECT_EQ(opened_after(15000), 2u);
  std::set<std::string> printed;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string p = page(i);
    const bool a = p.find("12.1") != std::string::npos, b = p.find("3.3") != std::string::npos;
    EXPECT_NE(a, b) << "one sample per page";
    printed.insert(a ? "S-A" : "S-B");
  }
  EXPECT_EQ(printed, (std::set<std::string>{"S-A", "S-B"}));
  EXPECT_EQ(opened_after(30000), 2u);
  app->on_close();
}

}  // namespace
