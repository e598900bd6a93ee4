// The application's web platform calls against a platform of the test's own on loopback: the
// per-session wait of the session sync on the manual clock, requests under way at once against a
// slow platform, the places a burst of sessions waits for, the token header, the log lines and
// boxes of every outcome, and the manual patient send with the rows the workspace leaves visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "fake_web_server.hpp"
#include "link/result_files.hpp"

using namespace vx;
using vx::test::FakeWebServer;
namespace fs = std::filesystem;

namespace {

ojson line(const std::string& sample, const std::string& code, const std::string& value) {
  ojson it = ojson(hl7_result_item(sample, code, value));
  it["raw_line"] = "OBX|1|NM|" + code + "||" + value;
  return it;
}

// Holds the platform's answers back until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return open; });
  }
};

struct WebSync : ::testing::Test, test::AppSeams {
  Gate gate;
  std::mutex reply_mu;
  FakeWebServer::Reply reply;  // what the platform answers
  FakeWebServer server{[this](const FakeWebServer::Request&) {
    gate.pass();
    std::lock_guard lk(reply_mu);
    return reply;
  }};
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    set_log_echo(false);
    messages.boxes.clear();
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
    AppTestAccess::web(*app).timeouts = {300, 300};  // the real ones are 15 and 20 seconds
    web(true, server.url(), "");
  }
  // Also between the cases of a table: each case starts with a new application and data folder.
  void TearDown() override {
    gate.release();
    app.reset();
    sched.clear();  // the old application's timers end with it
    std::error_code ec;
    fs::remove_all(dir.root, ec);
  }

  void web(bool on, const std::string& url, const std::string& token) {
    SettingsInput& v = AppTestAccess::vars(*app);
    v.django_enabled = on;
    v.django_url = url;
    v.django_token = token;
  }
  void answer(int status, std::string body, bool silent = false) {
    std::lock_guard lk(reply_mu);
    reply = FakeWebServer::Reply{status, std::move(body), silent};
  }
  // One listener chunk: its lines reach the window in one queue pass.
  void receive(const std::vector<ojson>& lines) {
    for (const ojson& l : lines) app->ui_queue().put(result_event(l));
    app->process_ui_queue();
  }
  std::uint64_t posted() { return AppTestAccess::web(*app).syncs_posted; }
  // Runs the window thread's posted work and queue passes until `cond` holds.
  bool settle(const std::function<bool()>& cond) {
    return wait_for([&] {
      sched.run_due();
      app->process_ui_queue();
      return cond();
    });
  }
  bool logged(const std::string& text) { return app->log_view().text().find(text) != std::string::npos; }
  // A sample received and its sync answered, so the cases start with nothing under way.
  bool first_synced(const std::string& sample) {
    receive({line(sample, "WBC", "5")});
    sched.advance(1000);
    return settle([&] { return logged("sample=" + sample) && AppTestAccess::web(*app).keys_under_way.empty(); });
  }
  ojson body(std::size_t i) { return ojson::parse(server.requests().at(i).body); }
  std::vector<std::string> codes_of(const ojson& body) {
    std::vector<std::string> out;
    for (const ojson& p : body["parameters"]) out.push_back(text_field(p, "code"));
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- the wait

TEST_F(WebSync, TenLinesOfASampleFiftyMsApartGiveOnePostAQuarterSecondAfterTheTenth) {
  const std::vector<std::string> codes = {"WBC", "NEU", "LYM", "MON", "EOS", "BAS", "RBC", "HGB", "HCT", "PLT"};
  for (const std::string& c : codes) {
    receive({line("S1", c, "5.1")});
    sched.advance(50);
  }
  // The tenth line came at 450 ms: nothing goes before 700 ms.
  sched.advance(199);
  EXPECT_EQ(posted(), 0u);
  sched.advance(1);
  EXPECT_EQ(posted(), 1u);
  ASSERT_TRUE(settle([&] { return logged("Tavelo CKEditor OK: sample=S1"); }));
  sched.advance(5000);
  EXPECT_EQ(server.count(), 1u);
  const std::vector<std::string> sent = codes_of(body(0));
  for (const std::string& c : codes) EXPECT_NE(std::find(sent.begin(), sent.end(), c), sent.end()) << c;
  EXPECT_EQ(body(0)["sample_id"], "S1");
  EXPECT_TRUE(messages.empty());  // the sync shows no box
}

TEST_F(WebSync, SessionsWaitEachForItsOwnLastLine) {
  receive({line("S1", "WBC", "5")});
  sched.advance(100);
  receive({line("S2", "WBC", "6")});
  sched.advance(100);
  receive({line("S1", "HGB", "130")});
  sched.advance(150);  // 350 ms: S2's wait ended, S1's restarted at 200
  EXPECT_EQ(posted(), 1u);
  ASSERT_TRUE(settle([&] { return server.count() == 1; }));
  sched.advance(100);
  ASSERT_TRUE(settle([&] { return server.count() == 2; }));
  EXPECT_EQ(body(0)["sample_id"], "S2");
  EXPECT_EQ(body(1)["sample_id"], "S1");
  EXPECT_EQ(codes_of(body(1)), (std::vector<std::string>{"WBC", "HGB"}));
}

TEST_F(WebSync, ABurstOfFortySessionsTakesItsPlacesAndPostsEachSessionOnce) {
  gate.close();
  std::vector<ojson> chunk;
  for (int s = 0; s < 40; ++s)
    for (const char* code : {"WBC", "HGB", "PLT"}) chunk.push_back(line("B" + std::to_string(100 + s), code, "7"));
  receive(chunk);
  sched.advance(250);
  // Only the places' bodies are built; the rest wait as keys, oldest first.
  EXPECT_EQ(posted(), kWebSyncPlaces);
  EXPECT_EQ(AppTestAccess::web(*app).waiting.size(), 40 - kWebSyncPlaces);
  EXPECT_EQ(AppTestAccess::web(*app).waiting.front(), "B" + std::to_string(100 + kWebSyncPlaces));
  ASSERT_TRUE(wait_for([&] { return server.count() == kWebSyncPlaces; }));
  gate.release();
  ASSERT_TRUE(settle([&] { return server.count() == 40 && posted() == 40; }));
  ASSERT_TRUE(settle([&] { return AppTestAccess::web(*app).keys_under_way.empty(); }));
  sched.advance(2000);
  ASSERT_EQ(server.count(), 40u);
  std::set<std::string> samples;
  for (std::size_t i = 0; i < 40; ++i) samples.insert(text_field(body(i), "sample_id"));
  EXPECT_EQ(samples.size(), 40u);
  EXPECT_TRUE(samples.contains("B100") && samples.contains("B139"));
  ASSERT_TRUE(settle([&] { return logged("Tavelo CKEditor OK: sample=B139"); }));
}

// Four presses of the send button and a sync, against a platform that holds its answers back and
// one that never answers: all five are at the platform at once, and each ends within its own
// time-out rather than after the others'.
TEST_F(WebSync, FourSendsAndASyncReachASlowPlatformAtOnceAndEachEndsWithinItsTimeOut) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    bool stalls;              // the platform never answers
    std::int64_t timeout_ms;  // of the sync and of the send
    MessageSink::Kind box;
    const char* log;
  };
  const Case cases[] = {
      {"answers once all are in", false, 10'000, MessageSink::Kind::info, "Tavelo CKEditor OK: sample=S9"},
      {"stalls", true, 600, MessageSink::Kind::error, "Tavelo API ulanish xatosi: "},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    AppTestAccess::web(*app).timeouts = {c.timeout_ms, c.timeout_ms};
    ASSERT_TRUE(first_synced("P1")) << c.what;
    const std::size_t before = server.count();
    gate.close();
    answer(200, "{}", c.stalls);
    receive({line("S9", "WBC", "5")});
    sched.advance(249);
    const auto start = steady_clock::now();
    for (int press = 0; press < 4; ++press) app->send_to_web("P1");
    sched.advance(1);
    if (!c.stalls) {
      // Every answer is held: only requests under way together can all be in.
      EXPECT_TRUE(wait_for([&] { return server.count() == before + 5; }, seconds(5))) << c.what;
    }
    gate.release();
    ASSERT_TRUE(settle([&] { return messages.boxes.size() == 4 && logged(c.log); })) << c.what;
    const auto ended = steady_clock::now();
    ASSERT_EQ(server.count(), before + 5) << c.what;
    for (std::size_t i = before; i < before + 5; ++i)
      EXPECT_LT(server.requests()[i].arrived - start, milliseconds(c.timeout_ms)) << c.what << " request " << i;
    for (const auto& box : messages.boxes) EXPECT_EQ(box.kind, c.box) << c.what;
    // One time-out's worth and some, not five.
    if (c.stalls) {
      EXPECT_LT(ended - start, milliseconds(c.timeout_ms * 2 + 300)) << c.what;
    }
  }
}

// A session whose wait ends while every other request is under way is not left behind: it goes
// at once beside the sends, and beside syncs filling every place it goes when one frees, with no
// further line of any session.
TEST_F(WebSync, ASessionWhoseWaitEndsWhileThePlacesAreTakenIsPostedWithoutFurtherTraffic) {
  struct Case {
    const char* what;
    int sends, syncs;
    bool goes_at_once;
  };
  const Case cases[] = {
      {"twelve sends under way", 12, 0, true},
      {"every place taken by syncs", 0, static_cast<int>(kWebSyncPlaces), false},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_TRUE(first_synced("P1")) << c.what;
    const std::size_t before = server.count();
    gate.close();
    for (int i = 0; i < c.sends; ++i) app->send_to_web("P1");
    for (int i = 0; i < c.syncs; ++i) receive({line("F" + std::to_string(i), "WBC", "5")});
    sched.advance(250);
    const std::size_t busy = before + static_cast<std::size_t>(c.sends + c.syncs);
    ASSERT_TRUE(wait_for([&] { return server.count() == busy; })) << c.what;
    receive({line("LATE", "WBC", "5")});
    sched.advance(250);
    if (c.goes_at_once) {
      EXPECT_TRUE(wait_for([&] { return server.count() == busy + 1; })) << c.what;
    } else {
      EXPECT_EQ(AppTestAccess::web(*app).waiting.size(), 1u) << c.what;
    }
    gate.release();
    ASSERT_TRUE(settle([&] { return logged("Tavelo CKEditor OK: sample=LATE"); })) << c.what;
    ASSERT_TRUE(settle([&] { return messages.boxes.size() == static_cast<std::size_t>(c.sends); })) << c.what;
    const auto got = server.requests();
    const auto is_late = [](const FakeWebServer::Request& r) {
      return r.body.find("\"sample_id\":\"LATE\"") != std::string::npos;
    };
    EXPECT_EQ(std::count_if(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(), is_late), 1) << c.what;
  }
}

// Syncs of one session never overtake each other: the next waits until the one under way ended,
// then carries the session as it stands.
TEST_F(WebSync, ALaterSyncOfASessionStartsAfterItsSyncUnderWayEnded) {
  gate.close();
  receive({line("S1", "WBC", "5")});
  sched.advance(250);
  ASSERT_TRUE(wait_for([&] { return server.count() == 1; }));
  receive({line("S1", "HGB", "130")});
  sched.advance(250);
  receive({line("S2", "WBC", "6")});  // another session is not held up by it
  sched.advance(250);
  ASSERT_TRUE(wait_for([&] { return server.count() == 2; }));
  EXPECT_EQ(posted(), 2u);
  EXPECT_EQ(body(1)["sample_id"], "S2");
  gate.release();
  ASSERT_TRUE(settle([&] { return server.count() == 3; }));
  EXPECT_EQ(body(2)["sample_id"], "S1");
  EXPECT_EQ(codes_of(body(2)), (std::vector<std::string>{"WBC", "HGB"}));
  ASSERT_TRUE(settle([&] { return AppTestAccess::web(*app).keys_under_way.empty(); }));
  sched.advance(2000);
  EXPECT_EQ(server.count(), 3u);
}

// The start-up replays 64 sessions against a platform that takes each post and never answers:
// their syncs hold the replay's places for the whole time-out, and a live result's sync still
// reaches the platform at once. A live result for a replayed session waiting in the replay's
// lane moves to the live one.
TEST_F(WebSync, ALiveSyncIsPostedAtOnceWhileTheReplayedOnesHang) {
  std::string history;
  for (int s = 0; s < 64; ++s) append_jsonl_line(history, hl7_result_item("H" + std::to_string(100 + s), "WBC", "5"));
  std::ofstream(dir.results_jsonl(), std::ios::binary) << history;
  app.reset();
  sched.clear();
  app = std::make_unique<VexalLISApp>(deps());
  web(true, server.url(), "");
  answer(0, "", true);
  app->load_history();
  ASSERT_EQ(app->current_sessions().size(), 64u);
  sched.advance(250);
  ASSERT_TRUE(wait_for([&] { return server.count() == kReplaySyncPlaces; }));
  EXPECT_EQ(AppTestAccess::web(*app).replay_waiting.size(), 64 - kReplaySyncPlaces);
  const auto live_posted = [&](const std::string& sample) {
    for (const auto& r : server.requests())
      if (text_field(ojson::parse(r.body), "sample_id") == sample) return true;
    return false;
  };
  for (const std::string sample : {"L1", "H163"}) {  // a new patient, and the last replayed one
    SCOPED_TRACE(sample);
    receive({line(sample, "HGB", "130")});
    const auto start = std::chrono::steady_clock::now();
    sched.advance(250);
    ASSERT_TRUE(wait_for([&] { return live_posted(sample); }, std::chrono::milliseconds(1000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(server.count(), kReplaySyncPlaces + 2);
  // The replayed session the live result took is not posted again from the replay's lane.
  EXPECT_EQ(AppTestAccess::web(*app).replay_waiting_keys.count("H163"), 0u);
}

// A sync that fails stands in the status line, the log view being out of sight, until one goes
// through.
TEST_F(WebSync, AFailedSyncStandsInTheStatusLineUntilOneGoesThrough) {
  struct Case {
    const char* what;
    bool reachable;
    FakeWebServer::Reply reply;
    std::string shown;
  };
  const Case cases[] = {
      {"token refused", true, {401, "{\"detail\":\"Invalid token.\"}"}, "HTTP 401: {\"detail\":\"Invalid token.\"}"},
      {"dead address", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string status;
    app->on_connection_status = [&](const std::string& text) { status = text; };
    answer(c.reply.status, c.reply.body);
    if (!c.reachable) web(true, FakeWebServer::refusing_url(), "");
    receive({line("F1", "WBC", "5")});
    sched.advance(250);
    ASSERT_TRUE(settle([&] { return !app->web_sync_problem().empty(); }));
    EXPECT_EQ(app->web_sync_problem().rfind(c.shown, 0), 0u) << app->web_sync_problem();
    // In the window's language, with what the platform or the connection said.
    const std::string shown = "Veb-platformaga yuborilmadi: " + c.shown;
    EXPECT_NE(status.find(shown), std::string::npos) << status;
    EXPECT_NE(app->connection_status_text().find(shown), std::string::npos);
    // The next sync that goes through clears it.
    web(true, server.url(), "");
    answer(200, "{}");
    receive({line("F1", "HGB", "130")});
    sched.advance(250);
    ASSERT_TRUE(settle([&] { return app->web_sync_problem().empty(); }));
    EXPECT_EQ(status.find("Veb-platformaga"), std::string::npos) << status;
  }
}

TEST_F(WebSync, NothingIsPostedWhenTheSwitchTheAddressOrTheSessionIsGone) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"switch off", [&] { web(false, server.url(), "abc"); }},
      {"blank address", [&] { web(true, "   ", "abc"); }},
      {"patient deleted", [&] { app->delete_patients({"S1"}); }},
      {"program closed", [&] { app->on_close(); }},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    receive({line("S1", "WBC", "5")});
    c.change();
    sched.advance(1000);
    app->process_ui_queue();
    EXPECT_EQ(posted(), 0u) << c.what;
    EXPECT_FALSE(logged("Tavelo")) << c.what;
  }
  // The manual send does not ask the switch.
  TearDown();
  SetUp();
  web(false, server.url(), "");
  receive({line("S1", "WBC", "5")});
  sched.advance(1000);
  app->send_to_web("S1");
  ASSERT_TRUE(settle([&] { return !messages.empty(); }));
  EXPECT_EQ(server.count(), 1u);
  EXPECT_EQ(body(0)["action"], "patient_sync");
}

// ---------------------------------------------------------------- token and outcomes

TEST_F(WebSync, TheTokenGoesAsItsHeaderAndIntoNoFileAndNoLogLine) {
  struct Case {
    const char* typed;
    std::optional<std::string> header;
  };
  const Case cases[] = {{"tok-9f8e7d", "Token tok-9f8e7d"},
                        {"  tok-9f8e7d \t", "Token tok-9f8e7d"},
                        {"", std::nullopt},
                        {"   ", std::nullopt}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    web(true, server.url(), c.typed);
    receive({line("T" + std::to_string(n), "WBC", "5")});
    sched.advance(250);
    app->send_to_web("T" + std::to_string(n));
    ASSERT_TRUE(settle([&] { return server.count() == n + 2 && messages.boxes.size() == n / 2 + 1; })) << c.typed;
    for (std::size_t i : {n, n + 1}) EXPECT_EQ(server.requests()[i].header("Authorization"), c.header) << c.typed;
    n += 2;
  }
  // Failures too: a refusing platform and one that quotes the header back.
  web(true, FakeWebServer::refusing_url(), "tok-9f8e7d");
  receive({line("T9", "WBC", "5")});
  sched.advance(250);
  web(true, server.url(), "tok-9f8e7d");
  answer(401, "bad token tok-9f8e7d");
  receive({line("T10", "WBC", "5")});
  sched.advance(250);
  app->send_to_web("T10");
  ASSERT_TRUE(settle([&] { return logged("Tavelo API ulanish xatosi: ") && logged("Tavelo API HTTP 401: "); }));
  ASSERT_TRUE(settle([&] { return messages.boxes.size() == 5; }));
  EXPECT_EQ(messages.last().text, "HTTP 401: bad token ***");

  EXPECT_EQ(app->log_view().text().find("tok-9f8e7d"), std::string::npos);
  for (const auto& box : messages.boxes) EXPECT_EQ(box.text.find("tok-9f8e7d"), std::string::npos) << box.text;
  app->save_settings();  // the settings file as the window writes it
  for (const auto& e : fs::recursive_directory_iterator(dir.root))
    if (e.is_regular_file()) {
      EXPECT_EQ(read_text(e.path()).find("tok-9f8e7d"), std::string::npos) << e.path();
    }
}

TEST_F(WebSync, EveryOutcomeAsItsLogLineAndItsBox) {
  const std::string long_text = std::string(250, 'x') + std::string(250, 'y');
  struct Case {
    const char* what;
    bool reachable;
    FakeWebServer::Reply reply;
    std::string log_start;  // of the sync's line, after its time stamp
    std::string box_start;  // of the send's box; its kind follows
    MessageSink::Kind kind;
  };
  const Case cases[] = {
      {"accepted",
       true,
       {200, "{}"},
       "Tavelo CKEditor OK: sample=R0",
       "Bemor ma\u2019lumoti Dorvaniga yuborildi.",
       MessageSink::Kind::info},
      {"server error",
       true,
       {500, long_text},
       "Tavelo API HTTP 500: " + long_text.substr(0, 240),
       "HTTP 500: " + long_text.substr(0, 400),
       MessageSink::Kind::error},
      {"refused", false, {}, "Tavelo API ulanish xatosi: ", "", MessageSink::Kind::error},
      {"time-out", true, {0, "", true}, "Tavelo API ulanish xatosi: ", "", MessageSink::Kind::error},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    answer(c.reply.status, c.reply.body, c.reply.silent);
    if (!c.reachable) web(true, FakeWebServer::refusing_url(), "");
    receive({line("R0", "WBC", "5")});
    sched.advance(250);
    ASSERT_TRUE(settle([&] { return logged("] " + c.log_start); })) << c.what;
    EXPECT_TRUE(messages.empty()) << c.what;
    app->send_to_web("R0");
    ASSERT_TRUE(settle([&] { return !messages.empty(); })) << c.what;
    const auto& box = messages.last();
    EXPECT_EQ(box.title, "Dorvaniga yuborish") << c.what;
    EXPECT_EQ(box.kind, c.kind) << c.what;
    if (!c.box_start.empty()) {
      EXPECT_EQ(box.text, c.box_start) << c.what;
    } else {
      EXPECT_FALSE(box.text.empty()) << c.what;  // the client's error text
    }
    // A sync line is whole: nothing of the answer beyond its first 240 characters.
    if (c.reply.status == 500) {
      EXPECT_FALSE(logged(long_text.substr(0, 241))) << c.what;
    }
  }
}

// ---------------------------------------------------------------- the manual send

TEST_F(WebSync, ManualSendRefusesWithoutAPatientOrAnAddress) {
  receive({line("S1", "WBC", "5")});
  struct Case {
    const char* what;
    std::string key, url, language;
    test::FakeMessageSink::Box box;
  };
  const Case cases[] = {
      {"no patient",
       "nobody",
       server.url(),
       "uz",
       {MessageSink::Kind::info, "Dorvaniga yuborish", "Avval bemorni tanlang."}},
      {"no address",
       "S1",
       "  ",
       "uz",
       {MessageSink::Kind::error, "Dorvaniga yuborish", "Django/Dorvani API URL kiritilmagan."}},
      {"no address, in Russian",
       "S1",
       "",
       "ru",
       {MessageSink::Kind::error, "Отправить в Dorvani", "URL Django/Dorvani API не указан."}},
  };
  for (const Case& c : cases) {
    web(false, c.url, "");
    app->set_language(c.language);
    messages.boxes.clear();
    app->send_to_web(c.key);
    ASSERT_EQ(messages.boxes.size(), 1u) << c.what;
    EXPECT_EQ(messages.last().kind, c.box.kind) << c.what;
    EXPECT_EQ(messages.last().title, c.box.title) << c.what;
    EXPECT_EQ(messages.last().text, c.box.text) << c.what;
  }
  sched.advance(1000);
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(WebSync, AHiddenRowIsInTheSyncAndItsFragmentButNotInTheSend) {
  receive({line("S1", "WBC", "5"), line("S1", "HGB", "130")});
  sched.advance(2000);
  ASSERT_TRUE(settle([&] { return server.count() == 1; }));
  const std::string wbc = text_field((*app->current_sessions().peek("S1"))["rows"][0], "_v65_uid");
  ASSERT_TRUE(app->hide_rows("S1", {wbc}).saved);
  receive({line("S1", "PLT", "250")});
  sched.advance(250);
  ASSERT_TRUE(settle([&] { return server.count() == 2; }));
  app->send_to_web("S1");
  ASSERT_TRUE(settle([&] { return server.count() == 3 && !messages.empty(); }));

  const ojson sync = body(1), send = body(2);
  EXPECT_EQ(codes_of(sync), (std::vector<std::string>{"WBC", "HGB", "PLT"}));
  EXPECT_NE(text_field(sync, "html").find(">WBC</td>"), std::string::npos);
  EXPECT_EQ(sync["parameters"][0]["reference_range"], "4-10");
  EXPECT_EQ(codes_of(send), (std::vector<std::string>{"HGB", "PLT"}));
  EXPECT_EQ(send["parameters"][0]["reference"], "4-10");
  EXPECT_FALSE(send["parameters"][0].contains("reference_range"));
  EXPECT_EQ(send["patient"]["key"], "S1");
  // Only the sync asks for a JSON answer.
  EXPECT_EQ(server.requests()[1].header("Accept"), "application/json");
  EXPECT_EQ(server.requests()[2].header("Accept"), std::nullopt);
}

TEST_F(WebSync, TheFragmentLeavesOutALogoAboveTheLimit) {
  TempDir images;
  struct Case {
    std::size_t bytes;
    bool shown;
  };
  std::size_t n = 0;
  for (const Case& c : {Case{2'000'000, true}, Case{2'000'001, false}}) {
    const fs::path logo = images.path / ("logo" + std::to_string(c.bytes) + ".png");
    std::ofstream(logo, std::ios::binary) << std::string(c.bytes, 'a');
    update_prefs(dir.prefs_file(), [&](ojson& p) { p["logo"] = logo.string(); });
    receive({line("L" + std::to_string(n), "WBC", "5")});
    sched.advance(250);
    ASSERT_TRUE(settle([&] { return server.count() == n + 1; }));
    const std::string html = text_field(body(n), "html");
    EXPECT_EQ(html.find("<td style='width:170px'></td>") == std::string::npos, c.shown) << c.bytes;
    EXPECT_EQ(html.find("data:image/png;base64,") != std::string::npos, c.shown) << c.bytes;
    ++n;
  }
}
