#pragma once
// A patient's phone as the workstation stores and dials it, and the links that reach the patient:
// a Telegram or WhatsApp chat, an SMS, a call, the Instagram profile. Every part taken from the
// record is percent-encoded into its link.
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// "" for an empty (or blank) value, else "+" and 9 to 15 digits: only the digits are kept, a
// leading "00" goes, and a national number (9 digits, or 10 with a leading 0) gets 998 in front.
// nullopt for an invalid phone (too few or too many digits, or none at all).
std::optional<std::string> normalize_phone(std::string_view value);

enum class PhoneAction { telegram, whatsapp, sms, call };

// The action's text key: "telegram", "whatsapp", "sms" or "call".
std::string_view phone_action_key(PhoneAction action);

// The link a phone action opens with the system's handler, and the web link opened after it
// (empty for SMS and call). `phone` is a normalised, non-empty phone.
struct ContactLinks {
  std::string app;
  std::string web;
};
ContactLinks phone_links(PhoneAction action, std::string_view phone);

// The Instagram profile address of a stored handle or link; "" when it names no profile. An
// http(s) link is kept as written, with only the characters a URI cannot carry escaped; any other
// text is a handle, without its leading "@" and its leading and trailing "/".
std::string instagram_address(std::string_view value);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string percent_encode(std::string_view text);

}  // namespace vx
