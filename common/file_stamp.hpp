#pragma once
// What stat says of a file, and a per-thread scope in which each path is asked once.
// The window thread opens a scope for one pass of its event queue: the files that steer the
// intake (display preferences, parameter profiles, cards, attachment folders) are then looked
// at once per pass instead of once per received line. A write made on the same thread ends
// what the scope remembers, so the thread always sees its own changes.
#include <cstdint>
#include <string>

namespace vx {

struct FileStamp {
  bool present = false;  // stat succeeded
  bool regular = false;
  bool directory = false;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  std::uint64_t inode = 0, device = 0;
  bool operator==(const FileStamp&) const = default;
};

// stat() of the path ("" means the current folder); inside a scope, the first answer stands.
FileStamp file_stamp(const std::string& path);

// Opens a scope on this thread unless one is open (then this one does nothing).
class FileStampScope {
 public:
  FileStampScope();
  ~FileStampScope();
  FileStampScope(const FileStampScope&) = delete;
  FileStampScope& operator=(const FileStampScope&) = delete;

 private:
  bool owner_ = false;
};

// Non-zero inside a scope; changes whenever what the scope remembers is dropped, so a cache of
// file contents keyed by it is reused only while the file cannot have been seen to change.
std::uint64_t file_stamp_epoch();

// Our own writes: drops what the scope remembers (no effect outside a scope).
void note_file_written();

}  // namespace vx
