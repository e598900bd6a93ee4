/*
 * Checks where stored data goes, how JSON is written and read back, and how queued events are
 * handed out in bounded batches. The tests that touch the disk each build their own TempDir, so
 * folder contents and leftovers can be checked exactly. The JSON tests compare whole texts,
 * because key order, spacing and unescaped letters are part of the stored form. The queue test
 * takes one bounded batch and then drains the rest, to show that nothing is lost or reordered.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/data_dir.hpp"
#include "common/json_io.hpp"
#include "common/records.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

TEST(DataDirectory, FirstStartCreatesFolders) {
  TempDir tmp;
  DataDir d = data_dir_for(tmp.path, false);
  EXPECT_EQ(d.root, tmp.path / "vexal_lis_data");
  d.create();
  for (auto sub : {"raw_messages", "attachments", "logs"}) EXPECT_TRUE(fs::is_directory(d.root / sub)) << sub;
  d.create();  // existing folders are fine
}

// With the packaged flag set, the folder passed in has no part in the result; the environment
// decides. LOCALAPPDATA is unset before the second check so that HOME alone can give the root.
TEST(DataDirectory, PackagedLocation) {
  TempDir tmp;
  setenv("LOCALAPPDATA", tmp.path.c_str(), 1);
  EXPECT_EQ(data_dir_for("/opt/x", true).root, tmp.path / "VexalLIS" / "vexal_lis_data");
  unsetenv("LOCALAPPDATA");
  setenv("HOME", tmp.path.c_str(), 1);
  EXPECT_EQ(data_dir_for("/opt/x", true).root, tmp.path / "VexalLIS" / "vexal_lis_data");
}

TEST(JsonFiles, AtomicWriteKeepsOrderAndText) {
  TempDir tmp;
  ojson j;
  j["z"] = "Ўзбек";
  j["a"] = 1;
  write_json_atomic(tmp.path / "s.json", j);
  auto r = read_json_file(tmp.path / "s.json");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->dump(), j.dump());
  // The file is indented by two spaces, keeps z before a as inserted, leaves Cyrillic unescaped
  // and ends without a line break.
  EXPECT_EQ(read_text(tmp.path / "s.json"), "{\n  \"z\": \"Ўзбек\",\n  \"a\": 1\n}");
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(JsonFiles, DamagedFileIsReportedAndMovedAside) {
  TempDir tmp;
  fs::path p = tmp.path / "s.json";
  std::ofstream(p) << "{not json";
  auto r = read_json_file(p);
  // Damage is reported in the result, not thrown: existed is true, value is empty and error holds
  // a text.
  EXPECT_TRUE(r.existed);
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.error.empty());
  fs::path bad = move_aside_bad(p);
  EXPECT_FALSE(fs::exists(p));
  // Only the start of the new name is fixed here; the old content must survive under it unchanged.
  EXPECT_TRUE(bad.filename().string().starts_with("s.json.bad-"));
  EXPECT_EQ(read_text(bad), "{not json");
}

// The line break inside the value is written as an escape, so one record stays on one line.
TEST(JsonFiles, HistoryLineLayout) {
  ojson j;
  j["a"] = "x\ny";
  j["b"] = "Алиев";
  j["c"] = ojson::array({1, 2});
  EXPECT_EQ(dump_line(j), "{\"a\": \"x\\ny\", \"b\": \"Алиев\", \"c\": [1, 2]}");
}

// Defaults set the key order and stored values replace theirs in place: a becomes 9 but stays
// first, b keeps 2, and the unknown c goes last. A stored value that is not an object changes
// nothing.
TEST(JsonFiles, DefaultsMergeUnderStoredKeys) {
  ojson d = {{"a", 1}, {"b", 2}};
  ojson s = {{"c", 3}, {"a", 9}};
  EXPECT_EQ(merge_defaults(d, s).dump(), R"({"a":9,"b":2,"c":3})");
  EXPECT_EQ(merge_defaults(d, ojson::array()).dump(), d.dump());
}

// A store is read as the general parser reads it: the same document, key order and repeated
// keys alike, in objects small and large; the same texts refused, with the parser's message.
TEST(JsonFiles, StoresReadAsTheGeneralParserReadsThem) {
  std::string large = "{";
  // Keys repeat after 250 entries, so k0 to k49 come twice: i = 253 writes k3 again, and the tail
  // adds a third k3 whose own object repeats a.
  for (int i = 0; i < 300; ++i) large += "\"k" + std::to_string(i % 250) + "\": " + std::to_string(i) + ", ";
  large += "\"k3\": {\"a\": [1, 2.5, -3, true, null, \"\\u00e9\"], \"a\": {}}, \"z\": []}";
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": {"y": [1, {"x": null}], "x": "t"}, "b": 2})",
      R"([1, "two", {"k": false}, [], {}])",
      R"("only a text")",
      "  42  ",
      R"({"d": 1.5e3, "u": 18446744073709551615, "n": -9223372036854775808, "s": "Алиев Ғани"})",
      large,
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    EXPECT_EQ(parse_json_text(t).dump(), ojson::parse(t).dump());
  }
  // In order: no text, an unclosed object, a trailing comma, two documents, a byte that is not
  // UTF-8 inside a string, and a cut-off literal.
  const std::vector<std::string> refused = {"", "{", R"({"a": 1,})", "[1] [2]", "{\"a\": \"\xff\"}", "nul"};
  for (const auto& t : refused) {
    SCOPED_TRACE(t);
    std::string expected;
    try {
      ojson parsed = ojson::parse(t);
      ADD_FAILURE() << parsed.dump();
    } catch (const std::exception& e) {
      expected = e.what();
    }
    // Still empty if the general parser accepted the text, which leaves no message to compare
    // with.
    ASSERT_FALSE(expected.empty());
    try {
      ojson read = parse_json_text(t);
      ADD_FAILURE() << read.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(Records, ResultItemRoundTripInFieldOrder) {
  ResultItem it;
  it.timestamp = "t";
  it.protocol = "HL7";
  it.message_control_id = "42";
  ojson j = it;
  ASSERT_EQ(j.size(), 16u);
  auto names = ResultItem::field_names();
  std::size_t i = 0;
  for (auto k = j.begin(); k != j.end(); ++k) EXPECT_EQ(k.key(), names[i++]);
  ResultItem back = j.get<ResultItem>();
  EXPECT_EQ(back, it);
  // Reading is lenient: a number becomes its text, null becomes an empty string, and absent fields
  // are accepted.
  ResultItem partial = ojson{{"value", 5}, {"unit", nullptr}}.get<ResultItem>();
  EXPECT_EQ(partial.value, "5");
  EXPECT_EQ(partial.unit, "");
}

// A pass's take stops at the event bound, or before the next event once the results taken reach
// their bound; whatever is left stays queued in its order.
TEST(UiQueueTake, StopsAtTheEventBoundOrOnceTheResultsReachTheirs) {
  // One event carrying n results; the results bound counts these, while the event bound counts the
  // event once.
  auto results = [](std::size_t n) { return results_event(std::vector<ojson>(n, ojson::object())); };
  auto log = [](const char* line) { return UiEvent(LogEvent::of(line)); };
  struct Case {
    const char* what;
    std::vector<UiEvent> queued;
    std::size_t max_events, max_results;
    std::vector<std::string> taken;  // kinds, oldest first
  };
  // The results bound is tested before an event is taken, not after. With chunks of 3, 4 and 1 and
  // a bound of 5, the total is 3 before the second chunk, so it is taken whole; at 7 the third
  // stays queued.
  const Case cases[] = {
      {"few results: the event bound",
       {log("a"), results(2), log("b"), PacketEvent{}},
       3,
       100,
       {"log", "results", "log"}},
      {"the bound reached inside a chunk: the chunk is taken whole",
       {results(3), results(4), results(1)},
       10,
       5,
       {"results", "results"}},
      {"the bound reached exactly: nothing more, not even a log",
       {results(3), results(2), log("x")},
       10,
       5,
       {"results", "results"}},
      {"single results count one each", {results(1), results(1), log("x"), results(1)}, 10, 2, {"results", "results"}},
      {"a first chunk over the bound is still taken", {results(9), log("x")}, 10, 5, {"results"}},
      {"an empty results event counts none", {results(0), results(1), log("x")}, 10, 1, {"results", "results"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UiQueue q;
    // The queue gets a copy, as the case's own events are compared with the leftovers below.
    std::vector<UiEvent> in = c.queued;
    q.put_all(in);
    std::vector<std::string> kinds;
    for (const UiEvent& e : q.take(c.max_events, c.max_results)) kinds.push_back(event_kind(e));
    EXPECT_EQ(kinds, c.taken);
    EXPECT_EQ(q.size(), c.queued.size() - c.taken.size());
    auto rest = q.take(SIZE_MAX);
    // Must stop on a mismatch, since the loop below indexes the case's events by the position in
    // rest.
    ASSERT_EQ(rest.size(), c.queued.size() - c.taken.size());
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_TRUE(rest[i] == c.queued[c.taken.size() + i]) << i;
  }
  UiQueue empty;
  EXPECT_TRUE(empty.take(10, 5).empty());
}
