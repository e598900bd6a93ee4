#pragma once
// The older patient card file ("vexal_patient_cards.json"): one card of patient fields per session
// key. The workstation only reads it, afresh at each use. Its cards are laid over a session at
// intake (the patient workspace applied later wins) and over the copy a report or web fragment
// reads (there the card wins).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

// The whole file as an object; a missing, unreadable, non-UTF-8 or non-object file gives {}.
ojson load_patient_cards(const std::filesystem::path& cards_file);

// The session's `key`, else `sample_id`, else `patient_id`, trimmed; "" when none is set.
std::string patient_card_key(const ojson& session);

// True for the keys a card never writes: the session's identity, times and structure.
bool is_session_structural_key(std::string_view key);

// Lays the text fields of `card` over `session` (structural keys and non-text values are skipped).
// A card that is not an object changes nothing.
void lay_card_over(ojson& session, const ojson& card);

// The session's card from the file: an object, or null when there is none.
ojson card_for_session(const ojson& session, const std::filesystem::path& cards_file);

// A copy of the session with its card laid over it (the card's values win); for the report's
// patient block and the web sync fragment.
ojson session_patient_data(const ojson& session, const std::filesystem::path& cards_file);

// Copies the session's card into the session in place. Never throws.
void apply_saved_patient_data(ojson& session, const std::filesystem::path& cards_file);

// "DD.MM.YYYY" from 1990-05-07, 7.5.1990, 07/05/1990 or 07-05-1990; "" for a blank value;
// nullopt for text that fits no form or names no calendar date.
std::optional<std::string> normalize_birth_date(std::string_view value);

// The birth date an item carries (`birth_date`, else `patient_birth_date`, else `date_of_birth`),
// normalised, else as given and trimmed; nullopt when the item carries none.
std::optional<std::string> birth_date_from_item(const ojson& item);

// The card overlay step of the intake, for the session the item's lookup found: the item's birth
// date, then the card. Never throws: a card that cannot be read leaves the session as it is.
void apply_card_overlay(ojson& session, const ojson& item, const std::filesystem::path& cards_file);

}  // namespace vx
