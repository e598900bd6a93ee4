#pragma once
// The plain text of an HTML fragment for the clipboard, for programs that take no HTML.
#include <string>
#include <string_view>

namespace vx {

// Each tag, from "<" to the next ">", made one space; each run of white space one space;
// character references decoded; the ends trimmed.
std::string fragment_plain_text(std::string_view html);

}  // namespace vx
