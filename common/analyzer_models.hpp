#pragma once
// The analyzer model keys and the spellings they are typed in. The configuration stores the
// normalised key and the parameter profiles are kept under it, so both share this one rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The eight model profile keys, in table order.
const std::vector<std::string>& analyzer_model_keys();

// A profile key: the trimmed text when it is a key, else the key whose alias it is once "_" is a
// blank, blank runs are one and letters upper case; "AUTO_MINDRAY" for anything else (and empty).
std::string normalize_analyzer_model(std::string_view value);

// The key a text names as a key or an alias; none for a text that only falls back to the default.
std::optional<std::string> known_analyzer_model(std::string_view value);

}  // namespace vx
