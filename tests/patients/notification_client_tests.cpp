// The notification client against a service of the test's own on loopback: the two paths, the
// installation identifier header, the read-mark body and which replies count as failures.
#include <gtest/gtest.h>

#include <fstream>

#include "common/log.hpp"
#include "fake_web_server.hpp"
#include "patients/notification_client.hpp"
#include "test_support.hpp"

using namespace vx;
using vx::test::FakeWebServer;

namespace {

// Runs the real client against a loopback server and checks both what it returns and what the
// server recorded. A test sets the reply with answer before the client call; the handler gives
// that same reply to each request until the next answer, and the mutex guards it between the two.
// The request count runs on across the clients of one Service. The id, address and read-mark
// helpers are also called directly.
struct Service {
  std::mutex mu;
  FakeWebServer::Reply reply;
  // Declared after mu and reply, which the handler uses, so the server is built last and destroyed
  // first. The mutex makes Service impossible to copy or move, so the captured this stays valid.
  FakeWebServer server{[this](const FakeWebServer::Request&) {
    std::lock_guard lk(mu);
    return reply;
  }};
  void answer(int status, std::string body) {
    std::lock_guard lk(mu);
    reply = {status, std::move(body), false};
  }
  NotificationClient client() { return NotificationClient("install-0123456789", server.url(""), 3000); }
};

}  // namespace

TEST(NotificationClient, FetchPostsAnEmptyObjectWithTheInstallationIdentifier) {
  Service s;
  s.answer(200, R"({"notifications": [{"id": 1}, "junk", {"id": 2}]})");
  const std::optional<std::vector<ojson>> got = s.client().fetch_notifications();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  ASSERT_EQ(s.server.count(), 1u);
  const auto r = s.server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/notifications");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("X-Installation-Id"), "install-0123456789");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST(NotificationClient, FetchRepliesThatFailOrGiveNothing) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::size_t> count;  // none: the fetch fails
  };
  // A missing list means zero notices, which is success; a list of the wrong type, a top level
  // that is no object, or a 500 with a good body is failure. Callers can thus tell "nothing new"
  // from a failed fetch.
  const Case cases[] = {
      {200, R"({"other": 1})", 0},
      {200, R"({"notifications": []})", 0},
      {200, R"({"notifications": {"id": 1}})", std::nullopt},
      {200, R"([{"id": 1}])", std::nullopt},
      {200, "not json", std::nullopt},
      {500, R"({"notifications": [{"id": 1}]})", std::nullopt},
  };
  Service s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    s.answer(c.status, c.body);
    const auto got = s.client().fetch_notifications();
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.count);
    }
  }
  NotificationClient nowhere("install-0123456789", FakeWebServer::refusing_url(), 3000);
  EXPECT_FALSE(nowhere.fetch_notifications());
}

TEST(NotificationClient, ReadMarksSendDistinctAscendingPositiveIdsAtMost100) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> sent;
  };
  std::vector<std::int64_t> many;
  // Counts down so that sorting must come before the cut: taking the first 100 as given would send
  // 51 to 150, not 1 to 100.
  for (std::int64_t i = 150; i >= 1; --i) many.push_back(i);
  std::vector<std::int64_t> first100;
  for (std::int64_t i = 1; i <= 100; ++i) first100.push_back(i);
  const Case cases[] = {
      {{5, 3, 5, -1, 0, 9}, {3, 5, 9}},
      {many, first100},
      {{}, {}},
      {{0, -3}, {}},
  };
  Service s;
  s.answer(200, R"({"read_ids": [3, "5"]})");
  for (const Case& c : cases) {
    const std::size_t before = s.server.count();
    const auto got = s.client().mark_notifications_read(c.ids);
    ASSERT_TRUE(got);
    if (c.sent.empty()) {
      EXPECT_EQ(s.server.count(), before);  // nothing to send: no request
      EXPECT_FALSE(read_mark_body(c.ids));
      continue;
    }
    ASSERT_EQ(s.server.count(), before + 1);
    const auto r = s.server.requests().back();
    EXPECT_EQ(r.target, "/api/v1/notifications/read");
    EXPECT_EQ(ojson::parse(r.body), (ojson{{"notification_ids", c.sent}}));
    // The result is what the service confirmed, with "5" converted, not what was sent: the case of
    // 100 ids also yields 3 and 5.
    EXPECT_EQ(*got, (std::vector<std::int64_t>{3, 5}));
  }
  s.answer(200, R"({"read_ids": "all"})");
  // An unusable read_ids still counts as success with an empty list, unlike a notifications value
  // of the wrong type in a fetch.
  EXPECT_EQ(s.client().mark_notifications_read({1}), std::vector<std::int64_t>{});
  s.answer(503, "{}");
  EXPECT_FALSE(s.client().mark_notifications_read({1}));
}

TEST(NotificationClient, UnreadIdsOfAReplyAndWhatIsSentBack) {
  // A missing id becomes 0, an empty read_at counts as unread, and "6" is converted.
  EXPECT_EQ(unread_reply_ids({ojson{{"id", 4}}, ojson{{"title", "no id"}}, ojson{{"id", 5}, {"read_at", "2026-01-01"}},
                              ojson{{"id", "6"}, {"read_at", ""}}}),
            (std::vector<std::int64_t>{4, 0, 6}));
  // One unread entry whose id cannot be converted voids the whole result instead of being skipped.
  EXPECT_FALSE(unread_reply_ids({ojson{{"id", 4}}, ojson{{"id", "x"}}}));
  EXPECT_TRUE(unread_reply_ids({ojson{{"id", "x"}, {"read_at", "2026-01-01"}}}));  // read: not looked at
  // Keeps the ids found in both lists, in the order of the first: 4 is absent from the second and
  // 1 from the first.
  EXPECT_EQ(read_ids_to_send({9, 4, 7}, {7, 1, 9}), (std::vector<std::int64_t>{9, 7}));
}

TEST(NotificationClient, InstallationIdentifiersAreKeptOrMadeFresh) {
  TempDir tmp;
  const auto file = tmp.path / "data" / "vexal_installation_id";
  const std::string first = installation_id_from(file);
  EXPECT_TRUE(valid_installation_id(first));
  EXPECT_EQ(installation_id_from(file), first);
  // The id is sent as a header value, where a line break would end the line, so such an id is
  // refused and the constructor below takes another, valid one.
  EXPECT_FALSE(valid_installation_id("bad\r\nX-Other: 1"));
  EXPECT_TRUE(valid_installation_id(NotificationClient("bad\r\nid", "http://127.0.0.1:1").installation_id()));
}

TEST(NotificationClient, OnlyHttpAndHttpsAddressesAreTakenAsTheService) {
  struct Case {
    const char* setting;
    std::optional<std::string> base;
  };
  // Outer blanks and the trailing slash are cut, while the path and the letter case stay; the
  // scheme matches in either case. An address with no host, only a port and a path, gives nothing,
  // and so does one with an inner blank or a query.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" https://notify.vexal.uz/lis/ ", "https://notify.vexal.uz/lis"},
      {"HTTPS://Notify.Vexal.uz", "HTTPS://Notify.Vexal.uz"},
      {"ftp://notify.vexal.uz", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"notify.vexal.uz", std::nullopt},
      {"http://", std::nullopt},
      {"https://:443/x", std::nullopt},
      {"https://notify vexal.uz", std::nullopt},
      {"https://notify.vexal.uz/?k=1", std::nullopt},
      {"https://notify.vexal.uz\r\nX-Other: 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(notification_service_base(c.setting), c.base);
  }
}

TEST(NotificationClient, TheInstallationIdentifierIsWrittenAtTheFirstRequest) {
  TempDir tmp;
  const auto file = tmp.path / "vexal_installation_id";
  Service s;
  s.answer(200, R"({"notifications": []})");
  NotificationClient client(InstallationIdFile{file}, s.server.url(""), 3000);
  EXPECT_FALSE(std::filesystem::exists(file));  // made, not yet asked for
  ASSERT_TRUE(client.fetch_notifications());
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string id = installation_id_from(file);
  EXPECT_EQ(s.server.requests()[0].header("X-Installation-Id"), id);
  ASSERT_TRUE(client.mark_notifications_read({1}));
  EXPECT_EQ(s.server.requests()[1].header("X-Installation-Id"), id);
}

TEST(NotificationClient, AnInstallationIdThatCannotBeKeptIsLogged) {
  TempDir tmp;
  std::ofstream(tmp.path / "data") << "a file where the folder should be";
  std::vector<std::string> lines;
  set_log_echo(false);
  set_log_observer([&](std::string_view, std::string_view msg) { lines.emplace_back(msg); });
  const auto file = tmp.path / "data" / "vexal_installation_id";
  EXPECT_TRUE(valid_installation_id(installation_id_from(file)));
  // The observer holds lines by reference, so it is removed before lines goes out of scope, and
  // ahead of the fatal assertion below, which could leave the test early.
  set_log_observer(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Writing the installation id to " + file.string() + " failed: ", 0), 0u) << lines[0];
}
