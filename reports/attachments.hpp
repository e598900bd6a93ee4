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

#include "common/file_hash.hpp"
#include "common/records.hpp"

namespace vx {

// SHA-256 of the file's bytes (read in 512 KiB chunks) as lower-case hex; "" when the path is
// no existing regular file or cannot be read. Never throws.
std::string file_content_hash(const std::filesystem::path& path);

// RFC 8089 file URI of an existing path (absolute, links resolved, bytes other than
// A-Z a-z 0-9 _ . - ~ / percent-encoded); "" when the path does not exist. Never throws.
std::string file_uri(const std::filesystem::path& path);

struct GraphFile {
  std::string path;  // as stored in the session
  std::string uri;
  bool operator==(const GraphFile&) const = default;
};

// The session's existing image files (.png .jpg .jpeg .gif .bmp .webp, any case): the entries of
// "attachments", then each row's "attachment_path", in order; a file whose content (else its
// resolved path) was seen before is left out, so the first listed wins. Never throws.
std::vector<GraphFile> unique_graph_files(const ojson& session);
// The name the report path calls; the same list.

// Result intake's de-duplication of a session's "attachments" (any file type): keeps the first
// path of each content (identity: content hash, else "PATH:" and the path text). Does nothing
// while dedupe_graphs_by_hash (display preferences) is off. Returns how many paths were dropped.
std::size_t dedupe_session_attachments(ojson& session, bool dedupe_graphs_by_hash);

}  // namespace vx
