/*
 * Decides whether a session matches a typed query by bringing both to one plain search form and
 * looking for the query's pieces in the session's text. normalize_search walks UTF-8 text one code
 * point at a time and feeds a FormBuilder, which settles where spaces go. The session's text and
 * the query's words both pass through it, so a change to the form must reach both sides, and texts
 * built before it no longer fit new queries. A prepared query can be tested against many texts.
 */
#include "ui_model/search.hpp"

#include <utf8proc.h>

#include <array>
#include <utility>

#include "common/json_text.hpp"

namespace vx {
namespace {

// Cyrillic letter -> Latin, as Uzbek and Russian names are spelled in Latin letters.
constexpr std::pair<char32_t, const char*> kCyrToLat[] = {
    {U'а', "a"},  {U'б', "b"},  {U'в', "v"},  {U'г', "g"}, {U'д', "d"}, {U'е', "e"}, {U'ё', "yo"}, {U'ж', "j"},
    {U'з', "z"},  {U'и', "i"},  {U'й', "y"},  {U'к', "k"}, {U'л', "l"}, {U'м', "m"}, {U'н', "n"},  {U'о', "o"},
    {U'п', "p"},  {U'р', "r"},  {U'с', "s"},  {U'т', "t"}, {U'у', "u"}, {U'ф', "f"}, {U'х', "x"},  {U'ц', "ts"},
    {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sh"}, {U'ъ', ""},  {U'ы', "i"}, {U'ь', ""},  {U'э', "e"},  {U'ю', "yu"},
    {U'я', "ya"}, {U'қ', "q"},  {U'ғ', "g"},  {U'ҳ', "h"}, {U'ў', "o"},
};

// Knows lower-case letters only, so a letter must be lowered before it is tested or it would count
// as a gap.
bool is_kept(utf8proc_int32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '+'; }

// Marks are what decomposition splits off a letter, such as the acute accent of "é".
bool is_mark(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: return true;
    default: return false;
  }
}

// Builds the search form piece by piece: kept characters go out, anything else becomes at most
// one space between words.
class FormBuilder {
 public:
  explicit FormBuilder(std::size_t hint) { out_.reserve(hint); }
  // A gap is written only when another character follows and something stands before it. So " --a,
  // b! " gives "a b", with no space at either end and none doubled.
  void keep(char c) {
    if (gap_ && !out_.empty()) out_ += ' ';
    gap_ = false;
    out_ += c;
  }
  void keep(const char* s) {
    for (; *s; ++s) keep(*s);
  }
  void separate() { gap_ = true; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool gap_ = false;
};

inline void add_ascii(FormBuilder& form, char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (is_kept(static_cast<unsigned char>(c)))
    form.keep(c);
  else
    form.separate();
}

void add_code_point(FormBuilder& form, utf8proc_int32_t cp) {
  if (cp < 0x80) {
    add_ascii(form, static_cast<char>(cp));
    return;
  }
  cp = utf8proc_tolower(cp);
  // Lowering comes first because the table holds lower-case letters only. The lookup must precede
  // the decomposition, which would split "й" into "и" and a breve and so miss its entry "y".
  if (const char* latin = cyrillic_to_latin(static_cast<char32_t>(cp))) {
    form.keep(latin);  // an empty replacement drops the letter without splitting the word
    return;
  }
  std::array<utf8proc_int32_t, 32> parts{};
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(cp, parts.data(), static_cast<utf8proc_ssize_t>(parts.size()),
                              static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE), &boundclass);
  // utf8proc returns a negative number on an error, and the length it needed when the array is too
  // small. Either way the parts are not read and the character counts as a gap.
  if (n <= 0 || n > static_cast<utf8proc_ssize_t>(parts.size())) {
    form.separate();
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const utf8proc_int32_t part = parts[static_cast<std::size_t>(i)];
    // A mark is skipped and makes no gap: "é" decomposes to "e" and an accent, so "Gérard" gives
    // "gerard" and not "ge rard".
    if (is_mark(part)) continue;
    if (is_kept(part))
      form.keep(static_cast<char>(part));
    else
      form.separate();
  }
}

}  // namespace

// An empty text and nullptr differ: "ъ" gives "" and is dropped, while an unknown letter gives
// nullptr and goes on to the decomposition.
const char* cyrillic_to_latin(char32_t letter) {
  for (const auto& [cyr, lat] : kCyrToLat)
    if (cyr == letter) return lat;
  return nullptr;
}

std::string normalize_search(std::string_view value) {
  FormBuilder form(value.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
  while (left > 0) {
    utf8proc_int32_t cp = *p;
    utf8proc_ssize_t n = 1;
    if (cp < 0x80) {  // most text is ASCII: no decoding, no decomposition
      add_ascii(form, static_cast<char>(cp));
      ++p;
      --left;
      continue;
    }
    n = utf8proc_iterate(p, left, &cp);
    // Invalid UTF-8 is passed one byte at a time, so the loop moves on and picks up the next
    // readable character.
    if (n <= 0) {  // a stray byte is no letter
      n = 1;
      cp = ' ';
    }
    add_code_point(form, cp);
    p += n;
    left -= n;
  }
  return form.take();
}

std::string normalize_search(const ojson& value) { return normalize_search(text_value(value)); }

std::string patient_search_blob(const ojson& session) {
  static constexpr std::string_view kSessionFields[] = {
      "patient_name", "first_name", "last_name",      "birth_date", "phone",       "instagram",
      "address",      "doctor",     "gender",         "comment",    "status",      "patient_id",
      "sample_id",    "test_id",    "last_timestamp", "timestamp",  "source_addr",
  };
  static constexpr std::string_view kRowFields[] = {
      "test_code",       "test_name", "parameter",     "value",  "result",   "unit",
      "reference_range", "norma",     "abnormal_flag", "status", "raw_line",
  };
  std::string joined;
  joined.reserve(1024);
  // Appends a field's text without copying a stored text first.
  auto append_field = [&](const ojson& record, std::string_view key) {
    // A row that is no object adds no text, only the spaces around it.
    if (!record.is_object()) return;
    auto it = record.find(key);
    if (it == record.end()) return;
    if (it->is_string())
      joined += it->get_ref<const std::string&>();
    else
      joined += text_value(*it);
  };
  // The space is added even when a field is missing. It keeps the end of one field and the start
  // of the next from forming one word, and surplus spaces collapse in the search form.
  bool first = true;
  for (std::string_view key : kSessionFields) {
    if (!first) joined += ' ';
    first = false;
    append_field(session, key);
  }
  if (session.is_object()) {
    if (auto rows = session.find("rows"); rows != session.end() && rows->is_array()) {
      for (const ojson& row : *rows) {
        joined += ' ';
        bool first_field = true;
        for (std::string_view key : kRowFields) {
          if (!first_field) joined += ' ';
          first_field = false;
          append_field(row, key);
        }
      }
    }
  }
  std::string blob = normalize_search(joined);
  // Digits are taken from the joined text before normalizing. A phone stored as "90 123-45-67"
  // stands in the form as "90 123 45 67" and again within the run as "901234567", which is where a
  // number typed without spaces is found.
  const std::string digits = digits_of(joined);
  if (!digits.empty()) {
    blob += ' ';
    blob += digits;
  }
  return blob;
}

SearchQuery prepare_query(std::string_view query) {
  SearchQuery q;
  const std::string form = normalize_search(query);
  std::size_t start = 0;
  while (start < form.size()) {
    std::size_t end = form.find(' ', start);
    if (end == std::string::npos) end = form.size();
    if (end > start) q.tokens.emplace_back(form.substr(start, end - start));
    start = end + 1;
  }
  std::string digits = digits_of(query);
  // "90-123" gives the tokens "90" and "123" and the digits "90123"; "12-3" has only three digits
  // and is left to its tokens.
  if (digits.size() >= 4) q.digits = std::move(digits);
  return q;
}

bool matches_blob(std::string_view blob, const SearchQuery& query) {
  if (query.tokens.empty()) return true;
  // The digits are a further condition and no alternative to the tokens. They tie the groups
  // together: for "90 1234" the run must hold "901234", not just "90" and "1234" in separate
  // places.
  if (!query.digits.empty() && blob.find(query.digits) == std::string_view::npos) return false;
  for (const std::string& token : query.tokens)
    if (blob.find(token) == std::string_view::npos) return false;
  return true;
}

bool matches_query(const ojson& session, std::string_view query) {
  const SearchQuery q = prepare_query(query);
  // Settled before the session's text is built, which reads all its rows. To test many sessions,
  // prepare the query once and call matches_blob.
  if (q.matches_all()) return true;
  return matches_blob(patient_search_blob(session), q);
}

}  // namespace vx
