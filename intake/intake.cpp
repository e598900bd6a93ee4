#include "intake/intake.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/file_stamp.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "common/record_views.hpp"
#include "reports/attachments.hpp"
#include "reports/row_rules.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {
// Puts a text into a slot. A text slot keeps its buffer: a fresh value would cost an
// allocation per item.
void set_text(ojson& slot, std::string_view text) {
  if (!slot.is_string()) {
    slot = std::string(text);
    return;
  }
  std::string& held = slot.get_ref<std::string&>();
  if (held != text) held.assign(text.data(), text.size());
}

// The fields of a received item that grouping reads, found in one walk over the record and
// read by the record rule (text_view), without a copy per lookup. Values that are not text are
// written out only when read.
class ItemFields {
 public:
  enum Key : unsigned {
    kSampleId,
    kPatientId,
    kPatientName,
    kSourceAddr,
    kTimestamp,
    kAttachmentPath,
    kTestName,
    kTestCode,
    kValue,
    kUnit,
    kReferenceRange,
    kAbnormalFlag,
    kStatus,
    kRawLine,
    kProtocol,
    kMessageControlId,
    kCount
  };

  explicit ItemFields(const ojson& item) {
    static constexpr std::array<std::string_view, kCount> kNames = {
        "sample_id",         "patient_id",    "patient_name", "source_addr", "timestamp",
        "attachment_path",   "test_name",     "test_code",    "value",       "unit",
        "reference_range",   "abnormal_flag", "status",       "raw_line",    "protocol",
        "message_control_id"};
    if (!item.is_object()) return;
    for (const auto& [name, v] : item.get_ref<const ojson::object_t&>()) {
      for (unsigned k = 0; k < kCount; ++k) {
        if (name.size() != kNames[k].size() || name != kNames[k]) continue;
        if (!value_[k]) value_[k] = &v;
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
    if (!owned_[k]) owned_[k] = text_value(*v);
    return *owned_[k];
  }
  std::string trimmed(Key k) const { return std::string(trim_view(text(k))); }
  bool contains(Key k) const { return value_[k] != nullptr; }

 private:
  std::array<const ojson*, kCount> value_{};
  mutable std::array<std::optional<std::string>, kCount> owned_;
};

// The keys of a session that grouping reads and writes, found in one walk over the record
// instead of a walk per key.
class SessionSlots {
 public:
  enum Key : unsigned {
    kLastTimestamp,
    kPatientName,
    kPatientId,
    kSampleId,
    kSourceAddr,
    kAttachments,
    kRows,
    kParams,
    kRawItems,
    kCount
  };

  explicit SessionSlots(ojson& session) : session_(session) { find(); }
  SessionSlots(const SessionSlots&) = delete;
  SessionSlots& operator=(const SessionSlots&) = delete;

  // The value under the key. A missing key is added at the end, as operator[] adds it; that
  // may move the record's entries, so the slots are found again and earlier references are void.
  ojson& operator[](Key k) {
    if (!slot_[k]) {
      session_[std::string(kNames[k])];
      find();
    }
    return *slot_[k];
  }

  // Asks for the values' own blocks (texts, lists, records), then for what those hold; a hint
  // only, nothing is read. Between the two calls the blocks have time to arrive.
  void prefetch() const {
    for (const ojson* v : slot_)
      if (v) __builtin_prefetch(block_of(*v));
  }
  void prefetch_contents() const {
    for (const ojson* v : slot_) {
      if (!v) continue;
      const char* begin = nullptr;
      const char* end = nullptr;
      if (v->is_string()) {
        const std::string& t = v->get_ref<const std::string&>();
        begin = t.data();
        end = begin + t.size();
      } else if (v->is_object()) {
        const auto& o = v->get_ref<const ojson::object_t&>();
        begin = reinterpret_cast<const char*>(o.data());
        end = reinterpret_cast<const char*>(o.data() + o.size());
      } else if (v->is_array()) {
        // Only the end: grouping appends there (and reads the attachments, a short list).
        const auto& a = v->get_ref<const ojson::array_t&>();
        begin = reinterpret_cast<const char*>(a.data() + a.size() - std::min<std::size_t>(a.size(), 4));
        end = reinterpret_cast<const char*>(a.data() + a.size());
      }
      for (const char* p = begin; p < end; p += 64) __builtin_prefetch(p);
    }
  }

 private:
  static const void* block_of(const ojson& v) {
    if (v.is_string()) return &v.get_ref<const std::string&>();
    if (v.is_object()) return &v.get_ref<const ojson::object_t&>();
    if (v.is_array()) return &v.get_ref<const ojson::array_t&>();
    return &v;
  }

  static constexpr std::array<std::string_view, kCount> kNames = {"last_timestamp", "patient_name", "patient_id",
                                                                  "sample_id",      "source_addr",  "attachments",
                                                                  "rows",           "params",       "raw_items"};

  void find() {
    slot_.fill(nullptr);
    if (!session_.is_object()) return;
    for (auto& [name, v] : session_.get_ref<ojson::object_t&>()) {
      for (unsigned k = 0; k < kCount; ++k) {
        if (name.size() != kNames[k].size() || name != kNames[k]) continue;
        if (!slot_[k]) slot_[k] = &v;
        break;
      }
    }
  }

  ojson& session_;
  std::array<ojson*, kCount> slot_{};
};

// The keys grouping gives a new session, and the three the examination stamp adds.
constexpr std::size_t kSessionKeys = 14;
// The fields grouping gives a row, in order, and room for the two later steps add (source code,
// row id).
constexpr std::array<const char*, 13> kRowKeys = {
    "test_code", "test_name",     "parameter", "value",           "result",   "unit", "reference_range",
    "norma",     "abnormal_flag", "status",    "attachment_path", "raw_line", "arrow"};
constexpr std::size_t kRowFields = kRowKeys.size() + 2;

// Whether `room` is what prepared_row_room made: an empty record with a row's room.
bool is_row_room(const ojson* room) {
  return room && room->is_object() && room->empty() && room->get_ref<const ojson::object_t&>().capacity() >= kRowFields;
}

// The value under the key, added (null) at the end when missing, as operator[] does. A full
// record grows here by moving the values over: the vector would copy every key and value, since
// an entry's key is const and so the entry cannot move. It grows by one: the intake rebuilds the
// record after each item, and a block of the size just freed is at hand, where a doubled one
// would come from fresh memory.
ojson& value_under(ojson::object_t& fields, const std::string& key, GroupingGrowth growth) {
  for (auto& [k, v] : fields)
    if (k.size() == key.size() && k == key) return v;
  if (fields.size() == fields.capacity()) {
    ojson::object_t grown;
    grown.reserve(growth == GroupingGrowth::bulk ? std::max<std::size_t>(8, 2 * fields.size()) : fields.size() + 1);
    try {
      for (auto& [k, v] : fields) grown.emplace_back(k, std::move(v));
    } catch (...) {  // a key that could not be copied: the values go back
      for (std::size_t i = 0; i < grown.size(); ++i)
        (fields.begin() + i)->second = std::move((grown.begin() + i)->second);
      throw;
    }
    fields.swap(grown);
  }
  return fields.emplace_back(key, nullptr).second;
}

// A path's hash in the signatures of file lists (the passes below).
std::uint64_t path_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The session key, read from the fields already found.
std::string session_key_of(const ItemFields& f, const std::string& sample_id, const std::string& patient_id,
                           const std::string& source_addr) {
  return *session_key(
      {sample_id, patient_id, source_addr, f.text(ItemFields::kMessageControlId), f.text(ItemFields::kTimestamp)});
}
}  // namespace

namespace {
std::string group_item(SessionMap& sessions, const ojson& item, IntakeCounters counters,
                       bool print_wbc_rbc_plt_messages, GroupingGrowth growth, ojson* room) {
  using F = ItemFields;
  using S = SessionSlots;
  const ItemFields f(item);
  std::string sample_id = f.trimmed(F::kSampleId);
  std::string patient_id = f.trimmed(F::kPatientId);
  std::string patient_name = f.trimmed(F::kPatientName);
  std::string source_addr = f.trimmed(F::kSourceAddr);
  std::string key = session_key_of(f, sample_id, patient_id, source_addr);

  SessionMap::Entry* entry = sessions.find_entry(key);
  ojson* found = entry ? &entry->session : nullptr;
  if (!found) {
    std::string ts(f.text(F::kTimestamp));
    ojson s = ojson::object();
    auto& keys = s.get_ref<ojson::object_t&>();
    keys.reserve(kSessionKeys);
    keys.emplace_back("key", key);
    keys.emplace_back("timestamp", ts);
    keys.emplace_back("last_timestamp", std::move(ts));
    keys.emplace_back("patient_name", patient_name);
    keys.emplace_back("patient_id", patient_id);
    keys.emplace_back("sample_id", sample_id);
    keys.emplace_back("source_addr", source_addr);
    keys.emplace_back("params", ojson::object());
    keys.emplace_back("attachments", ojson::array());
    keys.emplace_back("raw_items", ojson::array());
    keys.emplace_back("rows", ojson::array());
    found = &sessions.emplace(key, std::move(s));
  }
  SessionSlots session(*found);
  // The session has mostly left the cache since its last item; its parts are fetched while the
  // row is made, which needs nothing of it.
  session.prefetch();

  std::string attachment = f.trimmed(F::kAttachmentPath);
  std::string name = first_non_empty({f.text(F::kTestName), f.text(F::kTestCode)});
  ojson row;
  std::string arrow, plain;
  bool technical = true;
  if (!name.empty()) {
    std::string value = f.trimmed(F::kValue);
    std::string unit = f.trimmed(F::kUnit);
    std::string ref = f.trimmed(F::kReferenceRange);
    std::string flag = f.trimmed(F::kAbnormalFlag);
    const std::string_view code = f.text(F::kTestCode), status = f.text(F::kStatus), raw_line = f.text(F::kRawLine);
    // The rules read the texts the row is made of, rather than looking each up in the row.
    const RowRuleTexts texts{name, code, name, value, value, unit, ref, ref, raw_line, flag, status, attachment};
    arrow = abnormal_arrow(texts);
    technical = is_technical_row(texts, print_wbc_rbc_plt_messages);
    if (!technical) {
      plain = plain_value_and_unit(texts).first;
      if (!arrow.empty()) {
        plain += ' ';
        plain += arrow;
      }
    }
    const std::array<std::string_view, kRowKeys.size()> row_texts = {
        code, name, name, value, value, unit, ref, ref, flag, status, attachment, raw_line, arrow};
    if (is_row_room(room))
      row = std::move(*room);
    else
      row = ojson::object();
    auto& fields = row.get_ref<ojson::object_t&>();
    fields.reserve(kRowFields);
    for (std::size_t i = 0; i < row_texts.size(); ++i) fields.emplace_back(kRowKeys[i], std::string(row_texts[i]));
  }
  std::string_view protocol = f.text(F::kProtocol);
  session.prefetch_contents();

  if (f.contains(F::kTimestamp)) set_text(session[S::kLastTimestamp], f.text(F::kTimestamp));
  const std::pair<S::Key, const std::string*> ids[] = {{S::kPatientName, &patient_name},
                                                       {S::kPatientId, &patient_id},
                                                       {S::kSampleId, &sample_id},
                                                       {S::kSourceAddr, &source_addr}};
  for (auto& [k, v] : ids)
    if (!v->empty()) set_text(session[k], *v);
  {
    ojson& list = session[S::kAttachments];
    if (!list.is_array()) list = ojson::array();
    if (!attachment.empty()) {
      bool present = std::any_of(list.begin(), list.end(), [&](const ojson& p) {
        return p.is_string() && p.get_ref<const std::string&>() == attachment;
      });
      if (!present) list.push_back(attachment);
    }
  }
  if (!name.empty()) {
    {
      ojson& rows = session[S::kRows];
      if (!rows.is_array()) rows = ojson::array();
      // One more place, for the reason value_under grows by one: the list is rebuilt after each item.
      auto& list = rows.get_ref<ojson::array_t&>();
      if (list.size() == list.capacity() && growth == GroupingGrowth::per_item) list.reserve(list.size() + 1);
      list.push_back(std::move(row));
    }
    if (!technical) {
      ojson& params = session[S::kParams];
      if (!params.is_object()) params = ojson::object();
      set_text(value_under(params.get_ref<ojson::object_t&>(), name, growth), plain);
      auto& cols = counters.result_param_columns;
      if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
    }
  }
  append_raw_item(session[S::kRawItems], item,
                  growth == GroupingGrowth::bulk ? RawItemsGrowth::doubling : RawItemsGrowth::tight);

  if (entry) entry->row_added = {entry->generation, name.empty() || attachment.empty() ? 0 : path_hash(attachment)};

  ++counters.result_count;
  counters.protocol.assign(protocol);
  return key;
}
}  // namespace

std::string group_result_item(SessionMap& sessions, const ojson& item, IntakeCounters counters,
                              bool print_wbc_rbc_plt_messages, GroupingGrowth growth, ojson* row_room) {
  return group_item(sessions, item, counters, print_wbc_rbc_plt_messages, growth, row_room);
}

void trim_grouped_lists(ojson& session) {
  if (!session.is_object()) return;
  for (auto& [key, value] : session.get_ref<ojson::object_t&>()) {
    if (key == kRawItemsKey)
      trim_raw_items(value);
    else if (key == "rows" && value.is_array())
      value.get_ref<ojson::array_t&>().shrink_to_fit();
  }
}

ojson prepared_row_room() {
  ojson row = ojson::object();
  auto& fields = row.get_ref<ojson::object_t&>();
  fields.reserve(kRowFields);
  // Written once, so its pages are faulted in on this thread. The row's texts are made on
  // grouping's thread, out of the small blocks of the items freed there.
  for (std::size_t i = 0; i < kRowFields; ++i) fields.emplace_back(std::string(), nullptr);
  fields.clear();
  return row;
}

// ---------------------------------------------------------------- passes over every session

namespace {

std::int64_t dir_mtime_ns(const std::string& dir) {
  FileStamp st = file_stamp(dir);
  return st.present ? st.mtime_ns : -1;
}

// The list hash folds each path's hash in whole, so ["ab"] and ["a","b"] differ.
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

// The keys of a session the passes read and write, found in one walk over the record.
struct PassSlots {
  const ojson* attachments = nullptr;
  const ojson* rows = nullptr;
  ojson* sample_id = nullptr;
  ojson* test_id = nullptr;
  ojson* last_timestamp = nullptr;
  ojson* examination_time = nullptr;
  ojson* tekshiruv_vaqti = nullptr;
};

PassSlots find_pass_slots(ojson& s) {
  PassSlots slot;
  if (!s.is_object()) return slot;
  auto take = [](auto*& into, ojson& value) {
    if (!into) into = &value;  // the first entry of a key is the one find and operator[] see
  };
  for (auto& [key, value] : s.get_ref<ojson::object_t&>()) {
    switch (key.size()) {
      case 4:
        if (key == "rows") take(slot.rows, value);
        break;
      case 7:
        if (key == "test_id") take(slot.test_id, value);
        break;
      case 9:
        if (key == "sample_id") take(slot.sample_id, value);
        break;
      case 11:
        if (key == "attachments") take(slot.attachments, value);
        break;
      case 14:
        if (key == "last_timestamp") take(slot.last_timestamp, value);
        break;
      case 15:
        if (key == "tekshiruv_vaqti") take(slot.tekshiruv_vaqti, value);
        break;
      case 16:
        if (key == "examination_time") take(slot.examination_time, value);
        break;
      default: break;
    }
  }
  return slot;
}

template <class Fn>
void for_each_path(const PassSlots& slot, bool with_rows, Fn&& fn) {
  if (slot.attachments && slot.attachments->is_array())
    for (const auto& p : slot.attachments->get_ref<const ojson::array_t&>())
      if (p.is_string()) fn(p.get_ref<const std::string&>(), false);
  if (!with_rows || !slot.rows || !slot.rows->is_array()) return;
  // Reading a row's path is a chain of loads (row, its fields, the entry, the text) into rows
  // spread over the heap. Taking all rows a step at a time lets those loads overlap instead of
  // waiting for one chain after the other: this walk runs for every received item.
  constexpr std::size_t kBatch = 64;
  const ojson::object_t* fields[kBatch];
  const std::string* paths[kBatch];
  const auto& rows = slot.rows->get_ref<const ojson::array_t&>();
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

FileListSignature file_list_signature(const PassSlots& slot, bool with_rows) {
  FileListSignature sig;
  for_each_path(slot, with_rows, [&](const std::string& p, bool from_row) {
    if (from_row)
      sig.rows += path_hash(p);
    else
      sig.ordered = fold(sig.ordered, path_hash(p));
  });
  return sig;
}

void watch_dirs(const PassSlots& slot, bool with_rows, SessionPassMemo& memo) {
  for_each_path(slot, with_rows, [&](const std::string& p, bool) {
    auto cut = p.rfind('/');
    std::string_view dir = cut == std::string::npos ? std::string_view() : std::string_view(p).substr(0, cut);
    if (memo.dir_times.find(dir) == memo.dir_times.end()) {
      std::string d(dir);
      std::int64_t t = dir_mtime_ns(d);
      memo.dir_times.emplace(std::move(d), t);
    }
  });
}

// Visits the sessions changed since the last pass, or all of them when a watched folder changed;
// `files` (the costly file work) runs only where the session's file list is not the one the
// last pass left, or where a folder changed. `cheap` returns true when it added keys.
template <class Cheap, class Files>
void pass_over_sessions(SessionMap& sessions, SessionPassMemo* memo, bool with_rows, Cheap&& cheap, Files&& files) {
  if (!memo) {
    sessions.for_each_entry([&](SessionMap::Entry& e) {
      cheap(e.session, find_pass_slots(e.session));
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
    PassSlots slot = find_pass_slots(e.session);
    if (cheap(e.session, slot)) slot = find_pass_slots(e.session);
    if (memo->marks.size() <= e.slot) memo->marks.resize(e.slot + 1);
    SessionPassMemo::Mark& mark = memo->marks[e.slot];
    const bool known = !full && mark.serial == e.serial;
    FileListSignature sig;
    if (with_rows && known && e.row_added.generation == e.generation && e.previous_generation == mark.generation) {
      // Since this pass last saw the session, grouping alone changed it, appending one row:
      // the rows hold the paths seen then and that row's. No pass changes rows.
      sig = file_list_signature(slot, false);
      sig.rows = mark.rows + e.row_added.path_hash;
    } else {
      sig = file_list_signature(slot, with_rows);
    }
    if (known && mark.file_list == sig.value()) {
      mark.generation = e.generation;
      mark.rows = sig.rows;
      return;
    }
    files(e.session);
    slot = find_pass_slots(e.session);
    // The file work rewrites the attachments only; the rows' part stands.
    FileListSignature after = file_list_signature(slot, false);
    after.rows = sig.rows;
    mark = SessionPassMemo::Mark{e.serial, e.generation, after.value(), sig.rows};
    watch_dirs(slot, with_rows, *memo);
  };
  if (full)
    sessions.for_each_entry(visit);
  else
    sessions.for_each_changed_since(memo->seen_clock, visit);
  memo->seen_clock = sessions.change_clock();
}

// Test id and examination time; true when keys were added (the slots are then void).
bool stamp_examination(ojson& s, const PassSlots& slot) {
  if (slot.test_id && slot.examination_time && slot.tekshiruv_vaqti) {  // every written key is there
    std::string a, b, c;
    std::string test_id = first_non_empty({text_view(slot.sample_id, a), text_view(slot.test_id, b)});
    if (!test_id.empty()) set_text(*slot.test_id, test_id);
    std::string_view last = text_view(slot.last_timestamp, c);
    if (!last.empty()) {
      set_text(*slot.examination_time, last);
      set_text(*slot.tekshiruv_vaqti, last);
    }
    return false;
  }
  const ConstSessionView session(s);
  std::string test_id = first_non_empty({session.sample_id().text(), session.field("test_id").text()});
  if (!test_id.empty()) set_text(s["test_id"], test_id);
  std::string last = session.last_timestamp().text();
  if (!last.empty()) {
    set_text(s["examination_time"], last);
    set_text(s["tekshiruv_vaqti"], last);
  }
  return true;
}

}  // namespace

void dedupe_attachments_by_hash(SessionMap& sessions, bool dedupe_on, SessionPassMemo* memo) {
  if (!dedupe_on) return;
  try {
    pass_over_sessions(
        sessions, memo, false, [](ojson&, const PassSlots&) { return false; },
        [](ojson& s) { dedupe_session_attachments(s, true); });
  } catch (...) {
    log_caught("attachment de-duplication pass over the sessions");
  }
}

void stamp_examination_and_images(SessionMap& sessions, SessionPassMemo* memo) {
  try {
    auto images_only = [](ojson& s) {
      auto images = unique_graph_files(s);
      if (!images.empty()) {
        ojson list = ojson::array();
        auto& paths = list.get_ref<ojson::array_t&>();
        paths.reserve(images.size());
        for (auto& g : images) paths.emplace_back(std::move(g.path));
        s["attachments"] = std::move(list);
      }
    };
    pass_over_sessions(sessions, memo, true, stamp_examination, images_only);
  } catch (...) {
    log_caught("examination time and image pass over the sessions");
  }
}

}  // namespace vx
