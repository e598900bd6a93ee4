#pragma once
// The received records a session keeps under "raw_items". Sessions hold the day's results, and a
// record as parsed costs several times its text, so each is held packed (one binary value in the
// list) and unpacked where it is read. Every reader and writer of the list goes through here; a
// list of plain records (a session made by hand) reads the same.
#include <cstddef>
#include <cstdint>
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

// One element of the list as the record it stands for.
ojson raw_item_record(const ojson& element);

std::size_t raw_item_count(const ojson& session);
// The i-th kept record; null when there is none.
ojson raw_item(const ojson& session, std::size_t i);
// The newest kept record; null when there is none.
ojson last_raw_item(const ojson& session);
// fn(const ojson& record) for every kept record, oldest first.
template <class F>
void for_each_raw_item(const ojson& session, F&& fn);
// Keeps a record at the end of the list, packed. `list` is the session's "raw_items" value
// (made a list when it is not one).
void append_raw_item(ojson& list, const ojson& record);
// The same in two steps: the list's element for the record, then its place at the end.
ojson packed_raw_item(const ojson& record);
void append_packed_raw_item(ojson& list, ojson&& element);
// True when the session keeps a record equal to the one `packed` was made of.
bool session_holds_packed_item(const ojson& session, const PackedRecord& packed);

// The session with its kept records unpacked: what goes into a file or a message.
ojson session_for_writing(const ojson& session);

// ---------------------------------------------------------------- inline

namespace raw_items_detail {
const ojson* list_of(const ojson& session);
}

template <class F>
void for_each_raw_item(const ojson& session, F&& fn) {
  const ojson* list = raw_items_detail::list_of(session);
  if (!list) return;
  for (const ojson& element : *list) {
    const ojson record = raw_item_record(element);
    fn(record);
  }
}

}  // namespace vx
