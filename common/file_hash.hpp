#pragma once
// Content digests of files: SHA-256 as lower-case hex, remembered per file while its stamp holds.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/file_stamp.hpp"

namespace vx {

// SHA-256 of bytes in memory, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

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
  // The writer of a new file that only it writes gives the digest of the bytes it just wrote,
  // so the file is not read again to learn it (whatever its age).
  void remember_written(const std::filesystem::path& path, std::string digest);
  void clear();
  std::uint64_t files_hashed() const;  // how many times a file was actually read (for tests and figures)

 private:
  struct Stamp {
    std::uint64_t size = 0, inode = 0, device = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const FileStamp& f);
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

// The process-wide cache.
FileHashCache& file_hash_cache();

}  // namespace vx
