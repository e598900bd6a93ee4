#include "reports/attachments.hpp"

#include "common/file_stamp.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

bool is_image_name(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kExt = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};
  std::string lower = lower_ascii(path);
  for (auto e : kExt)
    if (lower.ends_with(e)) return true;
  return false;
}

}  // namespace

std::string file_content_hash(const fs::path& path) { return file_hash_cache().hash(path); }

namespace {

// file:// form of a resolved path.
std::string file_uri_of(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(s.size() + 16);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Resolving a path reads every folder on the way (a system call each). Inside a file-stamp scope
// (one pass of the window queue) a folder is resolved once, as it is looked at once there, and a
// file that is no link resolves to its resolved folder and its name. Empty when that does not
// apply: the caller then resolves the whole path.
std::optional<std::string> resolved_via_folder(const fs::path& path) {
  const std::uint64_t epoch = file_stamp_epoch();
  if (epoch == 0) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path name = abs.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  struct Folders {
    std::uint64_t epoch = 0;
    std::unordered_map<std::string, std::string> resolved;
  };
  thread_local Folders folders;
  if (folders.epoch != epoch || folders.resolved.size() >= 256) {
    folders.resolved.clear();
    folders.epoch = epoch;
  }
  fs::path dir = abs.parent_path();
  auto it = folders.resolved.find(dir.native());
  if (it == folders.resolved.end()) {
    fs::path r = fs::canonical(dir, ec);
    if (ec || r.empty()) return std::nullopt;
    it = folders.resolved.emplace(dir.native(), r.native()).first;
  }
  return (fs::path(it->second) / name).generic_string();
}

}  // namespace

std::string file_uri(const fs::path& path) {
  try {
    if (path.empty()) return {};
    if (std::optional<std::string> resolved = resolved_via_folder(path)) return file_uri_of(*resolved);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    fs::path resolved = fs::canonical(fs::absolute(path, ec), ec);
    if (ec || resolved.empty()) return {};
    return file_uri_of(resolved.generic_string());
  } catch (...) {
    return {};
  }
}

std::vector<GraphFile> unique_graph_files(const ojson& session) {
  std::vector<GraphFile> out;
  try {
    const ConstSessionView view(session);
    if (!view.is_object()) return out;
    // Only paths stored as text count.
    std::vector<const std::string*> candidates;
    auto add = [&candidates](const ojson* p) {
      if (p && p->is_string() && !p->get_ref<const std::string&>().empty())
        candidates.push_back(&p->get_ref<const std::string&>());
    };
    if (const ojson* att = view.attachments())
      for (const auto& a : *att) add(&a);
    if (const ojson* rows = view.rows())
      for (const auto& r : *rows) add(ConstRowView(r).attachment_path().get());
    std::unordered_set<std::string> seen;
    // A path listed again (rows repeat the attachments) is left out whatever its first look
    // found, so it is looked at once: each look costs several system calls.
    std::unordered_set<std::string_view> looked_at;
    for (const std::string* candidate : candidates) {
      const std::string& path = *candidate;
      if (!looked_at.insert(path).second || !is_image_name(path)) continue;
      std::string uri = file_uri(path);
      if (uri.empty()) continue;
      std::string key = file_content_hash(path);
      if (key.empty()) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
        key = "PATH:" + (ec || resolved.empty() ? path : resolved.string());
      }
      if (!seen.insert(key).second) continue;
      out.push_back(GraphFile{path, std::move(uri)});
    }
  } catch (...) {
    log_caught("looking for a session's graph files (those found so far stand)");
  }
  return out;
}

std::size_t dedupe_session_attachments(ojson& session, bool dedupe_graphs_by_hash) {
  if (!dedupe_graphs_by_hash || !session.is_object()) return 0;
  try {
    auto att = session.find("attachments");
    if (att == session.end() || !att->is_array()) return 0;
    ojson kept = ojson::array();
    std::unordered_set<std::string> seen;
    for (const auto& entry : *att) {
      std::string path = json_form_text(entry);
      std::string id = file_content_hash(path);
      if (id.empty()) id = "PATH:" + path;
      if (seen.insert(id).second) kept.push_back(entry);
    }
    std::size_t dropped = att->size() - kept.size();
    *att = std::move(kept);
    return dropped;
  } catch (...) {
    return 0;
  }
}

}  // namespace vx
