#include "reports/report_texts.hpp"

#include "common/catalog.hpp"
#include "reports/print_design.hpp"

namespace vx {

// design_language() trims first, so " en " reads as English here as everywhere in the report.
std::string report_text(std::string_view language, std::string_view key) {
  return tr(CatalogId::a4_report, language_of(design_language(language)), key);
}

}  // namespace vx
