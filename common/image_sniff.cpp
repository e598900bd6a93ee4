/*
 * Tells a picture by its leading signature bytes, and lets a file pass as SVG by its extension and
 * first visible character, since SVG is text without such a signature.
 */
#include "common/image_sniff.hpp"

#include <cctype>
#include <fstream>

namespace vx {
namespace {

// substr cuts to what is there, so data shorter than the signature compares unequal.
bool begins(std::string_view data, std::string_view with) { return data.substr(0, with.size()) == with; }

// Little-endian: the bytes 28 00 00 00 give 40. The caller must make sure that four bytes exist
// from `at` on.
std::uint32_t le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string image_extension_of(std::string_view head) {
  if (begins(head, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (begins(head, "\xFF\xD8\xFF")) return ".jpg";
  if (begins(head, "GIF87a") || begins(head, "GIF89a")) return ".gif";
  // "BM" alone is too common a start of text; the reserved words are zero and the header that
  // follows has one of the sizes the format's versions use.
  if (head.size() >= 18 && begins(head, "BM") && le32(head, 6) == 0) {
    const std::uint32_t info = le32(head, 14);
    if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124) return ".bmp";
  }
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are skipped.
  if (head.size() >= 12 && begins(head, "RIFF") && head.substr(8, 4) == "WEBP") return ".webp";
  return {};
}

bool file_is_image(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buf[kImageSniffBytes];
    in.read(buf, sizeof buf);
    // Uses gcount, not the buffer size: a file under 32 bytes leaves the rest of buf unset.
    const std::string_view head(buf, static_cast<std::size_t>(in.gcount()));
    if (!image_extension_of(head).empty()) return true;
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".svg") return false;
    for (char c : head)
      if (!std::isspace(static_cast<unsigned char>(c))) return c == '<';
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace vx
