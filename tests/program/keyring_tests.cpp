// Round trip through the real credential store. Needs a secret service on the session bus, so it
// runs only under scripts/keyring-test (VEXAL_KEYRING_TEST=1).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "program/secret_store_qt.hpp"

namespace {

bool keyring_enabled() {
  const char* v = std::getenv("VEXAL_KEYRING_TEST");
  return v && std::string(v) == "1";
}

std::string unique_key() {
  std::random_device rd;
  return "test-entry-" + std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

TEST(Keyring, WriteReadRemoveRoundTrip) {
  if (!keyring_enabled()) GTEST_SKIP() << "set VEXAL_KEYRING_TEST=1 (see scripts/keyring-test)";
  vx::QtKeychainSecretStore store("vexal-lis-test");
  const std::string key = unique_key();
  const std::string value = "tok-Ünïcode-ключ-42";

  auto absent = store.read(key);
  ASSERT_TRUE(absent.ok) << absent.error;
  EXPECT_FALSE(absent.value.has_value());

  std::string err;
  ASSERT_TRUE(store.write(key, value, &err)) << err;
  auto got = store.read(key);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, value);

  ASSERT_TRUE(store.write(key, "second", &err)) << err;
  EXPECT_EQ(store.read(key).value.value_or(""), "second");

  ASSERT_TRUE(store.remove(key, &err)) << err;
  auto gone = store.read(key);
  ASSERT_TRUE(gone.ok) << gone.error;
  EXPECT_FALSE(gone.value.has_value());
  EXPECT_TRUE(store.remove(key, &err)) << "removing an absent entry succeeds: " << err;
}

// The application asks the store on a worker thread, so that a store that does not answer never
// holds up the window or the listener.
TEST(Keyring, AnswersOnAWorkerThread) {
  if (!keyring_enabled()) GTEST_SKIP() << "set VEXAL_KEYRING_TEST=1 (see scripts/keyring-test)";
  vx::QtKeychainSecretStore store("vexal-lis-test");
  const std::string key = unique_key();
  bool wrote = false, removed = false;
  std::optional<std::string> got;
  std::string err;
  // The window thread has used the store before and goes on running its event loop meanwhile.
  ASSERT_TRUE(store.read(key).ok);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    wrote = store.write(key, "from-a-worker", &err);
    got = store.read(key).value;
    removed = store.remove(key, &err);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  worker.join();
  EXPECT_TRUE(store.read(key).ok);  // and uses it again afterwards
  EXPECT_TRUE(wrote) << err;
  EXPECT_EQ(got.value_or(""), "from-a-worker");
  EXPECT_TRUE(removed) << err;
}

// With no session bus the store must answer "not ok" promptly instead of hanging. Runs only in the
// second pass of scripts/keyring-test (VEXAL_KEYRING_TEST=nobus, a session bus address that leads nowhere).
TEST(Keyring, StoreWithoutBusIsNotOkAndDoesNotHang) {
  const char* v = std::getenv("VEXAL_KEYRING_TEST");
  if (!v || std::string(v) != "nobus") GTEST_SKIP() << "run by scripts/keyring-test";
  vx::QtKeychainSecretStore store("vexal-lis-test", 1500);
  auto r = store.read("absent");  // each call ends by itself, at the latest at its own time-out
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  std::string err;
  EXPECT_FALSE(store.write("absent", "x", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(store.remove("absent", &err));
}
