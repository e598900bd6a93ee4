// Grouping keeps the key order of sessions it did not make itself, and the passes keep their
// exactness when sessions go away and come back, and inside a queue pass's file-stamp scope.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/file_stamp.hpp"
#include "common/raw_items.hpp"
#include "reports/attachments.hpp"
#include "test_support.hpp"
#include "intake/intake.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> keys_of(const ojson& record) {
  std::vector<std::string> out;
  for (auto i = record.begin(); i != record.end(); ++i) out.push_back(i.key());
  return out;
}

ojson item(const std::string& sample, const std::string& code, const std::string& attachment = "") {
  ResultItem it = hl7_result_item(sample, code, "5.5");
  it.patient_name = "Ali";
  it.raw_line = "OBX|1|NM|" + code + "||5.5";
  it.attachment_path = attachment;
  return ojson(it);
}

struct Counters {
  long long count = 0;
  std::string protocol;
  std::vector<std::string> columns;
  IntakeCounters get() { return IntakeCounters{count, protocol, columns}; }
};

}  // namespace

TEST(IntakeGrouping, MissingKeysComeAtTheEndAndFullRecordsKeepTheirOrder) {
  SessionMap sessions;
  Counters c;
  // A session made elsewhere, without most keys, whose params record is full.
  ojson params = ojson::object();
  params.get_ref<ojson::object_t&>().reserve(2);
  params["B"] = "1";
  params["A"] = "2";
  sessions.emplace("S1", ojson{{"sample_id", "old"}, {"params", params}, {"note", "kept"}});
  group_result_item(sessions, item("S1", "WBC"), c.get(), true);
  const ojson& s = *sessions.peek("S1");
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"sample_id", "params", "note", "last_timestamp", "patient_name",
                                                  "source_addr", "attachments", "rows", "raw_items"}));
  EXPECT_EQ(s["sample_id"], "S1");
  EXPECT_EQ(keys_of(s["params"]), (std::vector<std::string>{"B", "A", "WBC"}));
  EXPECT_EQ(s["params"]["B"], "1");
  EXPECT_EQ(s["params"]["WBC"], "5.5");
  // The same parameter again replaces its value in place.
  ojson again = item("S1", "WBC");
  again["value"] = "12";
  group_result_item(sessions, again, c.get(), true);
  EXPECT_EQ(keys_of(s["params"]), (std::vector<std::string>{"B", "A", "WBC"}));
  EXPECT_EQ(s["params"]["WBC"], "12 \u2191");
  EXPECT_EQ(s["rows"].size(), 2u);
  EXPECT_EQ(raw_item(s, 1), again);
  EXPECT_EQ(c.count, 2);
  EXPECT_EQ(c.protocol, "HL7");
}

// The replay's bulk growth, its trim and its rows' room made ahead leave the sessions as filing
// one item at a time does, a session made elsewhere with a full params record among them.
TEST(IntakeGrouping, ABulkBurstFilesWhatOneItemAtATimeFiles) {
  SessionMap one, bulk;
  Counters c1, c2;
  for (SessionMap* m : {&one, &bulk}) {
    ojson params = ojson::object();
    params.get_ref<ojson::object_t&>().reserve(1);
    params["B"] = "1";
    m->emplace("S1", ojson{{"sample_id", "old"}, {"params", params}, {"rows", ojson::array()}});
  }
  for (int i = 0; i < 400; ++i) {
    ojson it = item("S" + std::to_string(i % 3), "T" + std::to_string(i % 50),
                    i % 7 == 0 ? "/img/" + std::to_string(i % 5) : "");
    it["value"] = std::to_string(i % 13);
    group_result_item(one, it, c1.get(), true);
    ojson room = prepared_row_room();
    group_result_item(bulk, it, c2.get(), true, GroupingGrowth::bulk, &room);
  }
  bulk.for_each_mut([](const std::string&, ojson& s) { trim_grouped_lists(s); });
  ASSERT_EQ(one.size(), bulk.size());
  one.for_each_entry([&](SessionMap::Entry& e) {
    const ojson* b = bulk.peek(e.key);
    ASSERT_TRUE(b) << e.key;
    EXPECT_EQ(session_for_writing(e.session).dump(), session_for_writing(*b).dump()) << e.key;
    EXPECT_EQ((*b)["raw_items"].get_binary().capacity(), (*b)["raw_items"].get_binary().size()) << e.key;
  });
  EXPECT_EQ(c1.columns, c2.columns);
  EXPECT_EQ(c1.count, c2.count);
}

TEST(IntakeGrouping, SessionKeyWithoutIds) {
  SessionMap sessions;
  Counters c;
  ojson it = item(" ", "WBC");
  it["source_addr"] = " 10.0.0.9 ";
  it["message_control_id"] = "M7";
  EXPECT_EQ(group_result_item(sessions, it, c.get(), true), session_key_for_item(it));
  EXPECT_EQ(session_key_for_item(it), "10.0.0.9-M7");
  EXPECT_TRUE(sessions.contains("10.0.0.9-M7"));
  // Without a control id, the item's time stamp: two lines of one message share the session.
  it["message_control_id"] = "";
  EXPECT_EQ(group_result_item(sessions, it, c.get(), true), "10.0.0.9-20260101_100000");
  EXPECT_EQ(group_result_item(sessions, item(" ", "RBC"), c.get(), true), "10.0.0.5:7000-20260101_100000");
  it["test_code"] = "HGB";
  EXPECT_EQ(group_result_item(sessions, it, c.get(), true), "10.0.0.9-20260101_100000");
  EXPECT_EQ((*sessions.peek("10.0.0.9-20260101_100000"))["rows"].size(), 2u);
}

// Remembered passes against full passes while sessions are erased and made again (their slot
// then serves a new session), with images in a folder reached through a link, inside the
// file-stamp scope a queue pass opens.
TEST(IntakeGrouping, RememberedPassesStayExactAcrossErasesAndScopes) {
  TempDir tmp;
  const fs::path real = tmp.path / "real", linked = tmp.path / "linked";
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  std::vector<std::string> paths;
  for (const char* n : {"1.png", "2.png", "3.jpg", "4.pdf"}) {
    std::ofstream(real / n, std::ios::binary) << (n[0] == '2' ? "same" : std::string("own ") + n);
    paths.push_back((linked / n).string());
  }
  std::ofstream(real / "5.png", std::ios::binary) << "same";
  paths.push_back((real / "5.png").string());
  paths.push_back((real / ".." / "real" / "1.png").string());

  struct Intake {
    SessionMap sessions;
    Counters c;
    SessionPassMemo dedupe, stamp;
    void add(const ojson& it, bool remembered) {
      group_result_item(sessions, it, c.get(), true);
      dedupe_attachments_by_hash(sessions, true, remembered ? &dedupe : nullptr);
      stamp_examination_and_images(sessions, remembered ? &stamp : nullptr);
    }
  };
  Intake remembered, full;
  std::mt19937 rng(99);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int step = 0; step < 300; ++step) {
    FileStampScope pass;  // a few items per queue pass, as the pump takes them
    for (int k = 0; k < 3; ++k) {
      const std::string sample = "S" + std::to_string(pick(6));
      if (pick(15) == 0) {
        remembered.sessions.erase(sample);
        full.sessions.erase(sample);
      }
      ojson it = item(sample, "T" + std::to_string(pick(8)), pick(3) == 0 ? paths[pick(paths.size())] : "");
      remembered.add(it, true);
      full.add(it, false);
    }
    ASSERT_EQ(remembered.sessions.size(), full.sessions.size());
    auto f = full.sessions.begin();
    for (const auto& e : remembered.sessions) {
      ASSERT_EQ(e.key, f->key);
      ASSERT_EQ(e.session, f->session) << "step " << step << ", session " << e.key;
      ++f;
    }
  }
}

TEST(IntakeGrouping, FileUrisInsideAScopeAreTheOnesOutside) {
  TempDir tmp;
  const fs::path real = tmp.path / "real";
  fs::create_directories(real / "sub");
  std::ofstream(real / "a.png") << "a";
  std::ofstream(real / "sub" / "b b.png") << "b";
  fs::create_directory_symlink(real, tmp.path / "dir-link");
  fs::create_symlink(real / "a.png", tmp.path / "file-link.png");
  fs::create_symlink(real / "gone.png", tmp.path / "dangling.png");
  const fs::path cwd = fs::current_path();
  fs::current_path(real);
  const std::vector<fs::path> cases = {
      real / "a.png",
      tmp.path / "dir-link" / "a.png",
      tmp.path / "dir-link" / "sub" / "b b.png",
      tmp.path / "dir-link" / "sub" / ".." / "a.png",
      tmp.path / "file-link.png",
      tmp.path / "dangling.png",
      real / "missing.png",
      "a.png",
      "sub//b b.png",
      real / "sub" / "..",
      real / "sub" / ".",
      real / "sub/",
  };
  std::vector<std::string> outside;
  for (const auto& p : cases) outside.push_back(file_uri(p));
  {
    FileStampScope scope;
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(file_uri(cases[i]), outside[i]) << cases[i];
    // The link now names another folder; a write of ours ends what the scope remembers.
    fs::path other = tmp.path / "other";
    fs::create_directories(other);
    std::ofstream(other / "a.png") << "other";
    fs::remove(tmp.path / "dir-link");
    fs::create_directory_symlink(other, tmp.path / "dir-link");
    note_file_written();
    EXPECT_EQ(file_uri(tmp.path / "dir-link" / "a.png"), "file://" + (other / "a.png").string());
  }
  fs::current_path(cwd);
  EXPECT_EQ(outside[1], outside[0]);
  EXPECT_EQ(outside[3], outside[0]);
  EXPECT_EQ(outside[4], outside[0]);
  EXPECT_EQ(outside[5], "");
  EXPECT_EQ(outside[7], outside[0]);
}
