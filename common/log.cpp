#include "common/log.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "common/text.hpp"

namespace vx {
namespace {
std::mutex g_mu;
std::FILE* g_file = nullptr;
bool g_echo = true;
std::function<void(std::string_view, std::string_view)> g_observer;

void add_line(std::string& out, const std::string& stamp, std::string_view level, std::string_view msg) {
  out += '[';
  out += stamp;
  out += "] ";
  out += level;
  out += ": ";
  out += msg;
  out += '\n';
}

// `text` holds whole lines; the observer sees each message.
void write_text(const std::string& text, std::string_view level, const std::string_view* msgs, std::size_t n) {
  std::lock_guard lk(g_mu);
  if (g_file) {
    std::fwrite(text.data(), 1, text.size(), g_file);
    std::fflush(g_file);
  }
  if (g_echo) std::fwrite(text.data(), 1, text.size(), stderr);
  if (g_observer)
    for (std::size_t i = 0; i < n; ++i) g_observer(level, msgs[i]);
}

void write_line(std::string_view level, std::string_view msg) {
  std::string line;
  add_line(line, now_str(), level, msg);
  write_text(line, level, &msg, 1);
}
}  // namespace

void open_program_log(const std::filesystem::path& file) {
  std::lock_guard lk(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = std::fopen(file.c_str(), "ab");
  if (!g_file) throw std::runtime_error("cannot open log file " + file.string());
}

void close_program_log() {
  std::lock_guard lk(g_mu);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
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
  const std::string stamp = now_str();
  std::string text;
  std::vector<std::string_view> views;
  views.reserve(msgs.size());
  for (const std::string& m : msgs) {
    add_line(text, stamp, "INFO", m);
    views.emplace_back(m);
  }
  write_text(text, "INFO", views.data(), views.size());
}
void log_warning(std::string_view msg) { write_line("WARNING", msg); }
void log_error(std::string_view msg) { write_line("ERROR", msg); }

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
    std::fwrite(kLost, 1, sizeof kLost - 1, stderr);
  }
}

void log_caught(std::string_view where) noexcept { log_caught({where, " failed: "}); }

}  // namespace vx
