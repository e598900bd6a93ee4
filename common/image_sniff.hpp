#pragma once
// What kind of picture a file's first bytes show, so a picture is saved, shown and printed by what
// it is and not by a name it may lack.
#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

// How many leading bytes `image_extension_of` looks at.
inline constexpr std::size_t kImageSniffBytes = 32;

// ".png", ".jpg", ".gif", ".bmp" or ".webp" when the bytes begin as such a picture, else "".
std::string image_extension_of(std::string_view head);

// True when the file exists and its first bytes show one of those pictures, or it is an SVG drawing
// (named .svg and beginning with "<"). Never throws.
bool file_is_image(const std::filesystem::path& path);

}  // namespace vx
