/*
 * Wraps PCRE2 patterns for searching, whole-text matching, listing matches and replacing. Apart
 * from replace_all, every operation goes through match(), which leaves the offsets in a match
 * block shared by all patterns on the thread. Callers must therefore read the offsets before
 * anything else matches on that thread. Matching errors are reported as no match, while a pattern
 * that does not compile throws from the constructor.
 */
#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vx {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// One match block per thread, reused by every pattern: creating it per call also threw away
// the backtracking frames that pcre2_match keeps in it, so every match paid for a fresh heap block.
struct ScratchMatchData {
  pcre2_match_data* md = nullptr;
  std::uint32_t pairs = 0;
  ~ScratchMatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* get(std::uint32_t need) {
    // The block only grows, with a floor of 16 pairs: a need of 3 creates 16, and a later need of
    // 20 replaces it with 20. A failed creation leaves md null, so the next call tries again.
    if (!md || pairs < need) {
      pcre2_match_data_free(md);
      pairs = std::max<std::uint32_t>(need, 16);
      md = pcre2_match_data_create(pairs, nullptr);
      if (!md) pairs = 0;
    }
    return md;
  }
};

pcre2_match_data* scratch_match_data(std::uint32_t pairs) {
  thread_local ScratchMatchData data;
  return data.get(pairs);
}

// Steps over one UTF-8 character by skipping continuation bytes (10xxxxxx): from 0 in the bytes C3
// A9 it returns 2. At the end of the text it returns a position past the size, which is what ends
// the loop in find_all.
std::size_t next_char(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos + 1;
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_options) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of failing as a
  // whole; the invalid bytes themselves never match.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_options;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &err_off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern at " + std::to_string(err_off) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; plain matching works without it
  std::uint32_t captures = 0;
  // One pair more than the capture groups, since pair 0 is the whole match: (a)(b) needs 3.
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures) == 0) pairs_ = captures + 1;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

// The moved-from object keeps a null code_, so it is freed once; matching with it then finds
// nothing and replace_all returns the subject unchanged.
Regex::Regex(Regex&& other) noexcept : code_(other.code_), pairs_(other.pairs_) { other.code_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(as_code(code_));
    code_ = other.code_;
    pairs_ = other.pairs_;
    other.code_ = nullptr;
  }
  return *this;
}

int Regex::match(std::string_view subject, std::size_t start, std::uint32_t options) const {
  // A start equal to the size is allowed, so an empty match at the very end can be found.
  if (!code_ || start > subject.size()) return PCRE2_ERROR_NOMATCH;
  pcre2_match_data* md = scratch_match_data(pairs_);
  if (!md) return PCRE2_ERROR_NOMEMORY;
  return pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                     nullptr);
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options) const {
  int rc = match(subject, start, options);
  if (rc <= 0) return std::nullopt;  // no match, or an error counted as none
  // Asking again with the same pair count on the same thread returns the block match() just
  // filled, without reallocating it.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch_match_data(pairs_));
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  if (m.end < m.begin) return std::nullopt;  // \K tricks; not used by our patterns
  m.groups.resize(pairs_);
  for (std::uint32_t i = 0; i < pairs_; ++i) {
    // rc is the highest group set plus one. For (a)|(b), "a" gives rc 2, so group 2 lies beyond
    // it; "b" gives rc 3 with group 1 unset. Both are left empty, and groups still has pairs_
    // entries.
    if (i < static_cast<std::uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET)
      m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  return m;
}

bool Regex::search(std::string_view subject) const {
  if (match(subject, 0, 0) <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch_match_data(pairs_));
  return ov[1] >= ov[0];
}

bool Regex::full_match(std::string_view subject) const {
  // Anchoring both ends makes the matcher backtrack until it reaches the end, so a|ab accepts
  // "ab"; comparing the end of an ordinary match would stop at "a".
  if (match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED) <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch_match_data(pairs_));
  return ov[1] >= ov[0];
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

std::optional<RegexMatch> Regex::match_whole(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// After an empty match the same position is retried for a non-empty one before moving on, which
// avoids looping forever. For a* on "baac" the results are an empty match at 0, "aa" at 1, and
// empty matches at 3 and 4.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  std::uint32_t opts = 0;
  while (pos <= subject.size()) {
    auto m = run(subject, pos, opts);
    if (!m) {
      if (opts == 0) break;
      // After an empty match nothing non-empty starts here: step one character on.
      opts = 0;
      pos = next_char(subject, pos);
      continue;
    }
    pos = m->end;
    opts = m->end == m->begin ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    out.push_back(std::move(*m));
  }
  return out;
}

// The replacement follows PCRE2 substitution syntax, so $1 inserts a group and a literal dollar is
// written $$. On an error, such as a malformed replacement, the subject comes back unchanged.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  if (!code_) return std::string(subject);
  std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  // The first try uses a guessed buffer; if it is too small, PCRE2_SUBSTITUTE_OVERFLOW_LENGTH
  // makes the call report the needed size, and the second try uses that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Passed in as the buffer's capacity and, on success, set to the length written without the
    // terminating zero.
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                              nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(out_len + 1, '\0');  // out_len now holds the size needed
  }
  return std::string(subject);
}

}  // namespace vx
