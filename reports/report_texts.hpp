#pragma once
// The A4 report's own texts in Uzbek, Russian and English (heading, footer, empty table, toolbar
// and signature card labels), and the Unicode text rules the report needs for parameter codes.
#include <string>
#include <string_view>

namespace vx {

// report, footer, empty_results, print, close, signature, stamp.
// The language is "uz", "ru" or "en" (anything else reads as Uzbek); a key the table lacks gives
// the key itself.
std::string report_text(std::string_view language, std::string_view key);

// Unicode upper case (simple mapping, utf8proc); bytes that are not UTF-8 pass through unchanged.
std::string upper_text(std::string_view s);
// Trimmed of Unicode white space at both ends; each inner run of white space becomes one blank.
std::string squeeze_blanks(std::string_view s);

}  // namespace vx
