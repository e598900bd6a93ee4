#pragma once
// What the fuzz targets share: a finding's report and a clock that stands still, so that two
// readings of one input stamp their items alike.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "common/manual_clock.hpp"

namespace vxfuzz {

[[noreturn]] inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// Installs a clock that stands still, once, before the first input.
inline void stop_the_clock() {
  static vx::ManualClock clock;  // never advanced
  static const bool set = (vx::set_global_clock(&clock), true);
  (void)set;
}

inline std::string_view text_of(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace vxfuzz
