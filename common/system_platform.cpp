/*
 * Runs external programs with captured output and a time limit, and builds on that to open URLs
 * and print files. PosixProcessRunner::run spawns the child, then alternates between checking for
 * its exit and reading its two pipes until it ends or the deadline passes. At the deadline the
 * child is either killed with its process group or handed to a detached thread that keeps its
 * pipes flowing. The search helpers turn a command name into an absolute path, taking the
 * executable test as a parameter. The opener and the printer fill in a request, run it and turn a
 * failed result into a message.
 */
#include "common/system_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/text.hpp"

// Passed to the spawn calls, so a child gets this process's environment.
extern char** environ;

namespace vx {
namespace {

using Steady = std::chrono::steady_clock;

// How long output is still read after the child exited; a helper it left behind may hold the
// pipes open for much longer than that.
constexpr int kExitGraceMs = 200;
// The longest one poll waits, and so roughly how late a child's exit or the deadline is noticed
// while the pipes are quiet.
constexpr int kPollSliceMs = 20;

// Owns both ends and closes what is left on each return path. An end set to -1 counts as given up,
// which lets run() close an end early or hand it to another thread. O_CLOEXEC keeps these
// descriptors out of other programs the process starts.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Reads what is there without blocking; false once the stream has ended.
bool drain(int fd, std::string& into, std::size_t limit) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the limit are still read, then dropped, so that a talkative child never blocks
      // on a full pipe. With a limit of 8192 and 8000 bytes held, a read of 500 adds 192.
      std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Nothing to read just now means the stream is still open; another error is treated as its
    // end.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::string errno_text(int err) { return std::strerror(err); }

void note_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult PosixProcessRunner::run(const ProcessRequest& request) {
  ProcessResult r;
  if (request.program.empty()) {
    r.error = "no program given";
    return r;
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    r.error = "cannot create pipes: " + errno_text(errno);
    return r;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made as descriptors 1 and 2 do not carry O_CLOEXEC, so they survive the exec while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals pass through exec. An empty mask and default handling keep this
  // process's own signal setup from making the child deaf to them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child's pid its group id, which is what lets the time-out below signal the
  // group through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to strings inside the request, which outlives the spawn call. The list is
  // the program name, the arguments and the closing null that exec requires, so two arguments make
  // four elements.
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = request.program.find('/') != std::string::npos;
  // The spawn functions return the error number instead of setting errno, hence errno_text(rc)
  // below.
  int rc = has_slash ? ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ)
                     : ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    r.error = "cannot start " + request.program + ": " + errno_text(rc);
    return r;
  }
  r.started = true;
  // The parent must drop its write ends, or reading would never reach end of stream after the
  // child closes its own.
  out.close_end(1);
  err.close_end(1);
  ::fcntl(out.fd[0], F_SETFL, ::fcntl(out.fd[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, ::fcntl(err.fd[0], F_GETFL) | O_NONBLOCK);

  const auto start = Steady::now();
  // A time-out of 0 or less means no limit, and the deadline is then never looked at.
  const bool limited = request.timeout_ms > 0;
  const auto deadline = start + std::chrono::milliseconds(request.timeout_ms);
  bool out_open = true, err_open = true, reaped = false;
  std::optional<Steady::time_point> exited_at;

  for (;;) {
    if (!reaped) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        note_status(r, status);
        reaped = true;
        exited_at = Steady::now();
      } else if (w < 0 && errno != EINTR) {
        reaped = true;  // someone else reaped it; nothing more to learn
        exited_at = Steady::now();
      }
    }
    // Once the child is reaped, the loop ends when both streams have closed or 200 ms after the
    // exit was seen, whichever comes first. The last drain collects what arrived since the
    // previous poll.
    if (reaped && (!(out_open || err_open) || Steady::now() - *exited_at >= std::chrono::milliseconds(kExitGraceMs))) {
      if (out_open) drain(out.fd[0], r.out, request.capture_limit);
      if (err_open) drain(err.fd[0], r.err, request.capture_limit);
      break;
    }
    if (!reaped && limited && Steady::now() >= deadline) {
      r.timed_out = true;
      if (out_open) drain(out.fd[0], r.out, request.capture_limit);
      if (err_open) drain(err.fd[0], r.err, request.capture_limit);
      if (request.on_timeout == ProcessRequest::OnTimeout::kill) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        // A blocking wait is enough here, since SIGKILL cannot be caught or ignored; without it
        // the child would stay a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        note_status(r, status);
        // The child may have exited just before the kill, in which case note_status set this to
        // true. Clearing it makes failure_text report the time-out and not a status.
        r.exited = false;  // it did not end by itself
      } else {
        // Left running: keep reading its output (a closed pipe would kill it with SIGPIPE at
        // its next log line) and reap it when it ends.
        const int fo = out_open ? std::exchange(out.fd[0], -1) : -1;
        const int fe = err_open ? std::exchange(err.fd[0], -1) : -1;
        // Everything is captured by value because run() returns while the thread is still working.
        // It reaps the child only after both streams have ended.
        std::thread([pid, fo, fe] {
          int fds_open[2] = {fo, fe};
          std::string sink;
          for (;;) {
            pollfd p[2];
            nfds_t n = 0;
            for (int fd : fds_open)
              if (fd >= 0) p[n++] = {fd, POLLIN, 0};
            if (n == 0) break;
            if (::poll(p, n, -1) < 0 && errno != EINTR) break;
            for (nfds_t i = 0; i < n; ++i) {
              if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
              sink.clear();
              // A limit of 0 discards all that is read, so the sink stays empty however long the
              // child runs.
              if (!drain(p[i].fd, sink, 0)) {
                ::close(p[i].fd);
                for (int& fd : fds_open)
                  if (fd == p[i].fd) fd = -1;
              }
            }
          }
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
      }
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
    int slice = kPollSliceMs;
    if (n == 0) {
      // Both outputs closed but the child has not ended: wait for it in short steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      continue;
    }
    int pr = ::poll(fds, n, slice);
    // An interrupted poll is not an error: the read loop below is skipped because pr is negative,
    // and the next round polls again.
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && pr > 0; ++i) {
      // A hang-up can arrive without POLLIN. It still has to lead to a read, since the zero-length
      // read is what marks the stream closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == out.fd[0])
        out_open = drain(out.fd[0], r.out, request.capture_limit);
      else
        err_open = drain(err.fd[0], r.err, request.capture_limit);
    }
  }
  return r;
}

ProcessRunner& system_process_runner() {
  static PosixProcessRunner runner;
  return runner;
}

// ---- PATH and browser search ----

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular file test matters because directories usually carry the execute bit too and would
  // pass access().
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_env,
                                        const std::function<bool(const std::string&)>& is_executable) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is not searched for: it is taken as it is when absolute and refused when
  // relative.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (p.front() == '/' && is_executable(p)) return p;
    return std::nullopt;
  }
  std::size_t pos = 0;
  // The bound includes the end, so an empty list or a trailing ":" gives one empty entry, which is
  // skipped. For "lp" in "/usr/bin:/bin" the first round tries "/usr/bin/lp", then pos becomes 9
  // and "/bin/lp" is tried.
  while (pos <= path_env.size()) {
    std::size_t colon = path_env.find(':', pos);
    std::string_view dir = path_env.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

// With PATH unset a bare name is never found, though an absolute path still can be.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  return find_on_path(name, env ? env : "", is_executable_file);
}

BrowserSearch linux_browser_search() {
  BrowserSearch s;
  // The order is the order of preference, as find_browser_in returns the first hit.
  s.commands = {"msedge", "microsoft-edge", "chrome", "google-chrome", "chromium", "chromium-browser"};
  s.install_paths = {
      "/opt/microsoft/msedge/microsoft-edge",
      "/opt/microsoft/msedge/msedge",
      "/opt/google/chrome/google-chrome",
      "/opt/google/chrome/chrome",
      "/usr/bin/chromium",
      "/usr/lib/chromium/chromium",
      "/usr/bin/chromium-browser",
      "/snap/bin/chromium",
  };
  return s;
}

std::optional<std::string> find_browser_in(const BrowserSearch& search, std::string_view path_env,
                                           const std::function<bool(const std::string&)>& is_executable) {
  // Command order outranks PATH order: msedge in the last directory wins over chromium in the
  // first.
  for (const std::string& cmd : search.commands)
    if (auto hit = find_on_path(cmd, path_env, is_executable)) return hit;
  for (const std::string& p : search.install_paths)
    if (!p.empty() && p.front() == '/' && is_executable(p)) return p;
  return std::nullopt;
}

std::optional<std::string> SystemBrowserLocator::find_browser() {
  const char* env = std::getenv("PATH");
  return find_browser_in(search_, env ? env : "", is_executable_file);
}

// ---- URL opener and printing ----

namespace {

// A program that never started has only the runner's own message. Otherwise the detail comes from
// the error output, or from standard output when that is blank, as in "lp ended with status 1: "
// followed by the text.
std::string failure_text(const std::string& what, const ProcessResult& r) {
  if (!r.started) return r.error;
  std::string detail = trim(safe_decode(!trim(r.err).empty() ? r.err : r.out));
  std::string text = what + (r.exited      ? " ended with status " + std::to_string(r.exit_code)
                             : r.timed_out ? " did not finish in time"
                                           : " was ended by a signal");
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

bool XdgUrlOpener::open(const std::string& url, std::string* error) {
  ProcessRequest req;
  req.program = "xdg-open";
  req.args = {url};
  // The runner takes 0 or less as no limit, so such a wait would block here until xdg-open ends.
  req.timeout_ms = wait_ms_;
  req.on_timeout = ProcessRequest::OnTimeout::detach;
  req.capture_limit = 8 * 1024;
  ProcessResult r = runner_.run(req);
  if (r.succeeded() || (r.started && r.timed_out)) return true;  // still running: the browser has it
  if (error) *error = failure_text("xdg-open", r);
  return false;
}

LpPrintAction::LpPrintAction(ProcessRunner& runner, Lookup lookup) : runner_(runner), lookup_(std::move(lookup)) {
  // An empty std::function would throw when called, so the default is put in here and both methods
  // can call it unchecked. It reads PATH anew on each call.
  if (!lookup_) lookup_ = [](std::string_view name) { return find_on_path(name); };
}

bool LpPrintAction::available() { return lookup_("lp").has_value(); }

bool LpPrintAction::print_file(const std::string& path, std::string* error) {
  // Looked up again instead of relying on an earlier available(), since lp may have been removed
  // in between.
  std::optional<std::string> lp = lookup_("lp");
  if (!lp) {
    if (error) *error = "Printing is not available: the lp command was not found.";
    return false;
  }
  ProcessRequest req;
  req.program = *lp;
  // "--" ends the options, so a path that begins with "-" is still taken as a file.
  req.args = {"--", path};
  req.timeout_ms = 30000;
  req.capture_limit = 8 * 1024;
  ProcessResult r = runner_.run(req);
  if (r.succeeded()) return true;
  if (error) *error = failure_text("lp", r);
  return false;
}

// Fails on each call, and fills in the reason only when the caller asked for one.
bool NoPagePrintAction::print_file(const std::string&, std::string* error) {
  if (error) *error = "This system has no print action for report pages.";
  return false;
}

}  // namespace vx
