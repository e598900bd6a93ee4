#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "common/file_stamp.hpp"
#include "common/json_io.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {
struct StampFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vexal-stamp-" + std::to_string(::getpid()));
  fs::path file = dir / "prefs.json";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // A change made behind the program's back (another process, an editor).
  void write_elsewhere(const std::string& text) {
    fs::path tmp = dir / "other.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, file);
  }
};
}  // namespace

TEST_F(StampFixture, OutsideAScopeEveryLookIsFresh) {
  EXPECT_FALSE(file_stamp(file.string()).present);
  write_elsewhere("{}");
  FileStamp a = file_stamp(file.string());
  EXPECT_TRUE(a.present && a.regular && !a.directory);
  EXPECT_EQ(a.size, 2);
  write_elsewhere("{\"a\":1}");
  EXPECT_EQ(file_stamp(file.string()).size, 7);
  EXPECT_EQ(file_stamp_epoch(), 0u);
  EXPECT_TRUE(file_stamp(dir.string()).directory);
}

TEST_F(StampFixture, AScopeAnswersOnceUntilThisThreadWrites) {
  write_elsewhere("{}");
  {
    FileStampScope scope;
    const std::uint64_t epoch = file_stamp_epoch();
    EXPECT_NE(epoch, 0u);
    EXPECT_EQ(file_stamp(file.string()).size, 2);
    write_elsewhere("{\"a\":1}");
    EXPECT_EQ(file_stamp(file.string()).size, 2) << "one look per scope";
    {
      FileStampScope inner;  // nested: the outer one stays in charge
      EXPECT_EQ(file_stamp_epoch(), epoch);
    }
    EXPECT_EQ(file_stamp_epoch(), epoch);
    // Our own write is seen at once, and content caches keyed by the epoch start over.
    write_json_atomic(file, ojson{{"b", 22}});
    EXPECT_NE(file_stamp_epoch(), epoch);
    EXPECT_EQ(file_stamp(file.string()).size, static_cast<std::int64_t>(fs::file_size(file)));
    // Another thread has no scope of its own: it always looks afresh.
    std::int64_t seen_there = -1;
    write_elsewhere("{\"c\":333}");
    std::thread([&] { seen_there = file_stamp(file.string()).size; }).join();
    EXPECT_EQ(seen_there, 9);
  }
  EXPECT_EQ(file_stamp_epoch(), 0u);
  EXPECT_EQ(file_stamp(file.string()).size, 9) << "after the scope the file is looked at again";
}
