/*
 * Turns JSON values into text by several rules and checks the results, then reads and edits
 * records through thin views. The first tests run a table of values against the list of rule
 * functions, joined by column position. The later ones check whether a returned view points into
 * the record or into a caller's scratch string, and that edits made through a view land in the
 * underlying record without disturbing its key order. Key order matters throughout, so edited
 * records are compared as dumped text.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/record_views.hpp"

using namespace vx;

namespace {

// The rules, in the column order of the table below.
const std::array<std::pair<const char*, std::function<std::string(const ojson&)>>, 7> kRules = {{
    {"record", text_value},
    {"json_form", json_form_text},
    {"json_form_strict", json_form_text_strict},
    {"text_or_number", text_or_number},
    {"unless_false", text_unless_false},
    {"unless_false_or_zero_strict", text_unless_false_or_zero_strict},
    {"unless_off", text_unless_off},
}};

// One row of the table. text runs in step with kRules, so a new rule needs a new column at the
// same index. A row that lists fewer than seven texts still compiles but leaves null pointers at
// the end, which cannot be compared with a std::string.
struct Case {
  const char* name;
  ojson value;
  std::array<const char*, 7> text;
  bool truthy;
};

// The byte 0xFF cannot occur in valid UTF-8. As a plain text value it passes through every rule
// unchanged; the rules part ways once it sits inside a list.
const std::string kBroken = "a\xff";
// Above the largest signed 64-bit number (about 9.22e18) but within the unsigned range, so a rule
// that went through a signed integer would print something else.
const char* const kBig = "12345678901234567890";

// The rows that separate the rules are the falsy ones. Integer 0 is dropped by the zero_strict and
// unless_off rules, while 0.0 is dropped by unless_off alone and stays "0.0" elsewhere.
// text_or_number also blanks true, lists and records, and json_form writes "true" where the others
// write "True".
std::vector<Case> cases() {
  const ojson list = ojson::array({1, "a"});
  const ojson record = ojson{{"k", "v"}};
  // clang-format off
  return {
      //                                   record    json_form json_strict text_or_num unless_false ..zero_strict unless_off
      {"null",    nullptr,                {"",       "",       "",       "",       "",       "",       ""},       false},
      {"false",   false,                  {"False",  "false",  "false",  "",       "",       "",       ""},       false},
      {"true",    true,                   {"True",   "true",   "true",   "",       "True",   "True",   "True"},   true},
      {"0",       0,                      {"0",      "0",      "0",      "0",      "0",      "",       ""},       false},
      {"0.0",     0.0,                    {"0.0",    "0.0",    "0.0",    "0.0",    "0.0",    "0.0",    ""},       false},
      {"1.5",     1.5,                    {"1.5",    "1.5",    "1.5",    "1.5",    "1.5",    "1.5",    "1.5"},    true},
      {"-3",      -3,                     {"-3",     "-3",     "-3",     "-3",     "-3",     "-3",     "-3"},     true},
      {"big",     12345678901234567890ull, {kBig,    kBig,     kBig,     kBig,     kBig,     kBig,     kBig},     true},
      {"empty",   "",                     {"",       "",       "",       "",       "",       "",       ""},       false},
      {"padded",  " x ",                  {" x ",    " x ",    " x ",    " x ",    " x ",    " x ",    " x "},    true},
      {"broken",  kBroken,                {"a\xff",  "a\xff",  "a\xff",  "a\xff",  "a\xff",  "a\xff",  "a\xff"},  true},
      {"list",    list,                   {"[1,\"a\"]", "[1,\"a\"]", "[1,\"a\"]", "", "[1,\"a\"]", "[1,\"a\"]", "[1,\"a\"]"}, true},
      {"record",  record,                 {"{\"k\":\"v\"}", "{\"k\":\"v\"}", "{\"k\":\"v\"}", "", "{\"k\":\"v\"}",
                                           "{\"k\":\"v\"}", "{\"k\":\"v\"}"},                                       true},
      {"no list", ojson::array(),         {"[]",     "[]",     "[]",     "",       "[]",     "[]",     ""},       false},
  };
  // clang-format on
}

}  // namespace

TEST(JsonText, EachRuleReadsEachKindOfValue) {
  for (const Case& c : cases()) {
    for (std::size_t r = 0; r < kRules.size(); ++r)
      EXPECT_EQ(kRules[r].second(c.value), c.text[r]) << c.name << " by the " << kRules[r].first << " rule";
    // In this table the falsy rows are exactly those whose unless_off text is empty; " x " and a
    // broken text both count as true.
    EXPECT_EQ(truthy_value(c.value), c.truthy) << c.name;
  }
}

TEST(JsonText, BrokenTextInsideAListIsReplacedExceptByTheStrictRules) {
  const ojson list = ojson::array({kBroken});
  // EF BF BD is U+FFFD, the replacement character, in UTF-8: one bad byte becomes three, and the
  // brackets and quotes around it stay.
  const std::string replaced = "[\"a\xEF\xBF\xBD\"]";
  for (auto rule : {text_value, json_form_text, text_unless_false, text_unless_off}) EXPECT_EQ(rule(list), replaced);
  // This rule gives nothing for a list, broken or not, so there is neither a replacement nor an
  // exception to expect.
  EXPECT_EQ(text_or_number(list), "");
  // The strict rules let the JSON library's own error for invalid UTF-8 reach the caller, who must
  // be ready for it when a list or record may hold such text.
  EXPECT_THROW(json_form_text_strict(list), ojson::type_error);
  EXPECT_THROW(text_unless_false_or_zero_strict(list), ojson::type_error);
}

TEST(JsonText, ViewsReadStoredTextInPlaceAndOtherValuesThroughScratch) {
  const ojson row = {{"value", "5.1"}, {"flag", false}, {"n", 7}, {"none", nullptr}};
  // A marker value: it must survive the next three reads, which shows that stored text, a missing
  // key and a null leave the scratch string alone.
  std::string scratch = "untouched";
  // Comparing addresses rather than contents proves that nothing was copied. Such a view is good
  // only while the row lives and that value is unchanged.
  EXPECT_EQ(text_view_of(row, "value", scratch).data(), row["value"].get_ref<const std::string&>().data());
  EXPECT_EQ(text_view_of(row, "missing", scratch), "");
  EXPECT_EQ(text_view_of(row, "none", scratch), "");
  EXPECT_EQ(scratch, "untouched");
  // A value that is not text is written into scratch and the view points there, so each result is
  // used before the next call can overwrite it.
  EXPECT_EQ(text_view_of(row, "flag", scratch), "False");
  EXPECT_EQ(text_unless_false_view(row["flag"], scratch), "");
  EXPECT_EQ(text_unless_false_view(row["value"], scratch).data(), row["value"].get_ref<const std::string&>().data());
  EXPECT_EQ(text_view_of(row, "n", scratch), "7");
  // A list in place of a record reads as having no such field instead of throwing.
  EXPECT_EQ(text_view_of(ojson::array(), "value", scratch), "");
  EXPECT_EQ(trimmed_text_field(ojson{{"k", " x "}}, "k"), "x");
  EXPECT_EQ(text_field(ojson("text"), "k"), "");
}

TEST(JsonText, FieldLookupFindsKeysWhereverTheRecordHoldsThem) {
  const ojson a = {{"test_code", "WBC"}, {"value", 1}};
  const ojson b = {{"value", 2}, {"unit", "g/L"}, {"test_code", "RBC"}};
  // One lookup object serves records that hold the key at different places: index 0 in a, index 2
  // in b. Reading a, b, then a again would catch a lookup that trusted the place found in the
  // previous record.
  FieldLookup code("test_code");
  std::string scratch;
  EXPECT_EQ(code.text(a, scratch), "WBC");
  EXPECT_EQ(code.text(b, scratch), "RBC");
  EXPECT_EQ(code.text(a, scratch), "WBC");
  // Absence is a null pointer, for a record without the key and for a value that is no record
  // alike.
  EXPECT_EQ(code.find(ojson{{"unit", "x"}}), nullptr);
  EXPECT_EQ(code.find(ojson::array()), nullptr);
}

TEST(RecordViews, ReadByNameAndWriteInPlace) {
  ojson session = {{"key", "S1"},
                   {"sample_id", " S1 "},
                   {"rows", ojson::array({{{"value", "5"}, {"unit", "g/L"}}})},
                   {"zz_unknown", 1}};
  // The view refers to session rather than copying it, so the set calls below show up in
  // session.dump().
  SessionView s(session);
  EXPECT_EQ(s.key().text(), "S1");
  // Trimming affects the text returned, not the record: the dump below still has " S1 " with its
  // blanks.
  EXPECT_EQ(s.sample_id().trimmed(), "S1");
  EXPECT_FALSE(s.patient_id().present());
  EXPECT_EQ(s.attachments(), nullptr);
  // An assertion that stops the test, because the next step dereferences the pointer.
  ASSERT_NE(s.rows(), nullptr);
  RowView row((*s.rows())[0]);
  EXPECT_EQ(row.value().text(), "5");
  // There is no "result" key here, so the search moves on to the next name in the list.
  EXPECT_EQ(row.first_text({"result", "value"}), "5");
  row.set("value", "6");          // an existing key keeps its place
  row.set("abnormal_flag", "H");  // a new one goes to the end
  s.set("key", "S2");
  EXPECT_EQ(session.dump(),
            "{\"key\":\"S2\",\"sample_id\":\" S1 \",\"rows\":[{\"value\":\"6\",\"unit\":\"g/L\","
            "\"abnormal_flag\":\"H\"}],\"zz_unknown\":1}");
  // The viewed value is the number 1. A view over something that is no record can still be asked,
  // and answers that the fields are absent.
  const ConstRowView not_a_record(session["zz_unknown"]);
  EXPECT_FALSE(not_a_record.value().present());
  EXPECT_EQ(not_a_record.list("rows"), nullptr);
}

TEST(RecordViews, ValueAndRangeSettersWriteBothNamesInPlace) {
  // Hides the table's Case inside this test. Both records are kept as JSON text so that their key
  // order is spelled out and compared exactly.
  struct Case {
    const char* what;
    const char* row;
    const char* after;
  };
  const Case cases[] = {
      {"a new row gets each pair in order", R"({"test_code":"WBC"})",
       R"({"test_code":"WBC","value":"7.5","result":"7.5","reference_range":"4-10","norma":"4-10"})"},
      // Rows read back from the history keep their key order: a stale twin is brought level where it is.
      {"keys that are there keep their places",
       R"({"norma":"1-2","value":"1","unit":"g/L","result":"old","reference_range":"1-2"})",
       R"({"norma":"4-10","value":"7.5","unit":"g/L","result":"7.5","reference_range":"4-10"})"},
      {"a missing twin goes to the end", R"({"value":"1","reference_range":"1-2","unit":"g/L"})",
       R"({"value":"7.5","reference_range":"4-10","unit":"g/L","result":"7.5","norma":"4-10"})"},
  };
  for (const auto& c : cases) {
    ojson row = ojson::parse(c.row);
    const RowView view(row);
    // The order of the two setters shows in the result: in the last case "result" is appended
    // before "norma" because the value is set first.
    view.set_value(std::string("7.5"));
    view.set_reference_range("4-10");
    EXPECT_EQ(row.dump(), c.after) << c.what;
  }
}
