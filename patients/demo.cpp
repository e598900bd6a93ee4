/*
 * Produces made-up sessions and two parameter definitions as JSON records, and recognises both
 * again later. Everything in a session follows from the patient's index and the given time, so
 * equal inputs give equal sessions within one time zone. The rows are built first and "params" is
 * copied from them, which keeps the two places of a result equal. One function supplies the
 * definitions to the merge and to the removal alike, and the removal works by comparing whole
 * records with what that function returns.
 */
#include "patients/demo.hpp"

#include <cstdio>

#include "common/json_text.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"

namespace vx {

namespace {
// Two decimals, then without trailing zeros or a trailing point.
std::string decimal(double v) {
  // Two decimals are printed even for a whole number, so the stripping of zeros stops at the point
  // and cannot eat into the integer part: "40.00" becomes "40." and then "40", and 5.70 becomes
  // "5.7".
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", v);
  std::string s(out);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

ojson demo_row(const char* code, const char* name, std::string value, const char* unit, const char* reference) {
  ojson r = ojson::object();
  r["test_code"] = code;
  r["test_name"] = name;
  r["parameter"] = name;
  const RowView row(r);
  // The value goes in through the view; build_demo_sessions reads it back from the row as "value"
  // when it fills "params".
  row.set_value(std::move(value));
  r["unit"] = unit;
  row.set_reference_range(reference);
  r["abnormal_flag"] = "";
  r["status"] = "F";
  return r;
}

// The pointers refer to string literals, so the table owns nothing and needs no construction at
// start.
struct Person {
  const char* name;
  const char* birth;
  const char* phone;
  const char* instagram;
};
// Women at the even places.
constexpr Person kPeople[10] = {
    {"Aziz Karimov", "1985-03-14", "+998901112233", "aziz.karimov"},
    {"Malika Yusupova", "1992-07-22", "+998902223344", "malika.yusupova"},
    {"Jasur Rahimov", "1979-11-05", "+998903334455", "jasur.rahimov"},
    {"Dilnoza Tosheva", "2001-01-30", "+998904445566", "dilnoza.tosheva"},
    {"Bekzod Aliyev", "1988-09-09", "+998905556677", "bekzod.aliyev"},
    {"Nigora Saidova", "1995-04-18", "+998906667788", "nigora.saidova"},
    {"Sardor Qodirov", "1983-12-01", "+998907778899", "sardor.qodirov"},
    {"Zarina Ergasheva", "2004-06-27", "+998908889900", "zarina.ergasheva"},
    {"Otabek Nazarov", "1990-02-11", "+998909990011", "otabek.nazarov"},
    {"Shahnoza Mirzayeva", "1997-10-03", "+998931234567", "shahnoza.mirzayeva"},
};
// Chosen by i % 3, so patient 1 gets the second entry and patient 3 the first.
constexpr const char* kDoctors[3] = {"Dr. A. Ismoilov", "Dr. N. Karimova", "Dr. S. Usmonov"};
}  // namespace

// For i from 1 to 10 each value stays inside its own reference range, which is why demo_row can
// leave the abnormal flag empty: HGB runs from 121 to 148 within 120 - 160, and HCT from 36.1 to
// 44.2 within 36 - 48. With i = 0 both would fall below their range.
ojson make_demo_rows(int i) {
  ojson rows = ojson::array();
  rows.push_back(demo_row("WBC", "Leykotsitlar", decimal(4.8 + 0.18 * i), "10^9/L", "4.0 - 9.0"));
  rows.push_back(demo_row("RBC", "Eritrotsitlar", decimal(4.05 + 0.07 * i), "10^12/L", "3.8 - 5.8"));
  rows.push_back(demo_row("HGB", "Gemoglobin", std::to_string(118 + 3 * i), "g/L", "120 - 160"));
  rows.push_back(demo_row("HCT", "Gematokrit", decimal(35.2 + 0.9 * i), "%", "36 - 48"));
  rows.push_back(demo_row("PLT", "Trombotsitlar", std::to_string(205 + 8 * i), "10^9/L", "150 - 400"));
  rows.push_back(demo_row("ESR", "EChT", std::to_string(5 + i), "mm/h", "2 - 20"));
  return rows;
}

std::vector<std::pair<std::string, ojson>> build_demo_sessions(std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::string, ojson>> out;
  for (int i = 1; i <= 10; ++i) {
    // Three hours back per patient, and a further day after every fourth, by integer division:
    // patient 1 lies 3 hours back, patient 4 12 hours, patient 5 15 + 24 = 39 hours and patient 10
    // 30 + 48 = 78 hours.
    const auto t = now - std::chrono::hours(3 * i) - std::chrono::hours(24 * ((i - 1) / 4));
    char index[16], patient[16], sample[16];  // room for any int: -O1 cannot see the loop bounds
    std::snprintf(index, sizeof index, "%02d", i);
    std::snprintf(patient, sizeof patient, "P-%d", 2400 + i);
    std::snprintf(sample, sizeof sample, "%d", 100 + i);
    // Several sessions can fall on one date, so the two-digit index is what keeps the keys apart.
    const std::string key = "DEMO-" + local_text(t, "%Y%m%d") + "-" + index;
    const std::string stamp = local_text(t, "%Y-%m-%d %H:%M:%S");
    const Person& p = kPeople[i - 1];
    ojson rows = make_demo_rows(i);
    ojson params = ojson::object();
    // Has to run before the rows are moved into the session below, which leaves the local array
    // without its contents.
    for (const ojson& r : rows) params[r["test_code"].get<std::string>()] = r["value"];
    ojson s = ojson::object();
    s["key"] = key;
    s["timestamp"] = stamp;
    s["last_timestamp"] = stamp;
    s["patient_name"] = p.name;
    s["birth_date"] = p.birth;
    s["patient_id"] = patient;
    s["sample_id"] = "S-" + local_text(t, "%m%d") + "-" + sample;
    s["phone"] = p.phone;
    s["instagram"] = p.instagram;
    s["address"] = "Toshkent shahri";
    s["doctor"] = kDoctors[i % 3];
    // Must agree with the order of kPeople: i counts from 1, so patient 2 is kPeople[1], a woman's
    // entry.
    s["gender"] = i % 2 == 0 ? "Ayol" : "Erkak";
    s["comment"] = "Sinov uchun yaratilgan demo bemor. Ma\u2019lumotlarni bemor kartasida o\u2018zgartirish mumkin.";
    s["status"] = i % 4 == 0 ? "Tekshiruvda" : "Tayyor";
    s["source_addr"] = "DEMO";
    s["params"] = std::move(params);
    s["rows"] = std::move(rows);
    s["raw_items"] = ojson::array();
    s["attachments"] = ojson::array();
    // The mark that is_demo_session looks for; without it the session would pass as a real one.
    s["_v67_demo"] = true;
    out.emplace_back(key, std::move(s));
  }
  return out;
}

std::vector<std::pair<std::string, ojson>> demo_definitions() {
  // drop_stored_demo_definitions compares whole records with these, so a changed text or an
  // additional field here would keep copies stored before the change from matching.
  auto def = [](const char* code, const char* name, const char* mode, const char* formula, const char* unit,
                const char* reference, int decimals, int order) {
    ojson d = ojson::object();
    d["code"] = code;
    d["name"] = name;
    d["mode"] = mode;
    d["formula"] = formula;
    d["unit"] = unit;
    d["reference"] = reference;
    d["decimals"] = decimals;
    d["enabled"] = true;
    d["order"] = order;
    d["default_value"] = "";
    return std::pair<std::string, ojson>(code, std::move(d));
  };
  return {def("HGB_RBC_INDEX", "HGB / RBC indeksi", "formula", "{HGB} / {RBC}", "index", "25 - 35", 2, 9001),
          def("LAB_NOTE", "Laboratoriya izohi", "manual", "", "", "", 0, 9002)};
}

bool is_demo_session(const ojson& session) {
  if (!session.is_object()) return false;
  auto it = session.find("_v67_demo");
  // A mark that is present but false does not count.
  return it != session.end() && truthy_value(*it);
}

ojson definitions_with_demo(const ojson* definitions) {
  // Works on a copy, so the caller's definitions never receive the demo ones. A null pointer or a
  // value that is no object starts from an empty set.
  ojson out = definitions && definitions->is_object() ? *definitions : ojson::object();
  for (auto& [code, def] : demo_definitions())
    if (!out.contains(code)) out[code] = std::move(def);  // one the user has stays as it is
  return out;
}

bool drop_stored_demo_definitions(ojson& workspace) {
  if (!workspace.is_object()) return false;
  auto defs = workspace.find("definitions");
  if (defs == workspace.end() || !defs->is_object()) return false;
  bool dropped = false;
  for (auto& [code, def] : demo_definitions()) {
    // Looked up afresh for each code, because an erase may invalidate iterators taken earlier.
    auto it = defs->find(code);
    // Equality covers every field, so a definition the user merely disabled differs in "enabled"
    // and stays.
    if (it != defs->end() && *it == def) {
      defs->erase(it);
      dropped = true;
    }
  }
  return dropped;
}

}  // namespace vx
