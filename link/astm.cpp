/*
 * Turns ASTM text into result items. The text is cut into records at line ends and each record
 * into fields at '|'; the first field decides what happens. An H record clears the running values,
 * P and O records fill them, and an R record joins them with its own fields into one item. Record
 * order therefore matters: a result carries the patient and sample values read before it. The
 * mapping says which field is read for what, over built-in defaults.
 */
#include "link/astm.hpp"

#include <cmath>
#include <cstring>

#include "common/text.hpp"
#include "link/hl7.hpp"

namespace vx {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Calls fn with each trimmed, non-empty record. The records are views into `text`, so they are
// valid only as long as it is.
template <typename Fn>
void for_each_record(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* cr = std::memchr(text.data() + pos, '\r', text.size() - pos);
    std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()) : text.size();
    // The search for a line feed stops at the carriage return, so the earlier of the two ends the
    // record. In a CR LF pair the second one yields an empty record, which is skipped.
    if (const void* lf = std::memchr(text.data() + pos, '\n', end - pos))
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    auto rec = trim_view(text.substr(pos, end - pos));
    if (!rec.empty()) fn(rec);
    pos = end + 1;
  }
}

std::string_view part_view(const std::vector<std::string_view>& parts, long long index) {
  return trimmed_part(parts, index);
}

// A map position; -1 (an empty field) when it is not a whole number.
long long position(const ojson& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>() & 0x7fffffffffffffffULL);
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number stored as a float counts: 3.0 gives 3, while 2.5 gives -1. The size check
    // keeps the cast within range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return -1;
}

// Positions count from 0, the record type itself. In "R|1|^^^GLU|5.4|mmol/L" the test is field 2,
// the value field 3 and the unit field 4. The lists hold fields in order of preference.
struct AstmMap {
  std::vector<long long> patient_id{3, 2}, patient_name{5}, sample_id{2};
  long long test = 2, value = 3, unit = 4, reference = 5, flag = 6, status = 8;
};

void read_list(const ojson& m, const char* key, std::vector<long long>& out) {
  auto it = m.find(key);
  if (it == m.end()) return;
  // A key that is present replaces the whole default list, so an empty array leaves no field to
  // read. A single value counts as a list of one.
  out.clear();
  if (it->is_array()) {
    for (const auto& v : *it) out.push_back(position(v));
  } else {
    out.push_back(position(*it));
  }
}

void read_one(const ojson& m, const char* key, long long& out) {
  auto it = m.find(key);
  // A missing key keeps the default; a present one that is not a whole number gives -1, so that
  // field reads as empty.
  if (it != m.end()) out = position(*it);
}

AstmMap astm_map(const AppConfig* cfg) {
  AstmMap a;
  ojson m = effective_astm_mapping(cfg);
  if (!m.is_object()) return a;
  read_list(m, "patient_id_fields", a.patient_id);
  read_list(m, "patient_name_fields", a.patient_name);
  read_list(m, "sample_id_fields", a.sample_id);
  read_one(m, "result_test_field", a.test);
  read_one(m, "result_value_field", a.value);
  read_one(m, "result_unit_field", a.unit);
  read_one(m, "result_reference_field", a.reference);
  read_one(m, "result_flag_field", a.flag);
  read_one(m, "result_status_field", a.status);
  return a;
}

}  // namespace

// Whitespace and the control bytes 0x1C to 0x1F do not count as data, so a buffer holding only
// these reports false.
bool ASTMAssembler::has_data() const {
  for (char c : text_) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!is_ascii_space(c) && !(u >= 0x1C && u <= 0x1F)) return true;
  }
  return false;
}

std::vector<std::string> parse_astm_records(std::string_view text) {
  std::vector<std::string> out;
  for_each_record(text, [&out](std::string_view rec) { out.emplace_back(rec); });
  return out;
}

std::string astm_part(const std::vector<std::string_view>& parts, long long index) {
  return std::string(part_view(parts, index));
}

std::pair<std::string, std::string> parse_astm_test_field(std::string_view field) {
  field = trim_view(field);
  std::string_view code = field;
  // The last "^^^" wins, and all that follows it is the code: "^^^GLU" gives "GLU" and "^^^GLU^1"
  // gives "GLU^1". Without one, "A^B^" gives "B", and a field with no caret is taken whole.
  std::size_t triple = field.rfind("^^^");
  if (triple != npos) {
    code = trim_view(field.substr(triple + 3));
  } else if (field.find('^') != npos) {
    // The last non-empty component; the whole field when every component is empty.
    std::vector<std::string_view> comps;
    std::size_t b = 0;
    for (;;) {
      std::size_t p = field.find('^', b);
      comps.push_back(field.substr(b, p == npos ? npos : p - b));
      if (p == npos) break;
      b = p + 1;
    }
    for (auto c = comps.rbegin(); c != comps.rend(); ++c) {
      auto t = trim_view(*c);
      if (!t.empty()) {
        code = t;
        break;
      }
    }
  }
  // The field yields no separate name, so the code serves as both.
  return {std::string(code), std::string(code)};
}

std::vector<ResultItem> parse_astm_results(std::string_view text, std::string_view source_addr, const AppConfig* cfg,
                                           AstmRunningValues* running) {
  const AstmMap map = astm_map(cfg);
  std::vector<ResultItem> items;
  AstmRunningValues local;
  // With `running` given, patient and sample values carry over to the caller's next call, so a
  // message may arrive in pieces. Without it they last for this call only.
  AstmRunningValues& cur = running ? *running : local;
  std::string stamp;
  std::vector<std::string_view> parts;
  parts.reserve(16);
  for_each_record(text, [&](std::string_view rec) {
    split_views(rec, '|', parts);
    // The type must match exactly; records of other types are passed over and leave the running
    // values as they are.
    std::string_view type = trim_view(parts[0]);
    if (type == "H") {
      cur.reset();
    } else if (type == "P") {
      // The first non-empty field wins. By default field 3 comes before field 2: "P|1|17|42" gives
      // "42", and "P|1|17" gives "17".
      for (long long i : map.patient_id) {
        auto v = part_view(parts, i);
        if (!v.empty()) {
          cur.patient_id.assign(v);
          break;
        }
      }
      for (long long i : map.patient_name) {
        std::string v(part_view(parts, i));
        for (auto& c : v)
          if (c == '^') c = ' ';
        // Trimmed after the carets became spaces: "DOE^JOHN" gives "DOE JOHN", and a field of
        // carets alone counts as empty, so the next one is tried.
        v = trim(v);
        if (!v.empty()) {
          cur.patient_name = std::move(v);
          break;
        }
      }
    } else if (type == "O") {
      for (long long i : map.sample_id) {
        auto v = part_view(parts, i);
        if (!v.empty()) {
          cur.sample_id.assign(v);
          break;
        }
      }
    } else if (type == "R") {
      // The clock is read once, at the first result, so all results of one call share the same
      // time stamp.
      if (stamp.empty()) stamp = now_str();
      auto [code, name] = parse_astm_test_field(part_view(parts, map.test));
      add_result_item(items, stamp,
                      {.protocol = "ASTM",
                       .source_addr = source_addr,
                       .sample_id = cur.sample_id,
                       .patient_id = cur.patient_id,
                       .patient_name = cur.patient_name,
                       .test_code = code,
                       .test_name = name,
                       .value = part_view(parts, map.value),
                       .unit = part_view(parts, map.unit),
                       .reference_range = part_view(parts, map.reference),
                       .abnormal_flag = part_view(parts, map.flag),
                       .status = part_view(parts, map.status),
                       .raw_line = rec,
                       .message_control_id = {}});  // ASTM records carry none
    }
  });
  return items;
}

}  // namespace vx
