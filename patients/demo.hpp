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

// The definitions HGB_RBC_INDEX and LAB_NOTE, by code, in order. They belong to the demo
// sessions alone: the laboratory never defined them, so no real patient gets their rows.
std::vector<std::pair<std::string, ojson>> demo_definitions();

// True for a session the demo made (`_v67_demo`).
bool is_demo_session(const ojson& session);

// The workspace's definitions with the demo's added where their codes are free: what a demo
// session is laid over.
ojson definitions_with_demo(const ojson* definitions);

// Removes the definitions that are exactly as an earlier demo loading stored them in the
// workspace; one the user changed stays. True when one went.
bool drop_stored_demo_definitions(ojson& workspace);

// The note each demo patient gets under LAB_NOTE.
inline constexpr const char* kDemoNote = "Demo: tekshirildi";

}  // namespace vx
