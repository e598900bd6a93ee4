// The application's notification center on the manual clock against a service of the test's own:
// the poll timing, the pop-up rule, failures that leave the cache alone, in-flight fetches and the
// read marks sent back. Worker tasks are held and run by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "app_fixture.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "fake_web_server.hpp"
#include "patients/notification_client.hpp"

using namespace vx;
using vx::test::FakeWebServer;
namespace fs = std::filesystem;

namespace {

// Without read_at and expires_at a notice is unread and does not expire; a test that needs either
// adds the key to the result. The title follows the id, so notice 4 is "N4".
ojson notice(std::int64_t id, const std::string& published, bool popup = true) {
  return ojson{{"id", id},
               {"title", "N" + std::to_string(id)},
               {"html", "<p>b</p>"},
               {"popup", popup},
               {"published_at", published}};
}

// The replies and the mutex are declared before the server because its handler uses them: they
// exist before it can be called and are destroyed after it.
struct NotificationCenter : ::testing::Test, test::AppSeams {
  test::HeldTasks held;
  std::mutex mu;
  FakeWebServer::Reply list_reply{200, R"({"notifications": []})", false};
  FakeWebServer::Reply read_reply{200, R"({"read_ids": []})", false};
  // Only the read-mark path gets read_reply; a request to another path is answered with the list.
  FakeWebServer server{[this](const FakeWebServer::Request& r) {
    std::lock_guard lk(mu);
    return r.target == kNotificationsReadPath ? read_reply : list_reply;
  }};
  std::unique_ptr<VexalLISApp> app;
  // Each opening is recorded with the notice asked for; nullopt is an opening that names none.
  std::vector<std::optional<std::int64_t>> opened;
  int closed = 0;
  bool window_open = false;

  void SetUp() override {
    set_log_echo(false);
    dir.create();
    AppDeps d = deps();
    d.background = &held;
    app = std::make_unique<VexalLISApp>(d);
    // Run before the client is set, so `held` starts empty and the tests can count exactly the
    // tasks that polling adds.
    held.run_all();  // the start-up's own tasks
    sched.run_due();
    app->set_notification_client(std::make_shared<NotificationClient>("install-test-0001", server.url(""), 3000));
    // Opening and closing only record the call. They do not change window_open, so a test that
    // needs an open window sets the flag itself.
    app->notification_window.is_open = [this] { return window_open; };
    app->notification_window.open = [this](std::optional<std::int64_t> id) { opened.push_back(id); };
    app->notification_window.close = [this] { ++closed; };
  }
  // Clearing the scheduler after the application is gone also drops anything posted while it was
  // being destroyed.
  void TearDown() override {
    app.reset();
    sched.clear();
  }
  void serve(const std::vector<ojson>& notices, int status = 200) {
    std::lock_guard lk(mu);
    list_reply = {status, ojson{{"notifications", notices}}.dump(), false};
  }
  // Takes the body as raw text, for answers that are not JSON or have the wrong shape.
  void serve_text(int status, std::string body) {
    std::lock_guard lk(mu);
    list_reply = {status, std::move(body), false};
  }
  std::vector<FakeWebServer::Request> requests_to(const char* path) {
    std::vector<FakeWebServer::Request> out;
    for (auto& r : server.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
  // Counts requests that reached the server, so a poll that is queued but not yet run is not
  // included.
  std::size_t fetches() { return requests_to(kNotificationsPath).size(); }
  // Runs the held worker tasks and the hand-overs they posted.
  void finish_fetch() {
    // The order matters: a worker posts its answer to the scheduler, so running the scheduler
    // first would leave that answer waiting and the fetch in flight. The clock does not move here.
    held.run_all();
    sched.run_due();
  }
};

}  // namespace

TEST_F(NotificationCenter, FirstPollAfter800MsThenEvery300000MsAfterEachFetchEnds) {
  app->start_notification_center();
  app->start_notification_center();  // once per application
  sched.advance(799);
  EXPECT_TRUE(held.tasks.empty());
  sched.advance(1);
  ASSERT_EQ(held.tasks.size(), 1u);
  // The poll starts at 800 ms and its fetch ends at 5,800, so the next one is due at 305,800.
  // Counted from the start it would come at 300,800 and break the check for 299,999 below.
  sched.advance(5'000);  // the fetch takes its time: the next poll counts from its end
  finish_fetch();
  EXPECT_EQ(fetches(), 1u);
  EXPECT_FALSE(app->notification_fetch_in_flight());
  for (int round = 0; round < 2; ++round) {
    sched.advance(299'999);
    EXPECT_TRUE(held.tasks.empty());
    sched.advance(1);
    ASSERT_EQ(held.tasks.size(), 1u);
    finish_fetch();
  }
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(NotificationCenter, WithoutAClientTheCenterNeverPolls) {
  app->set_notification_client(nullptr);
  app->start_notification_center();
  // Long enough for the first poll at 800 ms and a repeat at 300,800, had either been armed.
  sched.advance(600'000);
  EXPECT_TRUE(held.tasks.empty());
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(NotificationCenter, TheServiceAddressIsThePreferenceAndOnlyHttpOrHttpsIsTaken) {
  struct Case {
    std::optional<std::string> setting;  // none: the key is absent
    std::optional<std::string> base;     // none: no client
  };
  const std::string http = server.url("");
  // An empty address is the same as none. One trailing slash is cut from the address, so the base
  // ends where the request paths begin.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {http + "/", http},
      {"https://notify.vexal.uz", "https://notify.vexal.uz"},
      {"ftp://notify.vexal.uz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(absent)"));
    update_prefs(dir.prefs_file(), [&](ojson& p) {
      // Erased first, so that "absent" means absent whatever an earlier case has written.
      p.erase(kNotificationServiceUrlKey);
      if (c.setting) p[kNotificationServiceUrlKey] = *c.setting;
    });
    // Removed so that the client of the case before cannot pass for the result of this one.
    app->set_notification_client(nullptr);
    app->attach_notification_client();
    ASSERT_EQ(app->notification_client() != nullptr, c.base.has_value());
    if (c.base) {
      EXPECT_EQ(app->notification_client()->base(), *c.base);
    }
  }
  EXPECT_FALSE(fs::exists(dir.installation_id_file()));  // nothing is written before a poll
}

TEST_F(NotificationCenter, WithTheAddressSetTheStartUpPollsAndWritesTheIdentifierAtTheFirstPoll) {
  update_prefs(dir.prefs_file(), [&](ojson& p) { p[kNotificationServiceUrlKey] = server.url(""); });
  serve({notice(1, "2026-01-01T00:00:00Z")});
  // The client from SetUp has a fixed identifier; it is taken away so that the one under test is
  // built from the preferences and the identifier file.
  app->set_notification_client(nullptr);
  app->attach_notification_client();
  app->start_notification_center();
  sched.advance(799);
  EXPECT_FALSE(fs::exists(dir.installation_id_file()));
  sched.advance(1);
  finish_fetch();
  ASSERT_EQ(fetches(), 1u);
  ASSERT_TRUE(fs::exists(dir.installation_id_file()));
  // The identifier sent must be the one written to the file, or the service would see a new
  // installation after a restart.
  EXPECT_EQ(requests_to(kNotificationsPath)[0].header("X-Installation-Id"),
            installation_id_from(dir.installation_id_file()));
  EXPECT_EQ(opened, (std::vector<std::optional<std::int64_t>>{1}));
}

TEST_F(NotificationCenter, AnUnreadPopupOpensTheWindowOnceOnTheNewestAndIsSaved) {
  // The expired notice has the latest publication date and asks for a pop-up, so the window would
  // open on 9 if expiry were ignored.
  ojson expired = notice(9, "2026-01-09T00:00:00Z");
  expired["expires_at"] = "2025-12-31T00:00:00Z";
  // Notice 3 is newer than 2 but wants no pop-up, which leaves 2 as the newest that does.
  serve({notice(1, "2026-01-01T00:00:00Z"), notice(2, "2026-01-02T00:00:00Z"), notice(3, "2026-01-03T00:00:00Z", false),
         expired});
  app->start_notification_center();
  sched.advance(800);
  finish_fetch();
  EXPECT_EQ(opened, (std::vector<std::optional<std::int64_t>>{2}));
  const NotificationCache saved = load_notification_cache(dir.notifications_file());
  EXPECT_EQ(saved.items.size(), 4u);
  // Notice 1 is marked as seen too, although the window opened on 2; otherwise it would pop up by
  // itself at the next poll.
  EXPECT_EQ(saved.popup_seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(saved.last_sync.empty());
  EXPECT_EQ(app->visible_notifications().size(), 3u);  // the expired one is not listed

  sched.advance(300'000);
  finish_fetch();
  EXPECT_EQ(opened.size(), 1u);  // the same notices do not pop up again
  EXPECT_EQ(closed, 0);

  window_open = true;  // a reply while the window is open reopens it on the newest notice
  serve({notice(1, "2026-01-01T00:00:00Z"), notice(4, "2026-01-04T00:00:00Z")});
  sched.advance(300'000);
  finish_fetch();
  EXPECT_EQ(closed, 1);
  // With the window open, the reply closes it and opens it again with no notice named; then notice
  // 4, not seen before, opens it by the pop-up rule.
  EXPECT_EQ(opened, (std::vector<std::optional<std::int64_t>>{2, std::nullopt, 4}));
}

TEST_F(NotificationCenter, AFailingFetchLeavesTheCacheAndKeepsPolling) {
  struct Case {
    int status;
    std::string body;
  };
  // The first body is readable, so its status alone must reject it. In the last one a good notice
  // comes before the bad one: the reply is refused whole, not merged up to the error.
  const Case cases[] = {
      {500, R"({"notifications": [{"id": 1}]})"},
      {200, "<html>proxy</html>"},
      {200, R"({"notifications": "none"})"},
      {200, R"({"notifications": [{"id": 1}, {"id": "one"}]})"},  // an unread id that does not convert
  };
  NotificationCache before;
  merge_server_notices(before, {notice(7, "2026-01-01T00:00:00Z")}, clock.wall_now());
  ASSERT_TRUE(save_notification_cache(dir.notifications_file(), before));
  // The raw text is compared, so even a rewrite that changed only the time of the last sync would
  // show.
  const std::string file_before = read_text(dir.notifications_file());
  app->start_notification_center();
  sched.advance(800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    serve_text(c.status, c.body);
    ASSERT_EQ(held.tasks.size(), 1u);
    finish_fetch();
    EXPECT_EQ(read_text(dir.notifications_file()), file_before);
    EXPECT_EQ(notification_cache_json(app->notification_cache()), notification_cache_json(before));
    // Notice 7 sits unread in the cache and asks for a pop-up, but a failed fetch opens nothing.
    EXPECT_TRUE(opened.empty());
    sched.advance(300'000);  // the next poll comes all the same
  }
}

TEST_F(NotificationCenter, AReadMarkMadeOfflineIsSentAtTheNextPollWhileTheServiceListsItUnread) {
  serve({notice(7, "2026-01-07T00:00:00Z"), notice(8, "2026-01-08T00:00:00Z")});
  app->start_notification_center();
  sched.advance(800);
  finish_fetch();
  {
    std::lock_guard lk(mu);
    read_reply = {503, "{}", false};  // the service is down for the mark
  }
  app->mark_notification_read(7);
  finish_fetch();
  ASSERT_EQ(requests_to(kNotificationsReadPath).size(), 1u);
  // The mark is stored locally although the service answered 503, so it is not lost if the
  // application closes before the next poll.
  EXPECT_FALSE(load_notification_cache(dir.notifications_file()).items[0].read_at.empty());

  sched.advance(300'000);
  finish_fetch();
  auto marks = requests_to(kNotificationsReadPath);
  ASSERT_EQ(marks.size(), 2u);
  // Only 7 is sent again: it is read here and unread in the service's list, while 8 is unread on
  // both sides.
  EXPECT_EQ(ojson::parse(marks.back().body), (ojson{{"notification_ids", {7}}}));
  EXPECT_FALSE(find_notice(app->notification_cache(), 7)->read_at.empty());  // kept through the merge

  // The service now reports 7 as read, so the two sides agree and there is nothing left to send.
  ojson read7 = notice(7, "2026-01-07T00:00:00Z");
  read7["read_at"] = "2026-01-10T00:00:00Z";
  serve({read7, notice(8, "2026-01-08T00:00:00Z")});
  sched.advance(300'000);
  finish_fetch();
  EXPECT_EQ(requests_to(kNotificationsReadPath).size(), 2u);  // the service has it now: no more marks
}

TEST_F(NotificationCenter, InFlightFetchesAreNotDoubledAndTimedPollsCarryOn) {
  app->start_notification_center();
  app->refresh_notifications(true);
  ASSERT_TRUE(app->notification_fetch_in_flight());
  app->refresh_notifications(true);  // a manual refresh behind a fetch does nothing
  EXPECT_EQ(held.tasks.size(), 1u);
  sched.advance(800);  // the timed poll finds the manual fetch: next one 300,000 ms later
  EXPECT_EQ(held.tasks.size(), 1u);
  finish_fetch();  // a manual fetch's end arms nothing
  // The timed poll at 800 ms found the manual fetch and set the next for 300,800. This step
  // reaches 300,799, and the one after it brings the poll.
  sched.advance(299'999);
  EXPECT_TRUE(held.tasks.empty());
  sched.advance(1);
  EXPECT_EQ(held.tasks.size(), 1u);
  finish_fetch();
  // One manual fetch and one timed; the refused refresh and the poll at 800 ms sent nothing.
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(NotificationCenter, AnswersAfterTheApplicationIsGoneAreDropped) {
  app->start_notification_center();
  sched.advance(800);
  ASSERT_EQ(held.tasks.size(), 1u);
  // An unread pop-up is served, so an answer that still got through would open the window and
  // write the cache file.
  serve({notice(1, "2026-01-01T00:00:00Z")});
  // The worker task outlives the application and still runs below, so it must not reach into the
  // destroyed object. TearDown resets the pointer again, which does nothing on an empty one.
  app.reset();
  held.run_all();
  sched.run_due();
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(fs::exists(dir.notifications_file()));
}
