/*
 * Makes plain text from HTML; character references are decoded after the tags are gone, so a
 * decoded "<" starts no tag.
 */
#include "ui_model/clipboard_text.hpp"

#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "ui_model/notice_body.hpp"

namespace vx {

std::string fragment_plain_text(std::string_view html) {
  std::string spaced;
  spaced.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        spaced.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    // A "<" with no later ">" stays as text.
    spaced.push_back(html[i++]);
  }
  return trim(decode_entities(squeeze_white(spaced)));
}

}  // namespace vx
