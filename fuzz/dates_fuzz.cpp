// The date readers. A time stamp read is a calendar date and time that reads back from its own
// text; a birth date read is a calendar date; a filter bound is the start or end of the day the
// time stamp reader finds; a date window that reads runs forward; days added and taken away again
// give the day back.
//
// Input: byte 0 the days to add (-128 to 127, times 3), the rest a text; its pieces before and
// after the first NUL are also a date window's From and To.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/dates.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

using vxfuzz::fail;

bool whole(const vx::LocalDateTime& t) {
  return vx::is_valid_date(t.year, t.month, t.day) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
         t.second >= 0 && t.second < 60 && t.microsecond >= 0 && t.microsecond < 1000000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const int days = static_cast<std::int8_t>(bytes[0]) * 3;
  const std::string_view text = vxfuzz::text_of(bytes + 1, size - 1);

  const auto stamp = vx::parse_datetime(text);
  if (stamp) {
    if (!whole(*stamp)) fail("a time stamp read as no calendar time: %s", stamp->text().c_str());
    if (vx::parse_datetime(stamp->text()) != stamp) fail("%s does not read back as itself", stamp->text().c_str());
    if (stamp->year > 1 && stamp->year < 9999) {
      const auto there = vx::add_days(*stamp, days);
      if (!whole(there) || vx::add_days(there, -days) != *stamp)
        fail("%s and %d days do not come back", stamp->text().c_str(), days);
    }
  }
  if (const auto birth = vx::read_birth_date(text); birth && !vx::is_valid_date(birth->year, birth->month, birth->day))
    fail("a birth date read as no calendar date");

  for (bool end : {false, true}) {
    const vx::FilterDate f = vx::parse_filter_date(text, end);
    if (f.kind == vx::FilterDate::Kind::bound &&
        (!stamp || f.bound != (end ? stamp->end_of_day() : stamp->start_of_day())))
      fail("a filter bound that is not the bound of the day read");
    if (f.kind == vx::FilterDate::Kind::error && stamp) fail("a filter date refused that reads as a time stamp");
  }

  const std::size_t cut = text.find('\0');
  const std::string_view from = text.substr(0, cut);
  const std::string_view to = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  const vx::DateWindow w = vx::read_date_window(from, to);
  if (w.ok && w.start && w.end && *w.end < *w.start) fail("a date window that runs backward");
  return 0;
}
