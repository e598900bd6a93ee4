#pragma once
// The real main window over an application whose background work waits for the test and whose
// links go to a fake opener: what the window tests of links and workers share.
#include <filesystem>
#include <memory>
#include <vector>

#include "app_fixture.hpp"
#include "ui/main_window.hpp"

namespace vx::test {

struct HeldWindowSeams : AppSeams {
  HeldTasks held;
  std::shared_ptr<FakeUrlOpener> urls = std::make_shared<FakeUrlOpener>();
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<VexalLISApp> app;

  // A new window and application; the credential store's first answer is given.
  void build_window() {
    window = std::make_unique<MainWindow>(std::vector<std::filesystem::path>{tmp.path / "program"});
    AppDeps d = deps();
    d.background = &held;
    app = std::make_unique<VexalLISApp>(d, [this](VexalLISApp& a) { window->build(a); });
    held.run_all();
    sched.run_due();
    app->set_url_opener(urls);
  }
  // The application goes before the window it drives.
  ~HeldWindowSeams() {
    app.reset();
    window.reset();
  }
};

}  // namespace vx::test
