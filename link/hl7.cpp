/*
 * Turns HL7 v2 text into result rows and builds the replies to it. The separators come from the
 * first usable MSH, and a cursor then yields the segments as views into the message. While
 * parsing, MSH, PID and the order segments only update a running context of control id, patient
 * and sample. An OBX copies that context into a new item, so segment order decides which ids a row
 * gets. Replies mirror the incoming MSH with sender and receiver swapped. Base64 attachments,
 * batch envelopes and declared charsets have their own steps, and a charset has to be decoded
 * before parsing to affect the rows.
 */
#include "link/hl7.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <openssl/evp.h>
#include <limits>
#include <stdexcept>

#include "common/log.hpp"
#include "common/text.hpp"
#include "link/result_files.hpp"

namespace vx {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The left side is compared with the cleaned form that alias_of makes, so a new entry must be
// upper case, hold only the characters kept there and be no longer than kLongestAlias, or it can
// never match. Several spellings may share one result: "HB" and "HGB" both give "HGB".
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"WBC", "WBC"},      {"RBC", "RBC"},       {"HGB", "HGB"},     {"HB", "HGB"},       {"HCT", "HCT"},
    {"MCV", "MCV"},      {"MCH", "MCH"},       {"MCHC", "MCHC"},   {"RDWCV", "RDW-CV"}, {"RDW-CV", "RDW-CV"},
    {"RDWSD", "RDW-SD"}, {"RDW-SD", "RDW-SD"}, {"PLT", "PLT"},     {"MPV", "MPV"},      {"PDW", "PDW"},
    {"PCT", "PCT"},      {"PLCR", "P-LCR"},    {"P-LCR", "P-LCR"}, {"PLCC", "P-LCC"},   {"P-LCC", "P-LCC"},
    {"LYM#", "LYM#"},    {"LY#", "LYM#"},      {"LYMPH#", "LYM#"}, {"LYM%", "LYM%"},    {"LY%", "LYM%"},
    {"LYMPH%", "LYM%"},  {"MID#", "MID#"},     {"MXD#", "MXD#"},   {"MID%", "MID%"},    {"MXD%", "MXD%"},
    {"NEUT#", "NEUT#"},  {"NEU#", "NEUT#"},    {"GRAN#", "NEUT#"}, {"NEUT%", "NEUT%"},  {"NEU%", "NEUT%"},
    {"GRAN%", "NEUT%"},  {"MON#", "MON#"},     {"MON%", "MON%"},   {"EOS#", "EOS#"},    {"EOS%", "EOS%"},
    {"BAS#", "BAS#"},    {"BAS%", "BAS%"},     {"IMG#", "IMG#"},   {"IMG%", "IMG%"},    {"NRBC#", "NRBC#"},
    {"NRBC%", "NRBC%"},
};
// Must cover the longest left side above, such as "LYMPH#". pack adds a length byte to the
// characters, so 64 bits have room for seven characters at most; beyond that the first ones would
// be shifted out.
constexpr std::size_t kLongestAlias = 6;

// A cleaned form of at most six characters packed into one number, for a quick table search.
constexpr std::uint64_t pack(std::string_view s) {
  // The length goes into the lowest byte: "HB" becomes 0x484202.
  std::uint64_t k = 0;
  for (char c : s) k = (k << 8) | static_cast<unsigned char>(c);
  return (k << 8) | s.size();
}

struct AliasKey {
  std::uint64_t key;
  std::string_view canon;
};

// Built and sorted once, on the first call; a static local is initialised safely even when several
// threads arrive together. The order is that of the packed numbers, not alphabetical, and the
// binary search in alias_of depends on it.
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
  // Characters that are not kept don't count towards the six: "h b" is cleaned to "HB" and finds
  // "HGB". A kept mark does matter, so "W.B.C" stays five characters long and finds nothing.
  char buf[kLongestAlias];
  std::size_t n = 0;
  for (char c : s) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '%' || c == '+' || c == '.' || c == '-';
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
  // The LF search stops at the CR already found, so the nearer of the two wins without a second
  // scan of the whole rest: in "a\nb\rc" from 0 the CR is at 3 and the LF at 1, and 1 is returned.
  // `pos` must not lie past the end.
  const char* b = v.data();
  const void* cr = std::memchr(b + pos, '\r', v.size() - pos);
  std::size_t limit = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - b) : v.size();
  const void* lf = std::memchr(b + pos, '\n', limit - pos);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - b) : limit;
}

// Segments: pieces between CR/LF, trimmed, empty ones dropped.
class SegmentCursor {
 public:
  // Holds a view, so the text must outlive the cursor. The segments handed out point into that
  // same text, which split_hl7_batch needs for its pointer arithmetic.
  explicit SegmentCursor(std::string_view msg) : msg_(msg) {}
  bool next(std::string_view& seg) {
    while (pos_ < msg_.size()) {
      std::size_t end = line_end(msg_, pos_);
      std::string_view piece = trim_view(msg_.substr(pos_, end - pos_));
      // Steps over one end mark. For CR LF the next piece is empty and is dropped, so both line
      // endings read alike; after the last piece the position may be one past the size, which the
      // loop condition stops.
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

// Part 0 is the segment's name, so field n is part n. MSH is the exception: its separator is
// itself MSH-1, so MSH-n is part n - 1 and the control id, MSH-10, is read at 9.
std::string_view field_at(const std::vector<std::string_view>& parts, long long index) {
  return trimmed_part(parts, index);
}

// The order of `indexes` is the priority: a later position is looked at only when those before it
// are empty.
std::string_view first_field(const std::vector<std::string_view>& parts, const std::vector<long long>& indexes) {
  for (long long i : indexes) {
    auto v = field_at(parts, i);
    if (!v.empty()) return v;
  }
  return {};
}

// A segment without any separator is its own name, so a bare "OBX" still counts as one here, while
// is_segment asks for the separator too.
std::string_view segment_name(std::string_view seg, char field) { return seg.substr(0, seg.find(field)); }

// A segment named `name` (three letters) in a message whose field separator is `field`.
bool is_segment(std::string_view seg, std::string_view name, char field) {
  return seg.size() > 3 && seg[3] == field && seg.substr(0, 3) == name;
}

// MSH-1 may be any printable mark; letters, digits and blanks would make "MSH" part of a name.
bool delimiter_char(char c) {
  // Unsigned, so that a byte of 0x80 or above fails the upper bound instead of turning negative.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

// The first MSH segment written with the message's own field separator.
bool find_msh(std::string_view message, const Hl7Delims& d, std::string_view& msh) {
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg))
    if (is_segment(seg, "MSH", d.field)) {
      msh = seg;
      return true;
    }
  return false;
}

// Bytes no HL7 text holds: C0 controls other than TAB and the CR/LF that end segments.
bool stray_control(char c) {
  // Without the unsigned cast the bytes of non-ASCII letters could be negative, pass for controls
  // and be erased from names.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 && c != '\r' && c != '\n' && c != '\t';
}

// Eight bytes at a time: a word with no byte below 0x20 is passed over without looking at its bytes.
bool has_stray_control(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since the text may start at any alignment.
    std::memcpy(&w, p + i, 8);
    // Taking 0x20 from a byte below it sets its top bit, and `~w` removes bytes that had that bit
    // already: 0x0B gives 0xEB and is marked, 'A' gives 0x21 and is not. TAB, CR and LF are marked
    // as well, and a borrow can mark a neighbour, so a hit only means that the eight bytes are
    // looked at one by one.
    if (((w - ones * 0x20) & ~w & highs) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (stray_control(p[j])) return true;
  }
  for (; i < n; ++i)
    if (stray_control(p[i])) return true;
  return false;
}

// A coded value "code^text^system": a component after the first is filled.
bool is_coded_value(std::string_view v, char comp) {
  // "CBC^Blood count" is coded; "CBC", "CBC^^" and "CBC^ " are not.
  std::size_t p = v.find(comp);
  if (p == npos) return false;
  for (char c : v.substr(p + 1))
    if (c != comp && !is_ascii_space(c)) return true;
  return false;
}

long long whole_number(const ojson& v, const std::string& key) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // A float passes when it has no fraction: 3.0 gives 3, 3.5 is refused. Below 9.0e15 a double
    // still holds each whole number exactly, so the conversion cannot round or overflow.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  } else if (v.is_string()) {
    if (auto n = parse_int(v.get_ref<const std::string&>())) return *n;
  }
  // Also reached for null, booleans, arrays and objects. Invalid UTF-8 in the value is replaced
  // while dumping, so that building the message does not throw a different exception.
  throw std::invalid_argument("HL7 mapping '" + key +
                              "' is not a whole number: " + v.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

void read_list(const ojson& map, const char* key, std::vector<long long>& out) {
  auto it = map.find(key);
  if (it == map.end()) return;  // keep the parser default
  // A key that is present replaces the default list rather than adding to it. An empty array
  // therefore leaves no position to read, and a single number counts as a list of one.
  out.clear();
  if (it->is_array()) {
    for (const auto& v : *it) out.push_back(whole_number(v, key));
  } else {
    out.push_back(whole_number(*it, key));
  }
}

void read_one(const ojson& map, const char* key, long long& out) {
  auto it = map.find(key);
  // Only an absent key keeps the default; one present with null is refused by whole_number.
  if (it != map.end()) out = whole_number(*it, key);
}

// These defaults stand in for empty fields and for a missing MSH, so a reply header is complete
// whatever came in. The names follow the incoming direction: the analyzer is the sender.
struct MshInfo {
  std::string analyzer_app = "ANALYZER", analyzer_fac = "DEVICE", lis_app = "LIS", lis_fac = "LOCAL";
  std::string control_id = "1", processing_id = "P", version = "2.3.1";
};

MshInfo read_msh(std::string_view message) {
  MshInfo m;
  const Hl7Delims d = hl7_delimiters(message);
  std::string_view seg;
  if (find_msh(message, d, seg)) {
    std::vector<std::string_view> p;
    split_views(seg, d.field, p);
    // Replies separate their fields with "|": in a message that does not, a "|" is text, which the
    // reply writes as the field separator's escape so that it cannot split a mirrored field.
    auto take = [&p, &d](std::size_t i, std::string& dst) {
      auto v = field_at(p, static_cast<long long>(i));
      if (v.empty()) return;
      dst.assign(v);
      // When "|" is the message's separator, no field can contain it and there is nothing to
      // escape.
      if (d.field == '|') return;
      // "A|B" becomes "A\F\B"; the search goes on three characters further, just behind the escape
      // written.
      for (std::size_t at = dst.find('|'); at != std::string::npos; at = dst.find('|', at + 3))
        dst.replace(at, 1, "\\F\\");
    };
    // The positions are one lower than the HL7 numbers: 2 is MSH-3, the sending application, and 9
    // is MSH-10, the control id.
    take(2, m.analyzer_app);
    take(3, m.analyzer_fac);
    take(4, m.lis_app);
    take(5, m.lis_fac);
    take(9, m.control_id);
    take(10, m.processing_id);
    take(11, m.version);
  }
  return m;
}

// Swaps the two sides: the incoming receiver is written as MSH-3 and MSH-4, the analyzer as MSH-5
// and MSH-6. MSH-8 is left empty, and MSH-10 repeats the incoming control id instead of a new one.
// Replies are written with "|^~\&" whatever separators the message used.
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
  // Three more bytes for the MLLP frame: VT in front, FS and CR behind.
  out.reserve(body.size() + 3);
  out.push_back('\x0b');
  out.append(body);
  out.append("\x1c\r");
  return out;
}

bool is_base64_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Component `index` of a "^"-separated text, trimmed; "" when there is no such component.
std::string_view component(std::string_view s, long long index, char comp) {
  // A negative position from the mapping reads as no component, which sends identifier_parts to
  // its fallbacks. In "A^B^C" index 1 gives "B" and index 3 nothing.
  if (index < 0) return {};
  std::size_t b = 0;
  for (long long i = 0; i < index; ++i) {
    std::size_t p = s.find(comp, b);
    if (p == npos) return {};
    b = p + 1;
  }
  std::size_t e = s.find(comp, b);
  return trim_view(s.substr(b, e == npos ? npos : e - b));
}

// The test code and name of an OBX identifier, before the alias rule.
std::pair<std::string_view, std::string_view> identifier_parts(std::string_view ident, long long code_comp,
                                                               long long name_comp, char comp) {
  // With positions 0 and 1, "718-7^HGB^LN" gives "718-7" and "HGB", and plain "WBC" gives "WBC"
  // twice. The code can still be empty, as in "^WBC"; normalize_mindray_test_identity then works
  // from the name.
  if (ident.find(comp) == npos) {
    auto t = trim_view(ident);
    return {t, t};
  }
  std::string_view code = component(ident, code_comp, comp);
  if (code.empty()) code = component(ident, 0, comp);
  std::string_view name = component(ident, name_comp, comp);
  if (name.empty()) name = component(ident, 1, comp);
  if (name.empty()) name = code;
  return {code, name};
}

// Replaces the value by the saved file's path when the OBX carries an image or document.
void save_attachment_if_any(ResultItem& item, std::string_view value_type, std::string_view value, char comp,
                            const std::filesystem::path& dir) {
  if (dir.empty()) return;  // nowhere to save: the value stays as received
  std::string decoded;
  std::string declared;
  std::string_view prefix;
  if (upper_ascii(value_type) == "ED") {
    std::vector<std::string_view> comps;
    split_views(value, comp, comps);
    // ED data has five components: source, type, subtype, encoding and the data itself. With fewer
    // there is nothing to decode and the value stays as received.
    if (comps.size() < 5) return;
    declared = std::string(comps[1]) + "/" + std::string(comps[2]);
    // Strips the slash left by an empty half: an empty type with subtype "PDF" gives "PDF", and
    // two empty ones give no declared type.
    std::size_t b = declared.find_first_not_of('/');
    if (b == std::string::npos) {
      declared.clear();
    } else {
      declared = declared.substr(b, declared.find_last_not_of('/') - b + 1);
    }
    std::string encoding = upper_ascii(trim_view(comps[3]));
    // An empty encoding and "A" are tried as base64 too; another one, such as "Hex", leaves the
    // value untouched.
    if (!(encoding == "BASE64" || encoding == "B64" || encoding == "A" || encoding.empty())) return;
    if (!decode_base64_lenient(comps[4], decoded) || decoded.empty()) return;
    prefix = "hl7_ed";
  } else {
    if (!looks_like_base64(value)) return;
    // Outside ED the value type says nothing of an attachment, so a text that decodes to 64 bytes
    // or fewer is kept as an ordinary result.
    if (!decode_base64_lenient(value, decoded) || decoded.size() <= 64) return;
    prefix = "hl7_base64";
  }
  try {
    // The item is changed only after the save has returned, so a failure leaves its value as it
    // was. The path is copied into the value first and moved last; the other way round the value
    // would lose it.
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

// Starts from the built-in positions and overlays the keys found; a mapping that is no object
// leaves them as they are. Throws std::invalid_argument when a position is not a whole number.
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

std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr, const AppConfig* cfg,
                                          const std::filesystem::path& attachments_dir) {
  // A connection parses many messages with one configuration: keep the last map built on this
  // thread while the model and the record's own map stay the same.
  struct Cached {
    bool valid = false;
    std::string model;
    ojson mapping;
    Hl7FieldMap map;
  };
  // One cache for each thread, so no lock is needed. It compares its own copies of the model and
  // mapping, not the address of `cfg`, and so notices a configuration edited in place.
  thread_local Cached cache;
  static const Hl7FieldMap default_map = hl7_field_map(nullptr);
  if (!cfg) return parse_hl7_message(message, source_addr, default_map, attachments_dir);
  if (!cache.valid || cache.model != cfg->analyzer_model || cache.mapping != cfg->hl7_mapping) {
    // Cleared before the rebuild: if that throws, the next call builds again instead of using a
    // map that belongs to other settings.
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
  if (has_stray_control(message)) {
    // A NUL or another stray control byte would end up inside a name or a value.
    std::string clean(message);
    // The second call finds no stray byte, so this recurses once at most. The items copy their
    // texts, so they may outlive `clean`; their raw lines hold the cleaned text.
    std::erase_if(clean, stray_control);
    return parse_hl7_message(clean, source_addr, map, attachments_dir);
  }
  const Hl7Delims d = hl7_delimiters(message);
  std::vector<ResultItem> items;
  {
    // Count the OBX segments first so the items are built in place, never moved.
    std::size_t n = 0;
    // The test has to agree with the "OBX" branch below, or the reserved room would be too small
    // or too large.
    SegmentCursor count(message);
    std::string_view seg;
    while (count.next(seg)) n += seg.starts_with("OBX") && (seg.size() == 3 || seg[3] == d.field);
    items.reserve(n);
  }
  // Carried from segment to segment and empty until set: an OBX before any PID gets no patient. A
  // later PID or OBR without an id keeps the earlier one, so several patients' messages in one
  // text could hand ids on; split_hl7_batch separates the messages of a batch. They are views into
  // `message`.
  std::string_view control_id, patient_id, sample_id;
  std::string patient_name;
  std::string stamp;  // one parse time for the whole message
  // Reused for each segment to save allocations; a branch must split its own segment before it
  // reads a field.
  std::vector<std::string_view> parts;
  parts.reserve(32);

  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    std::string_view name = segment_name(seg, d.field);
    if (name == "OBX") {
      split_views(seg, d.field, parts);
      if (stamp.empty()) stamp = now_str();
      std::string_view value_type = field_at(parts, 2);
      std::string_view ident = field_at(parts, map.obx_test_field);
      std::string_view value = field_at(parts, map.obx_value_field);
      auto [code, tname] = identifier_parts(ident, map.test_code_component, map.test_name_component, d.comp);

      // The views are copied into the item here. The raw line keeps the segment as parsed,
      // including an attachment's data, even when the value is then replaced by a path.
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
      save_attachment_if_any(it, value_type, value, d.comp, attachments_dir);
    } else if (name == "MSH") {
      split_views(seg, d.field, parts);
      // Assigned without an empty check, unlike the ids below: a new MSH always replaces the
      // control id.
      control_id = field_at(parts, 9);
    } else if (name == "PID") {
      split_views(seg, d.field, parts);
      auto id = first_field(parts, map.patient_id_fields);
      if (!id.empty()) patient_id = id;
      auto nm = first_field(parts, map.patient_name_fields);
      // A PID without a name keeps the one before. Component marks become blanks and the ends are
      // trimmed: "DOE^JOHN^^" is stored as "DOE JOHN".
      std::string next = nm.empty() ? patient_name : std::string(nm);
      for (auto& c : next)
        if (c == d.comp) c = ' ';
      patient_name = trim(next);
    } else if (name == "OBR" || name == "ORC" || name == "SPM" || name == "SAC") {
      split_views(seg, d.field, parts);
      const bool obr = name == "OBR";
      const auto& fields = obr             ? map.sample_id_fields
                           : name == "ORC" ? map.orc_sample_id_fields
                           : name == "SPM" ? map.spm_sample_id_fields
                                           : map.sac_sample_id_fields;
      // The first filled position wins and a later segment overrides an earlier one, so an OBR
      // after an ORC has the last word if it holds an id. With 4 in the OBR list, "12345" there is
      // taken, but "CBC^Blood count" is passed over and the next position tried.
      for (long long i : fields) {
        auto v = field_at(parts, i);
        if (v.empty()) continue;
        // OBR-4 is the test panel, the same code for every patient: never a sample id.
        if (obr && i == 4 && is_coded_value(v, d.comp)) continue;
        sample_id = v;
        break;
      }
    }
  }
  return items;
}

// The reference returned points into `items` and is good only until the vector grows again, so
// finish with it before adding the next item.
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
  // The code is asked before the name, and a hit replaces both: "718-7" with "Hb" gives "HGB"
  // twice. Without a hit, "GLU" and "Glucose" stay as they are, and a lone code or name fills both
  // places. Two empty inputs give two empty texts.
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
  // MSA-2 repeats the incoming control id, by which the sender matches the answer to its message;
  // without a readable one it is the default "1".
  body.append("MSA|").append(ack_code).append("|").append(m.control_id).append("\r");
  return wrap(std::move(body), wrap_mllp);
}

std::string hl7_message_type(std::string_view message) {
  const Hl7Delims d = hl7_delimiters(message);
  std::string_view seg;
  if (!find_msh(message, d, seg)) return {};
  // MSH-9 follows the eighth separator (the field separator itself is MSH-1).
  std::size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    // Counts separators instead of splitting the whole header. In "MSH|^~\&|A|B|C|D|T||ORU^R01|7"
    // the eighth stands just before "ORU^R01". A shorter header has no type.
    pos = seg.find(d.field, pos);
    if (pos == npos) return {};
    ++pos;
  }
  std::size_t end = seg.find(d.field, pos);
  return upper_ascii(trim_view(seg.substr(pos, end == npos ? npos : end - pos)));
}

bool hl7_type_is_query(std::string_view type) {
  // Prefixes, because the trigger event follows the type, as in "QRY^Q02". The type must be upper
  // case, which hl7_message_type sees to.
  return type.starts_with("QRY") || type.starts_with("QBP") || type.starts_with("ORM") || type.starts_with("OML");
}

bool is_hl7_lis_query(std::string_view message) {
  // The type settles it when it can; otherwise a QRD or QPD segment marks a query whose header has
  // another type or none.
  if (hl7_type_is_query(hl7_message_type(message))) return true;
  const char f = hl7_delimiters(message).field;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg))
    if (is_segment(seg, "QRD", f) || is_segment(seg, "QPD", f)) return true;
  return false;
}

std::string extract_hl7_query_sample_id(std::string_view message) {
  const char f = hl7_delimiters(message).field;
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
  // The first of these segments in message order ends the search, even when it holds no id and the
  // result is empty.
  while (cur.next(seg)) {
    std::string_view name = segment_name(seg, f);
    if (name == "QPD") {
      split_views(seg, f, parts);
      // Starts at 3 because QPD-1 names the query and QPD-2 is its tag, neither of them a sample.
      return std::string(first_of(3, 7));
    }
    if (name == "QRD") {
      split_views(seg, f, parts);
      // QRD-8 onwards is preferred; the query's own id in QRD-4 is reached only when 8 to 11 are
      // empty.
      auto v = first_of(8, 11);
      if (v.empty()) v = first_of(4, 7);
      return std::string(v);
    }
    if (name == "OBR" || name == "ORC" || name == "SAC" || name == "SPM") {
      split_views(seg, f, parts);
      return std::string(first_of(2, 5));
    }
  }
  return {};
}

std::string build_hl7_query_response(std::string_view incoming, const AppConfig* cfg, bool wrap_mllp) {
  MshInfo m = read_msh(incoming);
  const std::string ts = ts14();
  const std::string sample = extract_hl7_query_sample_id(incoming);
  // The tag ties the answer to the query: the sample id when one was found, else the control id.
  const std::string& tag = sample.empty() ? m.control_id : sample;
  std::string body;
  if (hl7_message_type(incoming).starts_with("QBP")) {
    body = msh_line(m, ts, "RSP^K11");
    body += "MSA|AA|" + m.control_id + "\r";
    // "NF" reports that no data was found; no order is looked up for this answer. The QPD that
    // follows repeats the query's sample id.
    body += "QAK|" + tag + "|NF|Q11^Query by parameter^HL7\r";
    body += "QPD|Q11^Query by parameter^HL7|" + tag + "|" + sample + "\r";
  } else {
    // The answer for anything that is not QBP. The sample goes back in QRD-8, the position read
    // first when a query comes in, and the empty DSC says that no continuation follows.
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
  // padding that closes a group ends the data, and a group left open is an error. The digits are
  // gathered into whole groups for OpenSSL, a block at a time.
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  // The size is a multiple of four, so a full buffer ends on a group boundary and decodes to
  // exactly 3072 bytes.
  unsigned char digits[4096];  // whole groups
  std::size_t n = 0;
  const auto decode = [&]() {
    const std::size_t at = out.size();
    out.resize(at + n / 4 * 3);
    // EVP_DecodeBlock makes three bytes for each four digits and does not take padding off its
    // count, so the caller below removes the surplus. With no digits it makes nothing, and empty
    // input succeeds with empty output.
    const int made = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), digits, static_cast<int>(n));
    n = 0;
    return made >= 0;
  };
  int pads = 0;
  for (char ch : in) {
    if (ch == '=') {
      const std::size_t quad = n % 4;
      // "QQ==" has two digits open: the first "=" makes three, the second four, and of the three
      // bytes decoded two are cut, leaving "A". "QUI=" closes at once and loses one, leaving "AB".
      // With fewer than two digits open the mark is ignored and not counted. What follows a
      // closing mark is not read.
      if (quad >= 2 && quad + ++pads >= 4) {
        // The open group closes: filled with zero digits, of which only its whole bytes are kept.
        for (std::size_t i = quad; i < 4; ++i) digits[n++] = 'A';
        const bool ok = decode();
        out.resize(out.size() - (4 - quad));
        return ok;
      }
      continue;
    }
    if (!is_base64_digit(static_cast<unsigned char>(ch))) continue;
    // Padding has to be uninterrupted: a digit after a single "=" reopens the group and the count
    // starts again.
    pads = 0;
    digits[n++] = static_cast<unsigned char>(ch);
    if (n == sizeof digits && !decode()) {
      out.clear();
      return false;
    }
  }
  // "QQ" without padding leaves a group open and fails. The output is cleared so that no partial
  // data is taken for a result.
  if (n % 4 != 0 || !decode()) {
    out.clear();
    return false;
  }
  return true;
}

Hl7ReplyHeader hl7_reply_header(std::string_view incoming) {
  MshInfo m = read_msh(incoming);
  // Filled by position, as is the MshInfo in hl7_reply_msh. The members set are all texts, so a
  // changed order in either struct would still compile and swap fields in the replies.
  return {m.analyzer_app, m.analyzer_fac, m.lis_app, m.lis_fac, m.control_id, m.processing_id, m.version};
}

std::string hl7_reply_msh(const Hl7ReplyHeader& h, const std::string& ts, std::string_view type) {
  return msh_line(
      MshInfo{h.analyzer_app, h.analyzer_fac, h.lis_app, h.lis_fac, h.control_id, h.processing_id, h.version}, ts,
      type);
}

std::string hl7_wrap(std::string body, bool mllp) { return wrap(std::move(body), mllp); }

Hl7Delims hl7_delimiters(std::string_view message) {
  Hl7Delims d;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    // An MSH whose fourth character is no usable mark is passed over and the search goes on; if
    // none is usable, the defaults of Hl7Delims stand.
    if (seg.size() < 4 || seg.substr(0, 3) != "MSH" || !delimiter_char(seg[3])) continue;
    d.field = seg[3];
    // "MSH$%~" gives "$" and "%". In "MSH||" the place of the component mark holds the field
    // separator again, so the default is kept.
    if (seg.size() > 4 && seg[4] != d.field && delimiter_char(seg[4])) d.comp = seg[4];
    break;
  }
  return d;
}

std::vector<std::string_view> split_hl7_batch(std::string_view text) {
  std::vector<std::string_view> out;
  bool batch = false;
  const char* begin = nullptr;  // start of the message being collected
  // Ends the open message, if there is one, just before `end`. Text ahead of the first MSH was
  // never opened and so drops out.
  auto close = [&](const char* end) {
    if (begin) out.push_back(trim_view(std::string_view(begin, static_cast<std::size_t>(end - begin))));
    begin = nullptr;
  };
  SegmentCursor cur(text);
  std::string_view seg;
  while (cur.next(seg)) {
    if (seg.size() > 3 && !delimiter_char(seg[3])) continue;  // a longer name: never a header
    std::string_view name = seg.substr(0, 3);
    if (name == "FHS" || name == "BHS" || name == "BTS" || name == "FTS") {
      // An envelope segment also ends the open message, so a trailer does not become part of the
      // last one.
      batch = true;
      close(seg.data());
    } else if (name == "MSH") {
      close(seg.data());
      begin = seg.data();
    }
  }
  close(text.data() + text.size());
  // Several MSH segments without an envelope come back as one text, uncut, and so does an envelope
  // with no message inside.
  if (!batch || out.empty()) return {text};
  return out;
}

std::string hl7_charset_name(std::string_view msh18) {
  std::string n;
  for (char c : msh18) {
    // Makes the spellings comparable: "ISO_8859-5", "iso 8859/5" and "8859/5" all end as "88595"
    // once the "ISO" is removed.
    if (c == ' ' || c == '-' || c == '_' || c == '/' || c == '.') continue;
    n.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  auto digits = [](std::string_view v) {
    // At most two digits, so std::stoi below can neither throw nor overflow.
    return !v.empty() && v.size() <= 2 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view v = n;
  if (v.starts_with("ISO")) v.remove_prefix(3);
  if (v.starts_with("8859") && digits(v.substr(4))) {
    const int part = std::stoi(std::string(v.substr(4)));
    // The standard has no part 12.
    if (part >= 1 && part <= 16 && part != 12) return "ISO-8859-" + std::to_string(part);
    return {};
  }
  // Windows code pages, as analyzers spell them: "CP1251", "WINDOWS-1251", "WIN1251", "1251".
  v = n;
  // Longer prefixes stand before those they begin with: were "WIN" tried ahead of "WINDOWS",
  // "WINDOWS1251" would leave "DOWS1251". One prefix at most is removed.
  for (std::string_view prefix : {"WINDOWS", "MSCP", "WIN", "CP", "ANSI"})
    if (v.starts_with(prefix)) {
      v.remove_prefix(prefix.size());
      break;
    }
  if (v.size() == 4 && v.starts_with("125") && v[3] >= '0' && v[3] <= '8') return "CP" + std::string(v);
  if (n == "KOI8R" || n == "KOI8U") return std::string("KOI8-") + n.back();
  return {};  // UTF-8, ASCII or a name not known here: the text stays as decoded
}

bool decode_hl7_charset(std::string& message) {
  const Hl7Delims d = hl7_delimiters(message);
  std::string_view msh;
  if (!find_msh(message, d, msh)) return false;
  std::vector<std::string_view> p;
  split_views(msh, d.field, p);
  // Part 17 is MSH-18, the character set.
  std::string_view declared = field_at(p, 17);
  declared = declared.substr(0, declared.find('~'));  // the first repetition is the message's own
  const std::string from = hl7_charset_name(declared);
  if (from.empty() || from == "ISO-8859-1") return false;  // Latin-1 is what the text already holds
  // The framing decoded the bytes as UTF-8 when they were valid UTF-8, else as Latin-1 (one code
  // point per byte, so the bytes come back exactly). Text above U+00FF, or bytes that would be valid
  // UTF-8, arrived as UTF-8 and stay so whatever MSH-18 says: single-byte Cyrillic never forms valid
  // UTF-8 in practice, while a gateway that re-encodes often leaves the header as it was. The one
  // reading left open, UTF-8 made only of Latin-1 letters under a single-byte label, follows the label.
  std::string bytes;
  bytes.reserve(message.size());
  bool wide = false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < message.size()) {
      // Folds a two-byte form back to the byte received: 0xC4, stored as C3 84, becomes 3 << 6 |
      // 0x04, which is 0xC4 again. The increment takes the second byte along.
      bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(message[++i]) & 0x3F)));
    } else {
      wide = true;
      break;
    }
  }
  // Equal sizes mean that no pair was folded: the text is plain ASCII and there is nothing to
  // convert.
  if (wide || bytes.size() == message.size() || is_valid_utf8(bytes)) return false;
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The charsets named above are single-byte and a UTF-8 character takes at most four bytes, so
  // the output cannot run out of room.
  std::string out(bytes.size() * 4, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) {
    log_warning("HL7 text not valid in its declared charset " + std::string(declared) + ": kept as received");
    return false;
  }
  out.resize(out.size() - out_left);
  // Last, because `msh`, `p` and `declared` are views into the old text. The header still names
  // the old charset afterwards; only the bytes change.
  message = std::move(out);
  return true;
}

bool is_hl7_acknowledgement(std::string_view message) {
  if (hl7_message_type(message).starts_with("ACK")) return true;
  const char f = hl7_delimiters(message).field;
  bool msa = false;
  SegmentCursor cur(message);
  std::string_view seg;
  while (cur.next(seg)) {
    // Results or a query next to an MSA mean the message carries work of its own and must not be
    // taken for a mere acknowledgement.
    if (is_segment(seg, "OBX", f) || is_segment(seg, "QRD", f) || is_segment(seg, "QPD", f)) return false;
    msa = msa || is_segment(seg, "MSA", f);
  }
  // The loop saw no query segment, so this catches messages that are queries by their type alone.
  return msa && !is_hl7_lis_query(message);
}

}  // namespace vx
