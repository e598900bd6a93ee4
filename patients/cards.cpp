/*
 * Reads patient cards from a JSON file and lays their text fields over sessions. A session's key
 * picks the card out of a snapshot that is reused within a stamp scope, and lay_card_over() copies
 * its fields except those that identify or structure the session. The result is either a merged
 * copy or a change in place. Read failures are caught along the way, so a broken card file leaves
 * the session's own data standing.
 */
#include "patients/cards.hpp"

#include <memory>

#include "common/file_stamp.hpp"

#include <array>
#include <cstdio>

#include "common/dates.hpp"
#include "common/json_text.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "common/log.hpp"

namespace vx {
namespace fs = std::filesystem;

// Any failure ends as an empty object, so callers can search the result without checking for
// errors.
ojson load_patient_cards(const fs::path& cards_file) {
  try {
    JsonRead r = read_json_file(cards_file);
    if (r.value && r.value->is_object()) return std::move(*r.value);
  } catch (...) {
    log_caught("reading the patient cards " + cards_file.string());
  }
  return ojson::object();
}

namespace {
// The card file as read now. Inside a stamp scope (one pass of the window's queue) it is read
// once, and again only when this thread wrote a file or its stamp changed.
std::shared_ptr<const ojson> cards_snapshot(const fs::path& cards_file) {
  struct Cached {
    std::string path;
    std::uint64_t epoch = 0;
    FileStamp stamp;
    std::shared_ptr<const ojson> cards;
  };
  // One snapshot per thread needs no lock and suits epochs that count per thread. Only the last
  // path is remembered, so alternating between two files reads each of them again.
  thread_local Cached cached;
  const std::uint64_t epoch = file_stamp_epoch();
  // Outside a scope nothing is cached and the file is read on every call.
  if (epoch == 0) return std::make_shared<const ojson>(load_patient_cards(cards_file));
  std::string path = cards_file.string();
  // Taken before the file is read: if a write falls in between, the stored stamp is the older one
  // and the next call reads again instead of keeping stale cards.
  FileStamp stamp = file_stamp(path);
  if (cached.cards && cached.epoch == epoch && cached.path == path && cached.stamp == stamp) return cached.cards;
  cached = Cached{std::move(path), epoch, stamp, std::make_shared<const ojson>(load_patient_cards(cards_file))};
  return cached.cards;
}
}  // namespace

// `key` comes first here, whereas a worklist order prefers `sample_id`, so the two keys of one
// session can differ.
std::string patient_card_key(const ojson& session) {
  return first_non_empty(
      {text_field(session, "key"), text_field(session, "sample_id"), text_field(session, "patient_id")});
}

bool is_session_structural_key(std::string_view key) {
  // Identity, times and structure belong to the intake; internal marks start with "_".
  static constexpr std::array<std::string_view, 15> keys = {
      "key",         "sample_id", "patient_id",       "source_addr",     "timestamp", "last_timestamp",
      "created_at",  "test_id",   "examination_time", "tekshiruv_vaqti", "rows",      "params",
      "attachments", "raw_items", "pending_order"};
  // An empty key counts as structural too, so a card can never write a nameless field.
  if (key.empty() || key.front() == '_') return true;
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

void lay_card_over(ojson& session, const ojson& card) {
  if (!card.is_object() || !session.is_object()) return;
  for (auto it = card.begin(); it != card.end(); ++it) {
    // An empty text is still text: a card with "phone" set to "" clears the session's phone.
    if (!it.value().is_string() || is_session_structural_key(it.key())) continue;
    session[it.key()] = it.value();
  }
}

ojson card_for_session(const ojson& session, const fs::path& cards_file) {
  std::string key = patient_card_key(session);
  if (key.empty()) return nullptr;
  const std::shared_ptr<const ojson> cards = cards_snapshot(cards_file);
  auto it = cards->find(key);
  if (it == cards->end() || !it->is_object()) return nullptr;
  // Copied out, so the result does not depend on how long the snapshot lives.
  return *it;
}

ojson session_patient_data(const ojson& session, const fs::path& cards_file) {
  ojson out = session;
  try {
    lay_card_over(out, card_for_session(session, cards_file));
  } catch (...) {
    // `out` may be partly overlaid when something throws, so the untouched session is returned
    // instead of a mixture.
    return session;
  }
  return out;
}

void apply_saved_patient_data(ojson& session, const fs::path& cards_file) {
  try {
    // The card is fetched completely before the session is touched, so a failed read changes
    // nothing.
    ojson card = card_for_session(session, cards_file);
    lay_card_over(session, card);
  } catch (...) {
    log_caught("laying the saved patient card over a session");
  }
}

std::optional<std::string> normalize_birth_date(std::string_view value) {
  if (trim_view(value).empty()) return std::string();
  const auto d = read_birth_date(value);
  if (!d) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d->day, d->month, d->year);
  return std::string(buf);
}

std::optional<std::string> birth_date_from_item(const ojson& item) {
  std::string given = first_non_empty(
      {text_field(item, "birth_date"), text_field(item, "patient_birth_date"), text_field(item, "date_of_birth")});
  // No value, as opposed to "", tells apply_card_overlay() to leave the session's present birth
  // date alone.
  if (given.empty()) return std::nullopt;
  if (auto normal = normalize_birth_date(given)) return normal;
  return given;
}

void apply_card_overlay(ojson& session, const ojson& item, const fs::path& cards_file) {
  if (!session.is_object()) return;
  // Has its own try block so that a failure over the birth date does not keep the card from being
  // applied. The card comes second, and its `birth_date`, if it has one, replaces the item's.
  try {
    if (auto bd = birth_date_from_item(item)) session["birth_date"] = *bd;
  } catch (...) {
    log_caught("taking the birth date of a received result");
  }
  apply_saved_patient_data(session, cards_file);
}

}  // namespace vx
