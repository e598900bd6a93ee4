// The plain text of a session fragment, the clipboard's fallback.
#include "ui_model/clipboard_text.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(FragmentPlainText, TagsGoSpacesCollapseAndReferencesAreDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<div style='color:#123'><h2>Qon  tahlili</h2><table><tr><td>WBC</td><td>5.1</td></tr></table></div>",
       "Qon tahlili WBC 5.1"},
      {"  <p>A &amp; B</p>\n\t<p>&lt;3 &#1046; &#x416;</p>  ", "A & B <3 Ж Ж"},
      // References are decoded after the tags went: a decoded "<b>" stays as text.
      {"<p>&lt;b&gt;Ali&lt;/b&gt;</p>", "<b>Ali</b>"},
      {"Иванов<br>Иван", "Иванов Иван"},
      {"a < b", "a < b"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(fragment_plain_text(html), text) << html;
}

}  // namespace
}  // namespace vx
