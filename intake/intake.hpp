#pragma once
// The result intake steps owned by the session layer: grouping an item into its session,
// attachment de-duplication by content, and the per-session test id, examination time and images.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/records.hpp"
#include "common/sessions.hpp"

namespace vx {

// What grouping updates besides the sessions: values only; the window makes its texts of them.
struct IntakeCounters {
  long long& result_count;
  std::string& protocol;  // of the last counted item; empty when it named none
  std::vector<std::string>& result_param_columns;
};

// How the lists grouping appends to (rows, params, raw items) grow. `per_item`: by what the item
// needs, or for raw items by an eighth: the live intake rebuilds a session's lists after each
// item, and a day's sessions hold many. `bulk`: geometrically, for a burst that appends to each
// session many times before anything rebuilds them (the history replay); the burst ends with
// trim_grouped_lists over its sessions.
enum class GroupingGrowth { per_item, bulk };

// `add_result_v20`: files the item into its session as a row, and keeps the item among the
// session's raw items (packed, common/raw_items); returns the session key.
// `row_room`, when it is what prepared_row_room made, holds the item's row instead of a record
// allocated here.
std::string group_result_item(SessionMap& sessions, const ojson& item, IntakeCounters counters,
                              bool print_wbc_rbc_plt_messages, GroupingGrowth growth = GroupingGrowth::per_item,
                              ojson* row_room = nullptr);
// An empty record with a row's room, its memory touched: made on another thread ahead of grouping
// (the history reader's), the largest block of a row is allocated and faulted in there.
ojson prepared_row_room();
// The room a bulk grouping left in the session's rows and raw items given back. Params are left:
// a record's entries would be copied over, not moved.
void trim_grouped_lists(ojson& session);

// What a pass over every session saw last: only sessions changed since then are visited, unless a
// folder holding their files changed (a file added or removed), which makes the pass visit all.
// Attachment files are created once and never rewritten, so a folder's time shows every change.
// A visited session whose file list is the one the pass last left there skips the file work.
struct SessionPassMemo {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Mark {
    std::uint64_t serial = 0;      // the session's serial (0: none yet)
    std::uint64_t generation = 0;  // the session's generation when last seen
    std::uint64_t file_list = 0;   // signature of its paths as its last file work left them
    std::uint64_t rows = 0;        // the rows' part of the signature when last seen
  };
  std::uint64_t seen_clock = 0;
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> dir_times;
  std::vector<Mark> marks;  // by session slot
};

// `add_result_v24`: every session keeps the first attachment of each content.
void dedupe_attachments_by_hash(SessionMap& sessions, bool dedupe_on, SessionPassMemo* memo = nullptr);
// `add_result_v25`: every session gets test id, examination time and only its unique images when it has any.
void stamp_examination_and_images(SessionMap& sessions, SessionPassMemo* memo = nullptr);

}  // namespace vx
