// Lays the patient workspace over many sessions, as the patient registry does at each keystroke,
// and saves a workspace holding a record for each of them.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/records.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"

using namespace vx;

// Each step works on what the one before it left: the same sessions go through both applications
// and then the search, and the workspace given to both applications is what gets saved. The clock
// is read right around each step, so building the sessions is not part of any printed time.
int main() {
  // 22 codes, with WBC and HGB listed twice, so each session carries repeated tests. It makes no
  // difference which HGB row a formula reads, as both hold 12.5.
  const char* codes[] = {"WBC",  "RBC",  "HGB",  "HCT",    "MCV",    "MCH", "MCHC", "PLT", "LYM#",  "MID#", "GRA#",
                         "LYM%", "MID%", "GRA%", "RDW-CV", "RDW-SD", "PDW", "MPV",  "PCT", "P-LCR", "WBC",  "HGB"};
  const int sessions = 2000;
  ojson ws = default_workspace();
  // With every value at 12.5 this formula comes to 12.5 * 10 / 12.5 = 10.0, and NLR below to 12.5
  // / 12.5 = 1.00. Both divisors, RBC and LYM#, are in the code list and not zero.
  ws["definitions"]["MCH_CALC"] = ojson{
      {"code", "MCH_CALC"}, {"mode", "formula"}, {"formula", "{HGB} * 10 / {RBC}"}, {"decimals", 1}, {"order", 1}};
  ws["definitions"]["NLR"] =
      ojson{{"code", "NLR"}, {"mode", "formula"}, {"formula", "{GRA#} / {LYM#}"}, {"decimals", 2}, {"order", 2}};
  ws["definitions"]["LAB_NOTE"] = ojson{{"code", "LAB_NOTE"}, {"mode", "manual"}, {"default_value", "-"}, {"order", 3}};
  std::vector<ojson> all;
  for (int i = 0; i < sessions; ++i) {
    ojson s{
        {"key", "S" + std::to_string(i)}, {"patient_name", "Patient " + std::to_string(i)}, {"rows", ojson::array()}};
    for (const char* c : codes)
      s["rows"].push_back(ojson{{"test_code", c},
                                {"test_name", c},
                                {"parameter", c},
                                {"value", "12.5"},
                                {"result", "12.5"},
                                {"unit", "g/L"},
                                {"reference_range", "10-20"},
                                {"norma", "10-20"},
                                {"abnormal_flag", ""},
                                {"status", "F"}});
    all.push_back(std::move(s));
  }
  auto t0 = std::chrono::steady_clock::now();
  for (auto& s : all) apply_workspace_to_session(s, ws, "uz");
  auto t1 = std::chrono::steady_clock::now();
  // The same call over sessions that have already been through it once, to set the cost of a
  // repeat against that of a first application.
  for (auto& s : all) apply_workspace_to_session(s, ws, "uz");
  auto t2 = std::chrono::steady_clock::now();
  std::size_t matched = 0;
  for (auto& s : all) matched += search_text_matches(session_search_text(s), "patient 19") ? 1 : 0;
  auto t3 = std::chrono::steady_clock::now();

  auto dir = std::filesystem::temp_directory_path() / ("vexal-bench-ws-" + std::to_string(::getpid()));
  PatientWorkspace store(dir / "vexal_patient_workspace.json");
  // Copied before t4, so the save time leaves the copy out.
  store.data() = ws;
  auto t4 = std::chrono::steady_clock::now();
  store.save();
  auto t5 = std::chrono::steady_clock::now();
  // Has to be read before remove_all deletes the file.
  auto size = std::filesystem::file_size(store.file());
  std::filesystem::remove_all(dir);

  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("sessions %d x %zu rows, 3 definitions\n", sessions, std::size(codes));
  std::printf("first application  %.1f ms (%.1f us/session)\n", ms(t0, t1), ms(t0, t1) * 1000 / sessions);
  std::printf("repeat application %.1f ms (%.1f us/session)\n", ms(t1, t2), ms(t1, t2) * 1000 / sessions);
  std::printf("search text + match %.1f ms (%zu matches)\n", ms(t2, t3), matched);
  std::printf("save with %d records %.1f ms (%ju bytes)\n", sessions, ms(t4, t5), static_cast<uintmax_t>(size));
}
