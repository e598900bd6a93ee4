// The worklist file: orders by sample id, their transitions, the history cap, the lookup and the
// parsed copy that is reused until the file changes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/manual_clock.hpp"
#include "link/worklist_store.hpp"
#include "test_support.hpp"
#include "tz_guard.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Key and sample id are the same text and the patient id is left empty, so an order made from this
// session has to take its patient id from the sample id. The blanks around the phone are there to
// show that text is trimmed.
ojson session(const std::string& sample, const std::string& name = "Ali Valiyev") {
  return ojson{{"key", sample},
               {"sample_id", sample},
               {"patient_id", ""},
               {"patient_name", name},
               {"birth_date", "05.06.2026"},
               {"gender", "female"},
               {"phone", " +998901234567 "},
               {"doctor", "Dr. K"}};
}

// The folder is created first because the fixture's data folder does not exist until something is
// stored. Binary mode keeps the bytes as given, which the byte-for-byte comparisons rely on.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The order of the members matters: store_ takes its path from tmp_ and a pointer to clock_, so
// both must be built before it and outlive it. The clock moves only when a test advances it, which
// makes exact time stamps comparable.
class WorklistStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_echo(false); }
  fs::path file() const { return tmp_.path / "data" / "vexal_analyzer_worklist.json"; }
  // Reads the file itself rather than asking the store, so a change that only reached the store's
  // copy in memory would show.
  ojson on_disk() const { return ojson::parse(read_text(file())); }

  TzGuard tz_{kPlusFive};
  TempDir tmp_;
  ManualClock clock_;  // 2026-01-01 05:00:00 at +05
  WorklistStore store_{file(), &clock_};
};

TEST_F(WorklistStoreTest, AMissingFileIsTheEmptyStoreAndTheFirstOrderCreatesItAndItsFolder) {
  // Reading a missing file gives the empty skeleton and leaves the disk alone; not even the folder
  // may appear before the first order.
  EXPECT_EQ(store_.load(), ojson::parse(R"({"version":1,"items":{},"history":[]})"));
  EXPECT_FALSE(fs::exists(file().parent_path()));
  WorklistItem it = store_.queue(session(" S1 "), " cbc ");
  EXPECT_EQ(it.sample_id, "S1");
  EXPECT_EQ(it.patient_id, "S1");  // none in the session: the sample id
  EXPECT_EQ(it.phone, "+998901234567");
  EXPECT_EQ(it.test_code, "CBC");
  EXPECT_EQ(it.updated_at, "2026-01-01T05:00:00");
  ojson disk = on_disk();
  EXPECT_EQ(disk["version"], 1);
  // The returned item, turned into JSON, must equal the whole stored record, so neither side may
  // hold a member the other lacks.
  EXPECT_EQ(disk["items"]["S1"], ojson(it));
  ASSERT_EQ(disk["history"].size(), 1u);
  EXPECT_EQ(disk["history"][0]["event"], "queued");
  EXPECT_EQ(disk["history"][0]["sample_id"], "S1");
  // Indented by two spaces, non-ASCII as it is.
  store_.queue(session("S2", "Ёқуб Ғани"));
  EXPECT_NE(read_text(file()).find("\n  \"items\": {"), std::string::npos);
  EXPECT_NE(read_text(file()).find("Ёқуб Ғани"), std::string::npos);
}

TEST_F(WorklistStoreTest, TheSampleIdFallsBackToThePatientIdThenTheKeyAndNoneStoresNothing) {
  // With no sample id the patient id wins over the key, and both are trimmed: " P9 " gives "P9".
  ojson s = ojson{{"key", "K9"}, {"patient_id", " P9 "}};
  EXPECT_EQ(store_.queue(s).sample_id, "P9");
  s = ojson{{"key", " K9 "}};
  EXPECT_EQ(store_.queue(s).sample_id, "K9");
  // The bytes are taken before the refused order. Finding them unchanged afterwards shows that the
  // error comes before anything is written, history included.
  const std::string before = read_text(file());
  try {
    store_.queue(ojson{{"key", " "}, {"sample_id", ""}, {"patient_name", "X"}});
    FAIL() << "stored an order without a sample id";
  } catch (const WorklistError& e) {
    EXPECT_EQ(std::string(e.what()), kSampleIdEmpty);
  }
  EXPECT_EQ(read_text(file()), before);
}

// A file that cannot be read as a store is kept for a person, under its name + ".bad-" + a stamp,
// before the next order overwrites it; the log says where it went.
TEST_F(WorklistStoreTest, ADamagedFileIsMovedAsideAndLoggedBeforeItIsRewritten) {
  // Damage at different depths: a list at the top, JSON that does not parse, items that are a
  // list, and a history that is an object. Three of the four are valid JSON, so parsing alone does
  // not qualify a file as a store.
  const std::string cases[] = {
      "[1, 2, 3]",
      "{\"items\": {\"OLD\": {\"sample_id\": \"OLD\"}",  // cut short
      "{\"version\": 1, \"items\": [\"OLD\"], \"history\": []}",
      "{\"version\": 1, \"items\": {}, \"history\": {\"OLD\": 1}}",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    // A folder for each case lets the files in it be counted without leftovers from the case
    // before.
    TempDir tmp;
    const fs::path f = tmp.path / "vexal_analyzer_worklist.json";
    write_file(f, bytes);
    WorklistStore store(f, &clock_);
    // Reads treat the damaged file as empty. The observer is installed only after them, so the
    // single warning counted below belongs to the write.
    EXPECT_TRUE(store.load()["items"].empty());
    EXPECT_EQ(store.lookup("OLD"), std::nullopt);
    std::vector<std::string> warnings;
    set_log_observer([&](std::string_view level, std::string_view msg) {
      if (level == "WARNING") warnings.emplace_back(msg);
    });
    store.queue(session("S1"));
    // The observer holds a reference to the local warnings, so it must be removed before that
    // vector goes out of scope. Doing it ahead of the ASSERT lines matters, since a failed one
    // leaves the function at once.
    set_log_observer(nullptr);
    std::vector<fs::path> bad;
    for (auto& e : fs::directory_iterator(tmp.path))
      if (e.path().filename().string().rfind("vexal_analyzer_worklist.json.bad-", 0) == 0) bad.push_back(e.path());
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(read_text(bad[0]), bytes);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(bad[0].string()), std::string::npos) << warnings[0];
    EXPECT_TRUE(ojson::parse(read_text(f))["items"].contains("S1"));
    // Once rewritten the store is whole again: the next order moves nothing aside.
    store.queue(session("S2"));
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path)) ++files;
    // One store and one file moved aside. A second move by the S2 order would make it three.
    EXPECT_EQ(files, 2u);
  }
}

TEST_F(WorklistStoreTest, TheOrderLivesThroughPendingFailedSentCompletedAndIsReplacedWhenStoredAgain) {
  WorklistItem it = store_.queue(session("S1"));
  // S0 sorts before S1 but is queued after it, so the later check on the first key proves that
  // items keep insertion order, even when an order is replaced.
  store_.queue(session("S0"));
  store_.mark_pending(it, "");
  ojson o = store_.lookup("S1").value();
  EXPECT_EQ(o["status"], "pending");
  EXPECT_EQ(o["attempts"], 0);
  EXPECT_EQ(o["next_retry"], 0);
  EXPECT_EQ(o["last_error"], "");

  // The manual clock's instant in epoch seconds: midnight UTC, which is 05:00 at +05.
  const double now = 1767225600.0;
  // A failure leaves the order pending and only raises the attempts from 0 to 1, so the next retry
  // lies 10 x 1 seconds ahead.
  store_.mark_failed(o, "refused", 10);
  o = store_.lookup("S1").value();
  EXPECT_EQ(o["status"], "pending");
  EXPECT_EQ(o["last_error"], "refused");
  EXPECT_EQ(o["attempts"], 1);
  EXPECT_DOUBLE_EQ(o["next_retry"].get<double>(), now + 10);

  // Longer than the 300 characters kept of a reply; the cut applies to the order and to its
  // history event alike.
  const std::string long_reply(350, 'r');
  store_.mark_sent(o, long_reply);
  o = store_.lookup("S1").value();
  EXPECT_EQ(o["status"], "sent");
  EXPECT_EQ(o["last_error"], "");
  EXPECT_EQ(o["reply"], std::string(300, 'r'));
  EXPECT_EQ(o["sent_at"], "2026-01-01T05:00:00");

  // 61 seconds on, so the completion stamp reads 05:01:01 and cannot be mistaken for the time of
  // sending.
  clock_.advance_ms(61000);
  EXPECT_FALSE(store_.mark_completed("s1"));  // the exact key only
  EXPECT_TRUE(store_.mark_completed("S1"));
  o = store_.lookup("S1").value();
  EXPECT_EQ(o["status"], "completed");
  EXPECT_EQ(o["completed_at"], "2026-01-01T05:01:01");
  EXPECT_EQ(o["reply"], std::string(300, 'r'));  // nothing else changes

  // Queuing the same sample id again replaces the record instead of merging into it, so the
  // delivery state of the earlier order is gone.
  store_.queue(session("S1", "New Name"));
  o = store_.lookup("S1").value();
  EXPECT_EQ(o, ojson(store_.load()["items"]["S1"]));
  for (const char* gone : {"status", "attempts", "reply", "sent_at", "completed_at", "next_retry"})
    EXPECT_FALSE(o.contains(gone)) << gone;
  EXPECT_EQ(o["patient_name"], "New Name");
  EXPECT_EQ(store_.load()["items"].begin().key(), "S1");  // keeps its place

  std::vector<std::string> events;
  // A named copy keeps the history alive for the whole loop, which a range taken out of a
  // temporary would not guarantee.
  const ojson stored = store_.load();
  for (const ojson& e : stored["history"]) events.push_back(e["event"].get<std::string>());
  // The first two events are S1 and S0. Sending is recorded as "pushed", while the failure and the
  // completion add no event.
  EXPECT_EQ(events, (std::vector<std::string>{"queued", "queued", "pending", "pushed", "queued"}));
  const ojson pushed = store_.load()["history"][3];
  EXPECT_EQ(pushed.begin().key(), "event");
  EXPECT_EQ(std::next(pushed.begin()).key(), "reply");
  EXPECT_EQ(pushed["reply"], std::string(300, 'r'));
}

TEST_F(WorklistStoreTest, RetryIntervalsGrowWithTheAttemptsUpToSixAndThreeHundredSeconds) {
  struct Case {
    long long s;
    int failures;
    double ahead;
  };
  // The wait is the base interval times the attempts, counted up to 6, and at most 300 seconds: 10
  // x 9 failures stays at 10 x 6 = 60, and 100 x 7 would be 600 but stops at 300.
  const Case cases[] = {{10, 1, 10}, {10, 2, 20},   {10, 5, 50},   {10, 6, 60},
                        {10, 9, 60}, {100, 2, 200}, {100, 3, 300}, {100, 7, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + " x " + std::to_string(c.failures));
    // Storing S1 afresh drops the attempts of the previous case, so every case counts from zero.
    WorklistItem it = store_.queue(session("S1"));
    store_.mark_pending(it);
    // The order is looked up again for every failure, so the one passed in carries the current
    // number of attempts.
    for (int i = 0; i < c.failures; ++i) store_.mark_failed(store_.lookup("S1").value(), "no", c.s);
    ojson o = store_.lookup("S1").value();
    EXPECT_EQ(o["attempts"], c.failures);
    EXPECT_DOUBLE_EQ(o["next_retry"].get<double>(), 1767225600.0 + c.ahead);
  }
}

TEST_F(WorklistStoreTest, TheHistoryKeepsTheNewestFiveHundredEvents) {
  // Starts exactly at the cap, with E0 to E499, so a single further event must push out a single
  // old one.
  ojson full = ojson::parse(R"({"version": 1, "items": {}, "history": []})");
  for (int i = 0; i < 500; ++i)
    full["history"].push_back({{"event", "queued"}, {"sample_id", "E" + std::to_string(i)}});
  write_file(file(), dump_pretty(full));
  store_.queue(session("S1"));
  ojson h = store_.load()["history"];
  ASSERT_EQ(h.size(), 500u);
  // E0 made room for S1, so E499 moved from index 499 to 498.
  EXPECT_EQ(h.front()["sample_id"], "E1");
  EXPECT_EQ(h[498]["sample_id"], "E499");
  EXPECT_EQ(h.back()["sample_id"], "S1");
  // The item is built directly instead of being queued, so this step adds one event, not two, and
  // only E1 drops out.
  store_.mark_pending(session_worklist_item(session("S1"), "CBC", clock_));
  h = store_.load()["history"];
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.front()["sample_id"], "E2");
  EXPECT_EQ(h.back()["event"], "pending");
}

TEST_F(WorklistStoreTest, LookupTakesTheExactKeyElseTheFirstLooseMatchAndNeverAnEmptyOne) {
  // The order of storing matters: "S 001" and "S001" match each other loosely, and the earlier one
  // has to win when neither is exact.
  for (const char* id : {"S 001", "S001", "s-002", "...", "НАМУНА-7", "X_1"}) store_.queue(session(id));
  struct Case {
    const char* query;
    const char* found;  // nullptr: none
  };
  // Loose matching ignores case, blanks and hyphens, so "s-001" fits both "S 001" and "S001". A
  // query of punctuation alone has nothing left to compare and can match only exactly.
  const Case cases[] = {
      {"S001", "S001"},                                // exact beats the earlier loose match
      {"s-001", "S 001"},                              // loose: the first in file order
      {" S 001 ", "S 001"},                            // trimmed, then exact
      {"S002", "s-002"},    {"намуна 7", "НАМУНА-7"},  // any script
      {"x_1", "X_1"},                                  // the underscore is kept
      {"x1", nullptr},      {"...", "..."},            // exact still works
      {"---", nullptr},                                // nothing usable: no loose match with "..."
      {"", nullptr},        {"   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto o = store_.lookup(c.query);
    if (!c.found) {
      EXPECT_EQ(o, std::nullopt);
    } else {
      ASSERT_TRUE(o);
      EXPECT_EQ((*o)["sample_id"], c.found);
    }
  }
}

TEST_F(WorklistStoreTest, MembersThatAreNoObjectsAreNoOrders) {
  write_file(file(), R"({"version": 3, "items": {"A1": "x", "a-1": {"sample_id": "a-1"}}, "history": []})");
  // The exact key exists but holds no object, so the lookup goes on to the loose match. has_order
  // and mark_completed accept the exact key only and therefore find nothing.
  EXPECT_EQ(store_.lookup("A1").value()["sample_id"], "a-1");  // the text under A1 is skipped
  EXPECT_FALSE(store_.has_order("A1"));
  EXPECT_FALSE(store_.mark_completed("A1"));
  EXPECT_EQ(store_.load()["version"], 3);  // kept as read
}

// The store is read per result row and per query: the file is parsed again only when it changed,
// also when it changed without its size or time showing it.
TEST_F(WorklistStoreTest, TheFileIsParsedAgainOnlyWhenItChanged) {
  store_.queue(session("S1"));
  const std::size_t after_write = store_.parses();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_.has_order("S1"));
  EXPECT_EQ(store_.parses(), after_write);  // our own write is known without reading it back

  // Someone else rewrites it in place with the same size within the same second.
  std::string text = read_text(file());
  const auto stamp = fs::last_write_time(file());
  // The first match is the member name under items, the key has_order looks for. Its replacement
  // has the same length, so the file size stays the same.
  auto at = text.find("\"S1\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "\"T1\"");
  {
    // Opening for reading and writing overwrites the file without truncating it. With the time put
    // back below, only the content tells the change.
    std::ofstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
    out << text;
  }
  fs::last_write_time(file(), stamp);
  // This read notices the new bytes and parses once; the T1 reads after it reuse that copy, hence
  // exactly one parse more.
  EXPECT_FALSE(store_.has_order("S1"));
  EXPECT_TRUE(store_.has_order("T1"));
  const std::size_t after_edit = store_.parses();
  EXPECT_EQ(after_edit, after_write + 1);
  EXPECT_TRUE(store_.has_order("T1"));
  EXPECT_EQ(store_.parses(), after_edit);  // same bytes: not parsed again

  // Once the file is gone the copy in memory must not answer for it.
  fs::remove(file());
  EXPECT_FALSE(store_.has_order("T1"));
  EXPECT_TRUE(store_.load()["items"].empty());
}

TEST_F(WorklistStoreTest, EachFileHasOneStoreInTheProcess) {
  WorklistStore& a = worklist_store(tmp_.path / "x" / "vexal_analyzer_worklist.json");
  // The extra "." names the same file, so paths must be normalised before they are compared. Two
  // stores on one file would each keep a copy of their own.
  WorklistStore& b = worklist_store(tmp_.path / "x" / "." / "vexal_analyzer_worklist.json");
  WorklistStore& c = worklist_store(tmp_.path / "y" / "vexal_analyzer_worklist.json");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
}

}  // namespace
