// The language variable as an observable value: each write schedules one follow-up 60 ms later;
// the switch stores the language and the default report title; windows that exist are reopened.
#include <gtest/gtest.h>

#include <fstream>

#include "common/manual_clock.hpp"
#include "common/prefs.hpp"
#include "test_support.hpp"
#include "ui_model/language.hpp"

namespace vx {
namespace {

// The switch holds on to the variable and the scheduler, so both are declared before it: they
// exist when it is built and outlive it at teardown. Time moves only when a test advances the
// scheduler, which makes every delay exact.
struct LanguageFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  ManualScheduler sched{clock};
  std::string var = "uz";
  std::filesystem::path prefs_file() const { return dir.path / "vexal_dudovaziva_prefs.json"; }
  // Held by pointer so that a test can replace the switch or destroy it while its timers are still
  // pending.
  std::unique_ptr<LanguageSwitch> sw = std::make_unique<LanguageSwitch>(var, sched, prefs_file());
  std::vector<std::string> events;

  // Only the walk hook is set here, and it records the language it is handed. A test that builds a
  // new switch has to call this again, since the hook belongs to the switch object.
  void SetUp() override {
    sw->walk = [this](Lang l) { events.push_back("walk:" + std::string(language_code(l))); };
  }
  ojson prefs() const { return read_prefs(prefs_file()); }
};

// Writes are not merged: two writes give two follow-ups. Each reads the variable when it runs, not
// when it was scheduled, so the first one also walks with "en" although it came from writing "ru".
TEST_F(LanguageFixture, EveryWriteSchedulesOneFollowUpSixtyMillisecondsLater) {
  sw->write("ru");
  sw->write("en");  // the box writes, then the switch writes again
  sched.advance(59);
  EXPECT_TRUE(events.empty());
  sched.advance(1);
  EXPECT_EQ(events, (std::vector<std::string>{"walk:en", "walk:en"}));
  EXPECT_EQ(sw->follow_ups_run, 2);
}

// The picked code is lower-cased, and a code outside the known ones becomes "uz". A stored title
// that is missing, blank or a default wording in some language is replaced by the default of the
// new language; a title of the clinic's own, such as "Klinika X natijalari", stays.
TEST_F(LanguageFixture, SwitchNormalisesTheCodeAndStoresLanguageAndDefaultTitle) {
  struct Case {
    const char* picked;
    const char* stored_title;  // nullptr: none stored
    const char* code;
    const char* title;
  } cases[] = {
      {"EN", "Laboratoriya natijalari", "en", "Laboratory examination results"},
      {"en", "", "en", "Laboratory examination results"},
      {"en", nullptr, "en", "Laboratory examination results"},
      {"uz", "Laboratory examination results", "uz", "Laboratoriya tekshiruvi natijalari"},
      {"RU", "  Laboratory results ", "ru", "Результаты лабораторного исследования"},
      {"ru", "Klinika X natijalari", "ru", "Klinika X natijalari"},
      {"ru", "   ", "ru", "Результаты лабораторного исследования"},  // empty once stripped
      {"de", "Laboratory results", "uz", "Laboratoriya tekshiruvi natijalari"},
      {"", "Laboratory results", "uz", "Laboratoriya tekshiruvi natijalari"},
  };
  for (const auto& c : cases) {
    ojson p = ojson::object();
    // A null pointer leaves the key out altogether, which is a different input from storing an
    // empty title.
    if (c.stored_title) p["document_title"] = c.stored_title;
    // An unrelated key, there to show that the switch updates the preferences and does not replace
    // them.
    p["clinic_name"] = "Mine";
    save_prefs(prefs_file(), p);
    int rebuilt = 0;
    // The counter belongs to one turn of the loop, so the hook is set again each time and must
    // count exactly one rebuild per switch.
    sw->rebuild_dashboard = [&] { ++rebuilt; };
    sw->set_language(c.picked);
    EXPECT_EQ(var, c.code) << c.picked;
    ojson after = prefs();
    EXPECT_EQ(after["language"], c.code) << c.picked;
    EXPECT_EQ(after["document_title"], c.title) << c.picked;
    EXPECT_EQ(after["clinic_name"], "Mine");
    EXPECT_EQ(rebuilt, 1);
  }
}

// The write is at 0 and the follow-up at 60, where the walk runs and then the windows close. The
// registry returns 80 ms after that, at 140, and the cards 90 ms after it, at 150, in the order
// their keys were handed over.
TEST_F(LanguageFixture, FollowUpReopensTheRegistryAndTheCardsWhereTheyExist) {
  bool registry_open = true;
  std::vector<std::string> cards = {"S1", "S2"};
  // The return value tells the switch whether a registry was open, and so whether to open one
  // again.
  sw->close_registry = [&] {
    events.push_back("close registry");
    bool was = registry_open;
    registry_open = false;
    return was;
  };
  sw->open_registry = [&] { events.push_back("open registry@" + std::to_string(clock.monotonic_ms())); };
  // Hands the keys to the switch and leaves the list empty, so the same cards cannot be reported
  // as open a second time.
  sw->close_cards = [&] {
    events.push_back("close cards");
    return std::exchange(cards, {});
  };
  sw->open_card = [&](const std::string& key) {
    events.push_back("open " + key + "@" + std::to_string(clock.monotonic_ms()));
  };
  sw->write("ru");
  sched.advance(200);
  EXPECT_EQ(events, (std::vector<std::string>{"walk:ru", "close registry", "close cards", "open registry@140",
                                              "open S1@150", "open S2@150"}));
}

TEST_F(LanguageFixture, AWindowAskedForDuringASwitchWaitsUntilTheRegistryAndTheCardsAreBack) {
  int registry_closes = 0;
  // The later switch in this test gets false here and an empty card list, so it has nothing to
  // reopen.
  sw->close_registry = [&] { return ++registry_closes == 1; };  // open at the first switch only
  sw->open_registry = [&] { events.push_back("open registry@" + std::to_string(clock.monotonic_ms())); };
  std::vector<std::string> cards = {"S1", "S2"};
  sw->close_cards = [&] { return std::exchange(cards, {}); };
  sw->open_card = [&](const std::string& key) {
    events.push_back("open " + key + "@" + std::to_string(clock.monotonic_ms()));
    // Thrown after the event is recorded, from the last card, so the waiting callbacks must run
    // even though the final step of the reopening failed.
    if (key == "S2") throw std::runtime_error("card build failed");  // a failed reopen still ends the wait
  };
  auto notice = [&](const char* what) {
    return [this, what] { events.push_back(std::string(what) + "@" + std::to_string(clock.monotonic_ms())); };
  };
  EXPECT_FALSE(sw->settling());
  // With no switch under way the callback runs inside the call itself, without a timer.
  sw->when_settled(notice("at once"));
  EXPECT_EQ(events.back(), "at once@0");

  sw->write("ru");
  // Waiting starts with the write, not with the closing of the windows: this callback is held
  // although the follow-up has not run yet.
  sw->when_settled(notice("before the follow-up"));
  sched.advance(60);  // the follow-up: the windows are closed
  EXPECT_TRUE(sw->settling());
  sw->when_settled(notice("in the gap"));
  // The clock now stands at 140, between the registry's return and the cards at 150. The next
  // advance takes it to 160, past both.
  sched.advance(80);
  EXPECT_TRUE(sw->settling());  // the registry is back, the cards not yet
  sched.advance(20);
  EXPECT_FALSE(sw->settling());
  EXPECT_EQ(events, (std::vector<std::string>{"at once@0", "walk:ru", "open registry@140", "open S1@150", "open S2@150",
                                              "before the follow-up@150", "in the gap@150"}));

  // A switch with nothing to reopen settles with its follow-up.
  events.clear();
  // Written at 160, so the follow-up falls at 220. No window was closed, and the callback runs
  // right then instead of after the reopening delays.
  sw->write("en");
  sw->when_settled(notice("after"));
  sched.advance(60);
  EXPECT_FALSE(sw->settling());
  EXPECT_EQ(events, (std::vector<std::string>{"walk:en", "after@220"}));
}

// The walk throws before the windows are handled, yet the registry must still close and come back
// at 60 + 80 = 140. The card hooks are left unset and are passed over.
TEST_F(LanguageFixture, WindowsThatDoNotExistAreSkippedAndAFailingWalkEndsOnlyTheWalk) {
  sw->walk = [](Lang) { throw std::runtime_error("widget gone"); };
  bool reopened = false;
  sw->close_registry = [] { return true; };
  sw->open_registry = [&] { reopened = true; };
  sw->write("en");
  sched.advance(60 + 80);
  EXPECT_TRUE(reopened);

  // Shares the variable and the scheduler with the fixture's switch. The follow-up is counted even
  // when it finds no hook to call, and no timer may be left behind.
  LanguageSwitch bare(var, sched, prefs_file());  // no hooks at all
  bare.write("ru");
  sched.advance(500);
  EXPECT_EQ(bare.follow_ups_run, 1);
  EXPECT_EQ(sched.pending(), 0u);
}

TEST_F(LanguageFixture, AFailedPreferencesSaveEndsTheSwitchWithTheVariableAlreadyWritten) {
  // A regular file takes the folder's place, so no path beneath it can be created, whatever rights
  // the test runs with.
  std::ofstream(dir.path / "blocker") << "a file where the folder should be";
  sw = std::make_unique<LanguageSwitch>(var, sched, dir.path / "blocker" / "prefs.json");
  // The new switch has no hooks yet; without this the walk at the end would leave no event.
  SetUp();
  int rebuilt = 0, profiles = 0;
  sw->rebuild_dashboard = [&] { ++rebuilt; };
  sw->reapply_profiles = [&] { ++profiles; };
  // The order inside the switch matters: the variable is written first, then the preferences are
  // saved, and only after that come the dashboard and the profiles. The exception leaves the last
  // two undone.
  EXPECT_ANY_THROW(sw->set_language("ru"));
  EXPECT_EQ(var, "ru");
  EXPECT_EQ(rebuilt, 0);
  EXPECT_EQ(profiles, 0);
  // The write scheduled its follow-up before the save failed, and the exception does not take it
  // back.
  sched.advance(60);
  EXPECT_EQ(events, (std::vector<std::string>{"walk:ru"}));  // lookups and the walk use the new code
}

TEST_F(LanguageFixture, FirstWalkRunsOnce160MillisecondsAfterTheBuildStep) {
  // Assigned directly, not through the switch's write, so no follow-up is scheduled and the first
  // walk is the only timer.
  var = "RU";  // as stored; lookups lower-case it
  sw->schedule_first_walk();
  sched.advance(159);
  EXPECT_TRUE(events.empty());
  sched.advance(1);
  EXPECT_EQ(events, (std::vector<std::string>{"walk:ru"}));
  sched.advance(1000);
  EXPECT_EQ(events.size(), 1u);
}

// The scheduler outlives the switch, so a timer left in it would run against a destroyed object.
TEST_F(LanguageFixture, DestroyingTheSwitchCancelsItsPendingTimers) {
  sw->write("en");
  sw.reset();
  sched.advance(1000);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace vx
