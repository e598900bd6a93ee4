// The passes over every session skip what did not change since their last visit; after every
// item the sessions must stand exactly as full passes over everything would leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/raw_items.hpp"
#include "reports/attachments.hpp"
#include "test_support.hpp"
#include "intake/intake.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// One side of the comparison. The grouping fills the counters through IntakeCounters, and the two
// passes have a memo each. A memo is meaningful only next to the sessions it was filled from, so
// the two sides must not share one.
struct Intake {
  SessionMap sessions;
  long long count = 0;
  std::string protocol;
  std::vector<std::string> columns;
  SessionPassMemo dedupe_memo, stamp_memo;

  // The order is fixed: grouping puts the item in its session, then the attachments are
  // deduplicated, then the stamps are set from what those steps left. A null memo makes a pass go
  // over the sessions in full, which gives the result to compare with.
  void add(const ojson& item, bool remembered, bool dedupe_on) {
    group_result_item(sessions, item, IntakeCounters{count, protocol, columns}, true);
    dedupe_attachments_by_hash(sessions, dedupe_on, remembered ? &dedupe_memo : nullptr);
    stamp_examination_and_images(sessions, remembered ? &stamp_memo : nullptr);
  }
};

// The seconds come from the length of the code: T7 is stamped 10:00:02 and T12 10:00:03, so the
// times within one sample go back and forth. The remainder by 10 keeps the seconds at two digits.
ojson item(const std::string& sample, const std::string& code, const std::string& attachment) {
  ResultItem it = hl7_result_item(sample, code, "5.5");
  it.timestamp = "2026-01-01 10:00:0" + std::to_string(code.size() % 10);
  it.raw_line = "OBX|1|NM|" + code + "||5.5";
  it.attachment_path = attachment;
  return ojson(it);
}

}  // namespace

TEST(IntakePasses, RememberedPassesLeaveWhatFullPassesLeave) {
  TempDir tmp;
  const fs::path a = tmp.path / "a", b = tmp.path / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Images and documents, some with equal content, some named before they exist, in two folders.
  std::vector<std::string> paths;
  for (const fs::path& d : {a, b})
    for (const char* n : {"1.png", "2.png", "3.PNG", "4.jpg", "5.pdf", "6.pdf", "7.bmp", "8.txt"})
      paths.push_back((d / n).string());
  paths.push_back("relative-missing.png");
  // Four contents for sixteen possible files: as soon as more than four exist, some hold equal
  // bytes under different names or folders.
  const std::vector<std::string> contents = {"\x89PNG same", "\x89PNG other", "%PDF same", "JFIF x"};

  std::mt19937 rng(4242);
  // Gives an index from 0 to n - 1. n must not be 0, since n - 1 would wrap around.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (bool dedupe_on : {true, false}) {
    Intake remembered, full;
    // The second round starts without the files the first one left, just as its sessions start
    // empty.
    for (const auto& p : paths) fs::remove(p);
    for (int step = 0; step < 400; ++step) {
      // Now and then a file appears or goes away; files are never rewritten in place. The
      // relative path (last) stays missing.
      if (pick(6) == 0) {
        // Of 17 paths the choice runs over indexes 0 to 15, so the last one is out of reach.
        const std::string& p = paths[pick(paths.size() - 1)];
        if (fs::exists(p))
          fs::remove(p);
        else
          std::ofstream(p, std::ios::binary) << contents[pick(contents.size())];
      }
      std::string sample = "S" + std::to_string(pick(12));
      std::string code = "T" + std::to_string(pick(30));
      std::string attachment = pick(4) == 0 ? paths[pick(paths.size())] : "";
      ojson it = item(sample, code, attachment);
      // Both sides take the item after the same change on disk, so a difference can come only from
      // the memos.
      remembered.add(it, true, dedupe_on);
      full.add(it, false, dedupe_on);
      // Another part of the program reorders a session's rows or edits its attachments.
      if (pick(25) == 0) {
        // Drawn once, before the loop over the two sides: drawing inside it could give them
        // different edits.
        const bool add_path = pick(2) == 0;
        for (auto* in : {&remembered, &full}) {
          // The item just added made this session, so it is found. No pass runs after the edit in
          // this step; at the next item the remembered side has to notice it.
          ojson* s = in->sessions.find(sample);
          auto& rows = (*s)["rows"];
          std::reverse(rows.begin(), rows.end());
          if (add_path) (*s)["attachments"].push_back(paths[0]);
        }
      }
      // Equal sizes are required first, because f is advanced below without a check against its
      // end.
      ASSERT_EQ(remembered.sessions.size(), full.sessions.size());
      auto f = full.sessions.begin();
      for (const auto& e : remembered.sessions) {
        ASSERT_EQ(e.key, f->key);
        ASSERT_EQ(e.session, f->session) << "step " << step << ", session " << e.key << ", dedupe " << dedupe_on;
        ++f;
      }
    }
  }
}

TEST(IntakePasses, GroupedRowHoldsTheFieldsInTheirOrder) {
  SessionMap sessions;
  long long count = 0;
  std::string pv;
  std::vector<std::string> cols;
  // The blanks around the path, the value and the flag are trimmed in the row but stay in the raw
  // item, as the last check shows.
  ojson it = item("S1", "WBC", " /x/y.png ");
  it["value"] = " 12.5 ";
  it["abnormal_flag"] = " H ";
  group_result_item(sessions, it, IntakeCounters{count, pv, cols}, true);
  const ojson& r = (*sessions.peek("S1"))["rows"][0];
  std::vector<std::string> keys;
  for (auto i = r.begin(); i != r.end(); ++i) keys.push_back(i.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"test_code", "test_name", "parameter", "value", "result", "unit",
                                            "reference_range", "norma", "abnormal_flag", "status", "attachment_path",
                                            "raw_line", "arrow"}));
  EXPECT_EQ(r["value"], "12.5");
  EXPECT_EQ(r["result"], "12.5");
  EXPECT_EQ(r["norma"], "4-10");
  EXPECT_EQ(r["abnormal_flag"], "H");
  EXPECT_EQ(r["attachment_path"], "/x/y.png");
  EXPECT_EQ(r["arrow"], "\u2191");
  EXPECT_EQ(raw_item(*sessions.peek("S1"), 0), it);
}

TEST(IntakePasses, ExaminationStampReadsFieldsAsText) {
  SessionMap sessions;
  ojson fresh = {{"sample_id", "S1"}, {"last_timestamp", "2026-01-01 10:00:00"}, {"rows", ojson::array()}};
  sessions.emplace("S1", fresh);
  stamp_examination_and_images(sessions);
  const ojson& s1 = *sessions.peek("S1");
  std::vector<std::string> keys;
  for (auto i = s1.begin(); i != s1.end(); ++i) keys.push_back(i.key());
  // Missing keys are added at the end, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sample_id", "last_timestamp", "rows", "test_id", "examination_time",
                                            "tekshiruv_vaqti"}));
  EXPECT_EQ(s1["test_id"], "S1");

  struct Case {
    ojson sample_id, test_id, last;
    ojson want_test_id, want_time;
  };
  // A number, a boolean or a list becomes text: 42 gives "42", true gives "True", [1] gives "[1]".
  // A blank sample_id lets the trimmed test_id stand, and with both null it stays null. The id
  // loses its outer blanks, while the time " 10:00 " keeps them.
  const Case cases[] = {
      {42, "old", true, "42", "True"},           {"  ", " T9 ", false, "T9", "False"},
      {nullptr, nullptr, "", nullptr, "before"}, {ojson::array({1}), "x", 1.5, "[1]", "1.5"},
      {" S7 ", "x", " 10:00 ", "S7", " 10:00 "},
  };
  for (const auto& c : cases) {
    ojson& s = *sessions.find("S1");
    s["sample_id"] = c.sample_id;
    s["test_id"] = c.test_id;
    s["last_timestamp"] = c.last;
    // A marker that shows whether the pass wrote the time: with an empty last_timestamp it must
    // still be there.
    s["examination_time"] = "before";
    s["tekshiruv_vaqti"] = "before";
    stamp_examination_and_images(sessions);
    const ojson& after = *sessions.peek("S1");
    EXPECT_EQ(after["test_id"], c.want_test_id) << c.sample_id.dump() << " " << c.test_id.dump();
    EXPECT_EQ(after["examination_time"], c.want_time) << c.last.dump();
    EXPECT_EQ(after["tekshiruv_vaqti"], c.want_time) << c.last.dump();
  }
}

TEST(IntakePasses, AValueWithBrokenTextDoesNotEndThePass) {
  Intake in;
  in.add(item("S1", "WBC", ""), false, true);
  in.add(item("S2", "WBC", ""), false, true);
  // Hand-edited or restored data: a time that is a list holding bytes that are no UTF-8.
  ojson* first = in.sessions.find("S1");
  ASSERT_NE(first, nullptr);
  (*first)["last_timestamp"] = ojson::array({std::string("\xff")});
  (*in.sessions.find("S2"))["last_timestamp"] = "2026-02-02 08:00:00";
  // An exception over the bytes in S1 would end the pass and could leave S2 without its stamp.
  stamp_examination_and_images(in.sessions);
  // The list is written out as JSON text, with the byte FF replaced by U+FFFD, which is EF BF BD
  // in UTF-8.
  EXPECT_EQ((*in.sessions.find("S1"))["examination_time"], "[\"\xEF\xBF\xBD\"]");
  EXPECT_EQ((*in.sessions.find("S2"))["examination_time"], "2026-02-02 08:00:00");
  EXPECT_EQ((*in.sessions.find("S2"))["test_id"], "S2");
}
