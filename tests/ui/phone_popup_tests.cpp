// The dashboard's phone popup on a real main window: each button opens its link for the phone the
// popup showed, off the window thread, and closes the popup.
#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog_catcher.hpp"
#include "held_window.hpp"
#include "app_test_access.hpp"
#include "ui/main_window.hpp"

namespace vx {
namespace {

struct PhonePopup : ::testing::Test, test::HeldWindowSeams {
  void SetUp() override {
    dir.create();
    build_window();
  }
  void add_session(const std::string& key, const ojson& phone) {
    AppTestAccess::sessions(*app).emplace(key, ojson{{"key", key},
                                                     {"patient_name", "Aliyev Anvar"},
                                                     {"phone", phone},
                                                     {"last_timestamp", "2026-01-10 09:00:00"},
                                                     {"rows", ojson::array()}});
  }
  QToolButton* button(const QString& text) {
    if (!window->phone_popup()) return nullptr;
    for (QToolButton* b : window->phone_popup()->findChildren<QToolButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
};

TEST_F(PhonePopup, EachButtonOpensItsLinkForThePhoneShownAndClosesThePopup) {
  add_session("S1", "+998 (90) 123-45-67");
  const std::pair<QString, const char*> cases[] = {
      {QStringLiteral("Telegram"), "tg://resolve?phone=998901234567"},
      {QStringLiteral("WhatsApp"), "whatsapp://send?phone=998901234567"},
      {QStringLiteral("SMS"), "sms:+998901234567"},
      {QStringLiteral("Qo‘ng‘iroq"), "tel:+998901234567"},
  };
  for (const auto& [text, link] : cases) {
    urls->opened.clear();
    window->open_phone_popup("S1", QPoint(400, 300));
    QToolButton* b = button(text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    b->click();
    QApplication::processEvents();
    EXPECT_EQ(window->phone_popup(), nullptr);
    EXPECT_TRUE(urls->opened.empty());  // handed to the background runner, not opened here
    held.run_all();
    sched.run_due();
    EXPECT_EQ(urls->opened, std::vector<std::string>{link});
  }
  EXPECT_TRUE(messages.empty());
}

// The action runs while the popup is still open, so its box comes over the popup; the popup
// closes after it.
TEST_F(PhonePopup, AnInvalidPhoneShowsTheErrorBoxOverThePopupAndOpensNothing) {
  add_session("S1", "12-34");
  window->open_phone_popup("S1", QPoint(400, 300));
  QWidget* popup = window->phone_popup();
  ASSERT_NE(button(QStringLiteral("Telegram")), nullptr);
  // The session goes while the popup is open: the button still acts on the session it showed.
  AppTestAccess::sessions(*app).erase("S1");
  DialogCatcher dialogs;
  button(QStringLiteral("Telegram"))->click();
  QApplication::processEvents();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].parent, popup);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Telefon raqami noto‘g‘ri."));
  EXPECT_EQ(window->phone_popup(), nullptr);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(held.tasks.empty());
}

}  // namespace
}  // namespace vx
