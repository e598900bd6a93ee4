#pragma once
// The program log "vexal-lis": one file in the data directory's logs folder, echoed to stderr,
// each line "[%Y-%m-%d %H:%M:%S] LEVEL: message", INFO and above.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Opens the log file for appending; throws std::runtime_error when it cannot be opened. Past
// `max_bytes` the file turns over ("name.1.ext" the newest older one), five older files kept. A
// line that comes again right after itself is counted and written once with its count.
void open_program_log(const std::filesystem::path& file, std::size_t max_bytes = 10u * 1024u * 1024u);
void close_program_log();
void set_log_echo(bool to_stderr);  // tests keep the console quiet

void log_info(std::string_view msg);
// Several INFO lines in one write to the file and one to stderr, in their order.
void log_info_lines(const std::vector<std::string>& msgs);
void log_warning(std::string_view msg);
void log_error(std::string_view msg);
// Inside a catch block only: logs one error line, the parts of `where` followed by what the
// exception being handled says ("unknown error" when it is no std::exception). Never throws: when
// even that line cannot be made, a fixed line goes to stderr.
void log_caught(std::initializer_list<std::string_view> where) noexcept;
// The same as "<where> failed: <what>".
void log_caught(std::string_view where) noexcept;

// Observes every line written (tests); nullptr removes it.
void set_log_observer(std::function<void(std::string_view level, std::string_view msg)> fn);

}  // namespace vx
