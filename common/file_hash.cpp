/*
 * Turns file contents and bytes in memory into SHA-256 hex through OpenSSL, and keeps the digests
 * of files in a map keyed by path. A lookup compares the file's present stamp with the stored one;
 * only on a difference is the file opened, read and, if its stamp held still, remembered. The
 * mutex guards the map and the read counter but is released while a file is read, so two threads
 * may hash the same file at once.
 */
#include "common/file_hash.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_stamp.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 524288;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::int64_t ns_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

// High four bits first, so the byte 0xAF becomes "af" and a 32-byte digest becomes 64 digits.
std::string to_hex(const unsigned char* d, unsigned n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// Hashes an open file from its start; "" on any read error. The read buffer is kept per thread:
// a fresh one this size would be mapped and unmapped for every file.
std::string sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  return to_hex(md, len);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(md, len);
}

std::string FileHashCache::hash(const fs::path& path) {
  try {
    const std::string key = path.string();
    if (key.empty()) return {};
    const FileStamp seen = file_stamp(key);
    if (!seen.regular) return {};
    auto stat_stamp = [](const struct stat& s) {
      return Stamp{static_cast<std::uint64_t>(s.st_size), static_cast<std::uint64_t>(s.st_ino),
                   static_cast<std::uint64_t>(s.st_dev), ns_of(s.st_mtim), ns_of(s.st_ctim)};
    };
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.stamp == stamp_of(seen)) return it->second.digest;
    }
    Fd f;
    // From here on the descriptor is asked, not the path: both stamps and the bytes belong to one
    // file even when another is renamed over the path meanwhile.
    f.fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return {};
    struct stat before {};
    if (::fstat(f.fd, &before) != 0 || !S_ISREG(before.st_mode)) return {};
    std::string digest = sha256_fd(f.fd);
    struct stat after {};
    bool steady = ::fstat(f.fd, &after) == 0 && stat_stamp(before) == stat_stamp(after);
    // A write within the last tick of the file system's clock could leave the stamp unchanged.
    std::int64_t newest = std::max(ns_of(after.st_mtim), ns_of(after.st_ctim));
    // With the shared cache's 50,000,000 ns, a file changed 30 ms ago is hashed but not kept; one
    // changed 60 ms ago is kept.
    bool settled = newest < now_ns() - settle_ns_;
    std::lock_guard lk(mu_);
    ++hashed_;
    if (!digest.empty() && steady && settled) {
      // A full map is emptied whole, which keeps the bound without tracking use; dropped files are
      // hashed again when next asked for.
      if (entries_.size() >= max_entries_) entries_.clear();
      entries_[key] = Entry{stat_stamp(after), digest};
    }
    return digest;
  } catch (...) {
    return {};
  }
}

void FileHashCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::uint64_t FileHashCache::files_hashed() const {
  std::lock_guard lk(mu_);
  return hashed_;
}

FileHashCache& file_hash_cache() {
  static FileHashCache cache(4096, 50'000'000);
  return cache;
}

// Skips the settling wait of hash(). Call it once the file is complete; inside a stamp scope that
// has already looked at the path, note_file_written() must run first, or the old stamp is stored
// with the new digest.
void FileHashCache::remember_written(const fs::path& path, std::string digest) {
  const std::string key = path.string();
  const FileStamp seen = file_stamp(key);
  if (digest.empty() || !seen.regular) return;
  std::lock_guard lk(mu_);
  if (entries_.size() >= max_entries_) entries_.clear();
  entries_[key] = Entry{stamp_of(seen), std::move(digest)};
}

// Must fill the same fields as the lambda in hash(), or an entry stored from fstat would not match
// a later lookup.
FileHashCache::Stamp FileHashCache::stamp_of(const FileStamp& f) {
  return Stamp{static_cast<std::uint64_t>(f.size), f.inode, f.device, f.mtime_ns, f.ctime_ns};
}

}  // namespace vx
