/*
 * Applies Unicode case mapping, character classes and white-space squeezing to UTF-8 text, with
 * utf8proc supplying the character data. Texts pass through each_char, which hands a callback each
 * code point with its original bytes; map_case writes the mapped code points back through
 * append_utf8, while squeeze_white copies the original bytes. ASCII input takes shortcuts that
 * must give the same result as the full path.
 */
#include "common/unicode_text.hpp"

#include <utf8proc.h>

#include <cstddef>

#include "common/text.hpp"

namespace vx {
namespace {

// Calls fn(code point, bytes) for each character; a byte that is not UTF-8 comes as cp -1.
template <class F>
void each_char(std::string_view s, F&& fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = 1;
    if (*p < 0x80) {
      cp = *p;
    } else {
      n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) {
        // Stepping a single byte guarantees progress and lets the callback keep exactly that byte
        // before decoding resumes at the next.
        n = 1;
        cp = -1;
      }
    }
    fn(cp, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
    p += n;
    left -= n;
  }
}

template <class Map>
std::string map_case(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  each_char(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    // A byte that is not UTF-8 is copied as it stands, because append_utf8 would write nothing for
    // -1 and the byte would be lost.
    if (cp < 0) {
      out.append(bytes);
      return;
    }
    append_utf8(out, map(cp));
  });
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool is_unicode_white(std::int32_t cp) {
  if (cp < 0) return false;
  // These control characters are not in the separator categories tested below, so they are listed
  // by number; a no-break space, U+00A0, is found by its category.
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85) return true;
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool is_unicode_letter(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

bool is_unicode_digit(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ND;
}

// -1 also takes the ASCII branch, where is_unicode_digit refuses it. Wider than that function: ½
// is a number but not a digit.
bool is_unicode_number(std::int32_t cp) {
  if (cp < 0x80) return is_unicode_digit(cp);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// utf8proc_encode_char returns the byte count, at most 4, and 0 for a value outside the Unicode
// range, which then appends nothing.
void append_utf8(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_plain_ascii_word(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Must list the same ASCII white space as is_unicode_white, or squeeze_white would return
    // early with text it should have changed. An empty text counts as a word.
    if (c >= 0x80 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return false;
  }
  return true;
}

// The mapping is one code point to one, so é becomes É, though the byte length of the result may
// differ from the input's.
std::string unicode_upper(std::string_view s) {
  if (is_ascii(s)) return upper_ascii(s);
  return map_case(s, [](utf8proc_int32_t cp) {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
    return utf8proc_toupper(cp);
  });
}

std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return lower_ascii(s);
  return map_case(s, [](utf8proc_int32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    return utf8proc_tolower(cp);
  });
}

std::string squeeze_white(std::string_view s, std::string_view sep) {
  if (is_plain_ascii_word(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  each_char(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (is_unicode_white(cp)) {
      // White space only marks a separator as due, and only once something has been written, so
      // leading runs leave nothing.
      pending = !out.empty();
      return;
    }
    // The separator is written just before the next visible character, so a trailing run never
    // produces one: "  a \t b " gives "a b".
    if (pending) out.append(sep);
    pending = false;
    out.append(bytes);
  });
  return out;
}

}  // namespace vx
