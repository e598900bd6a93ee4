// The web platform's two bodies, the POST as the platform receives it (headers, body, answers,
// failures and time-outs) and the threads that send the requests, each its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_web_server.hpp"
#include "patients/web_client.hpp"
#include "test_support.hpp"

using namespace vx;
using vx::test::FakeWebServer;
using namespace std::chrono_literals;

namespace {

// The result repeats the value and norma repeats the range, as in rows that need no fallback; the
// hand-built rows of the session below cover those.
ojson analyzer_row(const char* code, const char* value, const char* ref, const char* flag) {
  return ojson{{"test_code", code},      {"test_name", code},
               {"parameter", code},      {"value", value},
               {"result", value},        {"unit", "10^9/L"},
               {"reference_range", ref}, {"norma", ref},
               {"abnormal_flag", flag},  {"_v65_uid", std::string(code) + "#1"}};
}

// A session as intake and the workspace leave it: analyzer rows, a profile formula row, a manual
// row, a row that is no record, patient fields from the workspace.
ojson filled_session() {
  // The rows differ in what they lack, so that a single session runs through each fallback of the
  // two bodies.
  ojson rows = ojson::array({analyzer_row("WBC", "12.1", "4-10", "H"), analyzer_row("HGB", "95", "120-160", "L")});
  // Everything here comes from the second choice: the code is empty and becomes NLR RATIO,
  // trimmed, with inner spaces collapsed and upper-cased; the value is taken from result, 2.5, and
  // the range from norma, 1-3.
  rows.push_back(ojson{{"test_code", ""},
                       {"test_name", "nlr ratio"},
                       {"value", ""},
                       {"result", "2.5"},
                       {"reference_range", ""},
                       {"norma", "1-3"},
                       {"_source_code", " nlr  ratio "}});
  // The value is a number and has to stay one in the body. Without test_code the code is taken
  // from the name.
  rows.push_back(ojson{
      {"test_name", "ESR"}, {"parameter", "ESR"}, {"value", 12}, {"_v65_custom", true}, {"_v65_uid", "CUSTOM:ESR"}});
  // A row that is not an object must be skipped without upsetting the rows around it.
  rows.push_back("not a record");
  return ojson{{"key", "S1"},
               {"sample_id", "S1"},
               {"patient_id", "P-9"},
               {"patient_name", "Ali"},
               {"last_timestamp", "2026-01-01 10:00:05"},
               {"phone", "+998901234567"},
               {"doctor", "Karimov"},
               {"rows", rows}};
}

}  // namespace

// In this body a missing or empty field is sent as null, as for the birth date or the unit of ESR,
// while the body for sending a patient uses empty strings. The receiver sees the difference, so
// the two forms must not be merged.
TEST(WebBodies, SessionSyncCarriesEveryRecordRowWithItsReferenceRange) {
  const ojson body = session_sync_body(filled_session(), "ru", "<div>x</div>");
  const ojson want = ojson::parse(R"({
    "event": "session", "source": "vx-lis-enterprise", "language": "ru",
    "sample_id": "S1", "patient_id": "P-9", "patient_name": "Ali", "birth_date": null,
    "timestamp": "2026-01-01 10:00:05",
    "parameters": [
      {"code": "WBC", "name": "WBC", "value": "12.1", "unit": "10^9/L", "reference_range": "4-10", "flag": "H"},
      {"code": "HGB", "name": "HGB", "value": "95", "unit": "10^9/L", "reference_range": "120-160", "flag": "L"},
      {"code": "NLR RATIO", "name": "nlr ratio", "value": "2.5", "unit": null, "reference_range": "1-3", "flag": null},
      {"code": "ESR", "name": "ESR", "value": 12, "unit": null, "reference_range": null, "flag": null}
    ],
    "html": "<div>x</div>"})");
  EXPECT_EQ(body, want) << body.dump(1);
  // Keys in the platform's order, the text compact UTF-8.
  EXPECT_EQ(json_body(session_sync_body(ojson{{"sample_id", "Ш1"}}, "uz", "")),
            R"({"event":"session","source":"vx-lis-enterprise","language":"uz","sample_id":"Ш1","patient_id":null,)"
            R"("patient_name":null,"birth_date":null,"timestamp":null,"parameters":[],"html":""})");
  // A text that is no UTF-8 cannot stop the sync.
  EXPECT_NO_THROW(json_body(ojson{{"x", std::string("\xff\xfe")}}));
}

TEST(WebBodies, PatientSendCarriesTheGivenRowsWithTheirReference) {
  const ojson session = filled_session();
  // The body is built from pointers to these rows, so the session has to stay alive and its row
  // array unchanged until the call returns.
  const ojson& rows = session["rows"];
  // The caller hands over the visible rows: HGB hidden here.
  const ojson body = patient_send_body(session, {&rows[0], &rows[2], &rows[3]});
  // The range is called reference here and reference_range in the sync body. Patient fields the
  // session lacks are still present, as empty strings.
  const ojson want = ojson::parse(R"({
    "action": "patient_sync", "source": "VX_LIS_Dudovaziva", "version": "6.5.0",
    "patient": {"key": "S1", "patient_name": "Ali", "birth_date": "", "patient_id": "P-9", "sample_id": "S1",
                "phone": "+998901234567", "instagram": "", "address": "", "doctor": "Karimov", "gender": "",
                "comment": "", "status": "", "timestamp": "2026-01-01 10:00:05"},
    "parameters": [
      {"code": "WBC", "name": "WBC", "value": "12.1", "unit": "10^9/L", "reference": "4-10", "flag": "H"},
      {"code": "NLR RATIO", "name": "nlr ratio", "value": "2.5", "unit": "", "reference": "1-3", "flag": ""},
      {"code": "ESR", "name": "ESR", "value": 12, "unit": "", "reference": "", "flag": ""}
    ]})");
  EXPECT_EQ(body, want) << body.dump(1);
  // Even an empty session with no rows must give a complete patient block.
  EXPECT_EQ(patient_send_body(ojson::object(), {})["patient"]["timestamp"], "");
}

// ---------------------------------------------------------------- the request

TEST(WebPost, HeadersAsThePlatformReceivesThem) {
  FakeWebServer server;
  struct Case {
    const char* what;
    bool accept_json;
    const char* token;
    // The complete list is compared, so a header that the HTTP client adds by itself fails the
    // case as much as a missing one.
    std::vector<std::string> names;  // every header that arrives, in order
  };
  const Case cases[] = {
      {"sync with a token", true, "abc", {"Host", "Content-Type", "Accept", "Authorization", "Content-Length"}},
      {"sync without a token", true, "", {"Host", "Content-Type", "Accept", "Content-Length"}},
      {"send with a token", false, "abc", {"Host", "Content-Type", "Authorization", "Content-Length"}},
  };
  // Large enough that a client would otherwise wait for a go-ahead before the body.
  const std::string body = "{\"html\":\"" + std::string(300'000, 'x') + "\"}";
  for (const Case& c : cases) {
    WebPost post{server.url(), body, c.token, c.accept_json, 5000};
    // One server takes the posts of all the cases, so the count is compared with its value before
    // this post. Exactly one more also rules out a silent second attempt.
    const std::size_t before = server.count();
    ASSERT_TRUE(post_json(post).success()) << c.what;
    ASSERT_EQ(server.count(), before + 1);
    const FakeWebServer::Request r = server.requests().back();
    EXPECT_EQ(r.method, "POST") << c.what;
    EXPECT_EQ(r.target, "/api/lis/result/") << c.what;
    EXPECT_EQ(r.header_names(), c.names) << c.what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.what;
    // Without accept_json there must be no Accept header whatever, not even a client's default
    // one.
    EXPECT_EQ(r.header("Accept"), c.accept_json ? std::optional<std::string>("application/json") : std::nullopt)
        << c.what;
    // An empty token leaves the header out altogether rather than sending "Token " with nothing
    // after it.
    EXPECT_EQ(r.header("Authorization"), *c.token ? std::optional<std::string>("Token abc") : std::nullopt) << c.what;
    EXPECT_EQ(r.body, body) << c.what;
  }
}

// Checks the two texts made from one answer. The log line keeps up to 240 characters of the reply
// and the box up to 400; both counts are in characters, not bytes.
TEST(WebPost, AnswersFailuresAndTimeOutsAsTheLogLineAndTheBoxText) {
  // 530 characters that change from a to b after 230, so both cuts fall among the b's: 240 keeps
  // ten of them and 400 keeps 170.
  const std::string long_text = std::string(230, 'a') + std::string(300, 'b');
  std::string ya;
  // Each letter takes two bytes in UTF-8, giving 500 characters in 1,000 bytes. A cut by bytes
  // would keep only 120 letters where 240 are wanted.
  for (int i = 0; i < 500; ++i) ya += "я";
  // The handler refers to the texts above, which are declared before the server and so outlive it.
  FakeWebServer server([&](const FakeWebServer::Request& r) {
    const std::string& t = r.target;
    if (t == "/ok") return FakeWebServer::Reply{200, "{}"};
    if (t == "/created") return FakeWebServer::Reply{201, ""};
    if (t == "/boom") return FakeWebServer::Reply{500, long_text};
    if (t == "/moved") return FakeWebServer::Reply{302, "elsewhere"};
    if (t == "/cyrillic") return FakeWebServer::Reply{400, ya};
    // The byte 0xe9 alone is not valid UTF-8. It is expected back as the two-byte form of é, so
    // the log and the box get valid text.
    if (t == "/bytes") return FakeWebServer::Reply{403, "caf\xe9"};
    return FakeWebServer::Reply{0, "", true};  // never answers
  });
  // Two bytes per letter, so 240 characters are the first 480 bytes.
  auto utf8_prefix = [&ya](std::size_t chars) { return ya.substr(0, chars * 2); };
  struct Case {
    const char* what;
    std::string url;
    std::int64_t timeout_ms;
    std::string log_line;  // the sync's, sample S7
    std::string box;       // the send's failure text; "" for success
  };
  const Case answered[] = {
      {"200", server.url("/ok"), 5000, "Tavelo CKEditor OK: sample=S7", ""},
      {"201", server.url("/created"), 5000, "Tavelo CKEditor OK: sample=S7", ""},
      {"500 with a long text", server.url("/boom"), 5000, "Tavelo API HTTP 500: " + long_text.substr(0, 240),
       "HTTP 500: " + long_text.substr(0, 400)},
      {"a redirect is not followed", server.url("/moved"), 5000, "Tavelo API HTTP 302: elsewhere",
       "HTTP 302: elsewhere"},
      {"cut at characters", server.url("/cyrillic"), 5000, "Tavelo API HTTP 400: " + utf8_prefix(240),
       "HTTP 400: " + utf8_prefix(400)},
      {"no UTF-8", server.url("/bytes"), 5000, "Tavelo API HTTP 403: caf\u00e9", "HTTP 403: caf\u00e9"},
  };
  for (const Case& c : answered) {
    const WebAnswer a = post_json(WebPost{c.url, "{}", "", true, c.timeout_ms});
    // Any HTTP status counts as an answer, 500 and 302 included; only a request that got no reply
    // has answered false.
    EXPECT_TRUE(a.answered) << c.what;
    EXPECT_EQ(sync_outcome_line(a, "S7"), c.log_line) << c.what;
    EXPECT_EQ(send_failure_text(a), c.box) << c.what;
  }

  // No answer: the log line and the box carry the client's error text.
  struct Failure {
    const char* what;
    std::string url;
    std::int64_t timeout_ms;
    const char* in_error;
  };
  // The expected pieces leave out the first letter so that its case does not matter. The empty
  // piece matches any text, so for the ftp address only a nonempty error is required.
  const Failure failures[] = {
      {"refused", FakeWebServer::refusing_url(), 5000, "onnect"},
      {"time-out", server.url("/silent"), 300, "imed out"},
      {"not an address of the web", "ftp://127.0.0.1/x", 5000, ""},
  };
  for (const Failure& f : failures) {
    const auto start = std::chrono::steady_clock::now();
    const WebAnswer a = post_json(WebPost{f.url, "{}", "", true, f.timeout_ms});
    EXPECT_FALSE(a.answered) << f.what;
    EXPECT_FALSE(a.error.empty()) << f.what;
    EXPECT_NE(a.error.find(f.in_error), std::string::npos) << f.what << ": " << a.error;
    EXPECT_EQ(sync_outcome_line(a, "S7"), "Tavelo API ulanish xatosi: " + a.error) << f.what;
    EXPECT_EQ(send_failure_text(a), a.error) << f.what;
    // The bound lies below the 5 s limit of the refused and ftp cases, so those must fail at once
    // and not by running out of time. The silent server ends at its own 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << f.what;
  }
}

TEST(WebPost, TheTokenReachesNoAnswerTextAndNoHeaderOfItsOwn) {
  // A platform that echoes the request's Authorization header back.
  FakeWebServer server([](const FakeWebServer::Request& r) {
    return FakeWebServer::Reply{500, "you sent " + r.header("Authorization").value_or("nothing")};
  });
  const WebAnswer echoed = post_json(WebPost{server.url(), "{}", "s3cr3t-token", true, 5000});
  ASSERT_TRUE(echoed.answered);
  EXPECT_EQ(echoed.text.find("s3cr3t-token"), std::string::npos) << echoed.text;
  // Only the token is masked. The word Token and the rest of the reply stay, so the log line
  // remains useful.
  EXPECT_EQ(sync_outcome_line(echoed, "S1"), "Tavelo API HTTP 500: you sent Token ***");

  // A token with a line break would add a header: nothing is sent.
  const WebAnswer refused = post_json(WebPost{server.url(), "{}", "abc\r\nX-Admin: 1", true, 5000});
  // The post is turned down before any connection, and the error text must not repeat the token.
  // The count of one below is the earlier echoed post.
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.error.find("abc"), std::string::npos);
  EXPECT_EQ(server.count(), 1u);
}

// ---------------------------------------------------------------- the threads

// Each post on its own thread: all six reach a platform that holds every answer back, and each
// answer reaches its own `done` once the platform lets them go.
TEST(WebRequests, EveryPostIsUnderWayAtOnceAndEachAnswerIsHandedOver) {
  // The gate is declared before the server because the handler uses it on the server's threads.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  FakeWebServer server([&](const FakeWebServer::Request& r) {
    // Waiting needs a unique_lock, which the condition variable releases while it sleeps;
    // otherwise the test could not take the mutex to open the gate.
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    // Post 3 alone gets 500, so an answer handed to the wrong callback would show as a wrong pair
    // in the final list.
    return FakeWebServer::Reply{r.body == "{\"n\":3}" ? 500 : 200, "x"};
  });
  // Callbacks run away from the test's thread, so each access to the answers takes this mutex
  // until the requests object is gone.
  std::mutex mu;
  std::vector<std::pair<int, long>> answers;
  {
    WebRequests requests;
    // The number is captured by value because the loop moves on before the callback runs; the
    // shared list and mutex are captured by reference.
    for (int n = 0; n < 6; ++n)
      requests.start(WebPost{server.url(), "{\"n\":" + std::to_string(n) + "}", "", true, 10'000},
                     [&, n](const WebAnswer& a) {
                       std::lock_guard lk(mu);
                       answers.emplace_back(n, a.status);
                     });
    // No answer has been given yet, so six arrivals are possible only if no post waits for an
    // earlier one. The closed gate also makes the in-flight count below certain.
    EXPECT_TRUE(wait_for([&] { return server.count() == 6; }));
    EXPECT_EQ(requests.in_flight(), 6u);
    {
      // The flag changes under the mutex so that a handler cannot check it, miss the notification
      // and then sleep for good.
      std::lock_guard lk(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lk(mu);
      return answers.size() == 6;
    }));
    // The test waits for this separately and does not assume that the count falls at the very
    // moment the last callback runs.
    EXPECT_TRUE(wait_for([&] { return requests.in_flight() == 0; }));
    // A later post joins the finished threads and goes like the first.
    requests.start(WebPost{server.url(), "{\"n\":6}", "", true, 10'000}, [&](const WebAnswer& a) {
      std::lock_guard lk(mu);
      answers.emplace_back(6, a.status);
    });
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lk(mu);
      return answers.size() == 7;
    }));
  }
  // The requests object has been destroyed, so the list is read without the lock. Sorting is
  // needed because the order in which answers arrive is not fixed.
  std::sort(answers.begin(), answers.end());
  const std::vector<std::pair<int, long>> want = {{0, 200}, {1, 200}, {2, 200}, {3, 500}, {4, 200}, {5, 200}, {6, 200}};
  EXPECT_EQ(answers, want);
}

// Destroying the owner must cut off running posts and drop their callbacks, so code that is
// shutting down is not called back.
TEST(WebRequests, RequestsUnderWayEndWhenTheyGoAndTellNothing) {
  FakeWebServer server([](const FakeWebServer::Request&) { return FakeWebServer::Reply{0, "", true}; });
  std::atomic<int> told{0};
  auto start = std::chrono::steady_clock::now();
  {
    WebRequests requests;
    for (int n = 0; n < 3; ++n)
      requests.start(WebPost{server.url(), "{}", "", true, 20'000}, [&](const WebAnswer&) { ++told; });
    // The owner may only go once all three posts have reached the server; otherwise the test could
    // pass without any request having been interrupted.
    ASSERT_TRUE(wait_for([&] { return server.count() == 3; }));  // under way, the server silent
    EXPECT_EQ(requests.in_flight(), 3u);
    // The clock starts again just before the scope closes, so the time measured is that of the
    // destructor alone.
    start = std::chrono::steady_clock::now();
  }
  // They end with their owner, long before their 20 s; nothing is told of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(told.load(), 0);
}
