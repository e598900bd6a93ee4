/*
 * Packs received records into bytes, keeps them as a list inside a session, and checks that they
 * come back exactly. The first tests handle one record at a time: pack, unpack, compare, and
 * refuse damaged input. The others append records to a session's raw_items, read them by index, by
 * walking or by searching for a packed record, and turn the list back into plain JSON for writing.
 * The recursive comparison expect_same is the measure used for reading back, since ordinary JSON
 * equality would let a changed number type pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/raw_items.hpp"

using namespace vx;

namespace {

// A received record as the profile step leaves it: the item's fields and the code it added.
ojson received(const std::string& sample, const std::string& code, const std::string& value) {
  ResultItem it;
  it.timestamp = "2026-01-01 12:00:00";
  it.protocol = "HL7";
  it.source_addr = "10.0.0.5:7000";
  it.sample_id = sample;
  it.patient_name = "DOE JOHN";
  it.test_code = code;
  it.test_name = code;
  it.value = value;
  it.unit = "10*9/L";
  it.reference_range = "4.00-10.00";
  it.status = "F";
  // The code and value appear again inside the raw line, so records made with different arguments
  // differ in several fields, as received ones would.
  it.raw_line = "OBX|1|NM|" + code + "^" + code + "^LN||" + value + "|10*9/L|4.00-10.00|N|||F";
  it.message_control_id = "100100";
  ojson j;
  to_json(j, it);
  // Added after to_json has filled the object, so this key stands behind the item's own fields.
  j["_source_code"] = code;
  return j;
}

// Equal as JSON, written the same, and every value of the same type (an unsigned number read
// back as a signed one compares equal but is not the record stored).
void expect_same(const ojson& a, const ojson& b, const std::string& where = "") {
  // A fatal assertion returns from this call only. The calls above it carry on, so one difference
  // can be reported along with others from the same tree.
  ASSERT_EQ(a.type(), b.type()) << where;
  ASSERT_EQ(a.dump(), b.dump()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    auto i = a.begin();
    auto j = b.begin();
    // Walking both objects in step compares key order, and the size check before it keeps the
    // second iterator from running off the end.
    for (; i != a.end(); ++i, ++j) {
      ASSERT_EQ(i.key(), j.key()) << where;
      // The path grows with the depth, for example "nested values/list", so a failure names the
      // exact value.
      expect_same(i.value(), j.value(), where + "/" + i.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t k = 0; k < a.size(); ++k) expect_same(a[k], b[k], where + "/" + std::to_string(k));
  }
}

ojson unpacked(const ojson& record) {
  PackedRecord p = pack_record(record);
  return unpack_record(p.data(), p.size());
}

}  // namespace

TEST(PackedRecord, UnpacksToTheRecordStored) {
  // Starts with a key that is not first in a received record and includes one that no received
  // record has, so packing cannot depend on the usual layout.
  ojson reordered = ojson::object();
  reordered["value"] = "5";
  reordered["timestamp"] = "t";
  reordered["unknown key"] = "x";
  reordered["sample_id"] = "S";
  ojson nested = {{"list", {1, -2, 3.5, nullptr, true, "t"}}, {"empty", ojson::object()}, {"none", ojson::array()}};
  std::vector<std::uint8_t> bytes = {0, 1, 255};
  // Covers the forms a value can take. In the text case the explicit length 3 keeps the zero byte
  // of "a\0b", which would otherwise end the string after one letter.
  const std::pair<const char*, ojson> cases[] = {
      {"received record", received("S1", "WBC", "5.5")},
      {"keys out of the usual order and unknown keys", reordered},
      {"numbers of every kind",
       {{"neg", -7}, {"min", INT64_MIN}, {"max", UINT64_MAX}, {"zero", 0u}, {"f", 0.1}, {"nf", -1e300}}},
      {"nested values", nested},
      {"texts at the length limits",
       {{"value", std::string(191, 'a')},
        {"unit", std::string(192, 'b')},
        {"raw_line", std::string(70000, 'c')},
        {"status", ""},
        {"test_name", "Гемоглобин \u2191"},
        {"nul", std::string("a\0b", 3)}}},
      {"binary with and without subtype",
       {{"b", ojson::binary(bytes)},
        {"s", ojson::binary(bytes, 42)},
        {"e", ojson::binary(std::vector<std::uint8_t>{})}}},
      {"empty record", ojson::object()},
      {"not a record", "plain text"},
      {"a list", ojson::array({1, "a"})},
      {"null", nullptr},
  };
  for (const auto& [name, record] : cases) expect_same(unpacked(record), record, name);
}

TEST(PackedRecord, EqualRecordsPackAlikeAndDifferentOnesDoNot) {
  const ojson a = received("S1", "WBC", "5.5");
  EXPECT_EQ(pack_record(a), pack_record(ojson(a)));
  ojson other_value = a;
  other_value["value"] = "5.6";
  ojson other_order = ojson::object();
  // The same keys and values inserted backwards. Order is part of a record, so the packed bytes
  // must differ.
  for (auto it = a.rbegin(); it != a.rend(); ++it) other_order[it.key()] = it.value();
  ojson number_not_text = a;
  // The number 5.5 and the text "5.5" look alike on screen but must not pack alike, or a search by
  // packed bytes would take one for the other.
  number_not_text["value"] = 5.5;
  ojson extra_key = a;
  extra_key["x"] = "";
  for (const ojson& b : {other_value, other_order, number_not_text, extra_key})
    EXPECT_NE(pack_record(a), pack_record(b));
}

TEST(PackedRecord, DamagedBytesAreRefused) {
  const PackedRecord p = pack_record(received("S1", "WBC", "5.5"));
  // Cuts the record at every length from empty to one byte short. No prefix may pass as a complete
  // record.
  for (std::size_t n = 0; n < p.size(); ++n)
    EXPECT_THROW(unpack_record(p.data(), n), std::runtime_error) << "cut at " << n;
  PackedRecord longer = p;
  // A surplus byte is refused too: the unpacker has to use up its input exactly, not stop at the
  // first complete value.
  longer.push_back(0);
  EXPECT_THROW(unpack_record(longer.data(), longer.size()), std::runtime_error);
  // Malformed inputs written by hand. Whatever lengths the bytes announce, the result must be an
  // exception and not a read outside the buffer.
  const std::vector<PackedRecord> bad = {{0xCB},
                                         {0xC7, 1, 0xFE, 0},
                                         {0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                                         {0xC8, 0xFF, 0x01}};
  for (const auto& b : bad) EXPECT_THROW(unpack_record(b.data(), b.size()), std::runtime_error);
  // A list whose last record is cut short is not read past its end.
  ojson s = {{"raw_items", ojson::array()}};
  append_raw_item(s["raw_items"], received("S1", "WBC", "5.5"));
  // Shortens the stored list in place, behind the functions that maintain it. Even counting has to
  // notice, because a count taken from a cut list would send later reads past the end.
  s["raw_items"].get_binary().pop_back();
  EXPECT_THROW(raw_item_count(s), std::runtime_error);
  EXPECT_THROW(raw_item(s, 0), std::runtime_error);
}

TEST(RawItems, ReadPackedAndPlainListsAlike) {
  const ojson a = received("S1", "WBC", "5.5");
  const ojson b = received("S1", "HGB", "130");
  ojson packed = {{"key", "S1"}, {"raw_items", ojson::array()}};
  append_raw_item(packed["raw_items"], a);
  append_raw_item(packed["raw_items"], b);
  EXPECT_TRUE(packed["raw_items"].is_binary());
  const ojson plain = {{"key", "S1"}, {"raw_items", {a, b}}};
  // A plain list appended to is packed with its records first.
  ojson grown = {{"key", "S1"}, {"raw_items", {a}}};
  append_raw_item(grown["raw_items"], b);
  // A list that began plain and one packed from the start end up equal, so the route by which a
  // list was built cannot be told from its content.
  EXPECT_EQ(grown, packed);

  // Both forms get the same checks, because callers do not ask which one a session holds.
  for (const ojson* s : std::initializer_list<const ojson*>{&packed, &plain}) {
    ASSERT_EQ(raw_item_count(*s), 2u);
    expect_same(raw_item(*s, 0), a);
    expect_same(raw_item(*s, 1), b);
    // An index equal to the count gives null rather than an exception, unlike a damaged list.
    EXPECT_TRUE(raw_item(*s, 2).is_null());
    expect_same(last_raw_item(*s), b);
    std::vector<ojson> seen;
    for_each_raw_item(*s, [&](const ojson& r) { seen.push_back(r); });
    ASSERT_EQ(seen.size(), 2u);
    expect_same(seen[0], a);
    expect_same(seen[1], b);
    // The search takes a record packed on its own, yet must find it behind the first entry, where
    // the list may store it in a shorter form.
    EXPECT_TRUE(session_holds_packed_item(*s, pack_record(b)));
    EXPECT_FALSE(session_holds_packed_item(*s, pack_record(received("S1", "HGB", "131"))));
    expect_same(session_for_writing(*s), plain);
  }
  // No list: nothing kept, and appending makes one.
  for (ojson s : {ojson::object(), ojson{{"raw_items", "x"}}, ojson(nullptr)}) {
    EXPECT_EQ(raw_item_count(s), 0u);
    EXPECT_TRUE(last_raw_item(s).is_null());
    EXPECT_FALSE(session_holds_packed_item(s, pack_record(a)));
    // The null session is left out of the appending part. Of the other two, the empty object gains
    // its list here, and the text "x" is replaced by one.
    if (!s.is_object()) continue;
    append_raw_item(s["raw_items"], a);
    EXPECT_EQ(raw_item_count(s), 1u);
  }
}

// Records after a list's first keep the values they share with it as references; each must still
// read back as it was, whatever the first holds.
TEST(RawItems, LaterRecordsReadBackWhateverTheFirstHolds) {
  // The record most cases put first, so the later ones are stored relative to its values.
  const ojson base = received("S1", "WBC", "5.5");
  ojson other_ids = received("S2", "HGB", "130");
  other_ids["patient_name"] = "ROE JANE";
  ojson number_for_text = base;
  // The first record has the text "S1" under this key. A number in the same place must not be
  // taken for a shared value.
  number_for_text["sample_id"] = 1;
  ojson missing_key = base;
  missing_key.erase("timestamp");
  ojson reordered = ojson::object();
  for (auto it = base.rbegin(); it != base.rend(); ++it) reordered[it.key()] = it.value();
  ojson extra_keys = base;
  // The value equals the first record's sample_id but sits under another key, so sharing must not
  // lose the key or move the value.
  extra_keys["note"] = base["sample_id"];
  const std::pair<const char*, std::vector<ojson>> cases[] = {
      {"same session", {base, received("S1", "HGB", "130"), received("S1", "PLT", "250")}},
      {"other ids", {base, other_ids}},
      {"a number where the first has text", {base, number_for_text}},
      {"a key missing", {base, missing_key}},
      {"keys in another order", {base, reordered}},
      {"an unknown key with a shared value", {base, extra_keys}},
      {"first is no record", {"text", base, received("S1", "HGB", "130")}},
      {"a later one is no record", {base, ojson::array({"S1"}), nullptr, base}},
      {"first lacks the keys", {ojson::object(), base}},
  };
  for (const auto& [name, records] : cases) {
    ojson s = {{"raw_items", ojson::array()}};
    for (const ojson& r : records) append_raw_item(s["raw_items"], r);
    ASSERT_EQ(raw_item_count(s), records.size()) << name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      expect_same(raw_item(s, i), records[i], std::string(name) + " #" + std::to_string(i));
      // Packed alone, the record has no first entry to refer to; the match must hold although the
      // list may keep it as references.
      EXPECT_TRUE(session_holds_packed_item(s, pack_record(records[i]))) << name << " #" << i;
    }
    expect_same(last_raw_item(s), records.back(), name);
    // One changed field in a record that is otherwise present must be enough to make the search
    // fail, so resolving references cannot be approximate.
    ojson near_miss = records.back();
    if (near_miss.is_object() && near_miss.contains("source_addr")) {
      near_miss["source_addr"] = "10.0.0.6:7000";
      EXPECT_FALSE(session_holds_packed_item(s, pack_record(near_miss))) << name;
    }
  }
  // What a session's records share is held once.
  ojson one = {{"raw_items", ojson::array()}};
  append_raw_item(one["raw_items"], base);
  const std::size_t first = one["raw_items"].get_binary().size();
  append_raw_item(one["raw_items"], received("S1", "HGB", "130"));
  // The second record must cost over 60 bytes less inside the list than on its own. This catches a
  // change that still reads back correctly but stops sharing values.
  EXPECT_LT(one["raw_items"].get_binary().size() - first, pack_record(received("S1", "HGB", "130")).size() - 60);
}

TEST(RawItems, WritingLeavesTheSessionAndItsOtherKeysAlone) {
  ojson s = {{"key", "S1"}, {"rows", {{{"value", "1"}}}}, {"raw_items", ojson::array()}, {"after", 1}};
  append_raw_item(s["raw_items"], received("S1", "WBC", "5.5"));
  const ojson before = s;
  // Builds a separate session for output. The one in memory keeps its packed list, and the plain
  // list takes the same place between "rows" and "after".
  ojson out = session_for_writing(s);
  EXPECT_EQ(s, before);
  EXPECT_EQ(
      out.dump(),
      ojson({{"key", "S1"}, {"rows", {{{"value", "1"}}}}, {"raw_items", {received("S1", "WBC", "5.5")}}, {"after", 1}})
          .dump());
  // Parsed back from its text, it reads the same as the session held.
  ojson again = ojson::parse(out.dump());
  // Compares a plain list after a round trip through text with the packed original, so a session
  // loaded from disk reads like the live one.
  expect_same(raw_item(again, 0), raw_item(s, 0));
}

// Doubling trades spare memory for fewer reallocations during a burst. The test shows that this is
// a matter of capacity alone: the bytes must equal those of a list grown record by record.
TEST(RawItems, ABulkBurstTrimmedHoldsTheBytesOfOneRecordAtATime) {
  ojson tight = ojson::array();
  ojson bulk = ojson::array();
  for (int i = 0; i < 300; ++i) {
    // The codes repeat every 40 records while the values keep changing, so record 0 and record 40
    // both have "T0" but differ in value.
    const ojson r = received("S1", "T" + std::to_string(i % 40), std::to_string(i));
    append_raw_item(tight, r);
    append_raw_item(bulk, r, RawItemsGrowth::doubling);
  }
  trim_raw_items(bulk);
  EXPECT_EQ(bulk.get_binary(), tight.get_binary());
  // Trimming has to give the spare room back; without it a burst would leave the session holding
  // memory it does not use.
  EXPECT_EQ(bulk.get_binary().capacity(), bulk.get_binary().size());
  // Appending after the trim goes on as before.
  append_raw_item(bulk, received("S1", "HGB", "131"));
  append_raw_item(tight, received("S1", "HGB", "131"));
  EXPECT_EQ(bulk.get_binary(), tight.get_binary());
}
