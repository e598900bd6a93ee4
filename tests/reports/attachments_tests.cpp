/*
 * Checks content hashing, a cache over those hashes, file URIs, and the two places where equal
 * content matters in a session: its list of graph images and its list of attachments. Each test
 * works on real files in a temporary directory of its own. A file is written by put and, where the
 * cache has to accept its modification time, moved into the past by age. Expected digests are
 * fixed constants or come from a separate one-call computation, so the code under test is not
 * compared with itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "reports/attachments.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vx_attach_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // file_uri follows links, so the expected URIs built from dir_ match only if the temporary
    // directory's own path holds no links either.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The unnamed stream dies at the end of the statement, so the bytes are on file before the
    // path is returned. An existing file of that name is replaced, which the cache test uses to
    // change content in place.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Pushes the modification time into the past so that a cache with a settle time trusts it.
  static void age(const std::string& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
  fs::path dir_;
};

std::string sha256_oneshot(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xba gives 'b', then 'a'.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace

TEST_F(AttachmentsTest, FileHash) {
  EXPECT_EQ(file_content_hash(put("empty.bin", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_content_hash(put("abc.bin", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read chunk, and not a multiple of it.
  std::string big(3 * 524288 + 17, '\0');
  // The values wrap modulo 256 and, 31 being odd, run through all byte values, so a read that
  // stopped at a zero byte or translated line ends would give another digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  EXPECT_EQ(file_content_hash(put("big.bin", big)), sha256_oneshot(big));
  // What cannot be read as a file gives an empty string instead of an exception: a directory, a
  // missing file and an empty path.
  EXPECT_EQ(file_content_hash(dir_), "");
  EXPECT_EQ(file_content_hash(dir_ / "missing.png"), "");
  EXPECT_EQ(file_content_hash(""), "");
}

TEST_F(AttachmentsTest, CacheHashesOncePerContentChange) {
  FileHashCache cache(100, 0);
  std::string p = put("a.png", "first");
  age(p, std::chrono::hours(2));
  std::string h1 = cache.hash(p);
  EXPECT_EQ(cache.hash(p), h1);
  // The counter tells a cached answer from a second reading, which the equal hashes alone cannot
  // show.
  EXPECT_EQ(cache.files_hashed(), 1u);

  put("a.png", "second, longer");  // new size
  std::string h2 = cache.hash(p);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(h2, sha256_oneshot("second, longer"));
  EXPECT_EQ(cache.files_hashed(), 2u);

  put("a.png", "SECOND, LONGER");  // same size; the modification time tells
  // The size stays at 14 bytes, so the time has to differ from the one the cache saw after the
  // previous write.
  age(p, std::chrono::hours(1));
  EXPECT_EQ(cache.hash(p), sha256_oneshot("SECOND, LONGER"));
  EXPECT_EQ(cache.files_hashed(), 3u);
  EXPECT_EQ(cache.hash(p), sha256_oneshot("SECOND, LONGER"));
  EXPECT_EQ(cache.files_hashed(), 3u);

  fs::remove(p);
  // The path still had an entry from the calls above, yet a removed file must not be answered from
  // it.
  EXPECT_EQ(cache.hash(p), "");
}

TEST_F(AttachmentsTest, FreshlyWrittenFilesAreNotTrustedToTheCache) {
  // The 64-bit operand is needed: the product is 3.6 * 10^12, too large for a 32-bit int.
  FileHashCache cache(100, std::int64_t{3600} * 1'000'000'000);  // an hour of settle time
  std::string p = put("fresh.png", "x");
  cache.hash(p);
  cache.hash(p);
  EXPECT_EQ(cache.files_hashed(), 2u);
}

TEST_F(AttachmentsTest, CacheIsSafeAcrossThreads) {
  FileHashCache cache(4, 0);  // small, so entries are also dropped while others read
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    // Length and letter both depend on i, from 1000 times 'a' to 1007 times 'h', so a hash taken
    // from another file's entry is counted as wrong.
    paths.push_back(put("f" + std::to_string(i) + ".png", std::string(1000 + i, 'a' + i)));
    age(paths.back(), std::chrono::hours(1));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (int i = 0; i < 8; ++i)
          if (cache.hash(paths[i]) != sha256_oneshot(std::string(1000 + i, 'a' + i))) ++wrong;
    });
  // The threads hold references to cache, paths and wrong, so they must end before the total is
  // read and those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AttachmentsTest, FileUri) {
  std::string p = put("снимок 1#.png", "x");
  std::string uri = file_uri(p);
  // Escapes stand for UTF-8 bytes, so each Cyrillic letter takes two of them, while the slashes of
  // the directory stay as they are.
  EXPECT_EQ(uri, "file://" + dir_.string() + "/%D1%81%D0%BD%D0%B8%D0%BC%D0%BE%D0%BA%201%23.png");
  EXPECT_EQ(file_uri(dir_), "file://" + dir_.string());
  EXPECT_EQ(file_uri(dir_ / "missing.png"), "");
  // Links are followed to the file they name.
  fs::create_symlink(p, dir_ / "link.png");
  EXPECT_EQ(file_uri(dir_ / "link.png"), uri);
}

TEST_F(AttachmentsTest, UniqueGraphFiles) {
  std::string a = put("a.png", "same image");
  std::string b = put("B.PNG", "same image");  // same bytes, capital extension
  std::string c = put("c.jpg", "another image");
  std::string pdf = put("report.pdf", "%PDF");
  std::string tiff = put("scan.tiff", "II*");
  std::string missing = (dir_ / "gone.png").string();
  fs::create_symlink(c, dir_ / "c_link.bmp");
  ojson session = {
      {"attachments", ojson::array({a, b, missing, pdf, tiff, "", 7})},
      {"rows", ojson::array({ojson{{"attachment_path", a}},  // repeats an attachment
                             ojson{{"attachment_path", c}},  // a new image
                             "not a record", ojson{{"attachment_path", (dir_ / "c_link.bmp").string()}}})}};
  auto files = unique_graph_files(session);
  // B.PNG repeats the bytes of a.png, and c_link.bmp leads to c.jpg, so neither adds an image. The
  // missing file, the PDF, the TIFF, the empty string, the number and the stray row are passed
  // over.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (GraphFile{a, "file://" + a}));
  EXPECT_EQ(files[1], (GraphFile{c, "file://" + c}));
  EXPECT_TRUE(unique_graph_files(ojson::object()).empty());
  EXPECT_TRUE(unique_graph_files(ojson{{"attachments", "a.png"}, {"rows", 3}}).empty());
  EXPECT_TRUE(unique_graph_files(ojson{{"attachments", {pdf, tiff}}}).empty());
}

TEST_F(AttachmentsTest, SessionAttachmentsDedupedByContentWhileSwitchedOn) {
  std::string pdf1 = put("one.pdf", "%PDF-1.4 same");
  std::string pdf2 = put("two.pdf", "%PDF-1.4 same");
  std::string pdf3 = put("three.pdf", "%PDF-1.4 other");
  std::string png1 = put("g1.png", "png bytes");
  std::string png2 = put("g2.png", "png bytes");
  std::string missing = (dir_ / "gone.pdf").string();
  const ojson list = ojson::array({pdf1, pdf2, pdf3, png1, png2, missing, missing});

  ojson off = {{"attachments", list}};
  EXPECT_EQ(dedupe_session_attachments(off, false), 0u);
  EXPECT_EQ(off["attachments"], list);

  ojson on = {{"attachments", list}};
  // Of seven entries two.pdf, g2.png and the second mention of the missing file go. A missing file
  // has no content to compare, so its first mention stays.
  EXPECT_EQ(dedupe_session_attachments(on, true), 3u);
  EXPECT_EQ(on["attachments"], ojson::array({pdf1, pdf3, png1, missing}));

  // The image list drops repeated images whatever the switch says.
  auto images = unique_graph_files(off);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].path, png1);

  ojson none = {{"key", "S"}};
  EXPECT_EQ(dedupe_session_attachments(none, true), 0u);
  // A session without the list is left as it was; no empty list is added.
  EXPECT_EQ(none, (ojson{{"key", "S"}}));
}
