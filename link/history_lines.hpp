#pragma once
// Reading the results history back at start-up: which lines of "vexal_results.jsonl" make the
// sessions again, one line at a time, without holding the file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

// The session a history line's item files into, by the grouping rule (sample id, else patient id,
// else the source address joined with the message control id, else with the line's time stamp);
// nothing when the line is no JSON object or its key would be made of the time of grouping, which
// no later line can share.
std::optional<std::string> history_line_key(std::string_view line);

// The line with every byte sequence that is not valid UTF-8 dropped; `scratch` holds the text
// when something was dropped, else the line itself is returned.
std::string_view drop_invalid_utf8(std::string_view line, std::string& scratch);

// A history line as a record: true and `out` set when the line is a JSON object. The lines the
// history writer makes (one flat object of texts) are read directly; any other line through the
// general parser.
bool parse_history_line(std::string_view line, ojson& out);

// How many windows of lines before the newest are looked through for their sessions' earlier lines.
inline constexpr std::size_t kEarlierLookBack = 3;

struct HistoryLinesOutcome {
  bool read = false;        // the file could be read
  std::size_t window = 0;   // lines among the newest `window_lines`
  std::size_t earlier = 0;  // lines before them that belong to one of their sessions
};

// Calls `fn` with the lines to replay, oldest first: the newest `window_lines` lines and, before
// them, the earlier lines whose session one of those lines belongs to, so that a session comes
// back with its older rows. Of those earlier lines at most `window_lines` are taken, the newest,
// and they are looked for only among the `kEarlierLookBack` x `window_lines` lines before the
// window: an analyzer whose sample ids start again every day would otherwise bring back its whole
// history under the reused ids, and a start would read every line ever stored. Lines end at LF
// only; invalid UTF-8 is dropped before `fn` sees a line.
// Only the keys of the newest lines, the offsets of the earlier lines taken and one block of the
// file are held at a time.
HistoryLinesOutcome for_each_replay_line(const std::filesystem::path& file, std::size_t window_lines,
                                         const std::function<void(std::string_view line)>& fn);

// The same lines as records, oldest first, each that is a JSON object (parse_history_line); the
// others are passed over. The file is read and its lines parsed on a reader thread of its own, a
// few batches ahead of `fn`, which runs on the calling thread. `ahead`, when given, sees each
// record on the reader thread first (work that needs nothing of the caller's state); an exception
// from it passes that record on all the same. An exception from `fn` stops the reader and comes
// out of this call.
HistoryLinesOutcome for_each_replay_record(const std::filesystem::path& file, std::size_t window_lines,
                                           const std::function<void(ojson&& record)>& fn,
                                           const std::function<void(const ojson& record)>& ahead = {});
// As above, with `prepare` run on the reader thread for each record, after `ahead`, and what it
// gives handed to `fn` beside the record (null when it threw): memory the caller fills for the
// record is made, and first touched, there instead of on the calling thread.
HistoryLinesOutcome for_each_replay_record(const std::filesystem::path& file, std::size_t window_lines,
                                           const std::function<void(ojson&& record, ojson&& prepared)>& fn,
                                           const std::function<void(const ojson& record)>& ahead,
                                           const std::function<ojson(const ojson& record)>& prepare);

}  // namespace vx
