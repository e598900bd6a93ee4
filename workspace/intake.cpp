#include "workspace/intake.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/file_stamp.hpp"
#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "reports/row_rules.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {
// Assigns a text, leaving an equal one in place (a new value costs an allocation per item).
void set_text(ojson& slot, std::string_view text) {
  if (!slot.is_string() || slot.get_ref<const std::string&>() != text) slot = std::string(text);
}

// The fields of a received item that grouping reads, found in one walk over the record and
// read as text_of reads them, without a copy per lookup. Values that are not text are written
// out only when read, as text_of would at that point.
class ItemFields {
 public:
  enum Key : unsigned {
    kSampleId, kPatientId, kPatientName, kSourceAddr, kTimestamp, kAttachmentPath, kTestName, kTestCode,
    kValue, kUnit, kReferenceRange, kAbnormalFlag, kStatus, kRawLine, kProtocol, kCount
  };

  explicit ItemFields(const ojson& item) {
    static constexpr std::array<std::string_view, kCount> kNames = {
        "sample_id", "patient_id", "patient_name", "source_addr", "timestamp", "attachment_path", "test_name",
        "test_code", "value", "unit", "reference_range", "abnormal_flag", "status", "raw_line", "protocol"};
    if (!item.is_object()) return;
    for (const auto& [name, v] : item.get_ref<const ojson::object_t&>()) {
      for (unsigned k = 0; k < kCount; ++k) {
        if (name.size() != kNames[k].size() || name != kNames[k]) continue;
        value_[k] = &v;
        break;
      }
    }
  }
  ItemFields(const ItemFields&) = delete;
  ItemFields& operator=(const ItemFields&) = delete;

  std::string_view text(Key k) const {
    const ojson* v = value_[k];
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    if (!owned_[k]) owned_[k] = v->is_boolean() ? (v->get<bool>() ? "True" : "False") : v->dump();
    return *owned_[k];
  }
  std::string trimmed(Key k) const { return std::string(trim_view(text(k))); }
  bool contains(Key k) const { return value_[k] != nullptr; }

 private:
  std::array<const ojson*, kCount> value_{};
  mutable std::array<std::optional<std::string>, kCount> owned_;
};
}  // namespace

std::string group_result_item(SessionMap& sessions, const ojson& item, IntakeCounters counters,
                              bool print_wbc_rbc_plt_messages) {
  using F = ItemFields;
  const ItemFields f(item);
  std::string sample_id = f.trimmed(F::kSampleId);
  std::string patient_id = f.trimmed(F::kPatientId);
  std::string patient_name = f.trimmed(F::kPatientName);
  std::string source_addr = f.trimmed(F::kSourceAddr);
  std::string key = session_key_for_item(item);

  ojson* found = sessions.find(key);
  if (!found) {
    std::string ts(f.text(F::kTimestamp));
    ojson s = ojson::object();
    s["key"] = key;
    s["timestamp"] = ts;
    s["last_timestamp"] = ts;
    s["patient_name"] = patient_name;
    s["patient_id"] = patient_id;
    s["sample_id"] = sample_id;
    s["source_addr"] = source_addr;
    s["params"] = ojson::object();
    s["attachments"] = ojson::array();
    s["raw_items"] = ojson::array();
    s["rows"] = ojson::array();
    found = &sessions.emplace(key, std::move(s));
  }
  ojson& session = *found;
  if (f.contains(F::kTimestamp)) set_text(session["last_timestamp"], f.text(F::kTimestamp));
  const std::pair<const char*, const std::string*> ids[] = {
      {"patient_name", &patient_name}, {"patient_id", &patient_id}, {"sample_id", &sample_id}, {"source_addr", &source_addr}};
  for (auto& [k, v] : ids)
    if (!v->empty()) set_text(session[k], *v);

  std::string attachment = f.trimmed(F::kAttachmentPath);
  ojson& list = session["attachments"];
  if (!list.is_array()) list = ojson::array();
  if (!attachment.empty()) {
    bool present = std::any_of(list.begin(), list.end(),
                               [&](const ojson& p) { return p.is_string() && p.get_ref<const std::string&>() == attachment; });
    if (!present) list.push_back(attachment);
  }

  std::string name = first_non_empty({f.text(F::kTestName), f.text(F::kTestCode)});
  if (!name.empty()) {
    // Room for the 13 fields at once, and for the few that later steps add (row id, source
    // code): the size that growing one field at a time ends at, without the moves on the way.
    ojson row = ojson::object();
    auto& fields = row.get_ref<ojson::object_t&>();
    fields.reserve(16);
    auto put = [&fields](const char* k, std::string value) { fields.emplace_back(k, std::move(value)); };
    put("test_code", std::string(f.text(F::kTestCode)));
    put("test_name", name);
    put("parameter", name);
    std::string value = f.trimmed(F::kValue);
    put("value", value);
    put("result", std::move(value));
    put("unit", f.trimmed(F::kUnit));
    std::string ref = f.trimmed(F::kReferenceRange);
    put("reference_range", ref);
    put("norma", std::move(ref));
    put("abnormal_flag", f.trimmed(F::kAbnormalFlag));
    put("status", std::string(f.text(F::kStatus)));
    put("attachment_path", attachment);  // kRowAttachmentSlot
    put("raw_line", std::string(f.text(F::kRawLine)));
    std::string arrow = v20_abnormal_arrow(row);
    put("arrow", arrow);
    bool technical = v20_is_technical_row(row, print_wbc_rbc_plt_messages);
    std::string plain = technical ? std::string() : v20_plain_value_and_unit(row).first;
    ojson& rows = session["rows"];
    if (!rows.is_array()) rows = ojson::array();
    rows.push_back(std::move(row));
    if (!technical) {
      ojson& params = session["params"];
      if (!params.is_object()) params = ojson::object();
      params[name] = arrow.empty() ? plain : plain + " " + arrow;
      auto& cols = counters.result_param_columns;
      if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
    }
  }
  ojson& raw_items = session["raw_items"];
  if (!raw_items.is_array()) raw_items = ojson::array();
  raw_items.push_back(item);

  ++counters.result_count;
  counters.count_var = std::to_string(counters.result_count);
  std::string_view protocol = f.text(F::kProtocol);
  counters.protocol_var = protocol.empty() ? "-" : std::string(protocol);
  return key;
}

// ---------------------------------------------------------------- passes over every session

namespace {

std::int64_t dir_mtime_ns(const std::string& dir) {
  FileStamp st = file_stamp(dir);
  return st.present ? st.mtime_ns : -1;
}

// A path's hash; the list hash folds each in whole, so ["ab"] and ["a","b"] differ.
std::uint64_t path_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
std::uint64_t fold(std::uint64_t h, std::uint64_t item) {
  h ^= item + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h * 1099511628211ULL;
}

// Where grouping puts "attachment_path" in the rows it builds.
constexpr std::size_t kRowAttachmentSlot = 10;

// The row's "attachment_path" entry, or nullptr. A record holds each key once, so the entry
// found at grouping's place is the one; other rows are walked, lengths compared first.
const ojson* row_attachment(const ojson::object_t& fields) {
  static constexpr std::string_view kKey = "attachment_path";
  if (fields.size() > kRowAttachmentSlot) {
    const auto& [key, value] = *(fields.begin() + kRowAttachmentSlot);
    if (key.size() == kKey.size() && key == kKey) return &value;
  }
  for (const auto& [key, value] : fields)
    if (key.size() == kKey.size() && key == kKey) return &value;
  return nullptr;
}

template <class Fn>
void for_each_path(const ojson& session, bool with_rows, Fn&& fn) {
  auto a = session.find("attachments");
  if (a != session.end() && a->is_array())
    for (const auto& p : *a)
      if (p.is_string()) fn(p.get_ref<const std::string&>(), false);
  if (!with_rows) return;
  auto r = session.find("rows");
  if (r == session.end() || !r->is_array()) return;
  // Reading a row's path is a chain of loads (row, its fields, the entry, the text) into rows
  // spread over the heap. Taking all rows a step at a time lets those loads overlap instead of
  // waiting for one chain after the other: this walk runs for every received item.
  constexpr std::size_t kBatch = 64;
  const ojson::object_t* fields[kBatch];
  const std::string* paths[kBatch];
  const ojson& rows = *r;
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, rows.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      const ojson& row = rows[start + i];
      fields[i] = row.is_object() ? &row.get_ref<const ojson::object_t&>() : nullptr;
      if (fields[i]) __builtin_prefetch(fields[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (fields[i] && fields[i]->size() > kRowAttachmentSlot)
        __builtin_prefetch(&*(fields[i]->begin() + kRowAttachmentSlot));
    for (std::size_t i = 0; i < n; ++i) {
      const ojson* ap = fields[i] ? row_attachment(*fields[i]) : nullptr;
      paths[i] = ap && ap->is_string() ? &ap->get_ref<const std::string&>() : nullptr;
      if (paths[i]) __builtin_prefetch(paths[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (paths[i] && !paths[i]->empty()) fn(*paths[i], true);
  }
}

// The attachments in order, and the rows' paths as a set (rows get reordered by the profile).
struct FileListSignature {
  std::uint64_t ordered = 14695981039346656037ULL, rows = 0;
  std::uint64_t value() const { return ordered ^ (rows * 0x9E3779B97F4A7C15ULL); }
};

FileListSignature file_list_signature(const ojson& session, bool with_rows) {
  FileListSignature sig;
  for_each_path(session, with_rows, [&](const std::string& p, bool from_row) {
    if (from_row) sig.rows += path_hash(p);
    else sig.ordered = fold(sig.ordered, path_hash(p));
  });
  return sig;
}

void watch_dirs(const ojson& session, bool with_rows, SessionPassMemo& memo) {
  for_each_path(session, with_rows, [&](const std::string& p, bool) {
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash);
    if (!memo.dir_times.count(dir)) memo.dir_times.emplace(dir, dir_mtime_ns(dir));
  });
}

// Visits the sessions changed since the last pass, or all of them when a watched folder changed;
// `files` (the costly file work) runs only where the session's file list is not the one the
// last pass left, or where a folder changed.
template <class Cheap, class Files>
void pass_over_sessions(SessionMap& sessions, SessionPassMemo* memo, bool with_rows, Cheap&& cheap, Files&& files) {
  if (!memo) {
    sessions.for_each_entry([&](SessionMap::Entry& e) {
      cheap(e.session);
      files(e.session);
    });
    return;
  }
  bool full = false;
  for (auto& [dir, seen] : memo->dir_times) {
    std::int64_t now = dir_mtime_ns(dir);
    if (now != seen) {
      full = true;
      seen = now;
    }
  }
  auto visit = [&](SessionMap::Entry& e) {
    cheap(e.session);
    FileListSignature sig = file_list_signature(e.session, with_rows);
    auto it = memo->file_lists.find(e.key);
    if (!full && it != memo->file_lists.end() && it->second == sig.value()) return;
    files(e.session);
    // The file work rewrites the attachments only; the rows' part stands.
    FileListSignature after = file_list_signature(e.session, false);
    after.rows = sig.rows;
    if (it != memo->file_lists.end()) it->second = after.value();
    else memo->file_lists.emplace(e.key, after.value());
    watch_dirs(e.session, with_rows, *memo);
  };
  if (full) sessions.for_each_entry(visit);
  else sessions.for_each_changed_since(memo->seen_clock, visit);
  memo->seen_clock = sessions.change_clock();
}

// The keys the examination stamp reads and writes, found in one walk over the session.
struct StampSlots {
  ojson* sample_id = nullptr;
  ojson* test_id = nullptr;
  ojson* last_timestamp = nullptr;
  ojson* examination_time = nullptr;
  ojson* tekshiruv_vaqti = nullptr;
};

// True when the session is a record holding the three keys the stamp writes.
bool find_stamp_slots(ojson& s, StampSlots& slot) {
  if (!s.is_object()) return false;
  for (auto& [key, value] : s.get_ref<ojson::object_t&>()) {
    switch (key.size()) {
      case 7:
        if (key == "test_id") slot.test_id = &value;
        break;
      case 9:
        if (key == "sample_id") slot.sample_id = &value;
        break;
      case 14:
        if (key == "last_timestamp") slot.last_timestamp = &value;
        break;
      case 15:
        if (key == "tekshiruv_vaqti") slot.tekshiruv_vaqti = &value;
        break;
      case 16:
        if (key == "examination_time") slot.examination_time = &value;
        break;
      default:
        break;
    }
  }
  return slot.test_id && slot.examination_time && slot.tekshiruv_vaqti;
}

// A value read as text_of reads it; scratch holds the text of a value that is not text.
std::string_view text_at(const ojson* v, std::string& scratch) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  scratch = v->is_boolean() ? (v->get<bool>() ? "True" : "False") : v->dump();
  return scratch;
}

}  // namespace

void dedupe_attachments_by_hash(SessionMap& sessions, bool dedupe_on, SessionPassMemo* memo) {
  if (!dedupe_on) return;
  try {
    pass_over_sessions(
        sessions, memo, false, [](ojson&) {}, [](ojson& s) { dedupe_session_attachments(s, true); });
  } catch (...) {
  }
}

void stamp_examination_and_images(SessionMap& sessions, SessionPassMemo* memo) {
  try {
    auto stamp = [](ojson& s) {
      if (StampSlots slot; find_stamp_slots(s, slot)) {  // every written key is there: nothing is added
        std::string a, b, c;
        std::string test_id = first_non_empty({text_at(slot.sample_id, a), text_at(slot.test_id, b)});
        if (!test_id.empty()) set_text(*slot.test_id, test_id);
        std::string_view last = text_at(slot.last_timestamp, c);
        if (!last.empty()) {
          set_text(*slot.examination_time, last);
          set_text(*slot.tekshiruv_vaqti, last);
        }
        return;
      }
      std::string test_id = first_non_empty({text_of(s, "sample_id"), text_of(s, "test_id")});
      if (!test_id.empty()) set_text(s["test_id"], test_id);
      std::string last = text_of(s, "last_timestamp");
      if (!last.empty()) {
        set_text(s["examination_time"], last);
        set_text(s["tekshiruv_vaqti"], last);
      }
    };
    auto images_only = [](ojson& s) {
      auto images = v25_unique_graph_files(s);
      if (!images.empty()) {
        ojson list = ojson::array();
        for (auto& g : images) list.push_back(g.path);
        s["attachments"] = std::move(list);
      }
    };
    pass_over_sessions(sessions, memo, true, stamp, images_only);
  } catch (...) {
  }
}

}  // namespace vx
