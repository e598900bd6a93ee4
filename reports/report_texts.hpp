#pragma once
// The A4 report's own texts in Uzbek, Russian and English (heading, footer, empty table, toolbar
// and signature card labels): the a4_report catalog, texts/a4_report.tsv.
#include <string>
#include <string_view>

namespace vx {

// report, footer, empty_results, print, close, signature, stamp.
// The language is "uz", "ru" or "en" after trimming and lower-casing (anything else reads as
// Uzbek); a key the catalog lacks gives the key itself.
std::string report_text(std::string_view language, std::string_view key);

}  // namespace vx
