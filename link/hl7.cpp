#include "link/hl7.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/log.hpp"
#include "common/text.hpp"
#include "link/result_files.hpp"

namespace vx {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"WBC", "WBC"},       {"RBC", "RBC"},       {"HGB", "HGB"},       {"HB", "HGB"},        {"HCT", "HCT"},
    {"MCV", "MCV"},       {"MCH", "MCH"},       {"MCHC", "MCHC"},     {"RDWCV", "RDW-CV"},  {"RDW-CV", "RDW-CV"},
    {"RDWSD", "RDW-SD"},  {"RDW-SD", "RDW-SD"}, {"PLT", "PLT"},       {"MPV", "MPV"},       {"PDW", "PDW"},
    {"PCT", "PCT"},       {"PLCR", "P-LCR"},    {"P-LCR", "P-LCR"},   {"PLCC", "P-LCC"},    {"P-LCC", "P-LCC"},
    {"LYM#", "LYM#"},     {"LY#", "LYM#"},      {"LYMPH#", "LYM#"},   {"LYM%", "LYM%"},     {"LY%", "LYM%"},
    {"LYMPH%", "LYM%"},   {"MID#", "MID#"},     {"MXD#", "MXD#"},     {"MID%", "MID%"},     {"MXD%", "MXD%"},
    {"NEUT#", "NEUT#"},   {"NEU#", "NEUT#"},    {"GRAN#", "NEUT#"},   {"NEUT%", "NEUT%"},   {"NEU%", "NEUT%"},
    {"GRAN%", "NEUT%"},   {"MON#", "MON#"},     {"MON%", "MON%"},     {"EOS#", "EOS#"},     {"EOS%", "EOS%"},
    {"BAS#", "BAS#"},     {"BAS%", "BAS%"},     {"IMG#", "IMG#"},     {"IMG%", "IMG%"},     {"NRBC#", "NRBC#"},
    {"NRBC%", "NRBC%"},
};
constexpr std::size_t kLongestAlias = 6;

// A cleaned form of at most six characters packed into one number, for a quick table search.
constexpr std::uint64_t pack(std::string_view s) {
  std::uint64_t k = 0;
  for (char c : s) k = (k << 8) | static_cast<unsigned char>(c);
  return (k << 8) | s.size();
}

struct AliasKey {
  std::uint64_t key;
  std::string_view canon;
};

const std::array<AliasKey, std::size(kAliases)>& alias_keys() {
  static const auto table = [] {
    std::array<AliasKey, std::size(kAliases)> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {pack(kAliases[i].first), kAliases[i].second};
    std::sort(t.begin(), t.end(), [](const AliasKey& a, const AliasKey& b) { return a.key < b.key; });
    return t;
  }();
  return table;
}

// Cleans a test identifier (ASCII letters, digits and "#%+.-" kept, upper-cased) and looks it up.
std::string_view alias_of(std::string_view s) {
  char buf[kLongestAlias];
  std::size_t n = 0;
  for (char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '%' || c == '+' || c == '.' ||
                c == '-';
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
      keep = true;
    }
    if (!keep) continue;
    if (n == kLongestAlias) return {};  // longer than any accepted form
    buf[n++] = c;
  }
  if (n == 0) return {};
  const std::uint64_t key = pack(std::string_view(buf, n));
  const auto& t = alias_keys();
  auto it = std::lower_bound(t.begin(), t.end(), key, [](const AliasKey& a, std::uint64_t k) { return a.key < k; });
  return it != t.end() && it->key == key ? it->canon : std::string_view{};
}

// The first CR or LF at or after pos, else the end.
std::size_t line_end(std::string_view v, std::size_t pos) {
  const char* b = v.data();
  const void* cr = std::memchr(b + pos, '\r', v.size() - pos);
  std::size_t limit = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - b) : v.size();
  const void* lf = std::memchr(b + pos, '\n', limit - pos);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - b) : limit;
}

// Segments: pieces between CR/LF, trimmed, empty ones dropped.
class SegmentCursor {
 public:
  explicit SegmentCursor(std::string_view msg) : msg_(msg) {}
  bool next(std::string_view& seg) {
    while (pos_ < msg_.size()) {
      std::size_t end = line_end(msg_, pos_);
      std::string_view piece = trim_view(msg_.substr(pos_, end - pos_));
      pos_ = end + 1;
      if (!piece.empty()) {
        seg = piece;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view msg_;
  std::size_t pos_ = 0;
};

std::string_view field_at(const std::vector<std::string_view>& parts, long long index) { return trimmed_part(parts, index); }

std::string_view first_field(const std::vector<std::string_view>& parts, const std::vector<long long>& indexes) {
  for (long long i : indexes) {
    auto v = field_at(parts, i);
    if (!v.empty()) return v;
  }
  return {};
}

std::string_view segment_name(std::string_view seg) { return seg.substr(0, seg.find('|')); }

long long whole_number(const ojson& v, const std::string& key) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  } else if (v.is_string()) {
    if (auto n = parse_int(v.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument("HL7 mapping '" + key + "' is not a whole number: " +
                              v.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

void read_list(const ojson& map, const char* key, std::vector<long long>& out) {
  auto it = map.find(key);
  if (it == map.end()) return;  // keep the parser default
  out.clear();
  if (it->is_array()) {
    for (const auto& v : *it) out.push_back(whole_number(v, key));
  } else {
    out.push_back(whole_number(*it, key));
  }
}

void read_one(const ojson& map, const char* key, long long& out) {
  auto it = map.find(key);
  if (it != map.end()) out = whole_number(*it, key);
}

struct MshInfo {
  std::string analyzer_app = "ANALYZER", analyzer_fac = "DEVICE", lis_app = "LIS", lis_fac = "LOCAL";
  std::string control_id = "1", processing_id = "P", version = "2.3.1";
};

MshInfo read_msh(std::string_view message) {
  MshInfo m;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    if (!starts_with(seg, "MSH|")) continue;
    std::vector<std::string_view> p;
    split_views(seg, '|', p);
    auto take = [&p](std::size_t i, std::string& dst) {
      auto v = field_at(p, static_cast<long long>(i));
      if (!v.empty()) dst.assign(v);
    };
    take(2, m.analyzer_app);
    take(3, m.analyzer_fac);
    take(4, m.lis_app);
    take(5, m.lis_fac);
    take(9, m.control_id);
    take(10, m.processing_id);
    take(11, m.version);
    break;
  }
  return m;
}

std::string msh_line(const MshInfo& m, const std::string& ts, std::string_view type) {
  std::string s = "MSH|^~\\&|";
  s.append(m.lis_app).append("|").append(m.lis_fac).append("|").append(m.analyzer_app).append("|");
  s.append(m.analyzer_fac).append("|").append(ts).append("||").append(type).append("|");
  s.append(m.control_id).append("|").append(m.processing_id).append("|").append(m.version).append("\r");
  return s;
}

std::string wrap(std::string body, bool mllp) {
  if (!mllp) return body;
  std::string out;
  out.reserve(body.size() + 3);
  out.push_back('\x0b');
  out.append(body);
  out.append("\x1c\r");
  return out;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Component `index` of a "^"-separated text, trimmed; "" when there is no such component.
std::string_view component(std::string_view s, long long index) {
  if (index < 0) return {};
  std::size_t b = 0;
  for (long long i = 0; i < index; ++i) {
    std::size_t p = s.find('^', b);
    if (p == npos) return {};
    b = p + 1;
  }
  std::size_t e = s.find('^', b);
  return trim_view(s.substr(b, e == npos ? npos : e - b));
}

// The test code and name of an OBX identifier, before the alias rule.
std::pair<std::string_view, std::string_view> identifier_parts(std::string_view ident, long long code_comp,
                                                               long long name_comp) {
  if (ident.find('^') == npos) {
    auto t = trim_view(ident);
    return {t, t};
  }
  std::string_view code = component(ident, code_comp);
  if (code.empty()) code = component(ident, 0);
  std::string_view name = component(ident, name_comp);
  if (name.empty()) name = component(ident, 1);
  if (name.empty()) name = code;
  return {code, name};
}

// Replaces the value by the saved file's path when the OBX carries an image or document.
void save_attachment_if_any(ResultItem& item, std::string_view value_type, std::string_view value,
                            const std::filesystem::path& dir) {
  if (dir.empty()) return;  // nowhere to save: the value stays as received
  std::string decoded;
  std::string declared;
  std::string_view prefix;
  if (upper_ascii(value_type) == "ED") {
    std::vector<std::string_view> comps;
    split_views(value, '^', comps);
    if (comps.size() < 5) return;
    declared = std::string(comps[1]) + "/" + std::string(comps[2]);
    std::size_t b = declared.find_first_not_of('/');
    if (b == std::string::npos) {
      declared.clear();
    } else {
      declared = declared.substr(b, declared.find_last_not_of('/') - b + 1);
    }
    std::string encoding = upper_ascii(trim_view(comps[3]));
    if (!(encoding == "BASE64" || encoding == "B64" || encoding == "A" || encoding.empty())) return;
    if (!decode_base64_lenient(comps[4], decoded) || decoded.empty()) return;
    prefix = "hl7_ed";
  } else {
    if (!looks_like_base64(value)) return;
    if (!decode_base64_lenient(value, decoded) || decoded.size() <= 64) return;
    prefix = "hl7_base64";
  }
  try {
    auto path = save_attachment_bytes(dir, decoded, declared, prefix).string();
    item.value = "[ATTACHMENT SAVED] " + path;
    item.attachment_path = std::move(path);
  } catch (...) {
    // A failed save keeps the value as received.
    log_caught({"Saving an HL7 attachment in ", dir.native(), " failed: "});
  }
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& mindray_test_aliases() {
  static const std::vector<std::pair<std::string_view, std::string_view>> v(std::begin(kAliases), std::end(kAliases));
  return v;
}

std::vector<std::string_view> split_hl7_segments(std::string_view message) {
  std::vector<std::string_view> out;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) out.push_back(seg);
  return out;
}

std::string hl7_field(const std::vector<std::string_view>& parts, long long index) {
  return std::string(field_at(parts, index));
}

Hl7FieldMap hl7_field_map(const AppConfig* cfg) {
  ojson m = effective_hl7_mapping(cfg);
  Hl7FieldMap f;
  if (!m.is_object()) return f;
  read_list(m, "patient_id_fields", f.patient_id_fields);
  read_list(m, "patient_name_fields", f.patient_name_fields);
  read_list(m, "sample_id_fields", f.sample_id_fields);
  read_list(m, "orc_sample_id_fields", f.orc_sample_id_fields);
  read_list(m, "spm_sample_id_fields", f.spm_sample_id_fields);
  read_list(m, "sac_sample_id_fields", f.sac_sample_id_fields);
  read_one(m, "obx_test_field", f.obx_test_field);
  read_one(m, "obx_value_field", f.obx_value_field);
  read_one(m, "obx_unit_field", f.obx_unit_field);
  read_one(m, "obx_reference_field", f.obx_reference_field);
  read_one(m, "obx_flag_field", f.obx_flag_field);
  read_one(m, "obx_status_field", f.obx_status_field);
  read_one(m, "test_code_component", f.test_code_component);
  read_one(m, "test_name_component", f.test_name_component);
  return f;
}

std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr,
                                          const AppConfig* cfg, const std::filesystem::path& attachments_dir) {
  // A connection parses many messages with one configuration: keep the last map built on this
  // thread while the model and the record's own map stay the same.
  struct Cached {
    bool valid = false;
    std::string model;
    ojson mapping;
    Hl7FieldMap map;
  };
  thread_local Cached cache;
  static const Hl7FieldMap default_map = hl7_field_map(nullptr);
  if (!cfg) return parse_hl7_message(message, source_addr, default_map, attachments_dir);
  if (!cache.valid || cache.model != cfg->analyzer_model || cache.mapping != cfg->hl7_mapping) {
    cache.valid = false;
    cache.map = hl7_field_map(cfg);  // throws on a position that is not a whole number
    cache.model = cfg->analyzer_model;
    cache.mapping = cfg->hl7_mapping;
    cache.valid = true;
  }
  return parse_hl7_message(message, source_addr, cache.map, attachments_dir);
}

std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr,
                                          const Hl7FieldMap& map, const std::filesystem::path& attachments_dir) {
  std::vector<ResultItem> items;
  {
    // Count the OBX segments first so the items are built in place, never moved.
    std::size_t n = 0;
    SegmentCursor count(message);
    std::string_view seg;
    while (count.next(seg)) n += starts_with(seg, "OBX") && (seg.size() == 3 || seg[3] == '|');
    items.reserve(n);
  }
  std::string_view control_id, patient_id, sample_id;
  std::string patient_name;
  std::string stamp;  // one parse time for the whole message
  std::vector<std::string_view> parts;
  parts.reserve(32);

  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    std::string_view name = segment_name(seg);
    if (name == "OBX") {
      split_views(seg, '|', parts);
      if (stamp.empty()) stamp = now_str();
      std::string_view value_type = field_at(parts, 2);
      std::string_view ident = field_at(parts, map.obx_test_field);
      std::string_view value = field_at(parts, map.obx_value_field);
      auto [code, tname] = identifier_parts(ident, map.test_code_component, map.test_name_component);

      ResultItem& it = add_result_item(items, stamp,
                                       {.protocol = "HL7",
                                        .source_addr = source_addr,
                                        .sample_id = sample_id,
                                        .patient_id = patient_id,
                                        .patient_name = patient_name,
                                        .test_code = code,
                                        .test_name = tname,
                                        .value = value,
                                        .unit = field_at(parts, map.obx_unit_field),
                                        .reference_range = field_at(parts, map.obx_reference_field),
                                        .abnormal_flag = field_at(parts, map.obx_flag_field),
                                        .status = field_at(parts, map.obx_status_field),
                                        .raw_line = seg,
                                        .message_control_id = control_id});
      save_attachment_if_any(it, value_type, value, attachments_dir);
    } else if (name == "MSH") {
      split_views(seg, '|', parts);
      control_id = field_at(parts, 9);
    } else if (name == "PID") {
      split_views(seg, '|', parts);
      auto id = first_field(parts, map.patient_id_fields);
      if (!id.empty()) patient_id = id;
      auto nm = first_field(parts, map.patient_name_fields);
      std::string next = nm.empty() ? patient_name : std::string(nm);
      for (auto& c : next)
        if (c == '^') c = ' ';
      patient_name = trim(next);
    } else if (name == "OBR" || name == "ORC" || name == "SPM" || name == "SAC") {
      split_views(seg, '|', parts);
      const auto& fields = name == "OBR"   ? map.sample_id_fields
                           : name == "ORC" ? map.orc_sample_id_fields
                           : name == "SPM" ? map.spm_sample_id_fields
                                           : map.sac_sample_id_fields;
      auto id = first_field(parts, fields);
      if (!id.empty()) sample_id = id;
    }
  }
  return items;
}

ResultItem& add_result_item(std::vector<ResultItem>& items, const std::string& stamp, const ResultLine& line) {
  auto ids = normalize_mindray_test_identity(line.test_code, line.test_name);
  ResultItem& it = items.emplace_back();
  it.timestamp = stamp;
  it.protocol.assign(line.protocol);
  it.source_addr.assign(line.source_addr);
  it.sample_id.assign(line.sample_id);
  it.patient_id.assign(line.patient_id);
  it.patient_name.assign(line.patient_name);
  it.test_code = std::move(ids.first);
  it.test_name = std::move(ids.second);
  it.value.assign(line.value);
  it.unit.assign(line.unit);
  it.reference_range.assign(line.reference_range);
  it.abnormal_flag.assign(line.abnormal_flag);
  it.status.assign(line.status);
  it.raw_line.assign(line.raw_line);
  it.message_control_id.assign(line.message_control_id);
  return it;
}

std::pair<std::string, std::string> normalize_mindray_test_identity(std::string_view code, std::string_view name) {
  code = trim_view(code);
  name = trim_view(name);
  auto hit = alias_of(code);
  if (hit.empty()) hit = alias_of(name);
  if (!hit.empty()) return {std::string(hit), std::string(hit)};
  if (!code.empty() && !name.empty()) return {std::string(code), std::string(name)};
  std::string one(name.empty() ? code : name);
  return {one, one};
}

std::string build_hl7_ack(std::string_view incoming, std::string_view ack_code, const AppConfig* cfg, bool wrap_mllp) {
  MshInfo m = read_msh(incoming);
  std::string body = msh_line(m, ts14(), "ACK");
  body.append("MSA|").append(ack_code).append("|").append(m.control_id).append("\r");
  return wrap(std::move(body), wrap_mllp);
}

std::string hl7_message_type(std::string_view message) {
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    if (!starts_with(seg, "MSH|")) continue;
    // MSH-9 follows the eighth "|" (the field separator itself is MSH-1).
    std::size_t pos = 0;
    for (int i = 0; i < 8; ++i) {
      pos = seg.find('|', pos);
      if (pos == npos) return {};
      ++pos;
    }
    std::size_t end = seg.find('|', pos);
    return upper_ascii(trim_view(seg.substr(pos, end == npos ? npos : end - pos)));
  }
  return {};
}

bool hl7_type_is_query(std::string_view type) {
  return starts_with(type, "QRY") || starts_with(type, "QBP") || starts_with(type, "ORM") || starts_with(type, "OML");
}

bool is_hl7_lis_query(std::string_view message) {
  if (hl7_type_is_query(hl7_message_type(message))) return true;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg))
    if (starts_with(seg, "QRD|") || starts_with(seg, "QPD|")) return true;
  return false;
}

std::string extract_hl7_query_sample_id(std::string_view message) {
  SegmentCursor cur(message);
  std::string_view seg;
  std::vector<std::string_view> parts;
  auto first_of = [&parts](long long from, long long to) -> std::string_view {
    for (long long i = from; i <= to; ++i) {
      auto v = field_at(parts, i);
      if (!v.empty()) return v;
    }
    return {};
  };
  while (cur.next(seg)) {
    std::string_view name = segment_name(seg);
    if (name == "QPD") {
      split_views(seg, '|', parts);
      return std::string(first_of(3, 7));
    }
    if (name == "QRD") {
      split_views(seg, '|', parts);
      auto v = first_of(8, 11);
      if (v.empty()) v = first_of(4, 7);
      return std::string(v);
    }
    if (name == "OBR" || name == "ORC" || name == "SAC" || name == "SPM") {
      split_views(seg, '|', parts);
      return std::string(first_of(2, 5));
    }
  }
  return {};
}

std::string build_hl7_query_response(std::string_view incoming, const AppConfig* cfg, bool wrap_mllp) {
  MshInfo m = read_msh(incoming);
  const std::string ts = ts14();
  const std::string sample = extract_hl7_query_sample_id(incoming);
  const std::string& tag = sample.empty() ? m.control_id : sample;
  std::string body;
  if (starts_with(hl7_message_type(incoming), "QBP")) {
    body = msh_line(m, ts, "RSP^K11");
    body += "MSA|AA|" + m.control_id + "\r";
    body += "QAK|" + tag + "|NF|Q11^Query by parameter^HL7\r";
    body += "QPD|Q11^Query by parameter^HL7|" + tag + "|" + sample + "\r";
  } else {
    body = msh_line(m, ts, "DSR^Q03");
    body += "MSA|AA|" + m.control_id + "\r";
    body += "QRD|" + ts + "|R|I|" + tag + "|||RD|" + sample + "|OTH|||T\r";
    body += "QRF|LIS||||||RCT|COR|ALL\r";
    body += "DSC|\r";
  }
  return wrap(std::move(body), wrap_mllp);
}

bool decode_base64_lenient(std::string_view in, std::string& out) {
  // Same rules as a non-validating base64 decoder: characters outside the alphabet are skipped,
  // padding that closes a group ends the data, and a group left open is an error.
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (char ch : in) {
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return true;
      continue;
    }
    int v = b64_value(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0F;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        quad = 0;
        break;
    }
  }
  if (quad != 0) {
    out.clear();
    return false;
  }
  return true;
}

Hl7ReplyHeader hl7_reply_header(std::string_view incoming) {
  MshInfo m = read_msh(incoming);
  return {m.analyzer_app, m.analyzer_fac, m.lis_app, m.lis_fac, m.control_id, m.processing_id, m.version};
}

std::string hl7_reply_msh(const Hl7ReplyHeader& h, const std::string& ts, std::string_view type) {
  return msh_line(MshInfo{h.analyzer_app, h.analyzer_fac, h.lis_app, h.lis_fac, h.control_id, h.processing_id, h.version},
                  ts, type);
}

std::string hl7_wrap(std::string body, bool mllp) { return wrap(std::move(body), mllp); }

}  // namespace vx
