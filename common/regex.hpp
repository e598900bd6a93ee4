#pragma once
// PCRE2 patterns over UTF-8 text, compiled once with UTF and UCP so that \w, \b and caseless
// matching treat Cyrillic and Uzbek Latin letters as letters. Not for the framing hot path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
  // Group 0 is the whole match; an unset group is nullopt. Views point into the subject.
  std::vector<std::optional<std::string_view>> groups;
  std::string_view str() const { return groups.empty() || !groups[0] ? std::string_view{} : *groups[0]; }
};

class Regex {
 public:
  static constexpr std::uint32_t kCaseless = 0x00000008u;  // PCRE2_CASELESS

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, std::uint32_t extra_options = 0);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Matching never throws: a match error (limits, bad offset) counts as no match.
  bool search(std::string_view subject) const;
  bool full_match(std::string_view subject) const;
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  std::optional<RegexMatch> match_whole(std::string_view subject) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Every match replaced; "$1" / "${name}" refer to groups. On a substitution error the subject is returned.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start, std::uint32_t options) const;
  int match(std::string_view subject, std::size_t start, std::uint32_t options) const;  // pcre2_match's result
  void* code_ = nullptr;                                                                // pcre2_code_8*
  std::uint32_t pairs_ = 1;                                                             // capture groups + 1
};

}  // namespace vx
