/*
 * Decides which result rows a report prints and how their value, unit and high or low arrow read.
 * report_result_rows builds cleaned rows from a session, while the filter functions pick positions
 * from rows already there; both drop technical rows through is_technical_row. The technical,
 * message and clinical tests exist twice: plainly in row_rules_reference, and in a fast form that
 * scans a row once and skips patterns that cannot match. The two forms follow the same steps, so a
 * changed word, pattern or field list has to be carried through both. Patterns and the word index
 * are built once and shared.
 */
#include "reports/row_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <utf8proc.h>

#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "reports/result_state.hpp"
#include "common/record_views.hpp"
#include "common/row_marks.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace vx {
namespace {

// Unicode lower case (simple mapping); bytes that are not UTF-8 pass through unchanged.
std::string lower_text(std::string_view s) {
  // ASCII letters are handled directly and other characters go through utf8proc. A byte that
  // cannot be decoded is copied alone and the loop moves on by one, so bad input cannot stall it.
  // Four bytes are enough for any UTF-8 character.
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      char c = static_cast<char>(*p);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// Counts code points by leaving out UTF-8 continuation bytes, so a three-letter Cyrillic name
// counts 3 and not 6.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space made one blank (the text is already trimmed).
std::string squeeze_white(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_white = false;
  for (char c : s) {
    if (is_white(c)) {
      in_white = true;
      continue;
    }
    // The blank is written only when another character follows, so white space at the end leaves
    // nothing behind.
    if (in_white && !out.empty()) out.push_back(' ');
    in_white = false;
    out.push_back(c);
  }
  return out;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    if (is_white(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

// An empty field still leaves its blank: "a", "" and "c" give "a", two blanks and "c".
// RowScan::join keeps the same form, so a pattern sees the same text in both versions of a test.
std::string join_fields(const ojson& row, std::initializer_list<std::string_view> keys) {
  std::string out;
  bool first = true;
  for (auto k : keys) {
    if (!first) out.push_back(' ');
    first = false;
    out += row_text(row, k);
  }
  return out;
}

// The first present (non-empty) of the fields, then trimmed.
std::string pick(const ojson& row, std::initializer_list<std::string_view> keys) {
  // The choice is made before trimming. A field holding only blanks is taken and gives an empty
  // text; the later fields are not tried.
  for (auto k : keys) {
    std::string v = row_text(row, k);
    if (!v.empty()) return trim(v);
  }
  return {};
}

std::string value_text(const ojson& row) { return pick(row, {"value", "result"}); }
std::string reference_text(const ojson& row) { return pick(row, {"reference_range", "norma"}); }

// Word lists and patterns, compiled once.
struct Patterns {
  // A whole word: no letter, digit or underscore of any script on either side.
  static std::string whole(std::string_view alternatives) {
    return "(?<!\\w)(?:" + std::string(alternatives) + ")(?!\\w)";
  }

  // Used with full_match on the lower-cased, squeezed name, so a short alternative such as "age"
  // hits only a name that is exactly that word. A new alternative needs one of its words in
  // kParamNameNeeds.
  Regex technical_param{
      "take\\s*mode|blood\\s*mode|test\\s*mode|ref\\s*group|age|remark|hypochromia|"
      "общ\\.?\\s*hypochromia|mode|operator|department|comment",
      Regex::kCaseless};
  // Searched anywhere and without word borders, so "flag" also counts inside a longer word. Each
  // alternative contains a word of kExtraTechNeeds; one that did not would be skipped for plain
  // ASCII rows.
  Regex extra_tech{
      "abnormal\\s+distribution|(?:rbc|wbc|plt)\\s+abnormal|thrombopenia|thrombocytopenia|leukopenia|"
      "leukocytosis|anemia|anisocytosis|microcytosis|macrocytosis|poikilocytosis|"
      "flag(?:\\s+[\\p{L}\\p{Nd}]+)?|distribution(?:\\s+[thl])?",
      Regex::kCaseless};
  // The Cyrillic alternatives have no entry in kClinicalNeeds and need none, since a field that
  // holds them is not ASCII and always reaches the pattern.
  Regex clinical{
      "hypochromia|hypochromic|гипохром|anisocytosis|анизоцит|poikilocytosis|пойкилоцит|microcytosis|микроцит|"
      "macrocytosis|макроцит|polychromasia|полихром|thrombopenia|thrombocytopenia|тромбоцитоп|leukopenia|"
      "лейкопен|leukocytosis|лейкоцитоз|anemia|анем|morphology|морфолог|abnormal\\s*distribution|"
      "(?:rbc|wbc|plt)\\s*abnormal|flag|message|msg|comment|interpretation|remark|общ",
      Regex::kCaseless};
  // Whole words only: "image" is found in "image 1" but not in "images".
  Regex still_tech{whole("raw|hex|attachment\\s*saved|image|jpeg|jpg|png|bmp|webp|pdf|scattergram|histogram|graph"),
                   Regex::kCaseless};
  Regex meta{whole("remark|comment|operator|department|mode|obshch|общ\\.?|ref\\s*group|"
                   "(?:take|blood|test)\\s*mode|(?:sample|patient)\\s*type|print\\s*time"),
             Regex::kCaseless};
  // A cell name and a message word must stand on the same line, in either order. "WBC message" and
  // "flag on PLT" both match; a line break between the two words prevents it.
  Regex message{whole("wbc|rbc|plt") + "[^\\n]*" + whole("message|msg|comment|interpretation|flag") + "|" +
                    whole("message|msg|comment|interpretation|flag") + "[^\\n]*" + whole("wbc|rbc|plt"),
                Regex::kCaseless};

// One number with its sign and decimals in a capture group. In the range patterns the groups are
// therefore 1 and 2, which ref_bounds relies on.
#define VX_NUM "([+-]?[0-9]+(?:\\.[0-9]+)?)"
  Regex range_whole{"\\s*" VX_NUM "\\s*[-–—]\\s*" VX_NUM "\\s*"};
  Regex range_anywhere{VX_NUM "\\s*[-–—]\\s*" VX_NUM};
  Regex below_whole{"<\\s*" VX_NUM "\\s*"};
  Regex above_whole{">\\s*" VX_NUM "\\s*"};
  Regex number{VX_NUM};
#undef VX_NUM
};

const Patterns& patterns() {
  // Built on the first call, and C++ guarantees that threads arriving together wait for the one
  // construction.
  static const Patterns p;
  return p;
}

// Compared with a name that is already lower case and has single blanks, so the entries must be
// written that way. Each ASCII entry also needs a word in kParamNameNeeds, or the fast test would
// not look here.
constexpr std::array<std::string_view, 16> kTechnicalParamNames = {
    "общ hypochromia", "общ. hypochromia", "print time", "sample type", "patient type", "age",       "mode",
    "remark",          "comment",          "operator",   "department",  "hypochromia",  "ref group", "take mode",
    "test mode",       "blood mode"};

// Looked for as plain parts of the text, without word borders. kTechnicalWordBits repeats the
// entries that hold no blank and has to be kept in step with this list.
constexpr std::array<std::string_view, 10> kTechnicalWords = {
    "raw", "hex", "scattergram", "histogram", "graph", "attachment saved", "image", "jpeg", "png", "bmp"};

constexpr std::array<std::string_view, 6> kDescriptiveWords = {"abnormal", "distribution", "thromb",
                                                               "penia",    "remark",       "flag"};

// Finds a word inside a longer one too: "penia" is found in "cytopenia". The text must already be
// in lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::optional<double> to_double(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first. The rest must
  // be used up completely: "+4.5" gives 4.5 and "4.5x" gives nothing. Numbers too large for a
  // double give nothing as well.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Puts a reversed range in order, so "10-4" becomes 4 to 10.
RefBounds ordered(double a, double b) { return RefBounds{std::min(a, b), std::max(a, b)}; }

// Cuts "<open><word><close>" (white space allowed around) off the end of a trimmed text.
void cut_trailing_wrapped(std::string& text, char open, std::string_view word, char close) {
  // Works from the end inwards: for "5.2 [H]" with the word "H" it takes off the bracket, the word
  // and the opening bracket, then trims to "5.2". If any part is missing, the text stays
  // unchanged. The word is compared with its case.
  std::string_view t = text;
  if (t.empty() || t.back() != close) return;
  t.remove_suffix(1);
  if (!t.ends_with(word)) return;
  t.remove_suffix(word.size());
  if (t.empty() || t.back() != open) return;
  t.remove_suffix(1);
  text = trim(t);
}

bool reference_step1_marks(const ojson& row, bool print_messages) {
  const auto& p = patterns();
  bool exempt = row_rules_reference::is_clinical_comment_row(row) ||
                (print_messages && row_rules_reference::is_wbc_rbc_plt_message_row(row));
  // Clinical comments, and cell messages when they are to be printed, skip all tests of this first
  // step. Their own words, such as "anemia" or "flag", would otherwise mark them.
  if (exempt) return false;
  const std::string name = clean_name(row);
  const std::string value = value_text(row);
  try {
    // A row with neither name nor value has nothing to print.
    if (name.empty() && value.empty()) return true;
    const std::string normalised = squeeze_white(lower_text(name));
    if (std::find(kTechnicalParamNames.begin(), kTechnicalParamNames.end(), normalised) != kTechnicalParamNames.end())
      return true;
    if (p.technical_param.full_match(normalised)) return true;
    std::string words = lower_text(
        join_fields(row, {"test_name", "test_code", "parameter", "value", "result", "raw_line", "attachment_path"}));
    if (contains_any(words, kTechnicalWords)) return true;
  } catch (const std::exception&) {
    // tests a to c count as not marking; the others still run
  }
  std::string interpretation =
      join_fields(row, {"test_name", "test_code", "parameter", "value", "result", "reference_range", "raw_line"});
  if (p.extra_tech.search(interpretation)) return true;
  // Catches a wordy analyzer note that no list names: at least two words, no unit, no reference,
  // and a value that is zero or no number. "Thromb suspect" with 0 is marked, with 12 it is not.
  if (!name.empty() && word_count(name) >= 2 && trim(row_text(row, "unit")).empty() && reference_text(row).empty()) {
    auto num = numeric_value(value);
    if ((!num || *num == 0.0) && contains_any(lower_text(name), kDescriptiveWords)) return true;
  }
  return false;
}

// Some fields of a row as row_text reads them, found in one walk over the row.
template <std::size_t N>
struct RowTexts {
  // The views point into the row or into owned, so the row must outlive this object. Copying is
  // deleted because the copied views would still point into the first object's strings.
  std::array<std::string_view, N> text{};
  std::array<std::string, N> owned;  // values that are not text, in their text form

  RowTexts(const ojson& row, const std::array<std::string_view, N>& keys) {
    if (!row.is_object()) return;
    std::array<bool, N> found{};
    // One walk over the row replaces a separate search for each key. Keys that are absent leave an
    // empty text, the same as an empty field.
    for (const auto& [key, v] : row.get_ref<const ojson::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (found[i] || key.size() != keys[i].size() || key != keys[i]) continue;
        found[i] = true;  // the first entry of a key is the one find sees
        text[i] = text_unless_false_view(v, owned[i]);
        break;
      }
    }
  }
  RowTexts(const RowTexts&) = delete;
  RowTexts& operator=(const RowTexts&) = delete;
};

// upper_ascii(text) == word, without the copy.
bool equals_upper(std::string_view text, std::string_view word) {
  // The word must already be upper case. Bytes outside ASCII are compared as they are, which lets
  // the arrow signs stand in the same lists as the flag words.
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != word[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------- fast evaluation
// The patterns cost far more than the rows they test, and most rows are plain results that no
// pattern can match. A pattern is skipped when its texts are plain ASCII and hold none of the
// words that every match of it must contain (ASCII text matches the patterns' ASCII letters only
// through ASCII case, and no word below holds a blank, so a word lies inside one field). Text with
// any other byte goes to the pattern as before.

enum Field : unsigned {
  // The numbers index kFieldKeys and the arrays of RowScan, and each is also a bit position in a
  // field set. The order must match kFieldKeys and the RowRuleTexts constructor. test_name, value
  // and reference_range must stay ahead of their twins parameter, result and norma, because
  // scan_fields copies the earlier result.
  kTestName,
  kTestCode,
  kParameter,
  kValue,
  kResult,
  kUnit,
  kReferenceRange,
  kNorma,
  kRawLine,
  kAbnormalFlag,
  kStatus,
  kAttachmentPath,
  kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {
    "test_name",       "test_code", "parameter", "value",         "result", "unit",
    "reference_range", "norma",     "raw_line",  "abnormal_flag", "status", "attachment_path"};

// Lower-case words a field is searched for, one bit each.
constexpr std::array<std::string_view, 44> kWords = {"raw",
                                                     "hex",
                                                     "attachment",
                                                     "image",
                                                     "jpeg",
                                                     "jpg",
                                                     "png",
                                                     "bmp",
                                                     "webp",
                                                     "pdf",
                                                     "scattergram",
                                                     "histogram",
                                                     "graph",
                                                     "hypochromi",
                                                     "anisocytosis",
                                                     "poikilocytosis",
                                                     "microcytosis",
                                                     "macrocytosis",
                                                     "polychromasia",
                                                     "thrombopenia",
                                                     "thrombocytopenia",
                                                     "leukopenia",
                                                     "leukocytosis",
                                                     "anemia",
                                                     "morphology",
                                                     "abnormal",
                                                     "flag",
                                                     "message",
                                                     "msg",
                                                     "comment",
                                                     "interpretation",
                                                     "remark",
                                                     "wbc",
                                                     "rbc",
                                                     "plt",
                                                     "mode",
                                                     "group",
                                                     "age",
                                                     "operator",
                                                     "department",
                                                     "time",
                                                     "type",
                                                     "distribution",
                                                     "obshch"};

// Turns words into a bit set by their place in kWords: "raw" and "hex" are entries 0 and 1 and
// give 3. The constants below are evaluated by the compiler, so a word missing from the list stops
// the build.
constexpr std::uint64_t word_bits(std::initializer_list<std::string_view> words) {
  std::uint64_t out = 0;
  for (auto w : words) {
    std::size_t i = 0;
    while (i < kWords.size() && kWords[i] != w) ++i;
    if (i == kWords.size()) throw "word missing from kWords";  // fails the constant evaluation
    out |= std::uint64_t{1} << i;
  }
  return out;
}

// Words without which each pattern (or list) cannot match.
constexpr std::uint64_t kStillTechNeeds = word_bits({"raw", "hex", "attachment", "image", "jpeg", "jpg", "png", "bmp",
                                                     "webp", "pdf", "scattergram", "histogram", "graph"});
// "hypochromi" stands for both "hypochromia" and "hypochromic". A needed word may be shorter than
// what the pattern matches, but it must be part of it.
constexpr std::uint64_t kClinicalNeeds =
    word_bits({"hypochromi", "anisocytosis", "poikilocytosis", "microcytosis", "macrocytosis", "polychromasia",
               "thrombopenia", "thrombocytopenia", "leukopenia", "leukocytosis", "anemia", "morphology", "abnormal",
               "flag", "message", "msg", "comment", "interpretation", "remark"});
// A message needs one word from this set and one from kMessageNeeds. Two sets are kept because a
// single mixed one would let a plain "WBC" row through to the pattern.
constexpr std::uint64_t kCellNeeds = word_bits({"wbc", "rbc", "plt"});
constexpr std::uint64_t kMessageNeeds = word_bits({"message", "msg", "comment", "interpretation", "flag"});
constexpr std::uint64_t kParamNameNeeds =
    word_bits({"mode", "group", "age", "remark", "hypochromi", "operator", "department", "comment", "time", "type"});
// The technical words of the list that hold no blank; "attachment saved" is tested on the text.
constexpr std::uint64_t kTechnicalWordBits =
    word_bits({"raw", "hex", "scattergram", "histogram", "graph", "image", "jpeg", "png", "bmp"});
// Tells only that a closer look is due: "attachment" alone marks nothing, the words "attachment
// saved" must stand together.
constexpr std::uint64_t kAttachmentBit = word_bits({"attachment"});
constexpr std::uint64_t kExtraTechNeeds =
    word_bits({"abnormal", "thrombopenia", "thrombocytopenia", "leukopenia", "leukocytosis", "anemia", "anisocytosis",
               "microcytosis", "macrocytosis", "poikilocytosis", "flag", "distribution"});
// Multi-word alternatives are covered by one of their words: "ref group" by "group", "print time"
// by "time" and "sample type" by "type".
constexpr std::uint64_t kMetaNeeds =
    word_bits({"remark", "comment", "operator", "department", "mode", "obshch", "group", "type", "time"});

constexpr unsigned fields(std::initializer_list<Field> fs) {
  unsigned out = 0;
  for (auto f : fs) out |= 1u << f;
  return out;
}

// The field lists of the searched texts, in their order.
constexpr std::array<Field, 11> kBlobOrder = {kTestName,       kTestCode, kParameter, kValue,        kResult, kUnit,
                                              kReferenceRange, kNorma,    kRawLine,   kAbnormalFlag, kStatus};
// This order and the three others repeat the field lists of the reference functions. It matters
// because a pattern of several words can match across the blank between two neighbouring fields.
constexpr std::array<Field, 7> kWordsOrder = {kTestName, kTestCode, kParameter,     kValue,
                                              kResult,   kRawLine,  kAttachmentPath};
constexpr std::array<Field, 7> kInterpretationOrder = {kTestName, kTestCode,       kParameter, kValue,
                                                       kResult,   kReferenceRange, kRawLine};
constexpr std::array<Field, 8> kMetaOrder = {kTestName, kTestCode,       kParameter, kValue,
                                             kResult,   kReferenceRange, kNorma,     kRawLine};

// The same fields as a bit set, for questions where the order does not count.
template <std::size_t N>
constexpr unsigned field_set(const std::array<Field, N>& order) {
  unsigned out = 0;
  for (auto f : order) out |= 1u << f;
  return out;
}

// For each lower-case ASCII letter, the words that start with it.
struct WordStarts {
  // Each letter has room for eight words. The fullest is "m" with six, so a new word needs a look
  // at its first letter.
  std::array<std::array<std::uint8_t, 8>, 128> idx{};
  std::array<std::uint8_t, 128> count{};
  WordStarts() {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(kWords[i][0]);
      idx[c][count[c]++] = static_cast<std::uint8_t>(i);
    }
  }
};
// A word's number is its bit in a 64-bit set, so the list cannot grow beyond 64.
static_assert(kWords.size() <= 64);

const WordStarts& word_starts() {
  static const WordStarts w;
  return w;
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The row's fields as row_text gives them, each with its words and whether it is plain ASCII.
struct RowScan {
  // As in RowTexts, the views reach into the row, the caller's texts or owned, so the source must
  // live as long as the scan.
  std::array<std::string_view, kFieldCount> text{};
  std::array<std::uint64_t, kFieldCount> words{};
  unsigned non_ascii = 0;                      // one bit per field
  std::array<std::string, kFieldCount> owned;  // non-text values in their text form

  explicit RowScan(const ojson& row) {
    if (row.is_object()) {
      for (auto it = row.begin(); it != row.end(); ++it) {
        const std::string& key = it.key();
        for (unsigned f = 0; f < kFieldCount; ++f) {
          if (key.size() != kFieldKeys[f].size() || key != kFieldKeys[f]) continue;
          text[f] = text_unless_false_view(it.value(), owned[f]);
          break;
        }
      }
    }
    scan_fields();
  }
  // The texts are listed in the order of the Field enum; a swapped pair would make every test read
  // the wrong field.
  explicit RowScan(const RowRuleTexts& row)
      : text{row.test_name,       row.test_code, row.parameter, row.value,         row.result, row.unit,
             row.reference_range, row.norma,     row.raw_line,  row.abnormal_flag, row.status, row.attachment_path} {
    scan_fields();
  }
  RowScan(const RowScan&) = delete;
  RowScan& operator=(const RowScan&) = delete;

  void scan_fields() {
    for (unsigned f = 0; f < kFieldCount; ++f) {
      // Received rows repeat the name, value and reference in a second field.
      Field twin = f == kParameter ? kTestName : f == kResult ? kValue : f == kNorma ? kReferenceRange : kFieldCount;
      // With "WBC" in both test_name and parameter the second scan is saved by copying the word
      // bits. The non-ASCII bit has to be copied too, otherwise may_hold would take the twin for
      // plain text. A twin always has a lower number and has been scanned by then.
      if (twin != kFieldCount && text[f] == text[twin]) {
        words[f] = words[twin];
        if (non_ascii & (1u << twin)) non_ascii |= 1u << f;
        continue;
      }
      scan(static_cast<Field>(f));
    }
  }

  void scan(Field f) {
    const std::string_view s = text[f];
    const WordStarts& starts = word_starts();
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(ascii_lower(s[i]));
      // One byte outside ASCII ends the scan, since the field will go to the patterns whatever
      // words it holds. The check also keeps c below 128, the size of the start table.
      if (c >= 0x80) {
        non_ascii |= 1u << f;
        words[f] = 0;
        return;
      }
      // Only words starting with this letter are compared, beginning at their second character.
      // The length check before that keeps the comparison inside the text. Every position is
      // tried, so words inside longer words are found as well.
      for (std::uint8_t k = 0; k < starts.count[c]; ++k) {
        std::uint8_t w = starts.idx[c][k];
        std::string_view word = kWords[w];
        if (s.size() - i < word.size()) continue;
        std::size_t j = 1;
        while (j < word.size() && ascii_lower(s[i + j]) == word[j]) ++j;
        if (j == word.size()) found |= std::uint64_t{1} << w;
      }
    }
    words[f] = found;
  }

  // True when none of the fields in the set has a byte outside ASCII; only then do the word bits
  // tell the whole truth.
  bool ascii(unsigned set) const { return (non_ascii & set) == 0; }
  std::uint64_t words_in(unsigned set) const {
    std::uint64_t out = 0;
    for (unsigned f = 0; f < kFieldCount; ++f)
      if (set & (1u << f)) out |= words[f];
    return out;
  }
  // False only when the fields are plain ASCII and hold none of the words.
  bool may_hold(unsigned set, std::uint64_t needs) const { return !ascii(set) || (words_in(set) & needs) != 0; }

  // Gives the same text as join_fields with the same keys. The reserved size counts one blank per
  // field, one more than is used.
  template <std::size_t N>
  std::string join(const std::array<Field, N>& order) const {
    std::size_t n = N;
    for (auto f : order) n += text[f].size();
    std::string out;
    out.reserve(n);
    bool first = true;
    for (auto f : order) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(text[f]);
    }
    return out;
  }

  // The first present of the fields, trimmed, and which field it was (kFieldCount: none).
  std::pair<Field, std::string_view> pick(std::initializer_list<Field> fs) const {
    for (auto f : fs)
      if (!text[f].empty()) return {f, trim_view(text[f])};
    return {kFieldCount, {}};
  }
  // The same order as clean_name, with the field returned so that the caller can look up its bits.
  std::pair<Field, std::string_view> name() const { return pick({kTestName, kParameter, kTestCode}); }
  std::pair<Field, std::string_view> value() const { return pick({kValue, kResult}); }
};

// kFieldCount means no field was filled and gives the empty set, so it adds nothing to a union.
constexpr unsigned bit_of(Field f) { return f == kFieldCount ? 0u : 1u << f; }

bool fast_clinical_comment(const RowScan& r) {
  try {
    const auto [name_field, name] = r.name();
    if (name.empty()) return false;
    const auto& p = patterns();
    constexpr unsigned kBlob = field_set(kBlobOrder);
    std::string blob;
    auto blob_text = [&]() -> const std::string& {
      // Joined only when a pattern has to run, and at most once. The joined text holds at least
      // the ten blanks between its eleven fields, so empty reliably means not yet joined.
      if (blob.empty()) blob = r.join(kBlobOrder);
      return blob;
    };
    // This comes first because a technical row can also carry a clinical word: a histogram line
    // that mentions anemia is no comment. When the word bits rule the pattern out, the join and
    // the search are both saved.
    if (r.may_hold(kBlob, kStillTechNeeds) && p.still_tech.search(blob_text())) return false;
    if (!r.may_hold(kBlob, kClinicalNeeds) || !p.clinical.search(blob_text())) return false;
    // With nothing in value, flag or status the name must carry the comment, and then it needs at
    // least three characters.
    return !r.pick({kValue, kResult, kAbnormalFlag, kStatus}).second.empty() || char_count(name) >= 3;
  } catch (const std::exception&) {
    return false;
  }
}

bool fast_message_row(const RowScan& r) {
  try {
    const auto [value_field, value] = r.value();
    if (value.empty()) return false;
    const auto [name_field, name] = r.name();
    // Only the name and value fields that were picked count, together with the raw line. A word in
    // parameter must not matter when test_name supplied the name.
    const unsigned set = bit_of(name_field) | bit_of(value_field) | bit_of(kRawLine);
    if (r.ascii(set)) {
      std::uint64_t w = r.words_in(set);
      // The bits only rule rows out. A name "WBC" with the value "flag: check" has both kinds and
      // goes on to the pattern, which checks word borders and the line.
      if (!(w & kCellNeeds) || !(w & kMessageNeeds)) return false;
    }
    std::string text = lower_text(std::string(name) + " " + std::string(value) + " " + std::string(r.text[kRawLine]));
    return patterns().message.search(text);
  } catch (const std::exception&) {
    return false;
  }
}

// Follows reference_step1_marks test by test, using word bits to avoid joins and patterns. A plain
// result such as "Glucose" with a number, unit and range needs no pattern at all.
bool fast_step1_marks(const RowScan& r, bool print_messages) {
  const auto& p = patterns();
  bool exempt = fast_clinical_comment(r) || (print_messages && fast_message_row(r));
  if (exempt) return false;
  const auto [name_field, name] = r.name();
  const auto [value_field, value] = r.value();
  try {
    if (name.empty() && value.empty()) return true;
    // An empty name is in no list and matches no pattern.
    if (!name.empty() && r.may_hold(bit_of(name_field), kParamNameNeeds)) {
      const std::string normalised = squeeze_white(lower_text(name));
      if (std::find(kTechnicalParamNames.begin(), kTechnicalParamNames.end(), normalised) != kTechnicalParamNames.end())
        return true;
      if (p.technical_param.full_match(normalised)) return true;
    }
    constexpr unsigned kWordFields = field_set(kWordsOrder);
    if (r.ascii(kWordFields)) {
      std::uint64_t w = r.words_in(kWordFields);
      // Here a set bit is already the verdict, because the list is searched for plain parts of the
      // text. With the patterns a bit only means that the search is worth running.
      if (w & kTechnicalWordBits) return true;
      if ((w & kAttachmentBit) && lower_text(r.join(kWordsOrder)).find("attachment saved") != std::string::npos)
        return true;
    } else if (contains_any(lower_text(r.join(kWordsOrder)), kTechnicalWords)) {
      return true;
    }
  } catch (const std::exception&) {
    // tests a to c count as not marking; the others still run
  }
  if (r.may_hold(field_set(kInterpretationOrder), kExtraTechNeeds) && p.extra_tech.search(r.join(kInterpretationOrder)))
    return true;
  // The word count and the empty unit and reference come first, since they are cheap and turn away
  // ordinary results before the value is read as a number.
  if (!name.empty() && word_count(name) >= 2 && trim_view(r.text[kUnit]).empty() &&
      r.pick({kReferenceRange, kNorma}).second.empty()) {
    auto num = numeric_value(value);
    if ((!num || *num == 0.0) && contains_any(lower_text(name), kDescriptiveWords)) return true;
  }
  return false;
}

// A metadata word only in the value the analyzer sent ("see comment") makes no row technical: the
// name tells a metadata line. The value is left out of the text, also where the raw line repeats it.
bool meta_beyond_value(const RowScan& r) {
  const std::string_view value = r.value().second;
  // The caller has already found a metadata word, so without a value to leave out the answer
  // stands. Returning here also protects the loop below, which would not end when searching for an
  // empty text.
  if (value.empty()) return true;
  std::string text;
  for (auto f : kMetaOrder) {
    // Fields that are left out still get their blank, so words on either side of the value do not
    // grow together.
    if (!text.empty() || f != kMetaOrder.front()) text.push_back(' ');
    if (f == kValue || f == kResult) continue;
    std::string_view field = r.text[f];
    if (f == kRawLine) {
      std::string line(field);
      // Each occurrence is overwritten with as many blanks, so the length stays the same and the
      // search can go on behind it. With the value "see comment", a raw line "WBC|see comment"
      // keeps only "WBC|" and blanks, and no metadata word is left.
      for (std::size_t at = line.find(value); at != std::string::npos; at = line.find(value, at + value.size()))
        line.replace(at, value.size(), value.size(), ' ');
      text += line;
    } else {
      text.append(field);
    }
  }
  return patterns().meta.search(text);
}

// Two steps: the marking tests, then the metadata words. The exemption for clinical comments
// covers the first step only. A row named "Comment" with the value "anemia" passes that step as
// clinical, but the word in its name still makes it technical in the second.
bool fast_technical_row(const RowScan& r, bool print_messages) {
  bool marked = false;
  try {
    marked = fast_step1_marks(r, print_messages);
  } catch (const std::exception&) {
    marked = false;
  }
  if (marked) return true;
  try {
    if (!r.may_hold(field_set(kMetaOrder), kMetaNeeds)) return false;
    if (!patterns().meta.search(r.join(kMetaOrder))) return false;
    return meta_beyond_value(r);
  } catch (const std::exception&) {
    // A failed test counts as not technical, so the row stays in the report instead of
    // disappearing from it.
    return false;
  }
}

// Bounds of recent reference texts: a session repeats the same few ranges on every sample.
struct TextHash {
  using is_transparent = void;
  // Together with is_transparent and std::equal_to<> this lets the map be searched with a
  // string_view, so a hit builds no string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
constexpr std::size_t kBoundsRemembered = 1024;
constexpr std::size_t kBoundsLongestText = 96;

}  // namespace

std::string row_text(const ojson& row, std::string_view key) { return ConstRowView(row).field(key).unless_false(); }

std::string clean_name(const ojson& row) { return pick(row, {"test_name", "parameter", "test_code"}); }

// The text that filter words and the clinical test search. Its fields and their order equal
// kBlobOrder.
std::string row_blob(const ojson& row) {
  return join_fields(row, {"test_name", "test_code", "parameter", "value", "result", "unit", "reference_range", "norma",
                           "raw_line", "abnormal_flag", "status"});
}

std::optional<double> numeric_value(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < text.size() && !digit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  // A sign counts only directly before the first digit: "x -1,5 y" gives -1.5, while "- 5" gives
  // 5.
  std::size_t begin = (i > 0 && (text[i - 1] == '+' || text[i - 1] == '-')) ? i - 1 : i;
  while (i < text.size() && digit(text[i])) ++i;
  std::size_t end = i;
  // A comma or point is taken only when a digit follows, so "5, low" gives 5.
  if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && digit(text[i + 1])) {
    i += 1;
    while (i < text.size() && digit(text[i])) ++i;
    end = i;
  }
  std::string num(text.substr(begin, end - begin));
  std::replace(num.begin(), num.end(), ',', '.');
  return to_double(num);
}

RefBounds row_rules_reference::ref_bounds(std::string_view text_in) {
  try {
    // Commas become points before any pattern runs, as the patterns know only the decimal point:
    // "3,5-5,1" is read as 3.5 to 5.1.
    const std::string text = trim(replace_all(text_in, ",", "."));
    if (text.empty()) return {};
    const auto& p = patterns();
    auto pair_of = [](const RegexMatch& m) -> std::optional<RefBounds> {
      auto a = to_double(*m.groups[1]);
      auto b = to_double(*m.groups[2]);
      if (!a || !b) return std::nullopt;
      return ordered(*a, *b);
    };
    // The strict forms are tried first, where the pattern must fit the whole text, and the loose
    // ones after them. A pair whose numbers cannot be read is not final; the next form gets its
    // turn.
    if (auto m = p.range_whole.match_whole(text))
      if (auto r = pair_of(*m)) return *r;
    if (auto m = p.below_whole.match_whole(text)) return RefBounds{std::nullopt, to_double(*m->groups[1])};
    if (auto m = p.above_whole.match_whole(text)) return RefBounds{to_double(*m->groups[1]), std::nullopt};
    // A dash between two numbers separates them even when text follows ("4-10 g/L").
    if (auto m = p.range_anywhere.find(text))
      if (auto r = pair_of(*m)) return *r;
    // Last resort for two numbers without a dash, such as "4 10". It has to come after the range
    // patterns, because in "4-10" the number pattern alone would find 4 and -10. A single bare
    // number gives no bounds.
    auto all = p.number.find_all(text);
    if (all.size() >= 2) {
      auto a = to_double(*all[0].groups[1]);
      auto b = to_double(*all[1].groups[1]);
      if (a && b) return ordered(*a, *b);
    }
  } catch (const std::exception&) {
    log_caught("reading the bounds of a reference range");
  }
  return {};
}

std::string_view flag_arrow(std::string_view flag_text) {
  const std::string_view flag = trim_view(flag_text);
  static constexpr std::array<std::string_view, 7> kHigh = {"A", "H", "HH", "UP", "HIGH", "ABOVE", kArrowUp};
  static constexpr std::array<std::string_view, 6> kLow = {"L", "LL", "LOW", "DOWN", "BELOW", kArrowDown};
  // The whole flag must equal a word, apart from ASCII case: "hh" gives the up arrow, while
  // "high?" gives none. With no arrow from the flag, arrow_of goes on to the numbers.
  auto listed = [flag](const auto& list) {
    return std::any_of(list.begin(), list.end(), [flag](std::string_view w) { return equals_upper(flag, w); });
  };
  if (listed(kHigh)) return kArrowUp;
  if (listed(kLow)) return kArrowDown;
  return {};
}

namespace {
// As pick: the first of the two that is not empty, then trimmed.
std::string_view first_filled(std::string_view a, std::string_view b) { return trim_view(!a.empty() ? a : b); }

std::string arrow_of(std::string_view flag, std::string_view value, std::string_view result, std::string_view reference,
                     std::string_view norma) {
  try {
    // A listed flag wins over the numbers, even when the value lies inside the range. Without one,
    // "12,4" against "4-10" is read as 12.4, lies above 10 and gives the up arrow. A value equal
    // to a bound gives no arrow.
    if (const std::string_view by_flag = flag_arrow(flag); !by_flag.empty()) return std::string(by_flag);
    // The number and the bounds are read as the dashboard and the indicator cards read them.
    auto num = result_number(first_filled(value, result));
    if (!num) return {};
    const RangeBounds b = range_bounds(first_filled(reference, norma));
    if (b.high && *num > *b.high) return std::string(kArrowUp);
    if (b.low && *b.low > *num) return std::string(kArrowDown);
  } catch (const std::exception&) {
    log_caught("choosing a row's abnormal arrow");
  }
  return {};
}

std::pair<std::string, std::string> plain_of(std::string_view value, std::string_view result,
                                             std::string_view unit_text, std::string_view flag_text,
                                             std::string_view reference, std::string_view norma) {
  std::string text(first_filled(value, result));
  const std::string_view unit = trim_view(unit_text);
  try {
    const std::string_view flag = trim_view(flag_text);
    const std::string_view ref = first_filled(reference, norma);
    // The parts are cut from the outside in, so the order counts. "12.4 g/L (4-10) [H]" loses
    // "[H]", then "(4-10)", then " g/L", and "12.4" remains. Were the unit tried first, it would
    // not stand at the end and would stay in the value.
    if (!flag.empty()) cut_trailing_wrapped(text, '[', flag, ']');
    if (!ref.empty()) cut_trailing_wrapped(text, '(', ref, ')');
    // Ends in " " and the unit.
    if (!unit.empty() && text.size() > unit.size() && text.ends_with(unit) &&
        text[text.size() - unit.size() - 1] == ' ')
      text = trim(std::string_view(text).substr(0, text.size() - unit.size() - 1));
  } catch (const std::exception&) {
    // What was cut before the failure stays cut, and the row is still printed with its unit.
    log_caught("splitting a row's value from its unit");
  }
  return {text, std::string(unit)};
}
}  // namespace

std::string abnormal_arrow(const ojson& row) {
  // The keys are listed in the order of arrow_of's parameters, since the texts are handed over by
  // position. The other overload passes its fields directly and so gives the same answer.
  const RowTexts<5> t(row, {"abnormal_flag", "value", "result", "reference_range", "norma"});
  return arrow_of(t.text[0], t.text[1], t.text[2], t.text[3], t.text[4]);
}

std::string abnormal_arrow(const RowRuleTexts& row) {
  return arrow_of(row.abnormal_flag, row.value, row.result, row.reference_range, row.norma);
}

std::pair<std::string, std::string> plain_value_and_unit(const ojson& row) {
  // As above, the key order must follow the parameters of plain_of.
  const RowTexts<6> t(row, {"value", "result", "unit", "abnormal_flag", "reference_range", "norma"});
  return plain_of(t.text[0], t.text[1], t.text[2], t.text[3], t.text[4], t.text[5]);
}

std::pair<std::string, std::string> plain_value_and_unit(const RowRuleTexts& row) {
  return plain_of(row.value, row.result, row.unit, row.abnormal_flag, row.reference_range, row.norma);
}

bool row_rules_reference::is_wbc_rbc_plt_message_row(const ojson& row) {
  try {
    const std::string value = value_text(row);
    if (value.empty()) return false;
    // The plain form of fast_message_row: the same three texts joined by blanks and searched
    // without looking at word bits first.
    std::string text = lower_text(clean_name(row) + " " + value + " " + row_text(row, "raw_line"));
    return patterns().message.search(text);
  } catch (const std::exception&) {
    return false;
  }
}

bool row_rules_reference::is_clinical_comment_row(const ojson& row) {
  try {
    const std::string name = clean_name(row);
    if (name.empty()) return false;
    // Same order of tests as fast_clinical_comment: technical words rule the row out before a
    // clinical word can count.
    const std::string blob = row_blob(row);
    const auto& p = patterns();
    if (p.still_tech.search(blob)) return false;
    if (!p.clinical.search(blob)) return false;
    return !pick(row, {"value", "result", "abnormal_flag", "status"}).empty() || char_count(name) >= 3;
  } catch (const std::exception&) {
    return false;
  }
}

bool row_rules_reference::is_technical_row(const ojson& row, bool print_wbc_rbc_plt_messages) {
  bool marked = false;
  try {
    marked = reference_step1_marks(row, print_wbc_rbc_plt_messages);
  } catch (const std::exception&) {
    marked = false;
  }
  if (marked) return true;
  try {
    std::string meta = join_fields(
        row, {"test_name", "test_code", "parameter", "value", "result", "reference_range", "norma", "raw_line"});
    if (!patterns().meta.search(meta)) return false;
    // Not when the word is only in the value the analyzer sent, also where the raw line repeats it.
    const std::string value = value_text(row);
    // An empty value ends the test here, and the replace loop below depends on that, as an empty
    // search text would be found at the same place for ever.
    if (value.empty()) return true;
    std::string line = row_text(row, "raw_line");
    for (std::size_t at = line.find(value); at != std::string::npos; at = line.find(value, at + value.size()))
      line.replace(at, value.size(), value.size(), ' ');
    // The three blanks stand for the gaps around the missing value and result. The text therefore
    // has the same spacing as the one meta_beyond_value builds.
    std::string rest = join_fields(row, {"test_name", "test_code", "parameter"}) + "   " +
                       join_fields(row, {"reference_range", "norma"}) + " " + line;
    return patterns().meta.search(rest);
  } catch (const std::exception&) {
    return false;
  }
}

RefBounds reference_bounds(std::string_view text) {
  // Long texts are unlikely to repeat and would fill the memory, so they are read afresh each
  // time.
  if (text.size() > kBoundsLongestText) return row_rules_reference::ref_bounds(text);
  // One map per thread, so no lock is needed.
  thread_local std::unordered_map<std::string, RefBounds, TextHash, std::equal_to<>> remembered;
  auto it = remembered.find(text);
  if (it != remembered.end()) return it->second;
  RefBounds b = row_rules_reference::ref_bounds(text);
  try {
    // A full map is emptied completely instead of tracking which entry is oldest; the ranges in
    // use come back with their next lookup.
    if (remembered.size() >= kBoundsRemembered) remembered.clear();
    remembered.emplace(std::string(text), b);
  } catch (...) {
    // Only the remembering failed, for example for lack of memory. The bounds are already worked
    // out and are still returned.
    log_caught("remembering the bounds of a reference range");
  }
  return b;
}

bool is_wbc_rbc_plt_message_row(const ojson& row) {
  try {
    // Building the scan can fail too, as it may have to make strings, so it stands inside the try
    // block. A failure answers no.
    const RowScan scan(row);
    return fast_message_row(scan);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_clinical_comment_row(const ojson& row) {
  try {
    const RowScan scan(row);
    return fast_clinical_comment(scan);
  } catch (const std::exception&) {
    return false;
  }
}

// Scans the row once and runs all tests on that scan. The overload below takes texts already drawn
// from a row and goes the same way from there.
bool is_technical_row(const ojson& row, bool print_wbc_rbc_plt_messages) {
  try {
    const RowScan scan(row);
    return fast_technical_row(scan, print_wbc_rbc_plt_messages);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_technical_row(const RowRuleTexts& row, bool print_wbc_rbc_plt_messages) {
  try {
    const RowScan scan(row);
    return fast_technical_row(scan, print_wbc_rbc_plt_messages);
  } catch (const std::exception&) {
    return false;
  }
}

ojson report_result_rows(const ojson& session, bool print_wbc_rbc_plt_messages) {
  ojson copies = ojson::array();
  if (session.is_object()) {
    auto rows = session.find("rows");
    if (rows != session.end() && rows->is_array())
      for (const auto& r : *rows)
        if (r.is_object() && !row_superseded(r)) copies.push_back(r);
    // The raw items are used only when no row was copied: the session has no rows, they are no
    // list, or all of them were superseded or not objects. Rows and raw items are not mixed.
    if (copies.empty()) {
      for_each_raw_item(session, [&copies](const ojson& item) {
        if (!item.is_object()) return;
        std::string test = pick(item, {"test_name", "test_code"});
        // An item without a test name or code cannot be labelled and is left out.
        if (test.empty()) return;
        const ConstRowView in(item);
        std::string value = trim(in.value().unless_false());
        std::string ref = trim(in.reference_range().unless_false());
        ojson row = ojson::object();
        row["test_code"] = in.test_code().unless_false();
        // Both name fields get the same text, which also lets the row scan copy its result from
        // one to the other.
        row["test_name"] = test;
        row["parameter"] = test;
        const RowView made(row);
        made.set_value(value);
        row["unit"] = trim(in.unit().unless_false());
        made.set_reference_range(ref);
        row["abnormal_flag"] = trim(in.abnormal_flag().unless_false());
        row["status"] = trim(in.status().unless_false());
        row["raw_line"] = in.raw_line().unless_false();
        row["attachment_path"] = in.attachment_path().unless_false();
        copies.push_back(std::move(row));
      });
    }
  }
  ojson out = ojson::array();
  for (auto& row : copies) {
    // Technical rows go first, before any work is spent on splitting them.
    if (is_technical_row(row, print_wbc_rbc_plt_messages)) continue;
    auto [value, unit] = plain_value_and_unit(row);
    // The cleaned value and unit are written back before the arrow is chosen, so the arrow is
    // judged by the value that will be printed.
    RowView(row).set_value(value);
    row["unit"] = unit;
    row["arrow"] = abnormal_arrow(row);
    // The cleaned row is tested again: a cut value can change the verdict.
    if (is_technical_row(row, print_wbc_rbc_plt_messages)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

std::vector<std::string> filter_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto sep = [](char c) { return c == '|' || c == ',' || c == ';' || c == '\n'; };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text closes the last piece as a separator would. "WBC, rbc;;" gives "wbc" and
    // "rbc"; pieces that are empty after trimming are dropped, since an empty token would be found
    // in every row.
    if (i == text.size() || sep(text[i])) {
      std::string piece = lower_text(trim(text.substr(start, i - start)));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::size_t> kept_positions(const ojson& rows, const std::vector<std::string>& include,
                                        const std::vector<std::string>& exclude, bool print_messages) {
  std::vector<std::size_t> out;
  if (!rows.is_array()) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ojson& row = rows[i];
    if (!row.is_object() || is_technical_row(row, print_messages)) continue;
    // The row's text is joined and lower-cased only when there are filter words at all.
    if (!include.empty() || !exclude.empty()) {
      const std::string blob = lower_text(row_blob(row));
      auto found = [&](const std::vector<std::string>& tokens) {
        return std::any_of(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return blob.find(t) != std::string::npos; });
      };
      // One include word is enough to keep a row. Tokens match parts of words, so "hb" also keeps
      // a row with "HbA1c".
      if (!include.empty() && !found(include)) continue;
      // Clinical comments survive an exclude word, but they still have to pass the include list
      // above.
      if (!exclude.empty() && found(exclude) && !is_clinical_comment_row(row)) continue;
    }
    out.push_back(i);
  }
  return out;
}

ojson pick_rows(const ojson& rows, const std::vector<std::size_t>& positions) {
  ojson out = ojson::array();
  // Copies the chosen rows in their old order. Callers that only read, like the result table, use
  // the positions and avoid the copies.
  for (auto i : positions) out.push_back(rows[i]);
  return out;
}

}  // namespace

std::vector<std::size_t> filter_row_positions(const ojson& rows, const RowFilterWords& words,
                                              bool print_wbc_rbc_plt_messages) {
  return kept_positions(rows, filter_tokens(words.include), filter_tokens(words.exclude), print_wbc_rbc_plt_messages);
}

std::vector<std::size_t> filter_row_positions(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages) {
  RowFilterWords words;
  bool readable = design.is_object();
  if (readable) {
    auto f = design.find("filters");
    // An absent or null "filters" entry simply means no words.
    if (f != design.end() && !f->is_null()) {
      if (f->is_object()) {
        words.include = row_text(*f, "include");
        words.exclude = row_text(*f, "exclude");
      } else {
        readable = false;
      }
    }
  }
  // A design or filter entry of the wrong type filters by no words. Technical rows and entries
  // that are not objects are still dropped.
  if (!readable) return kept_positions(rows, {}, {}, print_wbc_rbc_plt_messages);
  return filter_row_positions(rows, words, print_wbc_rbc_plt_messages);
}

ojson filter_report_rows(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages) {
  return pick_rows(rows, filter_row_positions(rows, design, print_wbc_rbc_plt_messages));
}

ojson filter_report_rows(const ojson& rows, const RowFilterWords& words, bool print_wbc_rbc_plt_messages) {
  return pick_rows(rows, filter_row_positions(rows, words, print_wbc_rbc_plt_messages));
}

}  // namespace vx
