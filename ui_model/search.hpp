#pragma once
// The patient list's search. Built for a Uzbek and Russian speaking laboratory: Cyrillic input
// finds Latin-spelled names and the other way round, accents never matter, and a phone or sample
// number typed with any spacing or punctuation is found.
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "common/text.hpp"  // digits_of

namespace vx {

// `normalize_search`: lower case; each Cyrillic letter through the transliteration table
// (`CYR_TO_LAT`: ё -> yo, ц -> ts, қ -> q, ў -> o, ъ and ь dropped, ...); compatibility
// decomposition (NFKD) with every combining mark dropped; each run of characters other than a-z,
// 0-9 and "+" made one space; trimmed. The Uzbek turned comma (U+2018) and apostrophe (U+2019)
// therefore split words: "O‘g‘il" gives "o g il".
std::string normalize_search(std::string_view value);
inline std::string normalize_search(const std::string& value) { return normalize_search(std::string_view(value)); }
inline std::string normalize_search(const char* value) { return normalize_search(std::string_view(value)); }
std::string normalize_search(const ojson& value);  // a stored value, read as its text

// The Latin replacement of one lower-case Cyrillic letter, or nullptr when the table lacks it.
const char* cyrillic_to_latin(char32_t letter);

// `patient_search_blob`: the search form of 17 session fields and, for every row (hidden ones too),
// 11 row fields, all joined by spaces; then, when the joined text holds digits, one space and all of
// its digits run together.
std::string patient_search_blob(const ojson& session);

// A query prepared once for many sessions.
struct SearchQuery {
  std::vector<std::string> tokens;  // words of the query's search form
  std::string digits;               // the query's digits when there are 4 or more, else empty
  bool matches_all() const { return tokens.empty(); }
};
SearchQuery prepare_query(std::string_view query);

// `matches_query`: a query without tokens matches every session; a query with 4 or more digits also
// needs those digits, run together, somewhere in the search text; then every token must occur in
// it (also inside a word).
bool matches_blob(std::string_view blob, const SearchQuery& query);
bool matches_query(const ojson& session, std::string_view query);

}  // namespace vx
