#pragma once
// The received records a session keeps under "raw_items". Sessions hold the day's results, and a
// record as parsed costs several times its text, so the records are held packed and unpacked where
// they are read. Every reader and writer of the list goes through here; a list of plain records
// (a session made by hand) reads the same.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::string_view kRawItemsKey = "raw_items";

// The packed form of a record: equal records of the same value types pack to the same bytes, and
// unpacking gives the record back as it was (keys, their order, values and their types).
using PackedRecord = std::vector<std::uint8_t>;
PackedRecord pack_record(const ojson& record);
ojson unpack_record(const std::uint8_t* data, std::size_t size);

std::size_t raw_item_count(const ojson& session);
// The i-th kept record; null when there is none.
ojson raw_item(const ojson& session, std::size_t i);
// The newest kept record; null when there is none.
ojson last_raw_item(const ojson& session);
// fn(record) for every kept record, oldest first.
void for_each_raw_item(const ojson& session, const std::function<void(const ojson&)>& fn);
// How a packed list grows when a record does not fit. `tight`: by an eighth, since a day's sessions
// hold many lists and a doubled one sits half empty. `doubling`: for a burst that appends to each
// list many times (the history replay); trim_raw_items gives the list its size at the burst's end.
enum class RawItemsGrowth { tight, doubling };
// Keeps a record at the end. `list` is the session's "raw_items" value: the records packed one
// after another in one binary value, so a record costs its bytes and no block of its own. A list
// of plain records becomes one so, with its records first.
void append_raw_item(ojson& list, const ojson& record, RawItemsGrowth growth = RawItemsGrowth::tight);
// The packed list's room cut to its records (a list of plain records is left as it is).
void trim_raw_items(ojson& list);
// True when the session keeps a record equal to the one `packed` was made of.
bool session_holds_packed_item(const ojson& session, const PackedRecord& packed);

// The session with its kept records unpacked, a list of records: what goes into a file or a message.
ojson session_for_writing(const ojson& session);

}  // namespace vx
