// The row tests skip patterns that plain-text checks prove cannot match, and remember recent
// reference bounds. These tests hold them to the answers of the patterns alone.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "reports/row_rules.hpp"

using namespace vx;
namespace ref = vx::row_rules_reference;

namespace {

// Values are JSON rather than text, so a case can hold numbers, booleans and nulls. Starting from
// an explicit object keeps the result a record even for an empty list, and a key given twice keeps
// its last value.
ojson row(std::initializer_list<std::pair<const char*, ojson>> fields) {
  ojson r = ojson::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// The name also fills test_code, and the value and the range fill both of their fields. The flag
// is fixed as empty, so arrows for these rows follow from the numbers alone; cases about flags
// list their fields through row instead.
ojson received(const std::string& name, const std::string& value, const std::string& unit = "",
               const std::string& range = "", const std::string& raw = "", const std::string& attachment = "") {
  return row({{"test_code", name},
              {"test_name", name},
              {"parameter", name},
              {"value", value},
              {"result", value},
              {"unit", unit},
              {"reference_range", range},
              {"norma", range},
              {"abnormal_flag", ""},
              {"status", "F"},
              {"raw_line", raw},
              {"attachment_path", attachment}});
}

// Every rule with its fast checks against the patterns alone, for both switch positions; and the
// rules read from the row's texts (as grouping calls them, before the row exists) against the row.
void expect_same(const ojson& r, const std::string& what) {
  // The strings live here until the function ends, so they outlast every use of texts below,
  // whether it copies them or only refers to them.
  std::array<std::string, 12> t;
  // The order must be that of the members of RowRuleTexts, which is filled by position below. With
  // two keys swapped, say unit and result, the text forms would judge a different row from the
  // record forms and the comparisons would mean nothing.
  const char* keys[] = {"test_name",       "test_code", "parameter", "value",         "result", "unit",
                        "reference_range", "norma",     "raw_line",  "abnormal_flag", "status", "attachment_path"};
  // A value that is no record, such as the array and the null in the table, is read as twelve
  // empty texts. The rules must then give the same answers for these texts as for the value
  // itself.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = r.is_object() ? row_text(r, keys[i]) : std::string();
  const RowRuleTexts texts{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]};
  // The switch changes the answer for rows that are cell-count messages but not clinical comments,
  // so one position alone would leave part of the technical rule unchecked.
  for (bool messages : {true, false}) {
    // A failed assertion here leaves only this function, so the caller goes on with its next row.
    // The row is dumped only on failure, which keeps thousands of passing rows cheap.
    ASSERT_EQ(is_technical_row(r, messages), ref::is_technical_row(r, messages))
        << what << " (switch " << (messages ? "on" : "off") << "): " << r.dump();
    // The text form is held to the record form, which the assertion before it has just held to the
    // patterns. Together the two tie the text form to the patterns as well.
    ASSERT_EQ(is_technical_row(texts, messages), is_technical_row(r, messages))
        << what << " from its texts (switch " << (messages ? "on" : "off") << "): " << r.dump();
  }
  // The next two rules take no switch, so one comparison per row is enough.
  ASSERT_EQ(is_clinical_comment_row(r), ref::is_clinical_comment_row(r)) << what << ": " << r.dump();
  ASSERT_EQ(is_wbc_rbc_plt_message_row(r), ref::is_wbc_rbc_plt_message_row(r)) << what << ": " << r.dump();
  // The arrow and the plain value are compared only between their two forms, record and texts,
  // with no pattern version beside them. A mistake shared by both forms would pass here, and the
  // fixed tables for these two functions are what would show it.
  ASSERT_EQ(abnormal_arrow(texts), abnormal_arrow(r)) << what << " from its texts: " << r.dump();
  ASSERT_EQ(plain_value_and_unit(texts), plain_value_and_unit(r)) << what << " from its texts: " << r.dump();
}

}  // namespace

// No case states an expected answer, because the patterns supply it. A new case therefore needs
// only a label and a row, and a deliberate change to a pattern leaves this table valid as long as
// the fast checks follow it.
TEST(RowRulesFastPath, TableAgreesWithThePatterns) {
  // Many cases sit just beside a rule: Flagella holds flag only as part of a longer word, Modes
  // and test_mode hold mode without a boundary, and WBC-Mode has one. A plain-text check may let
  // through too much, since the pattern still decides afterwards, but it must not rule out a row
  // that the pattern would match. Letters whose lower case is plain ASCII, such as the Kelvin
  // sign, are where a byte comparison could do that.
  const std::vector<std::pair<const char*, ojson>> cases = {
      {"plain result", received("WBC", "6.21", "10^9/L", "4.00-10.00", "OBX|1|NM|6690-2^WBC^LN||6.21|10*9/L")},
      {"take mode", received("Take Mode", "O")},
      {"take mode glued", received("TAKEMODE", "O")},
      {"age", received("Age", "25", "yr")},
      {"image in a path", received("WBC", "5", "", "", "", "/data/wbc_image.png")},
      {"attachment saved across two fields",
       row({{"test_name", "Histogram attachment"}, {"test_code", "saved"}, {"value", "x"}})},
      {"attachment without saved", received("WBC attachment", "5", "g/L", "1-2")},
      {"flag word", received("RDW", "12", "", "", "OBX|flag H")},
      {"flag inside a word", received("Flagella", "3", "%", "1-5")},
      {"distribution", received("RBC", "4.5", "", "", "RBC Distribution H")},
      {"abnormal then distribution across fields", row({{"test_name", "Abnormal"}, {"value", "distribution"}})},
      {"rbc abnormal", received("RBC  Abnormal", "+")},
      {"descriptive zero", received("Abnormal cells", "0")},
      {"descriptive count", received("Abnormal cells", "2")},
      {"message row", received("WBC Message", "Left shift?")},
      {"message row, image word", received("WBC Message", "see image")},
      {"message row across a line feed", row({{"test_name", "Flag"}, {"value", "x"}, {"raw_line", "\nPLT"}})},
      {"message word before the cell kind", row({{"test_name", "Flag"}, {"value", "PLT clumps"}})},
      {"metadata words", received("Operator", "Admin")},
      {"metadata: print time", received("Print  Time", "10:00")},
      {"metadata: patient type", received("patienttype", "adult")},
      {"metadata inside a word", received("Modes", "5")},
      {"metadata with underscore", received("test_mode", "5")},
      {"metadata with a hyphen", received("WBC-Mode", "5")},
      {"obshch", received("obshch", "5")},
      {"remark", received("Remark", "see smear")},
      {"empty name and value", row({{"unit", "g/L"}})},
      {"empty name, a value", row({{"value", "5"}})},
      {"blank name", row({{"test_name", "   "}, {"parameter", "WBC"}, {"value", "5"}})},
      {"name only in test_code", row({{"test_code", "MODE"}, {"value", "5"}})},
      {"numbers and flags as values", row({{"test_name", "WBC"},
                                           {"value", 6.21},
                                           {"result", true},
                                           {"reference_range", 4},
                                           {"status", nullptr},
                                           {"raw_line", false}})},
      {"a number holding a word", row({{"test_name", 1e300}, {"value", "hex"}})},
      {"not a record", ojson::array({"WBC", "mode"})},
      {"null", ojson()},
      // Cyrillic and other letters: the patterns decide.
      {"Cyrillic clinical", received("АНИЗОЦИТОЗ", "+")},
      {"Cyrillic anemia", received("Анемия", "++")},
      {"общ. as a word", received("Общ. Hypochromia", "+")},
      {"ОБЩ glued", received("ОБЩ.HYPOCHROMIA", "+")},
      {"общий is no word", received("Общий белок", "70", "g/L", "64-83")},
      {"Cyrillic letter before mode", received("Ёmode", "5")},
      {"Cyrillic result", received("Лейкоциты", "6,2", "10^9/л", "4,0–9,0", "OBX|1|NM|WBC^Лейкоциты||6,2")},
      {"Cyrillic metadata word in the raw line", received("WBC", "5", "", "", "Режим: общ.")},
      {"Uzbek Latin", received("Oʻlchov rejimi", "5")},
      {"Kelvin sign spells flag-free words", received("\u212Aelvin", "5")},
      {"long s in message", received("WBC Me\u017F\u017Fage", "x")},
      {"dotted capital I lowers to i: image", received("WBC", "\u0130MAGE")},
      {"dotted capital I: interpretation", received("PLT \u0130nterpretation", "x")},
      {"no-break space between words", received("Take\u00A0Mode", "O")},
      {"en quad between words", received("RBC\u2000Abnormal", "+")},
      {"invalid UTF-8", received("WBC\xff mode", "5\xc3")},
      {"separators 0x1C-0x1F around the name", received("\x1cMode\x1f", "5")},
      // Arrows and plain values: flags, fallbacks, bounds and wrapped parts.
      {"value above its range, unit and parts in the value", row({{"test_name", "WBC"},
                                                                  {"value", " 12,5 g/L (4-10) [H] "},
                                                                  {"unit", " g/L "},
                                                                  {"reference_range", "4-10"},
                                                                  {"abnormal_flag", " H "}})},
      {"empty value: the result and norma decide",
       row({{"test_name", "PLT"}, {"value", ""}, {"result", "3"}, {"reference_range", " "}, {"norma", ">5"}})},
      {"flag word against the numbers",
       row({{"test_name", "HGB"}, {"value", "200"}, {"reference_range", "130-160"}, {"abnormal_flag", "low"}})},
      {"false flag and a numeric value",
       row({{"test_name", "X"}, {"value", 3}, {"reference_range", "<5"}, {"abnormal_flag", false}})},
  };
  for (const auto& [what, r] : cases) expect_same(r, what);
}

// Where the table above holds chosen rows, this test mixes fragments freely over all fields to
// reach combinations nobody listed. It too has no expected answers and relies on expect_same.
TEST(RowRulesFastPath, RandomRowsAgreeWithThePatterns) {
  // Fragments that matter to some rule, in several cases and scripts, with filler around them.
  const std::vector<std::string> pieces = {"WBC",
                                           "rbc",
                                           "Plt",
                                           "HGB",
                                           "mode",
                                           "MODE",
                                           "Mode",
                                           "take",
                                           "blood",
                                           "test",
                                           "ref",
                                           "group",
                                           "age",
                                           "image",
                                           "images",
                                           "jpg",
                                           "JPEG",
                                           "png",
                                           "bmp",
                                           "webp",
                                           "pdf",
                                           "raw",
                                           "HEX",
                                           "graph",
                                           "Scattergram",
                                           "histogram",
                                           "attachment",
                                           "saved",
                                           "ATTACHMENT SAVED",
                                           "flag",
                                           "FLAG",
                                           "message",
                                           "msg",
                                           "comment",
                                           "comments",
                                           "interpretation",
                                           "remark",
                                           "operator",
                                           "department",
                                           "obshch",
                                           "sample",
                                           "patient",
                                           "type",
                                           "print",
                                           "time",
                                           "abnormal",
                                           "distribution",
                                           "thrombopenia",
                                           "thrombocytopenia",
                                           "leukopenia",
                                           "leukocytosis",
                                           "anemia",
                                           "anisocytosis",
                                           "microcytosis",
                                           "macrocytosis",
                                           "poikilocytosis",
                                           "polychromasia",
                                           "hypochromia",
                                           "hypochromic",
                                           "morphology",
                                           "thromb",
                                           "penia",
                                           "общ",
                                           "Общ.",
                                           "ОБЩ",
                                           "общий",
                                           "гипохромия",
                                           "Анемия",
                                           "анизоцитоз",
                                           "пойкилоцит",
                                           "микроцит",
                                           "макроцит",
                                           "полихромазия",
                                           "тромбоцитопения",
                                           "лейкопения",
                                           "лейкоцитоз",
                                           "морфология",
                                           "Режим",
                                           "ё",
                                           "\u212A",
                                           "\u017F",
                                           "\u0130",
                                           "\u00A0",
                                           "\u2000",
                                           "Oʻ",
                                           "_",
                                           "-",
                                           ".",
                                           ":",
                                           "|",
                                           "^",
                                           "[",
                                           "]",
                                           "(",
                                           ")",
                                           "/",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\x1c",
                                           "0",
                                           "5",
                                           "12,5",
                                           "4-10",
                                           "4.0–10.0",
                                           "<5",
                                           "x",
                                           "",
                                           "\xff"};
  // These are the same twelve fields that expect_same reads, so each of them takes part in the
  // random choice.
  const std::array<const char*, 12> keys = {"test_name", "test_code",     "parameter",       "value",
                                            "result",    "unit",          "reference_range", "norma",
                                            "raw_line",  "abnormal_flag", "status",          "attachment_path"};
  // The fixed seed repeats the same rows on every run with one standard library. The engine's
  // numbers are standardised but the distribution used by pick is not, so another library may
  // build other rows from the same seed.
  std::mt19937 rng(20260101);
  // Gives an index from 0 to n - 1. The argument must be at least 1, because n - 1 would wrap
  // around for zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto text = [&] {
    std::string s;
    // Joins zero to four pieces with nothing between them. Thus take and mode can meet as
    // takemode, or as two words when a space, tab or no-break space is drawn between them, which
    // exercises the word boundaries. The piece count is drawn once, before the loop.
    for (std::size_t n = pick(5); n > 0; --n) s += pieces[pick(pieces.size())];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    ojson r = ojson::object();
    for (const char* k : keys) {
      // One draw in eight leaves the field out, one gives a value that is not text, and the other
      // six give text. Most rows therefore carry enough words to trigger a rule while still having
      // gaps.
      switch (pick(8)) {
        case 0: break;  // missing
        case 1:
          // Null, true and a whole number from 0 to 99 are equally likely: a third of the draws
          // give null, and the remaining two thirds are split in half.
          r[k] = pick(3) == 0 ? ojson(nullptr) : pick(2) ? ojson(true) : ojson(static_cast<int>(pick(100)));
          break;
        default: r[k] = text();
      }
    }
    // Received rows repeat the name, value and reference.
    if (pick(2) && r.contains("test_name")) r["parameter"] = r["test_name"];
    // The copy replaces whatever was drawn for result. About half of the rows with a value skip
    // it, so rows whose two fields disagree are tested as well. The contains check keeps a missing
    // field missing, because indexing would add it as null.
    if (pick(2) && r.contains("value")) r["result"] = r["value"];
    if (pick(2) && r.contains("reference_range")) r["norma"] = r["reference_range"];
    // With the seed fixed, the number in the label is enough to find the failing row again.
    expect_same(r, "random row " + std::to_string(i));
  }
}

TEST(RowRulesFastPath, RememberedBoundsAreTheComputedOnes) {
  // The texts differ in decimal sign, kind of dash, order of the bounds and surrounding words, and
  // two of them hold no number at all, so an empty answer has to be remembered correctly too. The
  // last is a number of 200 digits, about 1.1e199, which still fits a double.
  const std::vector<std::string> table = {"4-10",
                                          "4,0–10,0",
                                          " 4.0 — 10.0 ",
                                          "<5",
                                          "> 5",
                                          "normal",
                                          "",
                                          "4-10 g/L",
                                          "10-4",
                                          "5.5 3.5",
                                          "-5 - 5",
                                          "от -5 до 5",
                                          "Мужчины: 130-160 г/л",
                                          std::string(200, '1') + "-2"};
  // Between two lookups of one text all the others are looked up, so an entry mixed up with
  // another would show as a wrong answer in a later round.
  for (int round = 0; round < 3; ++round)  // later rounds answer from memory
    for (const auto& t : table) EXPECT_EQ(reference_bounds(t), ref::ref_bounds(t)) << t;

  // More distinct texts than are remembered, with repeats, so entries are dropped and made again.
  const std::vector<std::string> parts = {"1", "2", "10", "-", "–", ".", ",", " ", "<", ">", "+", "x", "г/л", "5"};
  // Here the numbers are used directly with a remainder instead of through a distribution, so the
  // sequence of texts is the same on every platform.
  std::mt19937 rng(7);
  std::vector<std::string> seen;
  for (int i = 0; i < 6000; ++i) {
    std::string t;
    // About one text in three is a repeat. The empty check must come first, because on the first
    // pass the remainder by a size of zero would be undefined.
    if (!seen.empty() && rng() % 3 == 0) {
      // The choice runs over everything seen so far, so it hits both texts used a moment ago and
      // texts from thousands of steps back.
      t = seen[rng() % seen.size()];
    } else {
      // One to six parts are joined, so t is never empty here. Short texts such as a lone 5 can
      // come up again by chance, and seen may then hold them twice, which only makes their
      // repetition likelier.
      for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) t += parts[rng() % parts.size()];
      seen.push_back(t);
    }
    // This assertion stands in the test body itself, so the first wrong answer ends the test,
    // unlike those in expect_same.
    ASSERT_EQ(reference_bounds(t), ref::ref_bounds(t)) << t;
  }
}

TEST(RowRulesFastPath, ArrowUsesTheSameBoundsWhenRemembered) {
  // The same reference on many rows, values on either side.
  for (int i = 0; i < 50; ++i) {
    // The reference text is identical on all fifty rows, so from the second row on its bounds can
    // come from memory while the value keeps changing. The decimal comma in the value has to be
    // read as well.
    ojson r = received("WBC", std::to_string(i) + ",5", "", "4,0–10,0");
    // The value is i plus one half, so it never equals a bound: 3,5 is below 4 and points down,
    // 4,5 to 9,5 lie inside and give no arrow, and 10,5 is the first above 10.
    std::string want = i >= 10 ? std::string(kArrowUp) : i < 4 ? std::string(kArrowDown) : "";
    EXPECT_EQ(abnormal_arrow(r), want) << i;
  }
}
