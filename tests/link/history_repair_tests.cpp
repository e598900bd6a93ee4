// The start-up mending of what a killed run leaves: the history files written as a kill leaves
// them (a line cut short, a CSV a drain behind), and the stores' temporary files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <unistd.h>

#include "common/data_dir.hpp"
#include "common/log.hpp"
#include "common/records.hpp"
#include "link/history_repair.hpp"
#include "link/result_files.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vx;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

std::string csv_header() {
  std::string h = kBom;
  for (const auto& n : result_csv_headers()) h += (h.size() > kBom.size() ? "," : "") + n;
  return h + "\r\n";
}

// Distinct results unless `same`: one value per line, a comma and a line break in some to show
// the CSV's quoting survives the round trip.
ResultItem item(int i, bool same = false) {
  ResultItem it =
      hl7_result_item("S" + std::to_string(same ? 0 : i / 3), "WBC", same ? "5.0" : std::to_string(i) + ".5");
  it.timestamp = "2026-03-01 08:00:00";
  it.source_addr = "10.0.0.5:700";
  if (!same && i % 4 == 1) it.reference_range = "4,0-10,0";
  if (!same && i % 5 == 2) it.raw_line = "OBX|1|NM|WBC\r\nnote";
  return it;
}

std::string jsonl_of(int from, int to, bool same = false) {
  std::string out;
  for (int i = from; i < to; ++i) append_jsonl_line(out, item(i, same));
  return out;
}
std::string rows_of(int from, int to, bool same = false) {
  std::string out;
  for (int i = from; i < to; ++i) append_csv_row(out, item(i, same));
  return out;
}

void write_bytes(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::vector<fs::path> side_files(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(stem + ".torn-", 0) == 0) out.push_back(e.path());
  return out;
}

struct HistoryRepairTest : ::testing::Test {
  TempDir tmp;
  DataDir dd{tmp.path};
  void SetUp() override { set_log_echo(false); }
};

struct Case {
  const char* name;
  std::string jsonl, csv;  // as the kill left them
  std::string jsonl_after, csv_after;
  std::string jsonl_torn, csv_torn;  // what was set aside ("" when nothing)
  std::size_t added;
  bool closed = false;
  bool unmatched = false;
};

}  // namespace

TEST_F(HistoryRepairTest, KilledRunsLeaveFilesThatAreMendedToAgree) {
  const std::string torn_line = R"({"timestamp": "2026-03-01 08:00:00", "protocol": "HL7", "sour)";
  const std::string whole = jsonl_of(0, 10), whole_rows = csv_header() + rows_of(0, 10);
  const std::string last_row = rows_of(9, 10);
  const std::string unknown_rows = csv_header() + rows_of(100, 104);
  const std::vector<Case> cases = {
      {"level already", whole, whole_rows, whole, whole_rows, "", "", 0},
      {"csv a drain behind", whole, csv_header() + rows_of(0, 7), whole, whole_rows, "", "", 3},
      {"jsonl line cut short", whole + torn_line, whole_rows, whole, whole_rows, torn_line, "", 0},
      {"both cut short, csv behind", whole + torn_line, csv_header() + rows_of(0, 6) + last_row.substr(0, 20), whole,
       whole_rows, torn_line, last_row.substr(0, 20), 4},
      {"last line whole but its line feed", whole.substr(0, whole.size() - 1), csv_header() + rows_of(0, 9), whole,
       whole_rows, "", "", 1, true},
      {"a last line that is no record", whole + "\x01garbage\n", whole_rows, whole, whole_rows, "\x01garbage\n", "", 0},
      {"csv with no row yet", jsonl_of(0, 3), "", jsonl_of(0, 3), csv_header() + rows_of(0, 3), "", "", 3},
      {"csv header only", jsonl_of(0, 3), csv_header(), jsonl_of(0, 3), csv_header() + rows_of(0, 3), "", "", 3},
      // Repeated identical results: the end is placed by several rows, not by the last alone.
      {"identical results", jsonl_of(0, 20, true), csv_header() + rows_of(0, 18, true), jsonl_of(0, 20, true),
       csv_header() + rows_of(0, 20, true), "", "", 2},
      // A CSV that is no copy of this JSONL (its rows ahead, or another history): nothing is added.
      {"csv of other results", whole, unknown_rows, whole, unknown_rows, "", "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path);
    fs::create_directories(tmp.path);
    write_bytes(dd.results_jsonl(), c.jsonl);
    if (!c.csv.empty()) write_bytes(dd.results_csv(), c.csv);
    const HistoryRepair r = repair_history_files(dd, true);
    EXPECT_EQ(read_text(dd.results_jsonl()), c.jsonl_after);
    EXPECT_EQ(read_text(dd.results_csv()), c.csv_after);
    EXPECT_EQ(r.csv_rows_added, c.added);
    EXPECT_EQ(r.jsonl_line_closed, c.closed);
    EXPECT_EQ(r.csv_unmatched, c.unmatched);
    const auto jsides = side_files(tmp.path, "vexal_results.jsonl");
    const auto csides = side_files(tmp.path, "vexal_results.csv");
    ASSERT_EQ(jsides.size(), c.jsonl_torn.empty() ? 0u : 1u);
    ASSERT_EQ(csides.size(), c.csv_torn.empty() ? 0u : 1u);
    if (!jsides.empty()) {
      EXPECT_EQ(read_text(jsides[0]), c.jsonl_torn);
      EXPECT_EQ(r.jsonl_torn, jsides[0]);
    }
    if (!csides.empty()) {
      EXPECT_EQ(read_text(csides[0]), c.csv_torn);
    }
    // A second start finds nothing more to do.
    const HistoryRepair again = repair_history_files(dd, true);
    EXPECT_EQ(again.csv_rows_added, 0u);
    EXPECT_TRUE(again.jsonl_torn.empty() && again.csv_torn.empty());
    EXPECT_EQ(read_text(dd.results_csv()), c.csv_after);
  }
}

// With the CSV switched off (or the JSONL), the torn line still goes aside but no row is added.
TEST_F(HistoryRepairTest, WithoutLevellingOnlyTheTornLineGoesAside) {
  write_bytes(dd.results_jsonl(), jsonl_of(0, 5) + "{\"timest");
  write_bytes(dd.results_csv(), csv_header() + rows_of(0, 2));
  const HistoryRepair r = repair_history_files(dd, false);
  EXPECT_EQ(read_text(dd.results_jsonl()), jsonl_of(0, 5));
  EXPECT_EQ(read_text(dd.results_csv()), csv_header() + rows_of(0, 2));
  EXPECT_FALSE(r.jsonl_torn.empty());
  EXPECT_EQ(r.csv_rows_added, 0u);
}

TEST_F(HistoryRepairTest, MissingOrEmptyFilesAreLeftAlone) {
  HistoryRepair r = repair_history_files(dd, true);
  EXPECT_FALSE(fs::exists(dd.results_jsonl()));
  EXPECT_FALSE(fs::exists(dd.results_csv()));
  write_bytes(dd.results_jsonl(), "");
  r = repair_history_files(dd, true);
  EXPECT_EQ(r.csv_rows_added, 0u);
  EXPECT_FALSE(r.csv_unmatched);
  EXPECT_FALSE(fs::exists(dd.results_csv()));
}

// A gigabyte of history ahead of the last lines (a hole, so the test writes little): only the
// files' ends are read, so the mending takes no longer than for a small file.
TEST_F(HistoryRepairTest, AGigabyteHistoryIsMendedFromItsEnd) {
  constexpr off_t kGiB = off_t{1} << 30;
  auto with_hole = [](const fs::path& p, const std::string& tail) {
    write_bytes(p, "");
    fs::resize_file(p, static_cast<std::uintmax_t>(kGiB));
    std::ofstream(p, std::ios::binary | std::ios::app) << "\n" << tail;
  };
  with_hole(dd.results_jsonl(), jsonl_of(0, 40) + "{\"time");
  with_hole(dd.results_csv(), rows_of(0, 35));
  const auto t0 = std::chrono::steady_clock::now();
  const HistoryRepair r = repair_history_files(dd, true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.csv_rows_added, 5u);
  EXPECT_FALSE(r.jsonl_torn.empty());
  EXPECT_EQ(fs::file_size(dd.results_jsonl()), static_cast<std::uintmax_t>(kGiB) + 1 + jsonl_of(0, 40).size());
  EXPECT_EQ(fs::file_size(dd.results_csv()), static_cast<std::uintmax_t>(kGiB) + 1 + rows_of(0, 40).size());
  EXPECT_LT(ms, 2000);
  std::printf("mending a 1 GiB history took %lld ms\n", static_cast<long long>(ms));
}

TEST_F(HistoryRepairTest, TheStoresTemporaryFilesOfAnEarlierRunAreRemoved) {
  const std::vector<std::string> left = {"vexal_patient_workspace.json.tmp-4711-00ff00ff00ff00ff",
                                         "vexal_lis_config.json.tmp-1-2", "vexal_analyzer_worklist.json.tmp-9-abc",
                                         "vexal_parameter_profiles.json.tmp-3-d",
                                         "vexal_dudovaziva_prefs.json.tmp-5-e"};
  const std::vector<std::string> kept = {"vexal_patient_workspace.json", "vexal_results.jsonl.tmp-1-2", "notes.tmp-1",
                                         "vexal_lis_config.json.bad-20260101_000000_000000",
                                         "vexal_results.jsonl.torn-20260101_000000_000000"};
  for (const auto& n : left) write_bytes(tmp.path / n, "{\"half\": ");
  for (const auto& n : kept) write_bytes(tmp.path / n, "x");
  fs::create_directories(tmp.path / "vexal_v24_ui_prefs.json.tmp-folder");
  EXPECT_EQ(remove_store_temporaries(dd), static_cast<int>(left.size()));
  for (const auto& n : left) EXPECT_FALSE(fs::exists(tmp.path / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(tmp.path / n)) << n;
  EXPECT_TRUE(fs::is_directory(tmp.path / "vexal_v24_ui_prefs.json.tmp-folder"));
}
