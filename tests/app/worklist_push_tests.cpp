// The application's order pushes against analyzers on loopback: what the window thread stores and
// shows, what the worker marks, and the running listener answering the analyzer's query afterwards.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "fake_analyzer.hpp"
#include "link/listener.hpp"
#include "ui_model/new_patient.hpp"
#include "link/worklist_store.hpp"

using namespace vx;
using vx::test::FakeAnalyzer;
using namespace std::chrono_literals;

namespace {

const std::string kAckText = "MSH|^~\\&|VEXAL|ANALYZER|VX_LIS|LAB|1||ACK^O21|1|P|2.3.1\rMSA|AA|LIS1\r";
const std::string kAck = "\x0b" + kAckText + "\x1c\r";

struct WorklistPush : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    set_log_echo(false);
    set_global_clock(&clock);  // the store's time fields; no thread runs yet
    dir.create();
    AppDeps d = deps();
    d.listener_options.bind_any_port_for_tests = true;
    app = std::make_unique<VexalLISApp>(d);
    AppTestAccess::push_timeouts(*app) = {0.3, 0.3};  // the real ones are 4 and 5 seconds
    add_session("S1", {{"patient_name", "Alpha Beta Gamma"}, {"gender", "Ayol"}, {"birth_date", "05.06.2026"}});
  }
  void TearDown() override {
    app.reset();
    set_global_clock(nullptr);
  }

  void add_session(const std::string& key, ojson fields) {
    ojson s = {{"key", key}, {"sample_id", key}, {"rows", ojson::array()}};
    for (auto it = fields.begin(); it != fields.end(); ++it) s[it.key()] = it.value();
    AppTestAccess::sessions(*app).emplace(key, s);
  }
  void target(const std::string& ip, const std::string& port) {
    AppTestAccess::vars(*app).analyzer_ip = ip;
    AppTestAccess::vars(*app).analyzer_port = port;
  }
  // Runs the window thread's posted work until a box shows.
  bool wait_box(std::size_t n = 1) {
    return wait_for([&] {
      sched.run_due();
      return messages.boxes.size() >= n;
    });
  }
  ojson order(const std::string& sample) { return app->worklist().lookup(sample).value_or(ojson()); }
  double now_s() const { return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count(); }
};

TEST_F(WorklistPush, FinalPushOutcomeForEachKindOfAnalyzer) {
  update_prefs(dir.prefs_file(), [](ojson& p) { p["worklist_retry_seconds"] = 7; });
  const std::string sent = "Bemor ma\u2019lumoti apparatga yuborildi.\n";
  const std::string waiting = "Apparat hozir javob bermadi. Buyurtma navbatda qoldi va avtomatik qayta yuboriladi.\n";
  struct Case {
    const char* what;
    FakeAnalyzer::Behaviour behaviour;
    std::string box;  // after the first line
    bool delivered;
  };
  const Case cases[] = {
      {"acknowledges", FakeAnalyzer::answering(kAck), sent + kAckText, true},
      {"refuses AE", FakeAnalyzer::answering("MSA|AE|LIS1|bad\r"), waiting + "MSA|AE|LIS1|bad\r", false},
      {"rejects AR", FakeAnalyzer::answering("MSA|AR|LIS1\r"), waiting + "MSA|AR|LIS1\r", false},
      {"never answers", FakeAnalyzer::answering(""), sent + "HL7 yuborildi", true},
      {"closes", FakeAnalyzer::closing(), sent + "HL7 yuborildi", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages.boxes.clear();
    FakeAnalyzer analyzer(c.behaviour);
    target("127.0.0.1", std::to_string(analyzer.port()));
    app->send_selected_order(std::string("S1"));
    // The window thread stored the order and marked it pending; the push runs elsewhere.
    EXPECT_TRUE(app->order_being_pushed("S1"));
    ASSERT_TRUE(wait_box());
    EXPECT_FALSE(app->order_being_pushed("S1"));
    ASSERT_EQ(messages.boxes.size(), 1u);
    EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
    EXPECT_EQ(messages.last().title, "Apparat worklisti");
    EXPECT_EQ(messages.last().text, c.box);
    const ojson o = order("S1");
    EXPECT_EQ(o["test_code"], "CBC");
    if (c.delivered) {
      EXPECT_EQ(o["status"], "sent");
      EXPECT_EQ(o["attempts"], 0);
    } else {
      EXPECT_EQ(o["status"], "pending");
      EXPECT_EQ(o["attempts"], 1);
      EXPECT_DOUBLE_EQ(o["next_retry"].get<double>(), now_s() + 7);
    }
    EXPECT_NE(analyzer.received().find("\rPID|1||S1||Gamma^Alpha Beta||20260605|F\r"), std::string::npos);
  }
}

// The new patient dialog's "Save and send": PID-7 reads the birth date as the card reads it, so
// "5.6.1990" is the 5th of June whatever the form, and PID-8 is an HL7 code for each language's
// letters and words.
TEST_F(WorklistPush, SaveAndSendReadsTheBirthDateAsTheCardDoesAndSendsAnHl7Sex) {
  struct Case {
    const char* birth;
    const char* gender;
    const char* pid_tail;
  };
  const Case cases[] = {
      {"5.6.1990", "\u0416", "||19900605|F\r"},  // Ж
      {"1990-6-5", "\u042d", "||19900605|M\r"},  // Э
      {"05.06.1990", "Ayol", "||19900605|F\r"}, {"1899-12-31", "Erkak", "||18991231|M\r"},
      {"5.6.1990", "Mister", "||19900605|U\r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.birth) + " / " + c.gender);
    messages.boxes.clear();
    FakeAnalyzer analyzer(FakeAnalyzer::answering(kAck));
    target("127.0.0.1", std::to_string(analyzer.port()));
    const std::string sample = "N" + std::to_string(++n);
    NewPatientForm f = new_patient_form(sample, "CBC");
    f.patient_name = "Vali Aliyev";
    f.birth_date = c.birth;
    f.gender = c.gender;
    std::string created;
    ASSERT_EQ(app->save_new_patient(f, true, created).outcome, VexalLISApp::NewPatientSave::Outcome::saved);
    ASSERT_TRUE(wait_box());
    EXPECT_NE(analyzer.received().find("\rPID|1||" + sample + "||Aliyev^Vali" + c.pid_tail), std::string::npos)
        << analyzer.received();
  }
}

TEST_F(WorklistPush, FinalPushWithoutTargetSessionOrSampleId) {
  // No address: nothing is tried, the order waits for the retry.
  target("", "5000");
  app->send_selected_order(std::string("S1"));
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(messages.last().text,
            "Apparat hozir javob bermadi. Buyurtma navbatda qoldi va avtomatik qayta yuboriladi.\n"
            "Analyzer IP yoki push port kiritilmagan.");
  EXPECT_EQ(order("S1")["status"], "pending");
  EXPECT_EQ(order("S1")["attempts"], 1);
  EXPECT_DOUBLE_EQ(order("S1")["next_retry"].get<double>(), now_s() + 10);

  messages.boxes.clear();
  app->set_language("en");
  app->send_selected_order(std::nullopt);
  app->send_selected_order(std::string("gone"));
  ASSERT_EQ(messages.boxes.size(), 2u);
  for (const auto& b : messages.boxes) {
    EXPECT_EQ(b.title, "Analyzer worklist");
    EXPECT_EQ(b.text, "Select a patient first.");
  }

  AppTestAccess::sessions(*app).emplace("", ojson{{"key", ""}, {"patient_name", "No Id"}});
  const std::string before = read_text(dir.worklist_file());
  app->send_selected_order(std::string(""));
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().text, "Sample ID bo\u2018sh");
  EXPECT_EQ(read_text(dir.worklist_file()), before);
  EXPECT_FALSE(app->order_being_pushed(""));
}

// A push port above 65535 would wrap onto the analyzer's real port (P + 65536 is P): the final
// push, the older push, the retry and the connection test all refuse it and dial nothing.
TEST_F(WorklistPush, APushPortOutsideTheTcpRangeIsNeverDialled) {
  update_prefs(dir.prefs_file(), [](ojson& p) { p["auto_reconnect"] = false; });
  FakeAnalyzer analyzer(FakeAnalyzer::answering(kAck));
  const std::string invalid = "Analyzer IP yoki push port kiritilmagan.";
  const std::string queued =
      "Bemor apparat worklist navbatiga qo\u2018shildi.\n"
      "Apparat so\u2018rov yuborsa worklistdan avtomatik javob qaytariladi.";
  app->start_watchdog();
  for (const std::string& bad :
       {std::string("0"), std::string("65536"), std::string("70000"), std::to_string(analyzer.port() + 65536)}) {
    SCOPED_TRACE(bad);
    target("127.0.0.1", bad);
    messages.boxes.clear();
    app->send_selected_order(std::string("S1"));
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(messages.last().text,
              "Apparat hozir javob bermadi. Buyurtma navbatda qoldi va avtomatik qayta yuboriladi.\n" + invalid);
    EXPECT_EQ(order("S1")["status"], "pending");
    app->send_selected_to_analyzer(std::string("S1"));
    ASSERT_EQ(messages.boxes.size(), 2u);
    EXPECT_EQ(messages.last().text, queued);
    EXPECT_FALSE(app->test_connection([](const VexalLISApp::ConnectionTest&) {}));
    // The retry's turn: due now, refused the same way.
    app->worklist().update([](ojson& s) {
      s["items"]["S1"]["next_retry"] = 0;
      return true;
    });
    const long long attempts = order("S1").value("attempts", 0LL);
    ASSERT_TRUE(wait_for([&] {
      sched.advance(2000);
      return order("S1").value("attempts", 0LL) > attempts;
    }));
    EXPECT_EQ(order("S1")["last_error"], invalid);
  }
  EXPECT_EQ(analyzer.connections(), 0);
  // The highest port there is is dialled.
  messages.boxes.clear();
  target("127.0.0.1", "65535");
  app->send_selected_order(std::string("S1"));
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(messages.last().text.find(invalid), std::string::npos) << messages.last().text;
}

// The window thread only starts the push: an analyzer that keeps it waiting holds up nothing.
TEST_F(WorklistPush, TheWindowThreadNeverWaitsForTheAnalyzer) {
  AppTestAccess::push_timeouts(*app).final_s = 1.5;
  FakeAnalyzer analyzer(FakeAnalyzer::answering(""));
  target("127.0.0.1", std::to_string(analyzer.port()));
  const auto t0 = std::chrono::steady_clock::now();
  app->send_selected_order(std::string("S1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(order("S1")["status"], "pending");
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(order("S1")["status"], "sent");
}

TEST_F(WorklistPush, OlderPushStoresWithoutStatusAndMarksADeliveredOrderSent) {
  const std::string query_mode = "Apparat so\u2018rov yuborsa worklistdan avtomatik javob qaytariladi.";
  // No target: stored, not pushed.
  target("127.0.0.1", "");
  app->send_selected_to_analyzer(std::string("S1"));
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().title, "Worklist");
  EXPECT_EQ(messages.last().text, "Bemor apparat worklist navbatiga qo\u2018shildi.\n" + query_mode);
  EXPECT_FALSE(order("S1").contains("status"));

  {
    FakeAnalyzer analyzer(FakeAnalyzer::answering(kAck));
    target("127.0.0.1", std::to_string(analyzer.port()));
    app->send_selected_to_analyzer(std::string("S1"));
    ASSERT_TRUE(wait_box(2));
    EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
    EXPECT_EQ(messages.last().text, "Bemor ma\u2019lumoti apparatga yuborildi.\n" + kAckText);
    EXPECT_EQ(order("S1")["status"], "sent");  // delivered: the retry leaves it alone
    const ojson h = app->worklist().load()["history"];
    EXPECT_EQ(h.back()["event"], "pushed");
    EXPECT_EQ(h.back()["reply"], kAckText);
  }
  // The analyzer has gone.
  FakeAnalyzer refusing(FakeAnalyzer::answering("MSA|AE|1\r"));
  target("127.0.0.1", std::to_string(refusing.port()));
  app->send_selected_to_analyzer(std::string("S1"));
  ASSERT_TRUE(wait_box(3));
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::warning);
  EXPECT_EQ(messages.last().text,
            "Worklistga saqlandi, lekin apparatga to\u2018g\u2018ridan-to\u2018g\u2018ri yuborilmadi:\n"
            "MSA|AE|1\r\n\n" +
                query_mode);
  EXPECT_FALSE(order("S1").contains("status"));
}

// An order entered for a patient goes to the analyzer, and the analyzer's query for the sample is
// then answered by the running listener from the stored order.
TEST_F(WorklistPush, APushWhileTheListenerRunsIsAnsweredBackFromTheStore) {
  AppTestAccess::vars(*app).bind_ip = "127.0.0.1";
  AppTestAccess::vars(*app).port = "5000";
  app->start_server();
  ASSERT_TRUE(app->server_running()) << (messages.empty() ? "" : messages.last().text);
  FakeAnalyzer analyzer(FakeAnalyzer::answering(kAck));
  target("127.0.0.1", std::to_string(analyzer.port()));
  app->send_selected_order(std::string("S1"));
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(order("S1")["status"], "sent");

  bool connected = false;
  int fd = open_loopback_client(AppTestAccess::server(*app)->port(), connected);
  ASSERT_TRUE(connected);
  const std::string qry = "MSH|^~\\&|BC|MR|LIS|LAB|1||QRY^Q02|31|P|2.3.1\rQRD|1|R|I|31|||RD|s-1\r";
  ::send(fd, qry.data(), qry.size(), MSG_NOSIGNAL);
  std::string got;
  ASSERT_TRUE(wait_for([&] {
    clock.advance_ms(PLAIN_HL7_QUIET_MS);  // a plain query is answered once the analyzer is quiet
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find("\rOBR|") != std::string::npos && got.ends_with("\r");
  }));
  ::close(fd);
  EXPECT_EQ(got.substr(0, 1), "M");  // asked plainly, answered plainly
  EXPECT_NE(got.find("||RSP^K11|31|P|2.3.1\rMSA|AA|31\rQAK|S1|OK|"), std::string::npos) << got;
  EXPECT_NE(got.find("\rPID|1||S1||Gamma^Alpha Beta||20260605|F\r"), std::string::npos) << got;
  app->stop_server();
}

}  // namespace
