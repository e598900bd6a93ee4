#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "patients/contacts.hpp"

using namespace vx;

namespace {

struct PhoneCase {
  const char* typed;
  std::optional<std::string> stored;  // nullopt: invalid
};

const PhoneCase kPhones[] = {
    // National numbers get the country code, however they are written.
    {"901234567", "+998901234567"},
    {"0901234567", "+998901234567"},
    {"00998901234567", "+998901234567"},
    {"+998 (90) 123-45-67", "+998901234567"},
    {"  +998 90 123 45 67  ", "+998901234567"},
    {"(90) 123 45 67", "+998901234567"},
    // "00" goes once; what is left is judged by its length.
    {"00901234567", "+998901234567"},
    {"000901234567", "+998901234567"},
    // Other lengths from 9 to 15 are taken as international.
    {"9012345678", "+9012345678"},
    {"+7 (912) 345-67-89", "+79123456789"},
    {"123456789012345", "+123456789012345"},
    // Too short, too long, no digits.
    {"12345678", std::nullopt},
    {"1234567890123456", std::nullopt},
    {"0012345678", std::nullopt},
    {"abc", std::nullopt},
    {"+", std::nullopt},
    // Empty and blank are the empty phone.
    {"", ""},
    {"   ", ""},
    {"\t\xC2\xA0\n", ""},  // a no-break space is white space too
};

TEST(NormalizePhone, TableOfWrittenForms) {
  for (const PhoneCase& c : kPhones) EXPECT_EQ(normalize_phone(c.typed), c.stored) << '"' << c.typed << '"';
}

TEST(NormalizePhone, AStoredPhoneStaysAsItIs) {
  for (const PhoneCase& c : kPhones) {
    if (!c.stored || c.stored->empty()) continue;
    EXPECT_EQ(normalize_phone(*c.stored), c.stored) << *c.stored;
  }
}

TEST(PhoneLinks, EveryActionsLinkAndItsWebLink) {
  struct Case {
    PhoneAction action;
    const char* key;
    const char* app;
    const char* web;
  } const cases[] = {
      {PhoneAction::telegram, "telegram", "tg://resolve?phone=998901234567", "https://t.me/+998901234567"},
      {PhoneAction::whatsapp, "whatsapp", "whatsapp://send?phone=998901234567", "https://wa.me/998901234567"},
      {PhoneAction::sms, "sms", "sms:+998901234567", ""},
      {PhoneAction::call, "call", "tel:+998901234567", ""},
  };
  for (const Case& c : cases) {
    const ContactLinks links = phone_links(c.action, "+998901234567");
    EXPECT_EQ(links.app, c.app);
    EXPECT_EQ(links.web, c.web);
    EXPECT_EQ(phone_action_key(c.action), c.key);
  }
}

TEST(PhoneLinks, WhatIsNotADigitIsEscapedIntoTheLink) {
  // Not a stored form, but nothing of it may break out of the query or the path.
  EXPECT_EQ(phone_links(PhoneAction::telegram, "+99&x=1 #").app, "tg://resolve?phone=99%26x%3D1%20%23");
  EXPECT_EQ(phone_links(PhoneAction::whatsapp, "+1/../a").web, "https://wa.me/1%2F..%2Fa");
  EXPECT_EQ(phone_links(PhoneAction::call, "+1;2").app, "tel:+1%3B2");
}

TEST(InstagramAddress, HandleFormsAndLinks) {
  struct Case {
    const char* stored;
    const char* address;
  } const cases[] = {
      {"ali.valiyev", "https://www.instagram.com/ali.valiyev/"},
      {"@ali.valiyev", "https://www.instagram.com/ali.valiyev/"},
      {"@ali.valiyev/", "https://www.instagram.com/ali.valiyev/"},
      {"  @@//ali_v//  ", "https://www.instagram.com/ali_v/"},
      // A "/" inside the handle and anything else outside the unreserved set stay in the path.
      {"ali/../x?y=1", "https://www.instagram.com/ali%2F..%2Fx%3Fy%3D1/"},
      {"ali valiyev", "https://www.instagram.com/ali%20valiyev/"},
      {"алия", "https://www.instagram.com/%D0%B0%D0%BB%D0%B8%D1%8F/"},
      // Full links are kept as written; only what no URI may carry is escaped.
      {"https://www.instagram.com/ali.valiyev/", "https://www.instagram.com/ali.valiyev/"},
      {" http://instagram.com/ali?igsh=a%20b ", "http://instagram.com/ali?igsh=a%20b"},
      {"https://instagram.com/a b\"<c>`", "https://instagram.com/a%20b%22%3Cc%3E%60"},
      // Nothing that names a profile.
      {"", ""},
      {"   ", ""},
      {"@", ""},
      {"@//", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(instagram_address(c.stored), c.address) << '"' << c.stored << '"';
}

TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("+ /?#&%"), "%2B%20%2F%3F%23%26%25");
  EXPECT_EQ(percent_encode(std::string("\x00\xFF", 2)), "%00%FF");
}

}  // namespace
