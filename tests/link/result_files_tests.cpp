#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

#include "common/file_hash.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/manual_clock.hpp"
#include "common/records.hpp"
#include "link/result_files.hpp"
#include "link/file_limit.hpp"
#include "link/stream_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

using namespace std::string_literals;

namespace {

void write_all(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

vx::ResultItem sample_item(std::string value = "7.5") {
  vx::ResultItem it;
  it.timestamp = "2026-01-01 08:00:00";
  it.protocol = "HL7";
  it.source_addr = "192.168.1.5:5000";
  it.sample_id = "S100";
  it.patient_id = "P7";
  it.patient_name = "Иванов Ali";
  it.test_code = "WBC";
  it.test_name = "WBC";
  it.value = std::move(value);
  it.unit = "10^9/L";
  it.raw_line = "OBX|1|NM|WBC||7.5";
  it.message_control_id = "42";
  return it;
}

vx::ojson as_json(const vx::ResultItem& it) {
  vx::ojson j;
  to_json(j, it);
  return j;
}

const std::string kHeader =
    "timestamp,protocol,source_addr,sample_id,patient_id,patient_name,test_code,test_name,value,unit,"
    "reference_range,abnormal_flag,status,raw_line,attachment_path,message_control_id\r\n";

// Pins the clock far ahead of every earlier stamp, so the next compact_ts() is exactly that second.
class PinnedStamp {
 public:
  PinnedStamp() {
    static std::time_t next = 7258118400;  // 2200-01-01, after any stamp taken so far
    t_ = next;
    next += 3600;
    clock_ = std::make_unique<vx::ManualClock>(std::chrono::system_clock::from_time_t(t_));
    vx::set_global_clock(clock_.get());
  }
  ~PinnedStamp() { vx::set_global_clock(nullptr); }
  std::string stamp() const {
    std::tm tm{};
    localtime_r(&t_, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S_000000", &tm);
    return buf;
  }

 private:
  std::time_t t_;
  std::unique_ptr<vx::ManualClock> clock_;
};

}  // namespace

TEST(ResultFiles, CsvStartsWithMarkAndOneHeaderThenCrLfRows) {
  TempDir dir;
  const auto headers = vx::result_csv_headers();
  ASSERT_EQ(headers.size(), 16u);
  fs::path csv = dir.path / "vexal_results.csv";
  vx::append_csv(csv, as_json(sample_item()), headers);
  vx::append_csv(csv, as_json(sample_item("8")), headers);
  const std::string row1 =
      "2026-01-01 08:00:00,HL7,192.168.1.5:5000,S100,P7,Иванов Ali,WBC,WBC,7.5,10^9/L,,,,OBX|1|NM|WBC||7.5,,42\r\n";
  const std::string row2 = vx::replace_all(row1, ",7.5,", ",8,");
  EXPECT_EQ(read_text(csv), "\xEF\xBB\xBF" + kHeader + row1 + row2);

  // An existing empty file gets the header too; a non-empty one never gets a second.
  fs::path empty = dir.path / "empty.csv";
  write_all(empty, "");
  vx::append_csv_rows(empty, {nullptr}, headers);
  EXPECT_EQ(read_text(empty), "");
  vx::ojson a = as_json(sample_item()), b = as_json(sample_item("8"));
  vx::append_csv_rows(empty, {&a, &b}, headers);
  EXPECT_EQ(read_text(empty), "\xEF\xBB\xBF" + kHeader + row1 + row2);
  vx::ensure_csv_header(empty, headers);
  EXPECT_EQ(read_text(empty), "\xEF\xBB\xBF" + kHeader + row1 + row2);
}

TEST(ResultFiles, CsvQuotesOnlyWhatNeedsIt) {
  const std::vector<std::string> headers = {"a", "b", "c", "d", "e", "missing"};
  vx::ojson row = {{"a", "x,y"}, {"b", "say \"hi\""}, {"c", "two\nlines"}, {"d", "cr\r"}, {"e", "plain ; text"}};
  EXPECT_EQ(vx::csv_row(row, headers), "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",plain ; text,\r\n");
}

TEST(ResultFiles, JsonLineKeepsFieldOrderSeparatorsAndText) {
  TempDir dir;
  fs::path jl = dir.path / "vexal_results.jsonl";
  vx::append_jsonl(jl, as_json(sample_item("a\nb")));
  const std::string line =
      "{\"timestamp\": \"2026-01-01 08:00:00\", \"protocol\": \"HL7\", \"source_addr\": \"192.168.1.5:5000\", "
      "\"sample_id\": \"S100\", \"patient_id\": \"P7\", \"patient_name\": \"Иванов Ali\", \"test_code\": \"WBC\", "
      "\"test_name\": \"WBC\", \"value\": \"a\\nb\", \"unit\": \"10^9/L\", \"reference_range\": \"\", "
      "\"abnormal_flag\": \"\", \"status\": \"\", \"raw_line\": \"OBX|1|NM|WBC||7.5\", \"attachment_path\": \"\", "
      "\"message_control_id\": \"42\"}\n";
  EXPECT_EQ(read_text(jl), line);
  vx::ojson a = as_json(sample_item("a\nb"));
  vx::append_jsonl_lines(jl, {&a, &a});
  EXPECT_EQ(read_text(jl), line + line + line);
}

TEST(ResultFiles, RawCaptureNameAndNoOverwrite) {
  TempDir dir;
  PinnedStamp pin;
  const std::string stem = "HL7_192.168.1.5_5000_" + pin.stamp();
  write_all(dir.path / (stem + ".bin"), "older");
  write_all(dir.path / (stem + "_1.bin"), "older too");
  fs::path p = vx::save_raw_message(dir.path, "HL7", "192.168.1.5:5000", std::string("\x0bMSH|\x00\x1c\r", 9));
  EXPECT_EQ(p, fs::absolute(dir.path / (stem + "_2.bin")));
  EXPECT_EQ(read_text(p), std::string("\x0bMSH|\x00\x1c\r", 9));
  EXPECT_EQ(read_text(dir.path / (stem + ".bin")), "older");
  EXPECT_EQ(read_text(dir.path / (stem + "_1.bin")), "older too");
  // A second save in a later microsecond gets its own name.
  fs::path q = vx::save_raw_message(dir.path, "ASTM", "10.0.0.1:4001", "x");
  EXPECT_EQ(q.filename().string().rfind("ASTM_10.0.0.1_4001_", 0), 0u);
  EXPECT_NE(q, p);
}

TEST(ResultFiles, AttachmentNameExtensionAndNoOverwrite) {
  TempDir dir;
  PinnedStamp pin;
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  write_all(dir.path / ("hl7_ed_" + pin.stamp() + ".png"), "older");
  fs::path p = vx::save_attachment_bytes(dir.path, png, "", "hl7_ed");
  EXPECT_EQ(p, fs::absolute(dir.path / ("hl7_ed_" + pin.stamp() + "_1.png")));
  EXPECT_EQ(read_text(p), png);
  fs::path d = vx::save_attachment_bytes(dir.path, "data");
  EXPECT_EQ(d.filename().string().rfind("attachment_", 0), 0u);
  EXPECT_EQ(d.extension(), ".bin");
  // A missing folder is created; a path that cannot be a folder fails loudly.
  fs::path sub = vx::save_attachment_bytes(dir.path / "new", "x", "application/pdf");
  EXPECT_EQ(sub.parent_path(), fs::absolute(dir.path / "new"));
  EXPECT_EQ(sub.extension(), ".pdf");
  EXPECT_THROW(vx::save_attachment_bytes(p / "below_a_file", "x"), std::system_error);
}

TEST(ResultFiles, SavedAttachmentsAreKnownByContentWithoutBeingReadBack) {
  TempDir dir;
  vx::FileHashCache& cache = vx::file_hash_cache();
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'q');
  fs::path p = vx::save_attachment_bytes(dir.path, bytes, "image/png", "graph");
  const auto read_before = cache.files_hashed();
  const std::string digest = cache.hash(p);
  EXPECT_EQ(cache.files_hashed(), read_before) << "the writer's digest serves";
  EXPECT_EQ(digest, vx::sha256_hex(bytes));
  // Known vector, so the digest is SHA-256 and not only self-consistent.
  EXPECT_EQ(vx::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Changed behind the writer's back: the stamp differs, the file is read again.
  write_all(p, "other bytes");
  EXPECT_EQ(cache.hash(p), vx::sha256_hex("other bytes"));
  EXPECT_EQ(cache.files_hashed(), read_before + 1);
}

TEST(ResultFiles, ExtensionFromDeclaredTypeFirstThenSignature) {
  struct Case {
    std::string data, mime, ext;
  };
  const Case cases[] = {
      {"BM....", "Image/BMP", ".bmp"},  // the HL7's own name for the analyzer's histograms
      {"BM....", "image/JPEG", ".jpg"},
      {std::string("BM\x36\x30\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18), "Image", ".bmp"},  // bytes say so
      {std::string("BM\x36\x30\0\0\0\0\0\0\x36\0\0\0\x7C\0\0\0", 18), "", ".bmp"},       // a V5 header
      {"BMW 320i, the car, not a picture", "", ".bin"},                                  // "BM" at the start of a text
      {std::string("BM\x36\x30\0\0\0\0\0\0\x36\0\0\0\x28\0", 16), "", ".bin"},           // cut short
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "", ".webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "", ".bin"},
      {"\x89PNG\r\n\x1a\n", " IMAGE/PNG ", ".png"},
      {"\xFF\xD8\xFF", "", ".jpg"},
      {"%PDF-1.7", "", ".pdf"},
      {"GIF89a..", "", ".gif"},
      {"GIF87a", "", ".gif"},
      {"GIF88a", "", ".bin"},
      {"\x89PNG\r\n\x1a", "", ".bin"},  // signature one byte short
      {"anything", "application/pdf", ".pdf"},
      {"anything", "image/gif", ".gif"},
      {"anything", "jpg", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::detect_file_extension(c.data, c.mime), c.ext) << c.mime;
}

TEST(ResultFiles, LooksLikeBase64) {
  const std::string b47(47, 'A');
  EXPECT_FALSE(vx::looks_like_base64(b47));
  EXPECT_TRUE(vx::looks_like_base64(b47 + "="));
  EXPECT_TRUE(vx::looks_like_base64(std::string(24, 'a') + " \r\n\t" + std::string(20, '+') + "/9=="));
  EXPECT_FALSE(vx::looks_like_base64(std::string(24, 'a') + "    " + std::string(20, '+')));  // 44 once blanks go
  EXPECT_FALSE(vx::looks_like_base64(std::string(60, 'A') + "-"));
  EXPECT_FALSE(vx::looks_like_base64(std::string(60, 'A') + "\xD0\x90"));
  EXPECT_FALSE(vx::looks_like_base64("7.5"));
}

TEST(ResultFiles, SafeAddressName) {
  EXPECT_EQ(vx::safe_addr_name("192.168.1.5:5000"), "192.168.1.5_5000");
  EXPECT_EQ(vx::safe_addr_name("::1:5000"), "_1_5000");
  EXPECT_EQ(vx::safe_addr_name("../a b//c"), ".._a_b_c");
  EXPECT_EQ(vx::safe_addr_name("host-1_x"), "host-1_x");
}

TEST(ResultFiles, CleanupDeletesOnlyOldMatchingFiles) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, int days_old) {
    write_all(dir.path / name, "x");
    fs::last_write_time(dir.path / name, now - std::chrono::hours(24 * days_old + 1));
  };
  make("HL7_a.bin", 10);
  make("HL7_b.bin", 3);
  make("ASTM_c.bin", 10);
  make("notes.txt", 10);
  make("fresh.bin", 0);
  fs::create_directory(dir.path / "sub");
  write_all(dir.path / "sub" / "old.bin", "x");
  fs::last_write_time(dir.path / "sub" / "old.bin", now - std::chrono::hours(24 * 30));
  fs::last_write_time(dir.path / "sub", now - std::chrono::hours(24 * 30));

  EXPECT_EQ(vx::cleanup_old_files(dir.path, 0), 0);
  EXPECT_EQ(vx::cleanup_old_files(dir.path, -1), 0);
  EXPECT_TRUE(fs::exists(dir.path / "HL7_a.bin"));

  EXPECT_EQ(vx::cleanup_old_files(dir.path, 5, {"*.bin"}), 2);
  EXPECT_FALSE(fs::exists(dir.path / "HL7_a.bin"));
  EXPECT_FALSE(fs::exists(dir.path / "ASTM_c.bin"));
  EXPECT_TRUE(fs::exists(dir.path / "HL7_b.bin"));
  EXPECT_TRUE(fs::exists(dir.path / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path / "sub" / "old.bin"));

  EXPECT_EQ(vx::cleanup_old_files(dir.path, 2), 2);  // every name: HL7_b.bin and notes.txt
  EXPECT_TRUE(fs::exists(dir.path / "fresh.bin"));
  EXPECT_TRUE(fs::exists(dir.path / "sub"));
  EXPECT_EQ(vx::cleanup_old_files(dir.path / "missing", 2), 0);
}

// The clock set 60 days ahead while this run writes captures: what the run wrote and what is dated
// ahead of the clock stay; only captures older than the run and the retention go, and are counted.
TEST(ResultFiles, TheRawPurgeKeepsThisRunsCapturesWhateverTheClockSays) {
  TempDir dir;
  const auto real_now = std::chrono::system_clock::now();
  const auto run_start = real_now - std::chrono::hours(3);
  vx::ManualClock ahead(real_now + std::chrono::hours(24 * 60));
  struct File {
    const char* name;
    std::chrono::hours age;  // before the real time; negative: after it
    bool kept;
  };
  const File files[] = {
      {"HL7_today.bin", std::chrono::hours(1), true},        // written by this run
      {"HL7_run_start.bin", std::chrono::hours(3), true},    // at the run's start
      {"HL7_before_run.bin", std::chrono::hours(5), false},  // an earlier run's, older than the clock's 30 days
      {"HL7_old.bin", std::chrono::hours(24 * 40), false},
      {"HL7_future.bin", -std::chrono::hours(24 * 90), true},  // dated after even the clock ahead
  };
  for (const File& f : files) {
    write_all(dir.path / f.name, "x");
    fs::last_write_time(dir.path / f.name, fs::file_time_type::clock::from_sys(real_now - f.age));
  }
  std::vector<std::string> logged;
  vx::set_log_echo(false);
  vx::set_log_observer([&](std::string_view, std::string_view msg) { logged.emplace_back(msg); });
  EXPECT_EQ(vx::purge_raw_captures(dir.path, 30, run_start, ahead), 2);
  EXPECT_EQ(vx::purge_raw_captures(dir.path, 0, run_start, ahead), 0);
  vx::set_log_observer(nullptr);
  for (const File& f : files) EXPECT_EQ(fs::exists(dir.path / f.name), f.kept) << f.name;
  ASSERT_EQ(logged.size(), 1u);  // a purge that removed nothing says nothing
  EXPECT_EQ(logged[0], "Old raw captures removed: 2");

  // The clock right again: the run's captures are still young, none goes.
  vx::ManualClock right(real_now);
  EXPECT_EQ(vx::purge_raw_captures(dir.path, 30, run_start, right), 0);
}

namespace {

using vxtest::FsizeLimit;

// The lines of a text that ends in `sep`.
std::vector<std::string> lines_of(const std::string& text, const std::string& sep = "\n") {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find(sep, at)) != std::string::npos; at = end + sep.size())
    out.push_back(text.substr(at, end - at));
  return out;
}

vx::ResultBatch batch_of(std::vector<vx::ResultItem> items) {
  return std::make_shared<const std::vector<vx::ResultItem>>(std::move(items));
}

vx::ResultBatches numbered_batches(int batches, int per_batch) {
  vx::ResultBatches out;
  int n = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<vx::ResultItem> items;
    for (int i = 0; i < per_batch; ++i) items.push_back(sample_item(std::to_string(n++)));
    out.push_back(batch_of(std::move(items)));
  }
  return out;
}

// One file's part of a persistence worker's drain, as the worker makes it: the batches' lines,
// then one append through the file writer.
void drain_jsonl(const fs::path& path, const vx::ResultBatches& batches, std::string& buf) {
  vx::history_lines(batches, &buf, nullptr);
  vx::file_history_writer().append_jsonl(path, buf);
}

void drain_csv(const fs::path& path, const vx::ResultBatches& batches, std::string& buf) {
  vx::history_lines(batches, nullptr, &buf);
  vx::file_history_writer().append_csv(path, buf);
}

}  // namespace

// The drain writes the items' lines itself; they must be what the JSON of each item gives.
TEST(ResultFiles, ItemLinesAreTheLinesOfTheirJson) {
  const std::string values[] = {
      "7.5",
      "",
      "say \"hi\" \\ back",
      "tab\tnl\ncr\rbs\bff\f nul\0 bell\x07 esc\x1b unit\x1f del\x7f"s,
      "Иванов, \"Ali\"",
      "one,two",
      "\xEF\xBB\xBF mark",
      "broken \xff\xfe utf-8 \xd0"s,
      "\xF0\x9F\x98\x80 four bytes",
      "\xed\xa0\x80 surrogate"s,
  };
  const auto headers = vx::result_csv_headers();
  for (const std::string& v : values) {
    vx::ResultItem it = sample_item(v);
    it.patient_name = v;
    it.raw_line = "OBX|1|" + v;
    std::string jl, csv;
    vx::append_jsonl_line(jl, it);
    vx::append_csv_row(csv, it);
    EXPECT_EQ(jl, vx::dump_line(as_json(it)) + "\n") << v;
    EXPECT_EQ(csv, vx::csv_row(as_json(it), headers)) << v;
  }
}

TEST(ResultFiles, DrainAppendsEveryItemOnceWholeAndInOrder) {
  TempDir dir;
  const fs::path jl = dir.path / "vexal_results.jsonl", csv = dir.path / "vexal_results.csv";
  std::string buf;
  drain_jsonl(jl, numbered_batches(3, 4), buf);
  drain_csv(csv, numbered_batches(3, 4), buf);
  // Empty and missing batches give nothing.
  const vx::ResultBatches sparse = {batch_of({}), batch_of({sample_item("12")}), nullptr};
  drain_jsonl(jl, sparse, buf);
  drain_csv(csv, sparse, buf);
  drain_jsonl(jl, {}, buf);
  drain_csv(csv, {}, buf);

  const auto jl_lines = lines_of(read_text(jl));
  ASSERT_EQ(jl_lines.size(), 13u);
  for (std::size_t i = 0; i < jl_lines.size(); ++i)
    EXPECT_EQ(vx::ojson::parse(jl_lines[i])["value"], std::to_string(i));
  EXPECT_TRUE(read_text(jl).ends_with("}\n"));

  const std::string text = read_text(csv);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF" + kHeader, 0), 0u) << "mark and header once, first";
  const auto rows = lines_of(text.substr(3 + kHeader.size()), "\r\n");
  ASSERT_EQ(rows.size(), 13u);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i] + "\r\n", vx::csv_row(as_json(sample_item(std::to_string(i))), vx::result_csv_headers()));
}

TEST(ResultFiles, FailedDrainLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path jl = dir.path / "vexal_results.jsonl", csv = dir.path / "vexal_results.csv";
  std::string buf;
  drain_jsonl(jl, numbered_batches(1, 2), buf);
  drain_csv(csv, numbered_batches(1, 2), buf);
  const std::string jl_before = read_text(jl), csv_before = read_text(csv);
  {
    // The disk fills part way through the drain: the part written is taken back.
    FsizeLimit limit(static_cast<rlim_t>(std::max(jl_before.size(), csv_before.size()) + 300));
    EXPECT_THROW(drain_jsonl(jl, numbered_batches(4, 25), buf), std::system_error);
    EXPECT_THROW(drain_csv(csv, numbered_batches(4, 25), buf), std::system_error);
  }
  EXPECT_EQ(read_text(jl), jl_before);
  EXPECT_EQ(read_text(csv), csv_before);
  // The next drain goes on from the old end.
  drain_jsonl(jl, {batch_of({sample_item("next")})}, buf);
  EXPECT_EQ(read_text(jl), jl_before + vx::dump_line(as_json(sample_item("next"))) + "\n");

  // A history that cannot be opened throws and creates nothing.
  fs::create_directory(dir.path / "a_folder.jsonl");
  EXPECT_THROW(drain_jsonl(dir.path / "a_folder.jsonl", numbered_batches(1, 1), buf), std::system_error);
  EXPECT_THROW(drain_csv(dir.path / "missing" / "x.csv", numbered_batches(1, 1), buf), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// A kill in the middle of a write can leave the history ending inside a line: the next drain
// starts on a line of its own, and nothing written before is touched.
TEST(ResultFiles, ATornTailIsEndedBeforeTheNextDrain) {
  TempDir dir;
  struct Case {
    const char* name;
    bool csv;
    std::string before;
  };
  const Case cases[] = {
      {"vexal_results.jsonl", false, "{\"timestamp\": \"2026-01-01 08:00:00\"}\n{\"timesta"},
      {"vexal_results.csv", true, "\xEF\xBB\xBF" + kHeader + "2026-01-01 08:00:00,HL7,192.1"},
  };
  std::string buf;
  for (const auto& c : cases) {
    const fs::path p = dir.path / c.name;
    write_all(p, c.before);
    std::string line;
    if (c.csv) {
      drain_csv(p, {batch_of({sample_item("8")})}, buf);
      vx::append_csv_row(line, sample_item("8"));
      EXPECT_EQ(read_text(p), c.before + "\r\n" + line) << c.name;
    } else {
      drain_jsonl(p, {batch_of({sample_item("8")})}, buf);
      vx::append_jsonl_line(line, sample_item("8"));
      EXPECT_EQ(read_text(p), c.before + "\n" + line) << c.name;
    }
    // A file that ends whole gets nothing extra.
    const std::string whole = read_text(p);
    if (c.csv)
      drain_csv(p, {batch_of({sample_item("8")})}, buf);
    else
      drain_jsonl(p, {batch_of({sample_item("8")})}, buf);
    EXPECT_EQ(read_text(p), whole + line) << c.name;
  }
}

// A drain takes the oldest chunks whole and in order; what it leaves stays queued in order, so
// every item reaches the files once whatever the size of the backlog.
TEST(ResultFiles, DrainTakesTheOldestWholeChunksAndLeavesTheRestInOrder) {
  struct Case {
    std::vector<int> chunks;  // items per chunk, -1 for a missing chunk
    std::size_t max_items;
    std::size_t taken;  // chunks
  };
  const Case cases[] = {
      {{}, 256, 0},
      {{5}, 256, 1},
      {{300, 5}, 256, 1},            // a chunk larger than a drain still goes whole
      {{100, 100, 100, 5}, 256, 3},  // whole chunks until the count is reached
      {{128, 128, 1}, 256, 2},
      {{-1, 0, 256, 7}, 256, 3},  // empty and missing chunks count nothing
      {{5, 5, 5}, 256, 3},        // everything when it is under the count
  };
  for (const Case& c : cases) {
    vx::ResultBatches queue;
    for (int n : c.chunks)
      queue.push_back(n < 0 ? nullptr : batch_of(std::vector<vx::ResultItem>(static_cast<std::size_t>(n))));
    const vx::ResultBatches before = queue;
    vx::ResultBatches out = {batch_of({sample_item("left from the last drain")})};
    vx::take_drain(queue, out, c.max_items);
    EXPECT_EQ(out.size(), c.taken) << ::testing::PrintToString(c.chunks);
    vx::ResultBatches again = out;
    again.insert(again.end(), queue.begin(), queue.end());
    EXPECT_EQ(again, before) << ::testing::PrintToString(c.chunks);
  }
}

// Both files' lines come from one pass over the items; each buffer holds this drain's lines only.
TEST(ResultFiles, OnePassGivesEachFileItsOwnLines) {
  const auto batches = numbered_batches(3, 4);
  std::string jl_alone, csv_alone;
  for (const auto& b : batches)
    for (const auto& it : *b) {
      vx::append_jsonl_line(jl_alone, it);
      vx::append_csv_row(csv_alone, it);
    }
  std::string jl = "a previous drain\n", csv = "a previous drain\r\n";
  vx::history_lines(batches, &jl, &csv);
  EXPECT_EQ(jl, jl_alone);
  EXPECT_EQ(csv, csv_alone);
  vx::history_lines(batches, nullptr, &csv);
  EXPECT_EQ(csv, csv_alone);
  vx::history_lines({}, &jl, nullptr);
  EXPECT_EQ(jl, "");

  // Appended as text: the CSV gets its header once, the JSONL none; empty text creates nothing.
  TempDir dir;
  const fs::path jp = dir.path / "vexal_results.jsonl", cp = dir.path / "vexal_results.csv";
  vx::append_jsonl_text(jp, "");
  vx::append_csv_text(cp, "");
  EXPECT_FALSE(fs::exists(jp));
  EXPECT_FALSE(fs::exists(cp));
  for (int i = 0; i < 2; ++i) {
    vx::append_jsonl_text(jp, jl_alone);
    vx::append_csv_text(cp, csv_alone);
  }
  EXPECT_EQ(read_text(jp), jl_alone + jl_alone);
  EXPECT_EQ(read_text(cp), "\xEF\xBB\xBF" + kHeader + csv_alone + csv_alone);
}
