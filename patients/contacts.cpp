/*
 * Turns typed contact details into phone numbers in one form and into links that open a messenger,
 * a call or a profile page. normalize_phone() produces the "+digits" form, which phone_links()
 * accepts with or without its plus. Text that goes into a link as a value is percent-encoded,
 * while a full web address only has the bytes escaped that may not stand in a URI.
 */
#include "patients/contacts.hpp"

#include <cstddef>
#include <cstdint>

#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace vx {

namespace {

constexpr std::string_view kTelegramWeb = "https://t.me";
constexpr std::string_view kWhatsAppWeb = "https://wa.me";
constexpr std::string_view kInstagramWeb = "https://www.instagram.com";

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned so that both halves index kHex within 0 to 15: 0xD0 gives 13 and 0,
// written "%D0".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Printable ASCII that may stand in a URI as it is (reserved characters and "%" included).
bool may_stay_in_uri(unsigned char c) {
  // Drops controls, the space and every byte from 0x7F up, so non-ASCII text is escaped byte by
  // byte. "%" passes, which keeps an existing "%20" from becoming "%2520".
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return false;
    default: return true;
  }
}

// Stripped of Unicode white space at both ends, as the card's fields are read.
std::string_view strip_white(std::string_view s) {
  // `begin` at the size means that no visible character was found yet. `end` is set after the
  // whole character, so a multi-byte one at the end is not split. " a b " gives 1 and 4, hence "a
  // b"; white space alone leaves begin above end and returns an empty view.
  std::size_t i = 0, begin = s.size(), end = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_unicode_white(next_utf8(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view without_plus(std::string_view phone) {
  if (!phone.empty() && phone.front() == '+') phone.remove_prefix(1);
  return phone;
}

}  // namespace

std::optional<std::string> normalize_phone(std::string_view value) {
  const std::string_view text = strip_white(value);
  // Blank input is a valid empty phone, distinct from nullopt, which means that the text is no
  // usable number.
  if (text.empty()) return std::string();
  std::string digits = digits_of(text);
  // The international prefix must go before the lengths are judged, since they decide whether
  // "998" is added. "0901234567" has ten digits with a leading 0 and becomes "998901234567", and
  // the nine digits "901234567" give the same.
  if (digits.starts_with("00")) digits.erase(0, 2);
  if (digits.size() == 10 && digits.front() == '0')
    digits.replace(0, 1, "998");
  else if (digits.size() == 9)
    digits.insert(0, "998");
  // Nine digits have already grown to twelve above, so the shortest number that gets through has
  // ten.
  if (digits.size() < 9 || digits.size() > 15) return std::nullopt;
  return "+" + digits;
}

std::string_view phone_action_key(PhoneAction action) {
  switch (action) {
    case PhoneAction::telegram: return "telegram";
    case PhoneAction::whatsapp: return "whatsapp";
    case PhoneAction::sms: return "sms";
    case PhoneAction::call: return "call";
  }
  // Reached only by a value outside the enumerators, which is treated as a call.
  return "call";
}

ContactLinks phone_links(PhoneAction action, std::string_view phone) {
  // The plus is removed once here and written back by the link forms that need it, so "+998" and
  // "998" give equal links. SMS and call have no web address, and their second link stays empty.
  const std::string digits = percent_encode(without_plus(phone));
  switch (action) {
    case PhoneAction::telegram: return {"tg://resolve?phone=" + digits, std::string(kTelegramWeb) + "/+" + digits};
    case PhoneAction::whatsapp: return {"whatsapp://send?phone=" + digits, std::string(kWhatsAppWeb) + "/" + digits};
    case PhoneAction::sms: return {"sms:+" + digits, {}};
    case PhoneAction::call: return {"tel:+" + digits, {}};
  }
  return {};
}

std::string instagram_address(std::string_view value) {
  const std::string_view text = strip_white(value);
  // Only these lower-case prefixes mark a full address; other text is taken as a handle.
  if (text.starts_with("http://") || text.starts_with("https://")) {
    std::string out;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (may_stay_in_uri(b))
        out += c;
      else
        append_escaped(out, b);
    }
    return out;
  }
  // Leading "@" signs, then slashes at both ends, are removed, so "@lab/" becomes "lab". Text made
  // only of such marks gives an empty result instead of a link to the bare site.
  std::string_view handle = text;
  while (!handle.empty() && handle.front() == '@') handle.remove_prefix(1);
  while (!handle.empty() && handle.front() == '/') handle.remove_prefix(1);
  while (!handle.empty() && handle.back() == '/') handle.remove_suffix(1);
  if (handle.empty()) return {};
  return std::string(kInstagramWeb) + "/" + percent_encode(handle) + "/";
}

// Meant for a single value, not a whole address: "/" becomes "%2F" and "%" becomes "%25", so
// encoding a text twice changes it again.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_unreserved(b))
      out += c;
    else
      append_escaped(out, b);
  }
  return out;
}

}  // namespace vx
