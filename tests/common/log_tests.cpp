// The program log file: it turns over past its size and counts a line that comes again and again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct LogFile : ::testing::Test {
  TempDir tmp;
  fs::path file = tmp.path / "vexal_lis_server.log";
  void SetUp() override { vx::set_log_echo(false); }
  void TearDown() override { vx::close_program_log(); }
};

TEST_F(LogFile, ALineRepeatedIsWrittenOnceWithItsCount) {
  std::size_t seen = 0;
  vx::set_log_observer([&](std::string_view, std::string_view) { ++seen; });
  vx::open_program_log(file);
  vx::log_warning("the listener restart failed");
  for (int i = 0; i < 500; ++i) vx::log_warning("the listener restart failed");
  vx::log_info_lines({"a", "a", "b"});
  vx::log_error("the listener restart failed");  // another level is another line
  vx::log_info("closing");
  vx::log_info("closing");
  vx::close_program_log();
  vx::set_log_observer(nullptr);
  EXPECT_EQ(seen, 501u + 3u + 1u + 2u);  // observers still see every line

  const std::string text = text_of(file);
  EXPECT_EQ(count_of(text, "WARNING: the listener restart failed\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "WARNING: (the line above came 500 more times)\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "INFO: a\n"), 1u);
  EXPECT_EQ(count_of(text, "ERROR: the listener restart failed\n"), 1u);
  EXPECT_EQ(count_of(text, "INFO: closing\n"), 1u);
  // "a" once more, and "closing" once more, counted when the log closes.
  EXPECT_EQ(count_of(text, "INFO: (the line above came 1 more times)\n"), 2u);
  // Order: the count stands right after its line, before the next one.
  EXPECT_LT(text.find("500 more times"), text.find("INFO: a\n"));
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFile, TheFileTurnsOverAndKeepsFiveOlderOnes) {
  std::ofstream(file) << "[2026-01-01 00:00:00] INFO: from an earlier run\n";
  vx::open_program_log(file, 4096);
  const std::string filler(100, 'x');
  for (int i = 0; i < 1000; ++i) vx::log_info(std::to_string(i) + " " + filler);  // about 130 KB
  vx::close_program_log();
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), 4096u) << e.path();
  }
  EXPECT_EQ(files, 6u);
  EXPECT_TRUE(fs::exists(tmp.path / "vexal_lis_server.5.log"));
  const std::string newest = text_of(file);
  EXPECT_NE(newest.find("999 " + filler + "\n"), std::string::npos);
  EXPECT_EQ(text_of(tmp.path / "vexal_lis_server.1.log").back(), '\n');  // whole lines only
}

TEST_F(LogFile, APathThatCannotBeTheFileIsAnError) {
  fs::create_directories(file);
  EXPECT_THROW(vx::open_program_log(file), std::runtime_error);
  vx::log_info("no file: nothing breaks");
}

}  // namespace
