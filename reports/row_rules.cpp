#include "reports/row_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <utf8proc.h>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace vx {
namespace {

// Unicode lower case (simple mapping); bytes that are not UTF-8 pass through unchanged.
std::string lower_text(std::string_view s) {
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

  Regex technical_param{
      "take\\s*mode|blood\\s*mode|test\\s*mode|ref\\s*group|age|remark|hypochromia|"
      "общ\\.?\\s*hypochromia|mode|operator|department|comment",
      Regex::kCaseless};
  Regex extra_tech{
      "abnormal\\s+distribution|(?:rbc|wbc|plt)\\s+abnormal|thrombopenia|thrombocytopenia|leukopenia|"
      "leukocytosis|anemia|anisocytosis|microcytosis|macrocytosis|poikilocytosis|"
      "flag(?:\\s+[\\p{L}\\p{Nd}]+)?|distribution(?:\\s+[thl])?",
      Regex::kCaseless};
  Regex clinical{
      "hypochromia|hypochromic|гипохром|anisocytosis|анизоцит|poikilocytosis|пойкилоцит|microcytosis|микроцит|"
      "macrocytosis|макроцит|polychromasia|полихром|thrombopenia|thrombocytopenia|тромбоцитоп|leukopenia|"
      "лейкопен|leukocytosis|лейкоцитоз|anemia|анем|morphology|морфолог|abnormal\\s*distribution|"
      "(?:rbc|wbc|plt)\\s*abnormal|flag|message|msg|comment|interpretation|remark|общ",
      Regex::kCaseless};
  Regex still_tech{whole("raw|hex|attachment\\s*saved|image|jpeg|jpg|png|bmp|webp|pdf|scattergram|histogram|graph"),
                   Regex::kCaseless};
  Regex meta{whole("remark|comment|operator|department|mode|obshch|общ\\.?|ref\\s*group|"
                   "(?:take|blood|test)\\s*mode|(?:sample|patient)\\s*type|print\\s*time"),
             Regex::kCaseless};
  Regex message{whole("wbc|rbc|plt") + "[^\\n]*" + whole("message|msg|comment|interpretation|flag") + "|" +
                    whole("message|msg|comment|interpretation|flag") + "[^\\n]*" + whole("wbc|rbc|plt"),
                Regex::kCaseless};

#define VX_NUM "([+-]?[0-9]+(?:\\.[0-9]+)?)"
  Regex range_whole{"\\s*" VX_NUM "\\s*[-–—]\\s*" VX_NUM "\\s*"};
  Regex range_anywhere{VX_NUM "\\s*[-–—]\\s*" VX_NUM};
  Regex below_whole{"<\\s*" VX_NUM "\\s*"};
  Regex above_whole{">\\s*" VX_NUM "\\s*"};
  Regex number{VX_NUM};
#undef VX_NUM
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 16> kTechnicalParamNames = {
    "общ hypochromia", "общ. hypochromia", "print time", "sample type", "patient type", "age",
    "mode",            "remark",           "comment",    "operator",    "department",   "hypochromia",
    "ref group",       "take mode",        "test mode",  "blood mode"};

constexpr std::array<std::string_view, 10> kTechnicalWords = {
    "raw", "hex", "scattergram", "histogram", "graph", "attachment saved", "image", "jpeg", "png", "bmp"};

constexpr std::array<std::string_view, 6> kDescriptiveWords = {"abnormal", "distribution", "thromb",
                                                               "penia",    "remark",       "flag"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::optional<double> to_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

RefBounds ordered(double a, double b) { return RefBounds{std::min(a, b), std::max(a, b)}; }

// Cuts "<open><word><close>" (white space allowed around) off the end of a trimmed text.
void cut_trailing_wrapped(std::string& text, char open, std::string_view word, char close) {
  std::string_view t = text;
  if (t.empty() || t.back() != close) return;
  t.remove_suffix(1);
  if (!ends_with(t, word)) return;
  t.remove_suffix(word.size());
  if (t.empty() || t.back() != open) return;
  t.remove_suffix(1);
  text = trim(t);
}

bool step1_marks(const ojson& row, bool print_messages) {
  const auto& p = patterns();
  bool exempt = v25_is_clinical_comment_row(row) || (print_messages && v24_is_wbc_rbc_plt_message_row(row));
  if (exempt) return false;
  const std::string name = v20_clean_name(row);
  const std::string value = value_text(row);
  try {
    if (name.empty() && value.empty()) return true;
    const std::string normalised = squeeze_white(lower_text(name));
    if (std::find(kTechnicalParamNames.begin(), kTechnicalParamNames.end(), normalised) != kTechnicalParamNames.end())
      return true;
    if (p.technical_param.full_match(normalised)) return true;
    std::string words = lower_text(join_fields(
        row, {"test_name", "test_code", "parameter", "value", "result", "raw_line", "attachment_path"}));
    if (contains_any(words, kTechnicalWords)) return true;
  } catch (const std::exception&) {
    // tests a to c count as not marking; the others still run
  }
  std::string interpretation =
      join_fields(row, {"test_name", "test_code", "parameter", "value", "result", "reference_range", "raw_line"});
  if (p.extra_tech.search(interpretation)) return true;
  if (!name.empty() && word_count(name) >= 2 && trim(row_text(row, "unit")).empty() && reference_text(row).empty()) {
    auto num = v20_numeric_value(value);
    if ((!num || *num == 0.0) && contains_any(lower_text(name), kDescriptiveWords)) return true;
  }
  return false;
}

}  // namespace

std::string row_text(const ojson& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end()) return {};
  const ojson& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string v20_clean_name(const ojson& row) { return pick(row, {"test_name", "parameter", "test_code"}); }

std::string v25_row_blob(const ojson& row) {
  return join_fields(row, {"test_name", "test_code", "parameter", "value", "result", "unit", "reference_range",
                           "norma", "raw_line", "abnormal_flag", "status"});
}

std::optional<double> v20_numeric_value(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < text.size() && !digit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  std::size_t begin = (i > 0 && (text[i - 1] == '+' || text[i - 1] == '-')) ? i - 1 : i;
  while (i < text.size() && digit(text[i])) ++i;
  std::size_t end = i;
  if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && digit(text[i + 1])) {
    i += 1;
    while (i < text.size() && digit(text[i])) ++i;
    end = i;
  }
  std::string num(text.substr(begin, end - begin));
  std::replace(num.begin(), num.end(), ',', '.');
  return to_double(num);
}

RefBounds v20_ref_bounds(std::string_view text_in) {
  try {
    const std::string text = trim(replace_all(text_in, ",", "."));
    if (text.empty()) return {};
    const auto& p = patterns();
    auto pair_of = [](const RegexMatch& m) -> std::optional<RefBounds> {
      auto a = to_double(*m.groups[1]);
      auto b = to_double(*m.groups[2]);
      if (!a || !b) return std::nullopt;
      return ordered(*a, *b);
    };
    if (auto m = p.range_whole.match_whole(text))
      if (auto r = pair_of(*m)) return *r;
    if (auto m = p.below_whole.match_whole(text)) return RefBounds{std::nullopt, to_double(*m->groups[1])};
    if (auto m = p.above_whole.match_whole(text)) return RefBounds{to_double(*m->groups[1]), std::nullopt};
    // A dash between two numbers separates them even when text follows ("4-10 g/L").
    if (auto m = p.range_anywhere.find(text))
      if (auto r = pair_of(*m)) return *r;
    auto all = p.number.find_all(text);
    if (all.size() >= 2) {
      auto a = to_double(*all[0].groups[1]);
      auto b = to_double(*all[1].groups[1]);
      if (a && b) return ordered(*a, *b);
    }
  } catch (const std::exception&) {
  }
  return {};
}

std::string v20_abnormal_arrow(const ojson& row) {
  try {
    const std::string flag = upper_ascii(trim(row_text(row, "abnormal_flag")));
    static constexpr std::array<std::string_view, 7> kHigh = {"A", "H", "HH", "UP", "HIGH", "ABOVE", kArrowUp};
    static constexpr std::array<std::string_view, 6> kLow = {"L", "LL", "LOW", "DOWN", "BELOW", kArrowDown};
    if (std::find(kHigh.begin(), kHigh.end(), flag) != kHigh.end()) return std::string(kArrowUp);
    if (std::find(kLow.begin(), kLow.end(), flag) != kLow.end()) return std::string(kArrowDown);
    auto num = v20_numeric_value(value_text(row));
    if (!num) return {};
    RefBounds b = v20_ref_bounds(reference_text(row));
    if (b.high && *num > *b.high) return std::string(kArrowUp);
    if (b.low && *b.low > *num) return std::string(kArrowDown);
  } catch (const std::exception&) {
  }
  return {};
}

std::pair<std::string, std::string> v20_plain_value_and_unit(const ojson& row) {
  std::string text = value_text(row);
  std::string unit = trim(row_text(row, "unit"));
  try {
    const std::string flag = trim(row_text(row, "abnormal_flag"));
    const std::string ref = reference_text(row);
    if (!flag.empty()) cut_trailing_wrapped(text, '[', flag, ']');
    if (!ref.empty()) cut_trailing_wrapped(text, '(', ref, ')');
    if (!unit.empty() && ends_with(text, " " + unit)) text = trim(std::string_view(text).substr(0, text.size() - unit.size() - 1));
  } catch (const std::exception&) {
  }
  return {text, unit};
}

bool v24_is_wbc_rbc_plt_message_row(const ojson& row) {
  try {
    const std::string value = value_text(row);
    if (value.empty()) return false;
    std::string text = lower_text(v20_clean_name(row) + " " + value + " " + row_text(row, "raw_line"));
    return patterns().message.search(text);
  } catch (const std::exception&) {
    return false;
  }
}

bool v25_is_clinical_comment_row(const ojson& row) {
  try {
    const std::string name = v20_clean_name(row);
    if (name.empty()) return false;
    const std::string blob = v25_row_blob(row);
    const auto& p = patterns();
    if (p.still_tech.search(blob)) return false;
    if (!p.clinical.search(blob)) return false;
    return !pick(row, {"value", "result", "abnormal_flag", "status"}).empty() || char_count(name) >= 3;
  } catch (const std::exception&) {
    return false;
  }
}

bool v26_is_technical_row(const ojson& row, bool print_wbc_rbc_plt_messages) {
  bool marked = false;
  try {
    marked = step1_marks(row, print_wbc_rbc_plt_messages);
  } catch (const std::exception&) {
    marked = false;
  }
  if (marked) return true;
  try {
    std::string meta = join_fields(
        row, {"test_name", "test_code", "parameter", "value", "result", "reference_range", "norma", "raw_line"});
    return patterns().meta.search(meta);
  } catch (const std::exception&) {
    return false;
  }
}

ojson v26_result_rows(const ojson& session, bool print_wbc_rbc_plt_messages) {
  ojson copies = ojson::array();
  if (session.is_object()) {
    auto rows = session.find("rows");
    if (rows != session.end() && rows->is_array())
      for (const auto& r : *rows)
        if (r.is_object()) copies.push_back(r);
    if (copies.empty()) {
      auto items = session.find("raw_items");
      if (items != session.end() && items->is_array()) {
        for (const auto& item : *items) {
          if (!item.is_object()) continue;
          std::string test = pick(item, {"test_name", "test_code"});
          if (test.empty()) continue;
          std::string value = trim(row_text(item, "value"));
          std::string ref = trim(row_text(item, "reference_range"));
          ojson row = ojson::object();
          row["test_code"] = row_text(item, "test_code");
          row["test_name"] = test;
          row["parameter"] = test;
          row["value"] = value;
          row["result"] = value;
          row["unit"] = trim(row_text(item, "unit"));
          row["reference_range"] = ref;
          row["norma"] = ref;
          row["abnormal_flag"] = trim(row_text(item, "abnormal_flag"));
          row["status"] = trim(row_text(item, "status"));
          row["raw_line"] = row_text(item, "raw_line");
          row["attachment_path"] = row_text(item, "attachment_path");
          copies.push_back(std::move(row));
        }
      }
    }
  }
  ojson out = ojson::array();
  for (auto& row : copies) {
    if (v26_is_technical_row(row, print_wbc_rbc_plt_messages)) continue;
    auto [value, unit] = v20_plain_value_and_unit(row);
    row["value"] = value;
    row["result"] = value;
    row["unit"] = unit;
    row["arrow"] = v20_abnormal_arrow(row);
    // The cleaned row is tested again: a cut value can change the verdict.
    if (v26_is_technical_row(row, print_wbc_rbc_plt_messages)) continue;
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
    if (!row.is_object() || v26_is_technical_row(row, print_messages)) continue;
    if (!include.empty() || !exclude.empty()) {
      const std::string blob = lower_text(v25_row_blob(row));
      auto found = [&](const std::vector<std::string>& tokens) {
        return std::any_of(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return blob.find(t) != std::string::npos; });
      };
      if (!include.empty() && !found(include)) continue;
      if (!exclude.empty() && found(exclude) && !v25_is_clinical_comment_row(row)) continue;
    }
    out.push_back(i);
  }
  return out;
}

ojson pick_rows(const ojson& rows, const std::vector<std::size_t>& positions) {
  ojson out = ojson::array();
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
    if (f != design.end() && !f->is_null()) {
      if (f->is_object()) {
        words.include = row_text(*f, "include");
        words.exclude = row_text(*f, "exclude");
      } else {
        readable = false;
      }
    }
  }
  if (!readable) return kept_positions(rows, {}, {}, print_wbc_rbc_plt_messages);
  return filter_row_positions(rows, words, print_wbc_rbc_plt_messages);
}

ojson v26_filter_rows(const ojson& rows, const ojson& design, bool print_wbc_rbc_plt_messages) {
  return pick_rows(rows, filter_row_positions(rows, design, print_wbc_rbc_plt_messages));
}

ojson v26_filter_rows(const ojson& rows, const RowFilterWords& words, bool print_wbc_rbc_plt_messages) {
  return pick_rows(rows, filter_row_positions(rows, words, print_wbc_rbc_plt_messages));
}

}  // namespace vx
