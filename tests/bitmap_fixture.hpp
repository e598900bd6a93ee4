#pragma once
// Pictures as the analyzer and the clinic give them: 24-bit BMP files made in memory.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

// A 24-bit BMP of w x h pixels, `paint` giving each pixel's colour as 0xRRGGBB (top row first).
template <class Paint>
inline std::string bmp(int w, int h, Paint paint) {
  const int stride = (w * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(stride * h);
  std::string out(size, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  out[26] = 1;
  out[28] = 24;
  put32(34, static_cast<std::uint32_t>(stride * h));
  for (int y = 0; y < h; ++y) {
    const std::size_t row = 54 + static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = paint(x, y);
      out[row + 3 * x] = static_cast<char>(c & 0xFF);
      out[row + 3 * x + 1] = static_cast<char>((c >> 8) & 0xFF);
      out[row + 3 * x + 2] = static_cast<char>((c >> 16) & 0xFF);
    }
  }
  return out;
}

// A bitmap of one colour.
inline std::string plain_bmp(int w, int h, std::uint32_t colour = 0x7C7C7C) {
  return bmp(w, h, [colour](int, int) { return colour; });
}

}  // namespace vx
