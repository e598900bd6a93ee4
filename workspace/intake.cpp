#include "workspace/intake.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "reports/row_rules.hpp"

namespace vx {
namespace fs = std::filesystem;

std::string group_result_item(SessionMap& sessions, const ojson& item, IntakeCounters counters,
                              bool print_wbc_rbc_plt_messages) {
  std::string sample_id = trimmed_text_of(item, "sample_id");
  std::string patient_id = trimmed_text_of(item, "patient_id");
  std::string patient_name = trimmed_text_of(item, "patient_name");
  std::string source_addr = trimmed_text_of(item, "source_addr");
  std::string key = session_key_for_item(item);

  ojson* found = sessions.find(key);
  if (!found) {
    std::string ts = text_of(item, "timestamp");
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
  if (item.contains("timestamp")) session["last_timestamp"] = text_of(item, "timestamp");
  const std::pair<const char*, const std::string*> ids[] = {
      {"patient_name", &patient_name}, {"patient_id", &patient_id}, {"sample_id", &sample_id}, {"source_addr", &source_addr}};
  for (auto& [k, v] : ids)
    if (!v->empty()) session[k] = *v;

  std::string attachment = trimmed_text_of(item, "attachment_path");
  if (!session["attachments"].is_array()) session["attachments"] = ojson::array();
  if (!attachment.empty()) {
    ojson& list = session["attachments"];
    bool present = std::any_of(list.begin(), list.end(),
                               [&](const ojson& p) { return p.is_string() && p.get_ref<const std::string&>() == attachment; });
    if (!present) list.push_back(attachment);
  }

  std::string name = first_non_empty({text_of(item, "test_name"), text_of(item, "test_code")});
  if (!name.empty()) {
    ojson row = ojson::object();
    row["test_code"] = text_of(item, "test_code");
    row["test_name"] = name;
    row["parameter"] = name;
    std::string value = trimmed_text_of(item, "value");
    row["value"] = value;
    row["result"] = value;
    row["unit"] = trimmed_text_of(item, "unit");
    std::string ref = trimmed_text_of(item, "reference_range");
    row["reference_range"] = ref;
    row["norma"] = ref;
    row["abnormal_flag"] = trimmed_text_of(item, "abnormal_flag");
    row["status"] = text_of(item, "status");
    row["attachment_path"] = attachment;
    row["raw_line"] = text_of(item, "raw_line");
    std::string arrow = v20_abnormal_arrow(row);
    row["arrow"] = arrow;
    bool technical = v20_is_technical_row(row, print_wbc_rbc_plt_messages);
    std::string plain = technical ? std::string() : v20_plain_value_and_unit(row).first;
    if (!session["rows"].is_array()) session["rows"] = ojson::array();
    session["rows"].push_back(std::move(row));
    if (!technical) {
      if (!session["params"].is_object()) session["params"] = ojson::object();
      session["params"][name] = arrow.empty() ? plain : plain + " " + arrow;
      auto& cols = counters.result_param_columns;
      if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
    }
  }
  if (!session["raw_items"].is_array()) session["raw_items"] = ojson::array();
  session["raw_items"].push_back(item);

  ++counters.result_count;
  counters.count_var = std::to_string(counters.result_count);
  std::string protocol = text_of(item, "protocol");
  counters.protocol_var = protocol.empty() ? "-" : protocol;
  return key;
}

// ---------------------------------------------------------------- passes over every session

namespace {

std::int64_t dir_mtime_ns(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::uint64_t fnv(std::uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return (h ^ 0xFF) * 1099511628211ULL;  // a separator, so ["ab"] and ["a","b"] differ
}

template <class Fn>
void for_each_path(const ojson& session, bool with_rows, Fn&& fn) {
  auto a = session.find("attachments");
  if (a != session.end() && a->is_array())
    for (const auto& p : *a)
      if (p.is_string()) fn(p.get_ref<const std::string&>(), false);
  if (!with_rows) return;
  auto r = session.find("rows");
  if (r != session.end() && r->is_array())
    for (const auto& row : *r)
      if (row.is_object()) {
        auto ap = row.find("attachment_path");
        if (ap != row.end() && ap->is_string() && !ap->get_ref<const std::string&>().empty())
          fn(ap->get_ref<const std::string&>(), true);
      }
}

// The attachments in order, and the rows' paths as a set (rows get reordered by the profile).
std::uint64_t file_list_signature(const ojson& session, bool with_rows) {
  std::uint64_t ordered = 14695981039346656037ULL, rows = 0;
  for_each_path(session, with_rows, [&](const std::string& p, bool from_row) {
    if (from_row) rows += fnv(14695981039346656037ULL, p);
    else ordered = fnv(ordered, p);
  });
  return ordered ^ (rows * 0x9E3779B97F4A7C15ULL);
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
    std::uint64_t sig = file_list_signature(e.session, with_rows);
    auto it = memo->file_lists.find(e.key);
    if (!full && it != memo->file_lists.end() && it->second == sig) return;
    files(e.session);
    memo->file_lists[e.key] = file_list_signature(e.session, with_rows);
    watch_dirs(e.session, with_rows, *memo);
  };
  if (full) sessions.for_each_entry(visit);
  else sessions.for_each_changed_since(memo->seen_clock, visit);
  memo->seen_clock = sessions.change_clock();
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
      std::string test_id = first_non_empty({text_of(s, "sample_id"), text_of(s, "test_id")});
      if (!test_id.empty()) s["test_id"] = test_id;
      std::string last = text_of(s, "last_timestamp");
      if (!last.empty()) {
        s["examination_time"] = last;
        s["tekshiruv_vaqti"] = last;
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
