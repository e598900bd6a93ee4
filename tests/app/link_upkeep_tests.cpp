// The watchdog on the window thread's timers: the listener restart, the order retry one task at a
// time, the status line; the completion mark of results; the sessions of stored orders at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <sys/mount.h>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "fake_analyzer.hpp"
#include "link/file_limit.hpp"
#include "link/result_files.hpp"
#include "tz_guard.hpp"
#include "link/listener.hpp"
#include "link/worklist_store.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

const std::string kAck =
    "\x0b"
    "MSH|^~\\&|A|B|C|D|1||ACK^O21|1|P|2.3.1\rMSA|AA|LIS1\r\x1c\r";

// A message box that stays open while `open_for_ms` of the window thread's time pass (a nested
// event loop), once.
struct SlowBoxes : MessageSink {
  ManualScheduler* sched = nullptr;
  std::int64_t open_for_ms = 0;
  std::vector<std::string> texts;
  void show(Kind, const std::string&, const std::string& text) override {
    texts.push_back(text);
    if (open_for_ms > 0) sched->advance(std::exchange(open_for_ms, 0));
  }
};

struct LinkUpkeep : ::testing::Test, test::AppSeams {
  test::HeldTasks held;
  SlowBoxes boxes;
  HistoryWriter* writer = nullptr;  // none: the history files
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    set_log_echo(false);
    set_global_clock(&clock);
    dir.create();
    boxes.sched = &sched;
  }
  void TearDown() override {
    app.reset();
    set_global_clock(nullptr);
  }
  VexalLISApp& start(bool held_tasks = true) {
    AppDeps d{dir, sched, clock, net, secrets, boxes, beeper};
    d.listener_options.bind_any_port_for_tests = true;
    d.listener_options.accept_poll_ms = 50;
    d.listener_options.history_writer = writer;
    d.listener_options.held_retry_ms = 50;
    if (held_tasks) d.background = &held;
    app = std::make_unique<VexalLISApp>(d);
    held.run_all();  // the credential store's answer
    sched.run_due();
    AppTestAccess::push_timeouts(*app) = {0.3, 0.3};
    return *app;
  }
  void prefs(ojson values) {
    update_prefs(dir.prefs_file(), [&](ojson& p) {
      for (auto it = values.begin(); it != values.end(); ++it) p[it.key()] = it.value();
    });
  }
  WorklistStore& store() { return worklist_store(dir.worklist_file()); }
  void put_order(const std::string& key, ojson fields) {
    ojson o = {{"sample_id", key}};
    for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = it.value();
    store().update([&](ojson& s) {
      s["items"][key] = o;
      return true;
    });
  }
  ojson order(const std::string& key) { return store().lookup(key).value_or(ojson()); }
  // One MLLP result with control id and sample "S" + `id` on `fd`; the reply's bytes.
  static std::string send_result(int fd, const std::string& id) {
    const std::string m = "\x0bMSH|^~\\&|BC|MR|LIS|LAB|1||ORU^R01|" + id + "|P|2.3.1\rOBR|1||S" + id +
                          "\rOBX|1|NM|WBC^WBC||5.1|10^9/L|4-10|N|||F\r\x1c\r";
    ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    std::string got;
    wait_for([&] {
      pollfd p{fd, POLLIN, 0};
      char buf[2048];
      ssize_t n = ::poll(&p, 1, 10) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.ends_with("\x1c\r");
    });
    return got;
  }
  double now_s() const { return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count(); }
};

}  // namespace

TEST_F(LinkUpkeep, TheWatchdogRestartsAStoppedListener) {
  prefs({{"auto_retry_worklist", false}});
  start().start_watchdog();
  sched.advance(999);
  EXPECT_FALSE(app->server_running());
  sched.advance(1);  // the first pass, at 1,000 ms: the restart 50 ms later
  EXPECT_FALSE(app->server_running());
  sched.advance(49);
  EXPECT_FALSE(app->server_running());
  sched.advance(1);
  EXPECT_TRUE(app->server_running());

  app->stop_server();
  sched.advance(1949);  // 2,999 ms: the next pass is due at 3,000
  EXPECT_FALSE(app->server_running());
  sched.advance(51);
  EXPECT_TRUE(app->server_running());
}

TEST_F(LinkUpkeep, NoSecondRestartWhileTheFailedStartsBoxIsOpen) {
  prefs({{"auto_retry_worklist", false}});
  start();
  AppTestAccess::vars(*app).port = "not a port";  // every start fails with a box
  boxes.open_for_ms = 7000;                       // the first box stays open over three passes
  app->start_watchdog();
  sched.advance(1050);  // the box of the first restart opens at 1,050 and closes at 8,050
  EXPECT_EQ(boxes.texts.size(), 1u);
  // Later passes restart again, but the same failure is not shown again: the fields stay within
  // reach instead of behind a box every 2 seconds.
  sched.advance(9050 - 8050);
  sched.advance(6000);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_FALSE(app->server_running());
  // Changed settings that fail too: their box, once.
  AppTestAccess::vars(*app).port = "70000";
  sched.advance(6000);
  EXPECT_EQ(boxes.texts.size(), 2u);
  // Settings that work: the next pass starts the listener.
  AppTestAccess::vars(*app).port = "5000";
  sched.advance(2000);
  EXPECT_TRUE(app->server_running());
  EXPECT_EQ(boxes.texts.size(), 2u);
}

// At start-up with the listener's port taken: the start's "Server xato" box, and no second one
// stacked over it by the watchdog, neither while it is open nor at the passes after it.
TEST_F(LinkUpkeep, APortTakenAtStartUpShowsOneBox) {
  prefs({{"auto_retry_worklist", false}});
  AppDeps d{dir, sched, clock, net, secrets, boxes, beeper};
  d.background = &held;
  d.listener_options.accept_poll_ms = 50;
  test::FakeAnalyzer taken(test::FakeAnalyzer::closing());  // something already listens on the port
  app = std::make_unique<VexalLISApp>(d);
  held.run_all();
  sched.run_due();
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  AppTestAccess::vars(*app).port = std::to_string(taken.port());
  app->start_watchdog();
  boxes.open_for_ms = 3000;  // the box is read for three seconds: passes at 1,000 and 3,000 fall in it
  sched.advance(450);
  app->start_server();  // the start-up's own start, 450 ms after the window
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0].rfind("Server port ochilmadi: ", 0), 0u) << boxes.texts[0];
  sched.advance(10000);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_FALSE(app->server_running());
}

// A configuration file that cannot be replaced (here a folder in its place, which stops root too):
// the listener starts from the settings all the same, and the failure is told once, not at each
// restart of the watchdog; a write that goes through again arms it for the next failure.
TEST_F(LinkUpkeep, AConfigurationThatCannotBeWrittenNeitherStopsTheListenerNorRepeatsItsBox) {
  prefs({{"auto_retry_worklist", false}});
  start();
  fs::remove(dir.config_file());
  fs::create_directories(dir.config_file() / "held");
  AppTestAccess::vars(*app).port = "5077";
  app->start_watchdog();
  sched.advance(1050);
  ASSERT_TRUE(app->server_running());
  EXPECT_EQ(app->config().port, 5077);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_NE(boxes.texts[0].find("Sozlamalar fayliga yozib bo'lmadi"), std::string::npos) << boxes.texts[0];
  EXPECT_NE(app->log_view().text().find("Sozlamalar fayliga yozib bo'lmadi"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    app->stop_server();
    sched.advance(2000);
    EXPECT_TRUE(app->server_running());
  }
  EXPECT_EQ(boxes.texts.size(), 1u);

  fs::remove_all(dir.config_file());
  app->stop_server();
  sched.advance(2000);
  ASSERT_TRUE(app->server_running());
  EXPECT_EQ(load_config_file(dir, net).port, 5077);
  fs::remove(dir.config_file());
  fs::create_directories(dir.config_file() / "held");
  app->stop_server();
  sched.advance(2000);
  EXPECT_TRUE(app->server_running());
  EXPECT_EQ(boxes.texts.size(), 2u);
}

// A read-only configuration file in a writable folder is replaced like every store: no box.
TEST_F(LinkUpkeep, AReadOnlyConfigurationFileIsReplacedAtTheStart) {
  prefs({{"auto_retry_worklist", false}});
  start();
  fs::permissions(dir.config_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  AppTestAccess::vars(*app).port = "5078";
  app->start_server();
  ASSERT_TRUE(app->server_running());
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(load_config_file(dir, net).port, 5078);
}

TEST_F(LinkUpkeep, WithoutAutoReconnectTheListenerStaysStopped) {
  prefs({{"auto_reconnect", false}, {"auto_retry_worklist", false}});
  std::vector<std::string> shown;
  start().on_connection_status = [&](const std::string& text) { shown.push_back(text); };
  app->start_watchdog();
  sched.advance(5100);
  EXPECT_FALSE(app->server_running());
  ASSERT_EQ(shown.size(), 3u);  // at 1,000, 3,000 and 5,000 ms
  EXPECT_EQ(shown.back(), "Listener avtomatik qayta ishga tushirilmoqda");
}

TEST_F(LinkUpkeep, TheStatusLineFollowsTheListenerAndTheLastPacket) {
  TzGuard tz(kPlusFive);
  prefs({{"auto_retry_worklist", false}});
  std::vector<std::string> shown;
  start().on_connection_status = [&](const std::string& text) { shown.push_back(text); };
  app->set_language("en");
  app->start_watchdog();
  sched.advance(1050);  // the first pass saw no listener; the restart started it
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Listener is restarting automatically");
  EXPECT_EQ(app->connection_status_text(), "LIS listener is running \u00b7 Waiting for analyzer connection");
  AppTestAccess::comm(*app).last_packet = now_s() - 10;
  sched.advance(1950);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].rfind("Analyzer connection is active \u00b7 Last packet: ", 0), 0u) << shown[1];
}

// A message whose results cannot be stored is answered AE, and so are new ones meanwhile; the
// header says so as soon as the window takes the listener's word, and again once a message sent
// again is stored.
TEST_F(LinkUpkeep, TheStatusLineSaysWhenResultsCannotBeStored) {
  struct Failing : HistoryWriter {
    std::atomic<bool> fail{false};
    void append_jsonl(const std::filesystem::path& path, std::string_view lines) override {
      if (fail) throw std::runtime_error("No space left on device");
      HistoryWriter::append_jsonl(path, lines);
    }
  } failing;
  writer = &failing;
  prefs({{"auto_retry_worklist", false}});
  std::vector<std::string> shown;
  start().on_connection_status = [&](const std::string& text) { shown.push_back(text); };
  app->set_language("en");
  app->start_server();  // no watchdog: only the window's queue pass shows the state
  ASSERT_TRUE(app->server_running());
  bool connected = false;
  const int fd = open_loopback_client(AppTestAccess::server(*app)->port(), connected);
  ASSERT_TRUE(connected);
  auto reply = [&](const std::string& id) { return send_result(fd, id); };
  const std::string refused = "Results cannot be stored (disk full?): new ones are refused";
  auto shown_now = [&](const std::string& text) {
    return wait_for([&] {
      sched.advance(20);
      return !shown.empty() && shown.back() == text;
    });
  };
  failing.fail = true;
  EXPECT_NE(reply("1").find("MSA|AE|1\r"), std::string::npos);  // answered once its write failed
  ASSERT_TRUE(shown_now(refused));
  EXPECT_EQ(app->connection_status_text(), refused);
  EXPECT_NE(reply("2").find("MSA|AE|2\r"), std::string::npos);
  failing.fail = false;
  ASSERT_TRUE(wait_for([&] {
    sched.advance(20);
    return reply("1").find("MSA|AA|1\r") != std::string::npos;
  }));
  ASSERT_TRUE(wait_for([&] {
    sched.advance(20);
    return !shown.empty() && shown.back() != refused;
  }));
  EXPECT_EQ(shown.back().rfind("Analyzer connection is active", 0), 0u) << shown.back();
  EXPECT_NE(reply("2").find("MSA|AA|2\r"), std::string::npos);
  ::close(fd);
  app->stop_server();
  const std::string history = read_text(dir.results_jsonl());
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2);
}

// The data folder on a small file system that fills up while the listener runs, then a stop as
// a technician makes it: every result answered AA, before the disk filled and after, is in the
// JSONL and comes back at the next start; those answered AE are not; and the window names the
// workspace change the full disk kept from its file before it closes.
TEST_F(LinkUpkeep, AStopOnAFullDiskKeepsEveryAcknowledgedResultAndSaysWhatWasNotWritten) {
  if (::mount("tmpfs", dir.root.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  struct Unmount {
    LinkUpkeep& t;
    ~Unmount() {
      t.app.reset();
      ::umount2(t.dir.root.c_str(), MNT_DETACH);
    }
  } unmount{*this};
  dir.create();
  start();
  app->start_server();
  ASSERT_TRUE(app->server_running());
  bool connected = false;
  const int fd = open_loopback_client(AppTestAccess::server(*app)->port(), connected);
  ASSERT_TRUE(connected);
  auto reply = [&](const std::string& id) { return send_result(fd, id); };
  std::vector<std::string> acked, refused;
  auto send = [&](const std::string& id) {
    const std::string got = reply(id);
    if (got.find("MSA|AA|" + id + "\r") != std::string::npos)
      acked.push_back(id);
    else if (got.find("MSA|AE|" + id + "\r") != std::string::npos)
      refused.push_back(id);
    else
      ADD_FAILURE() << id << ": " << got;
  };
  for (int i = 1; i <= 3; ++i) send(std::to_string(i));
  ASSERT_EQ(acked.size(), 3u);

  // Whatever room is left goes to another file, a block at a time.
  {
    std::ofstream filler(dir.root / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
  }
  // The history's last block still takes a few: they are answered AA. Then AE, for every one.
  int next = 4;
  while (refused.empty() && next < 100) send(std::to_string(next++));
  ASSERT_FALSE(refused.empty());
  for (int i = 0; i < 3; ++i) send(std::to_string(next++));
  EXPECT_EQ(refused.size(), 4u);
  app->hide_rows("S1", {"WBC"});  // a workspace change that cannot reach its file
  ::close(fd);
  app->on_close();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_NE(boxes.texts[0].find(dir.workspace_file().string()), std::string::npos) << boxes.texts[0];

  std::vector<std::string> stored;
  std::istringstream history(read_text(dir.results_jsonl()));
  for (std::string line; std::getline(history, line);)
    if (!line.empty()) stored.push_back(ojson::parse(line)["message_control_id"].get<std::string>());
  EXPECT_EQ(stored, acked);

  // Room again, and a new start replays what was answered AA.
  app.reset();
  std::filesystem::remove(dir.root / "filler");
  start();
  app->load_history();
  held.run_all();
  ASSERT_TRUE(wait_for([&] {
    sched.advance(20);
    return app->current_sessions().size() >= acked.size();
  }));
  for (const std::string& id : acked) EXPECT_TRUE(app->current_sessions().contains("S" + id)) << id;
  for (const std::string& id : refused) EXPECT_FALSE(app->current_sessions().contains("S" + id)) << id;
}

TEST_F(LinkUpkeep, RetriesRunOneAtATimeInFileOrder) {
  prefs({{"auto_reconnect", false}, {"worklist_retry_seconds", 10}});
  start();
  put_order("A", {{"status", "pending"}, {"next_retry", 0}, {"attempts", 1}});
  put_order("B", {{"status", "pending"}, {"next_retry", 0}});
  put_order("C", {{"status", "pending"}, {"next_retry", now_s() + 1}});
  app->start_watchdog();
  sched.advance(1000);
  ASSERT_EQ(held.tasks.size(), 1u);  // A
  EXPECT_TRUE(app->retry_running());
  EXPECT_TRUE(app->order_being_pushed("A"));
  sched.advance(2000);
  EXPECT_EQ(held.tasks.size(), 1u);  // the first still runs: nothing more starts
  const double failed_at = now_s();
  held.run_all();  // no analyzer address: A fails
  EXPECT_FALSE(app->retry_running());
  sched.run_due();
  EXPECT_FALSE(app->order_being_pushed("A"));
  EXPECT_EQ(order("A")["status"], "pending");
  EXPECT_EQ(order("A")["attempts"], 2);
  EXPECT_DOUBLE_EQ(order("A")["next_retry"].get<double>(), failed_at + 20);
  EXPECT_EQ(order("A")["last_error"], "Analyzer IP yoki push port kiritilmagan.");
  sched.advance(2000);  // B is next; C was due in a second at the first pass and is now too
  ASSERT_EQ(held.tasks.size(), 1u);
  held.run_all();
  EXPECT_EQ(order("B")["attempts"], 1);
  EXPECT_DOUBLE_EQ(order("B")["next_retry"].get<double>(), now_s() + 10);
  sched.advance(2000);
  ASSERT_EQ(held.tasks.size(), 1u);
  held.run_all();
  EXPECT_EQ(order("C")["attempts"], 1);
}

TEST_F(LinkUpkeep, ADeliveredRetryIsSentAndNeverPushedAgain) {
  prefs({{"auto_reconnect", false}});
  test::FakeAnalyzer analyzer(test::FakeAnalyzer::answering(kAck));
  start(false);
  AppTestAccess::vars(*app).analyzer_ip = "127.0.0.1";
  AppTestAccess::vars(*app).analyzer_port = std::to_string(analyzer.port());
  put_order("A", {{"status", "pending"}, {"next_retry", 0}, {"patient_name", "Ali"}});
  put_order("D", {{"status", "completed"}, {"next_retry", 0}});
  app->start_watchdog();
  sched.advance(1000);
  ASSERT_TRUE(wait_for([&] {
    sched.run_due();
    return !app->retry_running() && !app->order_being_pushed("A");
  }));
  EXPECT_EQ(order("A")["status"], "sent");
  EXPECT_EQ(store().load()["history"].back()["event"], "pushed");
  const std::size_t bytes = analyzer.received().size();
  EXPECT_GT(bytes, 0u);
  sched.advance(4000);  // two more passes: neither the sent nor the completed order goes again
  EXPECT_FALSE(app->retry_running());
  EXPECT_EQ(analyzer.received().size(), bytes);
  EXPECT_EQ(order("D")["status"], "completed");
}

TEST_F(LinkUpkeep, ResultsArrivingDuringARetryKeepTheOrderCompleted) {
  prefs({{"auto_reconnect", false}});
  start();
  put_order("A", {{"status", "pending"}, {"next_retry", 0}});
  app->start_watchdog();
  sched.advance(1000);
  ASSERT_EQ(held.tasks.size(), 1u);
  app->add_result(ojson(hl7_result_item("A", "WBC", "5")));
  EXPECT_EQ(order("A")["status"], "completed");
  held.run_all();  // the push fails
  EXPECT_EQ(order("A")["status"], "completed");
  EXPECT_EQ(order("A")["attempts"], 1);
}

TEST_F(LinkUpkeep, AnOrderBeingPushedIsNotRetried) {
  prefs({{"auto_reconnect", false}});
  start();
  ojson session = {{"key", "S1"}, {"sample_id", "S1"}, {"patient_name", "Ali"}, {"rows", ojson::array()}};
  app->queue_and_push(session, "CBC");  // its task waits
  ASSERT_EQ(held.tasks.size(), 1u);
  EXPECT_EQ(order("S1")["status"], "pending");
  app->start_watchdog();
  sched.advance(1000);
  EXPECT_EQ(held.tasks.size(), 1u);
  EXPECT_FALSE(app->retry_running());
}

TEST_F(LinkUpkeep, CompletionByTheExactKey) {
  start();
  put_order("S1", {{"status", "sent"}});
  put_order("s1", {{"status", "sent"}});
  app->add_result(ojson(hl7_result_item("S1", "WBC", "5")));
  EXPECT_EQ(order("S1")["status"], "completed");
  EXPECT_TRUE(order("S1").contains("completed_at"));
  EXPECT_EQ(store().load()["items"]["s1"]["status"], "sent");
  // A result by patient id only counts under the patient id; a sample without an order writes nothing.
  put_order("P9", {{"status", "pending"}});
  ojson by_patient = ojson(hl7_result_item("", "WBC", "5"));
  by_patient["patient_id"] = " P9 ";
  const std::string before = read_text(dir.worklist_file());
  app->add_result(ojson(hl7_result_item("S7", "WBC", "5")));
  EXPECT_EQ(read_text(dir.worklist_file()), before);
  app->add_result(by_patient);
  EXPECT_EQ(order("P9")["status"], "completed");
  // Every result of the queue pass, one mark per key.
  put_order("Q1", {{"status", "pending"}});
  std::vector<UiEvent> events = {result_event(ojson(hl7_result_item("Q1", "WBC", "5"))),
                                 result_event(ojson(hl7_result_item("Q1", "RBC", "4")))};
  app->ui_queue().put_all(events);
  app->process_ui_queue();
  EXPECT_EQ(order("Q1")["status"], "completed");
}

// A completion the disk refused is kept with its time and written once there is room, by the next
// watchdog pass or the next result; the failure is logged once.
TEST_F(LinkUpkeep, ACompletionTheDiskRefusedIsWrittenWhenThereIsRoom) {
  prefs({{"auto_reconnect", false}, {"auto_retry_worklist", false}});
  start();
  put_order("S1", {{"status", "sent"}, {"patient_name", std::string(2000, 'n')}});
  put_order("S2", {{"status", "sent"}});
  std::vector<std::string> warnings;
  set_log_observer([&](std::string_view level, std::string_view msg) {
    if (level == "WARNING" && msg.find("Worklist completion") != std::string_view::npos) warnings.emplace_back(msg);
  });
  const std::string at = local_iso_seconds(clock);
  {
    vxtest::FsizeLimit full(fs::file_size(dir.worklist_file()) - 1);
    app->add_result(ojson(hl7_result_item("S1", "WBC", "5")));
    app->add_result(ojson(hl7_result_item("S2", "WBC", "5")));
    app->start_watchdog();
    sched.advance(3000);  // two passes, still no room
    EXPECT_EQ(order("S1")["status"], "sent");
    EXPECT_EQ(order("S2")["status"], "sent");
  }
  EXPECT_EQ(warnings.size(), 1u);
  clock.advance_ms(60'000);
  sched.advance(2000);  // room again: the next pass writes both, with the time they came
  set_log_observer(nullptr);
  EXPECT_EQ(order("S1")["status"], "completed");
  EXPECT_EQ(order("S2")["status"], "completed");
  EXPECT_EQ(order("S1")["completed_at"], at);
  EXPECT_EQ(order("S2")["completed_at"], at);
}

// An order whose push failed while the clock ran a year ahead is retried within its interval once
// the clock is back, not a year later.
TEST_F(LinkUpkeep, ARetrySetWhileTheClockWasAheadComesBackWithTheClock) {
  prefs({{"auto_reconnect", false}, {"worklist_retry_seconds", 10}});
  start();
  const auto right = clock.wall_now();
  clock.set_wall(right + std::chrono::hours(24 * 365));
  put_order("A", {{"status", "pending"}, {"next_retry", 0}});
  app->start_watchdog();
  sched.advance(1000);
  ASSERT_EQ(held.run_all(), 1u);  // fails: no analyzer address
  sched.run_due();
  EXPECT_EQ(order("A")["attempts"], 1);
  EXPECT_GT(order("A")["next_retry"].get<double>(), now_s());

  clock.set_wall(right);
  sched.advance(2000);  // this pass brings the retry to 10 s from now
  EXPECT_TRUE(held.tasks.empty());
  EXPECT_DOUBLE_EQ(order("A")["next_retry"].get<double>(), now_s() + 10);
  sched.advance(10000);
  EXPECT_EQ(held.run_all(), 1u);
  EXPECT_EQ(order("A")["attempts"], 2);
}

// Only patients still waiting for results come back, and only orders stored within the span of
// the replayed history (its oldest line here: 2026-01-01 10:00:00); all in one pass, shown once.
TEST_F(LinkUpkeep, StoredOrdersWithoutASessionComeBackAsEmptySessions) {
  std::string text;
  append_jsonl_line(text, hl7_result_item("HAS", "WBC", "5"));
  std::ofstream(dir.results_jsonl(), std::ios::binary) << text;
  write_json_atomic(dir.workspace_file(), ojson{{"patients",
                                                 {{"KEPT",
                                                   {{"fields", {{"patient_name", "Stored Name"}}},
                                                    {"result_overrides", ojson::object()},
                                                    {"custom_values", ojson::object()},
                                                    {"hidden_rows", ojson::array()}}}}}});
  put_order("HAS", {{"status", "sent"}});
  put_order("NEW", {{"status", "sent"},
                    {"patient_name", " Vali "},
                    {"birth_date", "1990-01-02"},
                    {"gender", "male"},
                    {"phone", "+998901234567"},
                    {"doctor", "Dr"},
                    {"patient_id", ""},
                    {"updated_at", "2026-01-01T10:00:00"}});
  put_order("KEPT", {{"patient_name", "Order Name"}});
  put_order("DONE", {{"status", "completed"}, {"patient_name", "Results came"}});
  put_order("OLD", {{"status", "sent"}, {"updated_at", "2025-12-31T23:59:59"}});
  store().update([](ojson& s) {
    s["items"]["BAD"] = "not an order";
    s["items"]["BLANK"] = {{"sample_id", "  "}};
    return true;
  });
  std::vector<std::string> created;
  start().on_session_created = [&](const std::string& key) { created.push_back(key); };
  app->load_history();
  app->restore_pending_patients();
  EXPECT_EQ(created, (std::vector<std::string>{"KEPT"}));
  EXPECT_EQ((*app->current_sessions().peek("HAS"))["rows"].size(), 1u);  // no second session
  EXPECT_EQ(app->current_sessions().size(), 3u);                         // HAS, NEW, KEPT
  EXPECT_EQ(app->current_sessions().peek("DONE"), nullptr);
  EXPECT_EQ(app->current_sessions().peek("OLD"), nullptr);
  const ojson& s = *app->current_sessions().peek("NEW");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "sample_id", "patient_id", "patient_name", "birth_date", "gender",
                                            "phone", "doctor", "last_timestamp", "created_at", "rows", "params",
                                            "attachments", "pending_order"}));
  EXPECT_EQ(s["patient_id"], "NEW");
  EXPECT_EQ(s["patient_name"], "Vali");
  EXPECT_EQ(s["created_at"], s["last_timestamp"]);
  EXPECT_EQ(s["pending_order"], true);
  const ojson saved = read_json_file(dir.workspace_file()).value.value_or(ojson());
  EXPECT_EQ(saved["patients"]["NEW"]["fields"], (ojson{{"patient_name", "Vali"},
                                                       {"birth_date", "1990-01-02"},
                                                       {"gender", "male"},
                                                       {"phone", "+998901234567"},
                                                       {"doctor", "Dr"}}));
  // A record holding details keeps them, and they show on the session.
  EXPECT_EQ(saved["patients"]["KEPT"]["fields"]["patient_name"], "Stored Name");
  EXPECT_EQ((*app->current_sessions().peek("KEPT"))["patient_name"], "Stored Name");
}

TEST_F(LinkUpkeep, AWorkspaceThatCannotBeWrittenEndsTheRestoreOfThatOrderOnly) {
  put_order("A", {{"patient_name", "Ali"}});
  put_order("B", {{"patient_name", "Vali"}});
  start();
  // A folder that is not empty where the workspace file goes: every save fails.
  std::filesystem::create_directories(dir.workspace_file() / "held");
  EXPECT_THROW(app->create_patient_session(ojson{{"sample_id", "X"}}), std::exception);
  EXPECT_NE(app->current_sessions().peek("X"), nullptr);  // created before the save
  app->restore_pending_patients();
  EXPECT_NE(app->current_sessions().peek("A"), nullptr);
  EXPECT_NE(app->current_sessions().peek("B"), nullptr);
  EXPECT_EQ(app->patient_workspace().data()["patients"]["B"]["fields"]["patient_name"], "Vali");
}

TEST_F(LinkUpkeep, ANewPatientSessionOfATakenSampleIdGetsASuffix) {
  start();
  const ojson& first = app->create_patient_session(ojson{{"sample_id", "X"}, {"patient_name", "A"}});
  EXPECT_EQ(first["key"], "X");
  app->create_patient_session(ojson{{"sample_id", "X"}, {"patient_name", "B"}});
  const ojson& third = app->create_patient_session(ojson{{"sample_id", " X "}, {"patient_name", "C"}});
  EXPECT_EQ(third["key"], "X-3");
  EXPECT_EQ(third["sample_id"], "X");
  EXPECT_EQ((*app->current_sessions().peek("X"))["patient_name"], "A");
  EXPECT_EQ((*app->current_sessions().peek("X-2"))["patient_name"], "B");
  // No sample id: an order key of the time, also the patient id.
  const ojson& keyed = app->create_patient_session(ojson{{"patient_name", "D"}});
  const std::string key = keyed["key"];
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(key.rfind("LIS", 0), 0u);
  EXPECT_EQ(keyed["patient_id"], key);
}
