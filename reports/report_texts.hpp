#pragma once
// The A4 report's own texts in Uzbek, Russian and English (heading, footer, empty table, toolbar
// and signature card labels).
#include <string>
#include <string_view>

namespace vx {

// report, footer, empty_results, print, close, signature, stamp.
// The language is "uz", "ru" or "en" (anything else reads as Uzbek); a key the table lacks gives
// the key itself.
std::string report_text(std::string_view language, std::string_view key);

}  // namespace vx
