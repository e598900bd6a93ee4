// The main window's shortcut dispatcher: several features on one key fire in install order, and a
// rebuilt feature replaces its handlers instead of adding to them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui_model/shortcuts.hpp"

namespace vx {
namespace {

// Spellings of one key fold into a single form: modifiers take a fixed order, so "shift+ctrl+D"
// becomes "Ctrl+Shift+D", and in "Ctrl++" the last plus is the key, not a separator.
TEST(Shortcuts, KeysAreNormalisedAndLettersMatchAsBound) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ctrl+c", "Ctrl+C"},
      {"Ctrl+Shift+p", "Ctrl+Shift+P"},
      {"shift+ctrl+D", "Ctrl+Shift+D"},
      {"Ctrl+comma", "Ctrl+,"},
      {"Ctrl+,", "Ctrl+,"},
      {"f11", "F11"},
      {"Control+n", "Ctrl+N"},
      {"Ctrl++", "Ctrl++"},
      {"Escape", "Escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_shortcut(c.in), c.out) << c.in;

  ShortcutDispatcher d;
  int plain = 0;
  d.bind("result_list", "Ctrl+C", [&] { ++plain; });
  // Modifiers must match exactly, so the extra Shift runs nothing. The next dispatch shows that
  // the pressed key is normalised as well as the bound one.
  EXPECT_EQ(d.dispatch("Ctrl+Shift+C"), 0u);
  EXPECT_EQ(d.dispatch("ctrl+c"), 1u);
  EXPECT_EQ(plain, 1);
}

TEST(Shortcuts, SeveralFeaturesOnOneKeyRunInInstallOrderAndARebuildReplaces) {
  ShortcutDispatcher d;
  std::vector<std::string> fired;
  // The generation is captured by value because the handlers run after this lambda has returned.
  auto bind_dashboard = [&](int generation) {
    d.bind("dashboard", "F7", [&, generation] { fired.push_back("dashboard" + std::to_string(generation)); });
    d.bind("dashboard", "Ctrl+P", [&, generation] { fired.push_back("print" + std::to_string(generation)); });
  };
  d.bind("registry", "F7", [&] { fired.push_back("registry"); });
  bind_dashboard(1);
  d.bind("worklist", "Ctrl+,", [&] { fired.push_back("older"); });
  d.bind("control_center", "Ctrl+,", [&] { fired.push_back("center"); });

  EXPECT_EQ(d.dispatch("F7"), 2u);
  EXPECT_EQ(fired, (std::vector<std::string>{"registry", "dashboard1"}));

  // Three language switches rebuild the dashboard three times.
  const std::size_t handlers = d.handler_count();
  // Binding the same feature and key again keeps the handler's place, so the registry still fires
  // before dashboard4 and generations 1 to 3 are gone.
  for (int g = 2; g <= 4; ++g) bind_dashboard(g);
  EXPECT_EQ(d.handler_count(), handlers);
  fired.clear();
  d.dispatch("F7");
  d.dispatch("Ctrl+P");
  d.dispatch("Ctrl+comma");
  EXPECT_EQ(fired, (std::vector<std::string>{"registry", "dashboard4", "print4", "older", "center"}));
  EXPECT_EQ(d.features_of("F7"), (std::vector<std::string>{"registry", "dashboard"}));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"F7", "Ctrl+P", "Ctrl+,"}));

  // Ctrl+P belonged to the dashboard alone and becomes unbound, while F7 keeps its registry
  // handler.
  d.unbind_feature("dashboard");
  EXPECT_FALSE(d.bound("Ctrl+P"));
  EXPECT_EQ(d.features_of("F7"), (std::vector<std::string>{"registry"}));
}

TEST(Shortcuts, AFailingHandlerIsReportedAndTheOthersStillRun) {
  ShortcutDispatcher d;
  std::vector<std::string> errors;
  d.on_error = [&](const std::string& feature, const std::string& key, const std::string& what) {
    errors.push_back(feature + "|" + key + "|" + what);
  };
  int after = 0;
  d.bind("a", "F8", [] { throw std::runtime_error("boom"); });
  d.bind("b", "F8", [&] { ++after; });
  // The throwing handler counts as run, so the result is 2.
  EXPECT_EQ(d.dispatch("F8"), 2u);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(errors, (std::vector<std::string>{"a|F8|boom"}));
}

TEST(Shortcuts, AHandlerThatRebindsDuringDispatchIsSafeAndTakesEffectNextPress) {
  ShortcutDispatcher d;
  std::vector<int> fired;
  // A named std::function lets the handler call bind again. It goes on to use its captures after
  // bind(g + 1) has replaced it, so dispatch must keep the running handler alive.
  std::function<void(int)> bind = [&](int g) {
    d.bind("dashboard", "Ctrl+N", [&, g] {
      fired.push_back(g);
      bind(g + 1);  // the handler rebuilds its own feature
      d.bind("late", "Ctrl+N", [&] { fired.push_back(-1); });
    });
  };
  bind(1);
  d.dispatch("Ctrl+N");
  EXPECT_EQ(fired, (std::vector<int>{1}));
  d.dispatch("Ctrl+N");
  // The second press runs generation 2 and then the "late" handler, both bound during the first.
  EXPECT_EQ(fired, (std::vector<int>{1, 2, -1}));
}

}  // namespace
}  // namespace vx
