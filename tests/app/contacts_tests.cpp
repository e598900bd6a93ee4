// The contact actions of the application object: the boxes of a missing or invalid entry, the
// links handed to the opener on the background runner, and the web link that follows on a timer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"

namespace vx {
namespace {

// Records every link; those of the failing schemes are refused (no handler), "boom:" throws.
struct RecordingOpener : UrlOpener {
  // Links in the order they were asked for. A link is stored before its scheme is looked at, so
  // refused and throwing ones are listed too.
  std::vector<std::string> asked;
  std::set<std::string> failing;
  bool open(const std::string& url, std::string* error) override {
    asked.push_back(url);
    const std::string scheme = url.substr(0, url.find(':'));
    if (scheme == "boom") throw std::runtime_error("opener broke");
    if (failing.count(scheme)) {
      if (error) *error = "no handler for " + scheme;
      return false;
    }
    return true;
  }
};

using Action = void (VexalLISApp::*)(const ojson&, const MessageOwner&);

// Background tasks wait in `held` and timers wait in `sched`, so each test decides when the opener
// runs, when its answer arrives and how much time passes.
struct ContactActions : ::testing::Test, test::AppSeams {
  test::HeldTasks held;
  std::shared_ptr<RecordingOpener> urls = std::make_shared<RecordingOpener>();
  // Declared after `held`, whose address it is given in SetUp, so it is destroyed first.
  std::unique_ptr<VexalLISApp> app;

  void SetUp() override {
    set_log_echo(false);
    dir.create();
    AppDeps d = deps();
    d.background = &held;
    app = std::make_unique<VexalLISApp>(d);
    held.run_all();  // whatever the start handed off
    sched.run_due();
    // Set only after the start's own work has drained, so `asked` and the task counts reflect what
    // the test itself caused.
    app->set_url_opener(urls);
  }
  // The opener's answer reaches the window thread.
  void answer() {
    // The order matters: running the task produces the answer, and only then does the scheduler
    // have it to deliver.
    held.run_all();
    sched.run_due();
  }
  // The extra instagram entry shows that the phone actions build their links from the phone alone.
  static ojson with_phone(const char* phone) { return ojson{{"phone", phone}, {"instagram", "ignored"}}; }
  std::string card(Lang l, const char* key) { return tr(CatalogId::patient_card, l, key); }
};

TEST_F(ContactActions, ChatLinksOpenOffTheWindowThreadAndTheirWebLinkFollowsAfterTheAnswer) {
  struct Case {
    Action action;
    const char* failing;  // the scheme with no handler, or ""
    // Milliseconds from the answer to the web link: 800 after the app link opened, 50 after it was
    // refused.
    std::int64_t delay;
    const char* app_link;
    // The nine typed digits 90 123 45 67 gain the prefix 998. Only Telegram's web link puts a plus
    // before the number.
    const char* web_link;
  } const cases[] = {
      {&VexalLISApp::open_telegram, "", 800, "tg://resolve?phone=998901234567", "https://t.me/+998901234567"},
      {&VexalLISApp::open_telegram, "tg", 50, "tg://resolve?phone=998901234567", "https://t.me/+998901234567"},
      {&VexalLISApp::open_whatsapp, "", 800, "whatsapp://send?phone=998901234567", "https://wa.me/998901234567"},
      {&VexalLISApp::open_whatsapp, "whatsapp", 50, "whatsapp://send?phone=998901234567", "https://wa.me/998901234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_link + std::string(" failing: ") + c.failing);
    urls->asked.clear();
    // Replaces the whole set, so a scheme refused in the previous case is accepted again.
    urls->failing = {c.failing};
    (app.get()->*c.action)(with_phone("90 123 45 67"), {});
    // The window thread only handed the open off.
    EXPECT_TRUE(urls->asked.empty());
    ASSERT_EQ(held.tasks.size(), 1u);
    answer();
    EXPECT_EQ(urls->asked, std::vector<std::string>{c.app_link});
    // Stops one millisecond short, at 799 or 49, to pin the exact delay. The next single step must
    // fire the timer.
    sched.advance(c.delay - 1);
    EXPECT_TRUE(held.tasks.empty());
    sched.advance(1);
    // The timer does not open the web link itself; it hands it to the background runner as a
    // second task.
    ASSERT_EQ(held.run_all(), 1u);
    EXPECT_EQ(urls->asked, (std::vector<std::string>{c.app_link, c.web_link}));
    // Far beyond both delays, so a third link would show up as a held task.
    sched.advance(5000);
    EXPECT_TRUE(held.tasks.empty());
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(ContactActions, SmsAndCallOpenOneLinkAndNothingFollowsEvenWhenItFails) {
  struct Case {
    Action action;
    // The input +998 (90) 123-45-67 loses its spaces, brackets and dashes but keeps the plus,
    // unlike the chat apps' own links.
    const char* link;
  } const cases[] = {
      {&VexalLISApp::open_sms, "sms:+998901234567"},
      {&VexalLISApp::open_call, "tel:+998901234567"},
  };
  for (bool fail : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.link + std::string(fail ? " failing" : ""));
      urls->asked.clear();
      // Taking three characters works because both schemes, sms and tel, are three letters long; a
      // longer scheme would need another cut.
      urls->failing = {fail ? std::string(c.link).substr(0, 3) : std::string()};
      (app.get()->*c.action)(with_phone("+998 (90) 123-45-67"), {});
      answer();
      EXPECT_EQ(urls->asked, std::vector<std::string>{c.link});
      sched.advance(5000);
      EXPECT_TRUE(held.tasks.empty());
    }
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(ContactActions, ABlankPhoneShowsTheMissingBoxTitledWithTheAction) {
  struct Case {
    Action action;
    const char* title;
  } const cases[] = {
      {&VexalLISApp::open_telegram, "Telegram"},
      {&VexalLISApp::open_whatsapp, "WhatsApp"},
      {&VexalLISApp::open_sms, "SMS"},
      {&VexalLISApp::open_call, "Qo‘ng‘iroq"},
  };
  for (const Case& c : cases) {
    messages.boxes.clear();
    (app.get()->*c.action)(with_phone("   "), {});
    ASSERT_EQ(messages.boxes.size(), 1u);
    EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
    EXPECT_EQ(messages.last().title, c.title);
    EXPECT_EQ(messages.last().text, "Telefon raqamini kiriting.");
  }
  // A session without the entry at all reads the same.
  app->open_call(ojson::object());
  EXPECT_EQ(messages.last().text, "Telefon raqamini kiriting.");
  // No held task is run in this test, so a link handed off by one of the calls above would still
  // be waiting here. An empty `asked` alone would not show that.
  EXPECT_TRUE(held.tasks.empty());
  EXPECT_TRUE(urls->asked.empty());
}

TEST_F(ContactActions, AnInvalidPhoneShowsOnlyTheErrorBoxInTheCurrentLanguage) {
  for (Lang l : {Lang::uz, Lang::ru, Lang::en}) {
    app->set_language(std::string(language_code(l)));
    // No digits at all, then 8 digits, then 16. Nine digits are accepted elsewhere in these tests.
    for (const char* phone : {"abc", "12345678", "1234567890123456"}) {
      messages.boxes.clear();
      app->open_telegram(with_phone(phone));
      ASSERT_EQ(messages.boxes.size(), 1u) << phone;
      EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
      // The title is the phone field's label, not the action's name as in the box for a missing
      // number.
      EXPECT_EQ(messages.last().title, card(l, "phone"));
      EXPECT_EQ(messages.last().text, card(l, "invalid_phone"));
    }
  }
  // The loop ends with English, so this checks the wording itself; the comparisons above only show
  // that the box and the catalog agree.
  EXPECT_EQ(messages.last().text, "Invalid phone number.");
  EXPECT_TRUE(held.tasks.empty());
}

TEST_F(ContactActions, BoxesGoToTheParentWindowWhenOneIsGiven) {
  auto card_window = std::make_shared<test::FakeMessageSink>();
  app->open_sms(with_phone(""), card_window);
  app->open_sms(with_phone("x"), card_window);
  app->open_instagram(ojson{{"instagram", " "}}, card_window);
  // In call order: missing phone, invalid phone, missing Instagram entry. Index 1 is therefore the
  // only error among them.
  ASSERT_EQ(card_window->boxes.size(), 3u);
  EXPECT_EQ(card_window->boxes[1].kind, MessageSink::Kind::error);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ContactActions, ContactPhoneGivesTheStoredFormAndNothingForEmptyOrInvalid) {
  // The leading 0 is dropped and +998 put in front: 0901234567 becomes 901234567, then
  // +998901234567.
  EXPECT_EQ(app->contact_phone(with_phone("0901234567")), "+998901234567");
  EXPECT_EQ(app->contact_phone(ojson{{"phone", 901234567}}), "+998901234567");  // a number as stored by hand
  EXPECT_EQ(app->contact_phone(with_phone(" ")), std::nullopt);
  // Checked between the two calls because both return nullopt: a blank entry stays silent, while
  // one with characters but no usable number shows a box.
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(app->contact_phone(with_phone("---")), std::nullopt);
  EXPECT_EQ(messages.boxes.size(), 1u);
}

TEST_F(ContactActions, InstagramOpensTheProfileInTheBrowserOnly) {
  for (const auto& [stored, address] :
       {std::pair{"@ali.valiyev/", "https://www.instagram.com/ali.valiyev/"},
        std::pair{"https://www.instagram.com/ali.valiyev/?hl=ru", "https://www.instagram.com/ali.valiyev/?hl=ru"}}) {
    urls->asked.clear();
    // The bad phone would raise an error box if it were checked, and the test ends by expecting
    // none. A bare username is built into a profile address, while a full link passes unchanged,
    // query included.
    app->open_instagram(ojson{{"instagram", stored}, {"phone", "bad"}});
    answer();
    EXPECT_EQ(urls->asked, std::vector<std::string>{address});
    sched.advance(5000);
    EXPECT_TRUE(held.tasks.empty());
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(ContactActions, AnEmptyInstagramEntryShowsTheMissingBox) {
  app->set_language("ru");
  // "@/" counts as missing too, since nothing is left once the marks around a username are
  // removed.
  for (const char* stored : {"", "  ", "@/"}) {
    messages.boxes.clear();
    app->open_instagram(ojson{{"instagram", stored}});
    ASSERT_EQ(messages.boxes.size(), 1u) << stored;
    EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
    EXPECT_EQ(messages.last().title, "Instagram");
    EXPECT_EQ(messages.last().text, "Укажите Instagram username или ссылку в карточке пациента.");
  }
  EXPECT_TRUE(held.tasks.empty());
}

TEST_F(ContactActions, OpenUriReportsTheFirstAnswerAndABrokenOpenerCountsAsNotOpened) {
  std::vector<bool> answers;
  const auto note = [&](bool opened) { answers.push_back(opened); };
  app->open_uri("tel:+1", {}, note);
  app->open_uri("tel:+2", {}, note);
  EXPECT_TRUE(answers.empty());
  answer();
  // Set after the first two answers are in, so only the third tel link is refused.
  urls->failing = {"tel"};
  app->open_uri("tel:+3", {}, note);
  app->open_uri("boom:x", "https://example.org/", note);
  answer();
  // One answer per call, in call order. The last false comes from the exception, which is turned
  // into a refusal and still lets the web link follow.
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
  sched.advance(VexalLISApp::kFallbackAfterFailureMs);
  held.run_all();
  EXPECT_EQ(urls->asked.back(), "https://example.org/");
}

TEST_F(ContactActions, WithoutAnOpenerNothingOpensAndNothingBreaks) {
  app->set_url_opener(nullptr);
  // Starts as true so that a callback that is never called fails the test as well.
  bool answered = true;
  app->open_uri("tg://resolve?phone=1", "https://t.me/+1", [&](bool opened) { answered = opened; });
  answer();
  EXPECT_FALSE(answered);
  sched.advance(VexalLISApp::kFallbackAfterFailureMs);
  // The web link is still scheduled and handed off as after a refusal; its task then runs with no
  // opener to ask.
  EXPECT_EQ(held.run_all(), 1u);
  EXPECT_TRUE(urls->asked.empty());
}

TEST_F(ContactActions, AnAnswerAfterTheApplicationEndedIsDropped) {
  app->open_telegram(with_phone("901234567"));
  app.reset();
  held.run_all();  // the opener answers late
  sched.run_due();
  sched.advance(5000);
  // The task already handed off still asks the opener once, without the application. Its answer
  // must not touch the destroyed object or start the timer for the web link.
  EXPECT_EQ(urls->asked.size(), 1u);
  EXPECT_TRUE(held.tasks.empty());
  sched.clear();
}

}  // namespace
}  // namespace vx
