/*
 * Builds stamped lines and sends them to a rotating file and to stderr, folding runs of one line
 * into a count. The logging calls meet in write_lines, which holds one mutex while it compares,
 * formats, emits and tells the observer. The count of a run stays pending until a different line
 * or a close writes it. Without an open file, lines still reach stderr while the echo is on.
 */
#include "common/log.hpp"

#include <cstdio>
#include <memory>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/rotating_file_sink.h>

#include "common/text.hpp"

namespace vx {
namespace {
// Five older files are kept ("vexal_lis_server.1.log", ...), so a flood or months of running
// never fill the disk with the log.
constexpr std::size_t kLogFilesKept = 5;

std::mutex g_mu;
// The _st sink does no locking of its own.
std::shared_ptr<spdlog::sinks::rotating_file_sink_st> g_file;  // under g_mu
bool g_echo = true;
std::function<void(std::string_view, std::string_view)> g_observer;
// The last line written, so a line that comes again and again is counted rather than written.
std::string g_last_level, g_last_msg;
std::size_t g_repeats = 0;

void add_line(std::string& out, const std::string& stamp, std::string_view level, std::string_view msg) {
  out += '[';
  out += stamp;
  out += "] ";
  out += level;
  out += ": ";
  out += msg;
  out += '\n';
}

// Under g_mu: `text` is whole lines.
void emit(const std::string& text) {
  if (text.empty()) return;
  if (g_file) {
    try {
      std::string_view rest(text);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        g_file->log(spdlog::details::log_msg("vexal-lis", spdlog::level::info,
                                             spdlog::string_view_t(line.data(), line.size())));
        // Without the npos case, end + 1 would wrap to 0 and the loop would never finish on a last
        // line lacking its newline.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
      g_file->flush();
    } catch (const std::exception&) {
      // A log line that cannot be written (a full disk) costs that line only.
    }
  }
  if (g_echo) std::fwrite(text.data(), 1, text.size(), stderr);
}

// Under g_mu: the count of a repeated line, once another line comes or the log closes.
void add_repeats(std::string& out, const std::string& stamp) {
  if (g_repeats == 0) return;
  add_line(out, stamp, g_last_level, "(the line above came " + std::to_string(g_repeats) + " more times)");
  g_repeats = 0;
}

// For A, A, A, B the first A is written, g_repeats reaches 2, and B first brings out "came 2 more
// times" with A's level and B's stamp. One lock spans the batch, so no other thread's line falls
// between its lines.
void write_lines(const std::string& stamp, std::string_view level, const std::string_view* msgs, std::size_t n) {
  std::lock_guard lk(g_mu);
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (level == g_last_level && msgs[i] == g_last_msg) {
      ++g_repeats;
      continue;
    }
    add_repeats(text, stamp);
    add_line(text, stamp, level, msgs[i]);
    // Copied, since the caller's views may end with this call.
    g_last_level.assign(level);
    g_last_msg.assign(msgs[i]);
  }
  emit(text);
  // Repeats that were only counted are reported here too. g_mu is still held and is not recursive,
  // so an observer must not log or replace itself.
  if (g_observer)
    for (std::size_t i = 0; i < n; ++i) g_observer(level, msgs[i]);
}

void write_line(std::string_view level, std::string_view msg) { write_lines(now_str(), level, &msg, 1); }

// Needs g_mu held. The pending count goes out before the file is let go, and forgetting the last
// line means the next one is written even if it is the same.
void close_locked() {
  std::string text;
  add_repeats(text, now_str());
  emit(text);
  g_file.reset();
  g_last_level.clear();
  g_last_msg.clear();
}
}  // namespace

void open_program_log(const std::filesystem::path& file, std::size_t max_bytes) {
  std::lock_guard lk(g_mu);
  close_locked();
  try {
    g_file = std::make_shared<spdlog::sinks::rotating_file_sink_st>(file.string(), max_bytes, kLogFilesKept);
    // Lines arrive already stamped, so the sink adds only the line end.
    g_file->set_pattern("%v");
  } catch (const std::exception& e) {
    g_file.reset();
    throw std::runtime_error("cannot open log file " + file.string() + ": " + e.what());
  }
}

void close_program_log() {
  std::lock_guard lk(g_mu);
  close_locked();
}

void set_log_echo(bool to_stderr) {
  std::lock_guard lk(g_mu);
  g_echo = to_stderr;
}

void set_log_observer(std::function<void(std::string_view, std::string_view)> fn) {
  std::lock_guard lk(g_mu);
  g_observer = std::move(fn);
}

void log_info(std::string_view msg) { write_line("INFO", msg); }
void log_info_lines(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return;
  std::vector<std::string_view> views(msgs.begin(), msgs.end());
  write_lines(now_str(), "INFO", views.data(), views.size());
}
void log_warning(std::string_view msg) { write_line("WARNING", msg); }
void log_error(std::string_view msg) { write_line("ERROR", msg); }

// A bare throw with no exception in flight ends the program, hence the catch block rule. The inner
// try turns the exception into text; the outer one catches failures of building or logging the
// line, such as running out of memory.
void log_caught(std::initializer_list<std::string_view> where) noexcept {
  try {
    std::string line;
    for (std::string_view part : where) line += part;
    try {
      throw;
    } catch (const std::exception& e) {
      line += e.what();
    } catch (...) {
      line += "unknown error";
    }
    log_error(line);
  } catch (...) {
    static constexpr char kLost[] = "vexal-lis: an error line could not be logged\n";
    // Writes a fixed array, so nothing is allocated; the - 1 leaves out the closing zero byte.
    std::fwrite(kLost, 1, sizeof kLost - 1, stderr);
  }
}

void log_caught(std::string_view where) noexcept { log_caught({where, " failed: "}); }

}  // namespace vx
