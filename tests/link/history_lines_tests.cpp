// Which lines of the results history a start-up replays, and the session key read from a line.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "link/history_lines.hpp"
#include "test_support.hpp"

using namespace vx;

namespace {

std::string line(const std::string& sample, const std::string& code) {
  return R"({"sample_id": ")" + sample + R"(", "test_code": ")" + code + R"("})";
}

std::vector<std::string> replayed(const std::string& text, std::size_t window, HistoryLinesOutcome* outcome = nullptr) {
  TempDir tmp;
  const auto file = tmp.path / "vexal_results.jsonl";
  std::ofstream(file, std::ios::binary) << text;
  std::vector<std::string> out;
  HistoryLinesOutcome o = for_each_replay_line(file, window, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(o.read);
  if (outcome) *outcome = o;
  return out;
}

}  // namespace

TEST(HistoryLines, TheNewestLinesAndEveryEarlierLineOfTheirSessions) {
  const std::string a1 = line("A", "WBC"), b1 = line("B", "WBC"), a2 = line("A", "RBC"), c1 = line("C", "WBC"),
                    a3 = line("A", "HGB");
  HistoryLinesOutcome o;
  // The newest two lines name C and A: A's older lines come first, in file order; B's never.
  EXPECT_EQ(replayed(a1 + "\n" + b1 + "\n" + a2 + "\n" + c1 + "\n" + a3 + "\n", 2, &o),
            (std::vector<std::string>{a1, a2, c1, a3}));
  EXPECT_EQ(o.window, 2u);
  EXPECT_EQ(o.earlier, 2u);
}

// However long a reused sample id has come back, the earlier lines taken are at most as many as
// the window holds: the newest of them, in file order.
TEST(HistoryLines, EarlierLinesOfTheNewestSessionsAreBounded) {
  struct Case {
    const char* what;
    int lines, ids, window;
    std::size_t earlier;  // the earlier lines taken, which end where the window begins
  };
  const Case cases[] = {
      {"ids reused all the year", 2000, 10, 50, 50},
      {"fewer earlier lines than the window", 60, 10, 50, 10},
      {"every earlier session gone", 200, 200, 50, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += line("S" + std::to_string(i % c.ids), std::to_string(i)) + "\n";
    HistoryLinesOutcome o;
    std::vector<std::string> got = replayed(text, static_cast<std::size_t>(c.window), &o);
    std::vector<std::string> want;
    for (int i = c.lines - c.window - static_cast<int>(c.earlier); i < c.lines; ++i)
      want.push_back(line("S" + std::to_string(i % c.ids), std::to_string(i)));
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(o.window, static_cast<std::size_t>(c.window)) << c.what;
    EXPECT_EQ(o.earlier, c.earlier) << c.what;
  }
}

// A session's earlier line is looked for among the three windows of lines before the window, not
// further: the read at a start stays the same however long the history has grown.
TEST(HistoryLines, EarlierLinesAreLookedForOnlyAFewWindowsBack) {
  struct Case {
    int between;  // lines of other sessions between A's first line and the window
    std::size_t earlier;
  };
  const Case cases[] = {{0, 1}, {5, 1}, {6, 0}, {5000, 0}};
  for (const Case& c : cases) {
    std::string text = line("A", "first") + "\n";
    for (int i = 0; i < c.between; ++i) text += line("F" + std::to_string(i), "WBC") + "\n";
    text += line("Z", "WBC") + "\n" + line("A", "again") + "\n";
    HistoryLinesOutcome o;
    const std::vector<std::string> got = replayed(text, 2, &o);
    EXPECT_EQ(o.earlier, c.earlier) << c.between;
    EXPECT_EQ(got.front(), c.earlier ? line("A", "first") : line("Z", "WBC")) << c.between;
  }
}

TEST(HistoryLines, LinesEndOnlyAtLineFeeds) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t window;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no final line feed", "x\ny", 1, {"y"}},
      {"a final line feed starts no line", "x\ny\n", 1, {"y"}},
      {"empty lines count", "x\n\n\n", 2, {"", ""}},
      {"CR, U+2028 and form feed stay inside the line", "a\rb\u2028c\fd\r\ne", 2, {"a\rb\u2028c\fd\r", "e"}},
      {"a window larger than the file", "x\ny\n", 5, {"x", "y"}},
      {"an empty file", "", 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replayed(c.text, c.window), c.lines) << c.what;
  }
}

TEST(HistoryLines, LinesLongerThanABlockAndManyBlocks) {
  // Lines cut by the reader's 1 MiB blocks come whole.
  const std::string big = line("A", std::string(1500000, 'x'));
  std::string text;
  for (int i = 0; i < 3; ++i) text += big + "\n";
  text += line("B", "WBC") + "\n";
  EXPECT_EQ(replayed(text, 2), (std::vector<std::string>{big, big, big, line("B", "WBC")}));
  // The earlier lines are looked for from the window backwards, over the same block edges, to
  // the file's first line (after an empty one here).
  const std::string first = line("A", "first"), other = line("C", std::string(1100000, 'y'));
  text = "\n" + first + "\n" + other + "\n" + big + "\n" + other + "\n" + big + "\n" + line("B", "WBC") + "\n";
  HistoryLinesOutcome o;
  EXPECT_EQ(replayed(text, 2, &o), (std::vector<std::string>{first, big, big, line("B", "WBC")}));
  EXPECT_EQ(o.earlier, 2u);
}

TEST(HistoryLines, InvalidUtf8IsDropped) {
  std::string scratch;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Ali\xffjon", "Alijon"},
      {"\xe2\x82", ""},  // cut short
      {"\xc0\xaf"
       "A",
       "A"},                                                         // overlong
      {"\xed\xa0\x80z", "z"},                                        // a surrogate
      {"O\xe2\x80\x98g\xe2\x80\x98", "O\xe2\x80\x98g\xe2\x80\x98"},  // valid, kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(drop_invalid_utf8(c.in, scratch)), c.out) << c.in;
  }
  EXPECT_EQ(replayed(R"({"sample_id": "S)"
                     "\xff"
                     R"(1"})"
                     "\n",
                     1),
            (std::vector<std::string>{R"({"sample_id": "S1"})"}));
}

TEST(HistoryLines, SessionKeyOfALine) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"sample id", R"({"sample_id": " S1 ", "patient_id": "P1"})", "S1"},
      {"patient id without a sample id", R"({"sample_id": "  ", "patient_id": "P1"})", "P1"},
      {"a number as the sample id", R"({"sample_id": 123})", "123"},
      {"source and control id", R"({"source_addr": " 10.0.0.5:7000 ", "message_control_id": "M9"})",
       "10.0.0.5:7000-M9"},
      {"named after the time of grouping", R"({"source_addr": "10.0.0.5:7000"})", std::nullopt},
      {"no ids: named after its own time stamp",
       R"({"source_addr": "10.0.0.5:7000", "message_control_id": "", "timestamp": "2026-01-01 12:00:05"})",
       "10.0.0.5:7000-20260101_120005"},
      {"a time stamp without digits", R"({"source_addr": "10.0.0.5:7000", "timestamp": "-"})", std::nullopt},
      {"the last of a repeated key", R"({"sample_id": "A", "sample_id": "B"})", "B"},
      {"nested records of other fields", R"({"extra": {"sample_id": "X"}, "sample_id": "S"})", "S"},
      {"an array", R"([{"sample_id": "S1"}])", std::nullopt},
      {"damaged", R"({"sample_id": "S1")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_line_key(c.line), c.key) << c.what;
  }
}

TEST(HistoryLines, AMissingFileIsNotRead) {
  TempDir tmp;
  int calls = 0;
  EXPECT_FALSE(for_each_replay_line(tmp.path / "none.jsonl", 10, [&](std::string_view) { ++calls; }).read);
  EXPECT_EQ(calls, 0);
}

TEST(HistoryLines, ALineReadsAsTheGeneralParserReadsIt) {
  const std::string lines[] = {
      R"({"sample_id": "S1", "value": "5.5"})",
      R"(  {"a":"1","b" : "2"}  )",
      "{\"a\": \"tab\\there\", \"b\": \"\\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\"}\r",
      R"({"name": "\u0041li \u2018x\u2019 \ud83d\ude00"})",
      "{\"name\": \"O\xe2\x80\x98g\xe2\x80\x98il\"}",
      R"({})",
      R"({"a": "1", "a": "2"})",            // repeated key
      R"({"n": 5, "b": true, "z": null})",  // not only texts
      R"({"nested": {"x": "1"}})",
      R"({"a": "\ud800"})",  // a lone surrogate
      R"({"a": "\udc00x"})",
      R"({"a": "\x"})",         // no such escape
      "{\"a\": \"raw\ttab\"}",  // a control character in a text
      R"({"a": "1"} x)",
      R"({"a": "1",})",
      R"({"a" "1"})",
      R"(["a"])",
      R"("text")",
      "",
  };
  for (const std::string& l : lines) {
    ojson general = ojson::parse(l, nullptr, false);
    const bool object = !general.is_discarded() && general.is_object();
    ojson direct;
    ASSERT_EQ(parse_history_line(l, direct), object) << l;
    if (object) {
      EXPECT_EQ(direct.dump(), general.dump()) << l;
    }
  }
}

// Records come from a reader thread in batches: all of them, in file order, the lines that are no
// object passed over; an exception from the caller's side stops the reader and comes out.
TEST(HistoryLines, RecordsComeInFileOrderAndTheCallersExceptionEndsTheReading) {
  TempDir tmp;
  const auto file = tmp.path / "vexal_results.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      out << line("S" + std::to_string(i % 7), std::to_string(i)) << "\n";
      if (i % 500 == 0) out << "[1, 2]\n{not json\n\n";
    }
  }
  std::vector<std::string> codes;
  HistoryLinesOutcome o = for_each_replay_record(
      file, 100000, [&](ojson&& record) { codes.push_back(record["test_code"].get<std::string>()); });
  EXPECT_TRUE(o.read);
  EXPECT_EQ(o.window, 3018u);  // every line is in the window; the records are the objects only
  ASSERT_EQ(codes.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(codes[static_cast<std::size_t>(i)], std::to_string(i));

  // The reader's own look comes first, off the calling thread; one that throws loses nothing and
  // says so in the log.
  std::mutex log_mutex;
  std::map<std::string, int> logged;
  set_log_echo(false);
  set_log_observer([&](std::string_view, std::string_view msg) {
    std::lock_guard lock(log_mutex);
    ++logged[std::string(msg)];
  });
  std::atomic<int> looked{0};
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  std::size_t passed = 0;
  for_each_replay_record(
      file, 100000, [&](ojson&&) { ++passed; },
      [&](const ojson&) {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        if (++looked % 2 == 0) throw std::runtime_error("look failed");
      });
  EXPECT_EQ(looked.load(), 3000);
  EXPECT_TRUE(elsewhere.load());
  EXPECT_EQ(passed, 3000u);

  // What the reader prepares comes with its own record; one that throws gives null.
  std::size_t paired = 0, nulls = 0;
  for_each_replay_record(
      file, 100000,
      [&](ojson&& record, ojson&& prepared) {
        if (prepared.is_null())
          ++nulls;
        else if (prepared == record["test_code"])
          ++paired;
      },
      {},
      [&](const ojson& record) -> ojson {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        if (record["test_code"] == "7") throw std::runtime_error("prepare failed");
        return record["test_code"];
      });
  EXPECT_EQ(paired, 2999u);
  EXPECT_EQ(nulls, 1u);
  EXPECT_TRUE(elsewhere.load());
  set_log_observer(nullptr);
  EXPECT_EQ(logged, (std::map<std::string, int>{
                        {"looking ahead at a line of the results history failed: look failed", 1500},
                        {"preparing a line of the results history failed: prepare failed", 1},
                    }));

  int taken = 0;
  EXPECT_THROW(for_each_replay_record(file, 100000,
                                      [&](ojson&&) {
                                        if (++taken == 700) throw std::runtime_error("stop");
                                      }),
               std::runtime_error);
  EXPECT_EQ(taken, 700);
  EXPECT_FALSE(for_each_replay_record(tmp.path / "none.jsonl", 10, [](ojson&&) {}).read);
}

namespace {

// The replayed lines by their rule, from the whole file read at once: the newest `window` lines,
// and before them the newest `window` earlier lines of their sessions among the lines of three
// windows before it, in file order.
std::vector<std::string> replayed_from_the_whole_file(const std::string& text, std::size_t window) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(begin, lf - begin));
    begin = lf + 1;
  }
  std::string scratch;
  auto clean = [&](const std::string& l) { return std::string(drop_invalid_utf8(l, scratch)); };
  const std::size_t start = lines.size() > window ? lines.size() - window : 0;
  std::set<std::string> keys;
  for (std::size_t i = start; i < lines.size(); ++i)
    if (auto k = history_line_key(clean(lines[i]))) keys.insert(*k);
  std::vector<std::size_t> earlier;
  for (std::size_t i = start; i-- > 0 && earlier.size() < window && start - i <= kEarlierLookBack * window;)
    if (auto k = history_line_key(clean(lines[i])); k && keys.count(*k)) earlier.push_back(i);
  std::vector<std::string> out;
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) out.push_back(clean(lines[*it]));
  for (std::size_t i = start; i < lines.size(); ++i) out.push_back(clean(lines[i]));
  return out;
}

}  // namespace

// Reading from the end gives the lines a read of the whole file gives, over lines of every kind a
// history may hold: the writer's, others with escapes, numbers, control bytes or broken UTF-8 in
// them, and lines that are no object; sessions that come back after many others, or never.
TEST(HistoryLines, ReadingFromTheEndGivesWhatTheWholeFileGives) {
  const std::string pad(700, 'x');  // lines long enough that the file spans several read blocks
  auto writer = [&](const std::string& sample, const std::string& patient, const std::string& control,
                    const std::string& stamp, const std::string& raw) {
    return R"({"timestamp": ")" + stamp + R"(", "protocol": "HL7", "source_addr": "10.0.0.5:7000", "sample_id": ")" +
           sample + R"(", "patient_id": ")" + patient + R"(", "patient_name": "Алиев Ғани", "raw_line": ")" + raw +
           R"(", "message_control_id": ")" + control + R"("})";
  };
  std::string text;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  for (int i = 0; i < 6000; ++i) {
    const std::string id = std::to_string(next() % 400);  // sessions come back now and then
    switch (next() % 14) {
      case 0: text += writer("", "P" + id, "M" + id, "2026-01-01 10:00:00", pad); break;
      case 1: text += writer(" ", "", "M" + id, "2026-01-01 10:00:00", pad); break;
      case 2: text += writer("", "", "", "2026-01-01 10:00:0" + std::to_string(next() % 10), pad); break;
      case 3: text += writer("", "", "", "-", pad); break;  // named after the time of grouping
      case 4:                                               // an escaped quote that looks like another sample id
        text += writer("S" + id, "", "", "t", R"(x\", \"sample_id\": \"S1)");
        break;
      case 5: text += R"({"sample_id": )" + id + R"(, "raw_line": ")" + pad + R"("})"; break;
      case 6: text += R"({"sample_id": "S)" + id + "\t" + R"(", "raw_line": "tab"})"; break;  // a raw control byte
      case 7: text += R"({"sample_id": "S)" + id + "\xff" + R"("})"; break;                   // broken UTF-8 in the id
      case 8:
        text += R"({ "sample_id" : "S)" + id + R"(" , "sample_id":"S)" + std::to_string(next() % 400) + "\" }\r";
        break;
      case 9: text += R"({"extra": {"sample_id": "X"}, "sample_id": "S)" + id + R"("})"; break;
      case 10: text += i % 3 ? "" : R"([{"sample_id": "S1"}])"; break;
      case 11: text += R"({"sample_id": "S)" + id + R"(", "value": "5)"; break;  // damaged
      default: text += writer("S" + id, "P" + id, "M" + id, "2026-01-01 10:00:00", pad); break;
    }
    text += '\n';
  }
  ASSERT_GT(text.size(), 2u << 20);
  for (const std::size_t window : {1u, 7u, 100u, 1000u, 5999u, 6000u, 20000u}) {
    SCOPED_TRACE(window);
    const std::vector<std::string> got = replayed(text, window);
    const std::vector<std::string> expected = replayed_from_the_whole_file(text, window);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  // Without the last line feed, the last line is whole all the same.
  text += writer("S1", "", "", "t", "last");
  EXPECT_TRUE(replayed(text, 50) == replayed_from_the_whole_file(text, 50));
}
