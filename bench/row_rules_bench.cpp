// Cost of the row rules per received row (what intake runs for every result line), and of the
// attachment hash with and without the cache.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/attachments.hpp"
#include "reports/row_rules.hpp"

using namespace vx;
using Clock = std::chrono::steady_clock;

namespace {
// Name, value and reference range are each stored under more than one key, so a rule finds the
// same text whichever of them it reads. The status is F and the attachment path empty in every
// row.
ojson received(const char* name, const char* value, const char* unit, const char* ref, const char* flag,
               const char* raw) {
  return ojson{{"test_code", name},     {"test_name", name}, {"parameter", name},      {"value", value},
               {"result", value},       {"unit", unit},      {"reference_range", ref}, {"norma", ref},
               {"abnormal_flag", flag}, {"status", "F"},     {"raw_line", raw},        {"attachment_path", ""}};
}
}  // namespace

int main() {
  // The mix covers numbers with N and L flags, text values, a Cyrillic name and a saved-attachment
  // marker, so the printed time is a mean over unlike rows.
  std::vector<ojson> rows = {
      received("WBC", "6.21", "10^9/L", "4.00-10.00", "N", "OBX|1|NM|6690-2^WBC^LN||6.21|10*9/L|4.00-10.00|N|||F"),
      received("HGB", "112", "g/L", "120-160", "L", "OBX|2|NM|718-7^HGB^LN||112|g/L|120-160|L|||F"),
      received("Take Mode", "O", "", "", "", "OBX|20|ST|08001^Take Mode^99MRC||O||||||F"),
      received("WBC Message", "Left shift?", "", "", "", "OBX|30|ST|12000^WBC Message^99MRC||Left shift?||||||F"),
      received("Анемия", "+", "", "", "", "OBX|31|ST|Анемия||+||||||F"),
      received("WBC Histogram. BMP", "[ATTACHMENT SAVED] /data/att/wbc.bmp", "", "", "", "OBX|40|ED|..."),
  };
  const int rounds = 20000;
  std::size_t kept = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    for (const auto& r : rows) {
      std::string arrow = abnormal_arrow(r);
      // The arrow is worked out for every row, but the plain value only for rows not judged
      // technical. The divisor still counts all rows, 20,000 * 6 = 120,000, so the skipped ones
      // lower the mean.
      if (!is_technical_row(r, true)) {
        auto pv = plain_value_and_unit(r);
        kept += pv.first.size() + arrow.size();
      }
    }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (rounds * rows.size());
  std::printf("row rules (arrow + technical + plain value): %.2f us per row (%zu)\n", us, kept);

  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / "vx_bench_hash.png";
  // The temporary stream closes at the end of this statement. That must happen before the time is
  // set back, as a later flush would make the file look new again.
  std::ofstream(file, std::ios::binary) << std::string(300 * 1024, 'x');
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  FileHashCache none(16, INT64_MAX);  // never settles: always hashes
  FileHashCache cached(16, 0);
  // The cache is taken by reference, so its entries last through the 200 calls and its read
  // counter can be printed afterwards.
  auto time_it = [&](FileHashCache& c) {
    auto s = Clock::now();
    for (int i = 0; i < 200; ++i) c.hash(file);
    return std::chrono::duration<double, std::micro>(Clock::now() - s).count() / 200;
  };
  // The declarators run left to right, uncached first. A read needed to fill the second cache is
  // part of its time, spread over 200 calls.
  double u = time_it(none), c = time_it(cached);
  std::printf("hash of a 300 KiB image: %.1f us uncached, %.2f us cached (%llu reads)\n", u, c,
              static_cast<unsigned long long>(cached.files_hashed()));
  fs::remove(file);
}
