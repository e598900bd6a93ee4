// Cost of the profile mapping step per received line: the mapping before grouping and the
// after-work (tag, formulas, order, params) on a session of a full blood count.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/json_io.hpp"
#include "patients/profiles.hpp"

using namespace vx;
namespace fs = std::filesystem;

// A profile of 30 parameters and five formulas is saved to a temporary folder, then one received
// line is put through the mapping and the after-work 5,000 times. The figure printed is the mean
// for both steps together.
int main() {
  // The process id in the name keeps runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("vexal-bench-prof-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "vexal_parameter_profiles.json";
  const std::string key = "MINDRAY_BC6000";
  const int kCodes = 30;
  ojson profile = {{"parameters", ojson::object()}, {"formulas", ojson::array()}};
  for (int i = 0; i < kCodes; ++i) {
    std::string c = "P" + std::to_string(i);
    profile["parameters"][c] = {{"code", c},     {"name_uz", c},        {"name_ru", c},    {"name_en", c},
                                {"unit", "g/L"}, {"reference", "1-10"}, {"enabled", true}, {"order", i + 1}};
  }
  // The five formulas share their operands and differ in the factor. With the rows below, P1 is
  // 2.5 and P2 is 3.5, so F0 comes to about 0.71 and F4 to about 3.57.
  for (int i = 0; i < 5; ++i)
    profile["formulas"].push_back(
        {{"code", "F" + std::to_string(i)}, {"formula", "{P1} / {P2} * " + std::to_string(i + 1)}});
  // This has to come before the loop: both measured calls are given the file and key, not the
  // profile object.
  save_profile(file, key, profile);

  ojson session = {{"key", "S1"}, {"rows", ojson::array()}, {"params", ojson::object()}, {"raw_items", ojson::array()}};
  for (int i = 0; i < kCodes; ++i)
    session["rows"].push_back({{"test_code", "P" + std::to_string(i)},
                               {"test_name", "P" + std::to_string(i)},
                               {"_source_code", "P" + std::to_string(i)},
                               {"value", std::to_string(i + 1) + ".5"},
                               {"unit", "g/L"},
                               {"reference_range", "1-10"}});
  std::vector<std::string> columns;
  ojson item = {{"sample_id", "S1"}, {"test_code", "P7"}, {"test_name", "P7"}, {"value", "7.5"}};

  // Session and columns are carried from round to round without a reset, so later rounds work on
  // what earlier ones left. The row count printed is the one after the last round.
  const int kRounds = 5000;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    auto mapped = map_item_through_profile(file, key, "uz", item);
    // The dereference relies on the mapping yielding an item for P7, a code the profile holds as
    // enabled.
    profile_after_grouping(session, *mapped, file, key, "uz", columns);
  }
  auto t1 = std::chrono::steady_clock::now();
  double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
  std::printf("profile step per line (%d codes, 5 formulas, %zu rows): %.1f us\n", kCodes, session["rows"].size(), us);
  fs::remove_all(dir);
  return 0;
}
