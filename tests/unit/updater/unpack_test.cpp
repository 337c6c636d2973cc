#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tar_gz.h"
#include "temp_dir.h"
#include "updater/unpack.h"

namespace vrel::updater {
namespace {

namespace fs = std::filesystem;

using Entry = test::TarEntry;
using test::tar_gz;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Unpack, WritesFilesFoldersAndInnerLinks) {
  test::TempDir dir;
  fs::path dest = dir.path() / "stage";
  fs::create_directory(dest);
  auto bytes = tar_gz({{"./", AE_IFDIR},
                       {"vrel", AE_IFREG, "program"},
                       {"share/", AE_IFDIR},
                       {"share/notes.txt", AE_IFREG, "text"},
                       {"share/link", AE_IFLNK, "../vrel"},
                       {"share/hard", AE_IFREG, "share/notes.txt", true}});
  auto r = unpack_tar_gz(bytes, dest);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(dest / "vrel"), "program");
  EXPECT_EQ(read_file(dest / "share/notes.txt"), "text");
  EXPECT_EQ(fs::read_symlink(dest / "share/link"), "../vrel");
  EXPECT_EQ(read_file(dest / "share/hard"), "text");
}

// Each archive is refused, and nothing lands outside the staging folder.
TEST(Unpack, RefusesEntriesThatLeaveTheTreeOrAreSpecial) {
  test::TempDir dir;
  const std::string outside = (dir.path() / "outside").string();
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* says;
  };
  const Case cases[] = {
      {"dot-dot", {{"vrel", AE_IFREG, "p"}, {"../outside", AE_IFREG, "x"}}, "otillåten sökväg"},
      {"dot-dot inside", {{"a/../../outside", AE_IFREG, "x"}}, "otillåten sökväg"},
      {"absolute path", {{outside, AE_IFREG, "x"}}, "otillåten sökväg"},
      {"symlink up and out", {{"out", AE_IFLNK, "../outside"}}, "länk ut"},
      {"symlink absolute", {{"out", AE_IFLNK, outside}}, "länk ut"},
      {"symlink climbing after a name", {{"here", AE_IFLNK, "."}, {"out", AE_IFLNK, "here/../outside"}}, "länk ut"},
      {"symlink then write through it", {{"d", AE_IFLNK, "."}, {"d/../outside", AE_IFREG, "x"}}, "otillåten sökväg"},
      {"hard link out", {{"h", AE_IFREG, "../outside", true}}, "länk ut"},
      {"hard link absolute", {{"h", AE_IFREG, outside, true}}, "länk ut"},
      {"character device", {{"null", AE_IFCHR}}, "enhetsfil"},
      {"block device", {{"disk", AE_IFBLK}}, "enhetsfil"},
      {"fifo", {{"pipe", AE_IFIFO}}, "enhetsfil"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dest = dir.path() / ("stage" + std::to_string(n++));
    fs::create_directory(dest);
    auto r = unpack_tar_gz(tar_gz(c.entries), dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.what << ": " << r.error().text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.what;
  }
}

TEST(Unpack, RefusesWhatIsNoGzipTar) {
  test::TempDir dir;
  std::string noise;
  for (uint32_t x = 1; noise.size() < 100000; x = x * 1103515245 + 12345) noise += static_cast<char>(x >> 16);
  auto good = tar_gz({{"vrel", AE_IFREG, noise}});
  ASSERT_TRUE(unpack_tar_gz(good, dir.path()));
  for (const std::string& bad : {std::string("plain text"), good.substr(0, good.size() / 2), std::string()}) {
    test::TempDir dest;
    auto r = unpack_tar_gz(bad, dest.path());
    EXPECT_FALSE(r) << bad.size();
  }
}

}  // namespace
}  // namespace vrel::updater
