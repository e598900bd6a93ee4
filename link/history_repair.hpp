#pragma once
// Start-up repair of what a killed run left behind: a torn last line of the history files, a CSV
// behind the JSONL, and the temporary siblings of the stores. Runs before the replay and before
// anything writes; reads only the tails of the history files, whatever their size.
#include <cstddef>
#include <filesystem>

#include "common/data_dir.hpp"

namespace vx {

struct HistoryRepair {
  std::filesystem::path jsonl_torn;  // where a torn last JSONL line was put, empty when none
  std::filesystem::path csv_torn;    // the same for a torn last CSV row
  bool jsonl_line_closed = false;    // the last line was whole but for its line feed
  std::size_t csv_rows_added = 0;    // JSONL lines past the CSV's end, added to it
  bool csv_unmatched = false;        // the CSV's end matches none of the JSONL's last lines: left as is
};

// A last line of the JSONL without its line feed, or one that is no JSON object, goes to
// "<name>.torn-<stamp>" beside it and is cut from the file (a whole object only missing its line
// feed gets it instead); a CSV row cut short goes aside the same way. With `level_csv`, the
// JSONL lines the CSV lacks at its end are then added to it as rows. Never throws; logs what it did.
HistoryRepair repair_history_files(const DataDir& dd, bool level_csv);

// Removes the "<store>.tmp-*" siblings that an atomic write of a store left when its run was
// killed. Returns how many went.
int remove_store_temporaries(const DataDir& dd);

}  // namespace vx
