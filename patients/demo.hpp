#pragma once
// Ten made-up patients with blood-count results, for demonstrations and training: sessions held in
// memory only, and the two parameter definitions they show off.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace vx {

// The six rows of demo patient i (1..10): WBC, RBC, HGB, HCT, PLT and ESR.
ojson make_demo_rows(int i);

// The ten demo sessions by key, in order, their times counted back from `now` (local time).
std::vector<std::pair<std::string, ojson>> build_demo_sessions(std::chrono::system_clock::time_point now);

// The definitions HGB_RBC_INDEX and LAB_NOTE, by code, in order.
std::vector<std::pair<std::string, ojson>> demo_definitions();

// The note each demo patient gets under LAB_NOTE.
inline constexpr const char* kDemoNote = "Demo: tekshirildi";

}  // namespace vx
