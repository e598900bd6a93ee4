/*
 * Answers stat questions per thread, from a map while a scope is open and from the system
 * otherwise. The outermost scope object creates and deletes the map; nested ones leave it alone.
 * Noting a write clears it and moves the epoch on.
 */
#include "common/file_stamp.hpp"

#include <sys/stat.h>

#include <unordered_map>

namespace vx {
namespace {

struct Scope {
  std::unordered_map<std::string, FileStamp> seen;
  std::uint64_t epoch = 0;
};

thread_local Scope* t_scope = nullptr;
thread_local std::uint64_t t_epochs = 0;

FileStamp stat_now(const std::string& path) {
  FileStamp f;
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return f;
  f.present = true;
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.size = st.st_size;
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.device = static_cast<std::uint64_t>(st.st_dev);
  return f;
}

}  // namespace

// A failed stat is remembered too, so a missing path stays missing until the scope ends or
// note_file_written() runs.
FileStamp file_stamp(const std::string& path) {
  if (!t_scope) return stat_now(path);
  auto it = t_scope->seen.find(path);
  if (it != t_scope->seen.end()) return it->second;
  FileStamp f = stat_now(path);
  t_scope->seen.emplace(path, f);
  return f;
}

FileStampScope::FileStampScope() {
  if (t_scope) return;
  t_scope = new Scope;
  // The counter outlives the scope, so a later scope on this thread gets a new number.
  t_scope->epoch = ++t_epochs;
  owner_ = true;
}

FileStampScope::~FileStampScope() {
  if (!owner_) return;
  delete t_scope;
  t_scope = nullptr;
}

std::uint64_t file_stamp_epoch() { return t_scope ? t_scope->epoch : 0; }

void note_file_written() {
  if (!t_scope) return;
  t_scope->seen.clear();
  t_scope->epoch = ++t_epochs;
}

}  // namespace vx
