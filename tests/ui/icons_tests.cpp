// The icons shipped in assets/icons/: the built window (dashboard, classic toolbar, phone popup,
// branding) finds a loadable image for every icon name it asks for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <algorithm>

#include "app/vexal_app.hpp"
#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/manual_clock.hpp"
#include "fakes.hpp"
#include "test_support.hpp"
#include "ui/main_window.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ShippedIcons, EveryIconTheWindowAsksForLoadsFromTheAssetsFolder) {
  test::AppSeams seams;
  seams.dir.create();  // no preferences: Uzbek, where the dashboard shows every button icon
  auto window = std::make_unique<MainWindow>(std::vector<fs::path>{fs::path(VEXAL_SOURCE_DIR)});
  auto app = std::make_unique<VexalLISApp>(seams.deps(), [&](VexalLISApp& a) { window->build(a); });
  AppTestAccess::sessions(*app).emplace("S1", ojson{{"key", "S1"},
                                                    {"patient_name", "Aliyev Anvar"},
                                                    {"phone", "+998 90 123-45-67"},
                                                    {"last_timestamp", "2026-01-10 09:00:00"},
                                                    {"rows", ojson::array()}});
  window->open_phone_popup("S1", QPoint(400, 300));
  ASSERT_NE(window->phone_popup(), nullptr);

  const std::vector<std::string> icons = window->icons().asked();
  const std::vector<std::string> images = window->images().asked();
  for (const char* name : {"patients", "print", "pdf", "delete", "settings", "add"})
    EXPECT_TRUE(has(icons, name)) << name;
  for (const char* name : {"telegram", "whatsapp", "sms", "call", "tavelo_brand", "tavelo_app"})
    EXPECT_TRUE(has(images, name)) << name;
  EXPECT_EQ(window->icons().missing(), std::vector<std::string>{});
  EXPECT_EQ(window->images().missing(), std::vector<std::string>{});
  for (auto* cache : {&window->icons(), &window->images()}) {
    for (const std::string& name : cache->asked()) {
      const QPixmap* p = cache->get(name);
      ASSERT_NE(p, nullptr) << name;
      EXPECT_EQ(p->width(), p->height()) << name;
      EXPECT_GE(p->height(), 24) << name;  // drawn at 18 px on buttons: never blown up
      EXPECT_LE(p->height(), 64) << name;
    }
  }

  // The brand stands in the header in place of the "TQ" text, 44 px high.
  QLabel* brand = nullptr;
  for (QObject* o : window->connection_shell()->children())
    if ((brand = qobject_cast<QLabel*>(o))) break;
  ASSERT_NE(brand, nullptr);
  EXPECT_TRUE(brand->text().isEmpty());
  EXPECT_EQ(brand->pixmap().height(), 44);

  app.reset();
  window.reset();
  QApplication::setWindowIcon(QIcon());
}

}  // namespace
}  // namespace vx
