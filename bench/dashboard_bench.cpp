// Window-thread time of the patient list refresh with 500 to 5,000 sessions of 30 rows each, with
// an empty search, a name search, a phone search and a date window: a list built afresh (a new
// dashboard), and the refresh after one arrival (a row added to one held session, which moves it
// to the top). Prints the time per refresh for each.
#include <chrono>
#include <cstdio>
#include <string>

#include "patients/workspace_store.hpp"
#include "ui_model/dashboard_model.hpp"

using namespace vx;
using namespace vx::dashboard;

namespace {

using Steady = std::chrono::steady_clock;
const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "MCV", "MCH", "MCHC", "PLT", "LYM", "GRA"};

ojson result_row(int r, int serial) {
  return {{"test_code", codes[r % 10]},
          {"test_name", codes[r % 10]},
          {"value", std::to_string(3 + r % 9) + ",5"},
          {"unit", "10^9/L"},
          {"reference_range", "4.0 - 10.0"},
          {"abnormal_flag", r % 7 == 0 ? "H" : ""},
          {"_v65_uid", std::string(codes[r % 10]) + "#" + std::to_string(serial)},
          {"raw_line", "OBX|1|NM|" + std::string(codes[r % 10]) + "||5.5|10^9/L|4.0-10.0|N"}};
}

void fill(SessionMap& sessions, int n) {
  for (int i = 0; i < n; ++i) {
    std::string key = "S" + std::to_string(i);
    ojson s = {
        {"key", key},
        {"patient_name", (i % 2 ? "Алишер Каримов " : "Bobur Toshmatov ") + std::to_string(i)},
        {"phone", "+998 90 " + std::to_string(1000000 + i)},
        {"sample_id", key},
        {"last_timestamp", "2026-02-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + " 10:00:00"},
        {"rows", ojson::array()}};
    for (int r = 0; r < 30; ++r) s["rows"].push_back(result_row(r, r / 10));
    sessions.emplace(key, std::move(s));
  }
}

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

}  // namespace

int main() {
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
  for (int n : {500, 1000, 2000, 5000}) {
    SessionMap sessions;
    ojson ws = default_workspace();
    fill(sessions, n);
    for (const Run& run : runs) {
      auto model = [&] {
        DashboardModel m;
        m.search_text = run.search;
        m.from_text = run.from;
        m.to_text = run.to;
        return m;
      };
      model().refresh(sessions, ws, Lang::uz);  // warm-up: creates the patient records
      const int reps = 5;
      auto t0 = Steady::now();
      for (int i = 0; i < reps; ++i) model().refresh(sessions, ws, Lang::uz);
      const double built = ms_since(t0) / reps;
      DashboardModel m = model();
      m.refresh(sessions, ws, Lang::uz);
      const int arrivals = 50;
      double arrived = 0;
      for (int a = 0; a < arrivals; ++a) {
        ojson& s = *sessions.find("S" + std::to_string((a * 7919) % n));
        s["rows"].push_back(result_row(a, 100 + a));
        s["last_timestamp"] = "2026-02-28 11:" + std::string(a < 10 ? "0" : "") + std::to_string(a) + ":00";
        t0 = Steady::now();
        m.refresh(sessions, ws, Lang::uz);
        arrived += ms_since(t0);
      }
      std::printf("%5d sessions  %-13s %5zu visible  built afresh %8.2f ms, after one arrival %6.3f ms\n", n, run.what,
                  m.visible_keys().size(), built, arrived / arrivals);
    }
  }
  return 0;
}
