#pragma once
// Lets a test fill the disk: writes past a size fail with EFBIG instead of raising SIGXFSZ.
#include <csignal>

#include <sys/resource.h>

namespace vxtest {

struct FsizeLimit {
  explicit FsizeLimit(rlim_t bytes) {
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FsizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  FsizeLimit(const FsizeLimit&) = delete;
  FsizeLimit& operator=(const FsizeLimit&) = delete;
  rlimit old{};
  void (*old_handler)(int);
};

}  // namespace vxtest
