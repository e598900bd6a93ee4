#pragma once
// Attachment helpers: content hash of a file, file URIs, the unique existing image files of a
// session, and the removal of attachments whose files hold equal content.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/records.hpp"

namespace vx {

// SHA-256 of file contents, remembered per path while the file's size, modification time,
// change time and inode stay the same. A file modified within the last couple of seconds is
// hashed but not remembered, since a second write inside one time-stamp tick would go unseen.
// Thread-safe; hashing runs outside the lock.
class FileHashCache {
 public:
  // settle: how old the file's last change must be before its digest is remembered.
  explicit FileHashCache(std::size_t max_entries = 4096, std::int64_t settle_ns = 2'000'000'000)
      : max_entries_(max_entries), settle_ns_(settle_ns) {}
  // 64 lower-case hex digits, or "" when the path is not an existing regular file or cannot be read.
  std::string hash(const std::filesystem::path& path);
  void clear();
  std::uint64_t files_hashed() const;  // how many times a file was actually read (for tests and figures)

 private:
  struct Stamp {
    std::uint64_t size = 0, inode = 0, device = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::string digest;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t max_entries_;
  std::int64_t settle_ns_;
  std::uint64_t hashed_ = 0;
};

// The process-wide cache behind v24_file_hash.
FileHashCache& file_hash_cache();

// SHA-256 of the file's bytes (read in 512 KiB chunks) as lower-case hex; "" when the path is
// no existing regular file or cannot be read. Never throws.
std::string v24_file_hash(const std::filesystem::path& path);

// RFC 8089 file URI of an existing path (absolute, links resolved, bytes other than
// A-Z a-z 0-9 _ . - ~ / percent-encoded); "" when the path does not exist. Never throws.
std::string v16_file_uri(const std::filesystem::path& path);

struct GraphFile {
  std::string path;  // as stored in the session
  std::string uri;
  bool operator==(const GraphFile&) const = default;
};

// The session's existing image files (.png .jpg .jpeg .gif .bmp .webp, any case): the entries of
// "attachments", then each row's "attachment_path", in order; a file whose content (else its
// resolved path) was seen before is left out, so the first listed wins. Never throws.
std::vector<GraphFile> v25_unique_graph_files(const ojson& session);
// The name the report path calls; the same list.
inline std::vector<GraphFile> v26_unique_graph_files(const ojson& session) { return v25_unique_graph_files(session); }

// Result intake's de-duplication of a session's "attachments" (any file type): keeps the first
// path of each content (identity: content hash, else "PATH:" and the path text). Does nothing
// while dedupe_graphs_by_hash (display preferences) is off. Returns how many paths were dropped.
std::size_t dedupe_session_attachments(ojson& session, bool dedupe_graphs_by_hash);

}  // namespace vx
