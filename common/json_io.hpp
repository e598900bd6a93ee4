#pragma once
// JSON file I/O: indented UTF-8 stores written through a temporary sibling and a rename,
// damaged files moved aside before anything overwrites them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

using ojson = nlohmann::ordered_json;

// Indented by two spaces, non-ASCII written as is, invalid UTF-8 replaced.
std::string dump_pretty(const ojson& j);
// One line with ", " and ": " separators, non-ASCII written as is (the history line layout).
std::string dump_line(const ojson& j);

// What a store may hold before it is refused unread: far beyond any real use, so only a file gone
// wrong (or filled by something else) meets it; reading such a file would stall the start and take
// several times its size in memory.
inline constexpr std::uintmax_t kSettingsStoreMaxBytes = 4u << 20;     // preferences and settings
inline constexpr std::uintmax_t kJsonStoreMaxBytes = 64u << 20;        // any other store
inline constexpr std::uintmax_t kWorkspaceStoreMaxBytes = 256u << 20;  // the patient workspace (trash included)

// ojson::parse of a whole text (the same document, the same failures, thrown as std::exception
// with the parser's message), in time that grows with the text even for objects of many keys.
ojson parse_json_text(std::string_view text);

struct JsonRead {
  std::optional<ojson> value;  // set when the file existed and parsed
  bool existed = false;
  bool too_large = false;  // existed, over the bound, and was not read
  std::string error;       // set when it existed but could not be read or parsed
};
JsonRead read_json_file(const std::filesystem::path& path, std::uintmax_t max_bytes = kJsonStoreMaxBytes);

// A store refused as too large (JsonRead::too_large) moved aside as a damaged one is, with a log
// line naming `what`; the path it went to, empty when it could not move.
std::filesystem::path set_aside_oversized(const std::filesystem::path& path, const JsonRead& read,
                                          std::string_view what);

// Writes to "<name>.tmp-<unique>" beside the file, flushes, renames over it. Throws on failure.
void write_json_atomic(const std::filesystem::path& path, const ojson& j);
void write_text_atomic(const std::filesystem::path& path, const std::string& text);
// Writes in place (truncate and write). Throws on failure.
void write_json_in_place(const std::filesystem::path& path, const ojson& j);

// Renames a damaged file to "<name>.bad-<compact_ts>" and returns the new path (empty on failure).
std::filesystem::path move_aside_bad(const std::filesystem::path& path);

// A store found damaged: its file, where its content went (empty: it could not be moved and was
// left where it is) and why it could not be read.
struct DamagedFile {
  std::filesystem::path file;
  std::filesystem::path kept_as;
  std::string error;
};

// Lays defaults under a stored object: keys missing from `stored` are added from `defaults`.
ojson merge_defaults(const ojson& defaults, const ojson& stored);
// The same, taking what is stored over rather than copying it.
ojson merge_defaults(const ojson& defaults, ojson&& stored);

}  // namespace vx
