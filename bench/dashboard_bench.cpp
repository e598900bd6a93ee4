// Window-thread time of one patient list refresh: 2,000 sessions of 30 rows each, with an empty
// search, a name search, a phone search and a date window. Prints the time per refresh.
#include <chrono>
#include <cstdio>
#include <string>

#include "patients/workspace_store.hpp"
#include "ui_model/dashboard_model.hpp"

using namespace vx;
using namespace vx::dashboard;

int main() {
  SessionMap sessions;
  ojson ws = default_workspace();
  const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT", "LYM", "GRA"};
  for (int i = 0; i < 2000; ++i) {
    std::string key = "S" + std::to_string(i);
    ojson s = {{"key", key},
               {"patient_name", (i % 2 ? "Алишер Каримов " : "Bobur Toshmatov ") + std::to_string(i)},
               {"phone", "+998 90 " + std::to_string(1000000 + i)},
               {"sample_id", key},
               {"last_timestamp", "2026-02-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
                                      " 10:00:00"},
               {"rows", ojson::array()}};
    for (int r = 0; r < 30; ++r) {
      s["rows"].push_back({{"test_code", codes[r % 10]},
                           {"test_name", codes[r % 10]},
                           {"value", std::to_string(3 + r % 9) + ",5"},
                           {"unit", "10^9/L"},
                           {"reference_range", "4.0 - 10.0"},
                           {"abnormal_flag", r % 7 == 0 ? "H" : ""},
                           {"_v65_uid", std::string(codes[r % 10]) + "#" + std::to_string(r / 10)},
                           {"raw_line", "OBX|1|NM|" + std::string(codes[r % 10]) + "||5.5|10^9/L|4.0-10.0|N"}});
    }
    sessions.emplace(key, std::move(s));
  }

  struct Run {
    const char* what;
    const char* search;
    const char* from;
    const char* to;
  };
  const Run runs[] = {
      {"empty search", "", "", ""},
      {"name search", "алишер 15", "", ""},
      {"phone search", "90 100 15", "", ""},
      {"date window", "", "2026-02-10", "2026-02-12"},
  };
  for (const Run& run : runs) {
    DashboardModel m;
    m.search_text = run.search;
    m.from_text = run.from;
    m.to_text = run.to;
    m.refresh(sessions, ws, Lang::uz);  // warm-up: creates the patient records
    const int reps = 10;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) m.refresh(sessions, ws, Lang::uz);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
    std::printf("%-13s %5zu visible  %8.2f ms per refresh\n", run.what, m.visible_keys().size(), ms);
  }
  return 0;
}
