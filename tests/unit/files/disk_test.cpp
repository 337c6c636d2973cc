/*
 * Runs the file-writing code on real temporary folders and then looks at the disk: contents,
 * modes, links and extended attributes. Tests that depend on the user's folders first create an
 * Env, which points the environment variables there, and it must exist before the code under test
 * looks them up. Those variables belong to the whole process and are not restored afterwards, so
 * such a test sets up its own. Several tests build on the files left by their own earlier steps,
 * so the order of statements matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "files/disk.h"
#include "files/file_info.h"
#include "files/quarantine.h"
#include "temp_dir.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened also gives an empty string, so comparing with "" would not prove
// that a file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Points HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME into a fresh folder for one test.
struct Env {
  test::TempDir dir;
  Env() {
    fs::create_directories(dir.path() / "run");
    fs::create_directories(dir.path() / "home");
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    // The config folder is named but not created, so no user-dirs.dirs is found until a test
    // writes one.
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path priv() const { return dir.path() / "run" / "vrel-bilagor"; }
};

}  // namespace

TEST(PrivateFolder, CreatedPrivateAndWritesReplaceWithoutFollowingLinks) {
  Env env;
  auto p = write_private_file("4711-0", "../rapport.pdf", "first");
  ASSERT_TRUE(p.ok()) << p.error().message;
  // The slash becomes "_" and the leading dots are dropped: "../rapport.pdf" turns into
  // ".._rapport.pdf" and then "_rapport.pdf", which cannot leave the folder.
  EXPECT_EQ(*p, env.priv() / "4711-0" / "_rapport.pdf");
  struct stat st{};
  ASSERT_EQ(::stat(env.priv().c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(*p), "first");
  // Opening again rewrites the same file.
  ASSERT_TRUE(write_private_file("4711-0", "../rapport.pdf", "second").ok());
  EXPECT_EQ(slurp(*p), "second");

  // A link planted where the copy belongs is replaced, and its target is left alone.
  fs::path victim = env.dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  // The earlier copy has to go first, because create_symlink throws when the name is taken.
  fs::remove(*p);
  fs::create_symlink(victim, *p);
  ASSERT_TRUE(write_private_file("4711-0", "../rapport.pdf", "third").ok());
  // Reading *p alone would not reveal a followed link, as it would show "third" either way. The
  // untouched target and the missing link tell the two cases apart.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(*p));
  EXPECT_EQ(slurp(*p), "third");

  // A linked per-message folder is not entered either.
  fs::create_directories(env.dir.path() / "elsewhere");
  fs::create_directory_symlink(env.dir.path() / "elsewhere", env.priv() / "9-1");
  auto q = write_private_file("9-1", "a.txt", "x");
  ASSERT_TRUE(q.ok()) << q.error().message;
  // Nothing landed behind the link, yet the file can be read under the same path, so a real folder
  // has taken the link's place.
  EXPECT_FALSE(fs::exists(env.dir.path() / "elsewhere" / "a.txt"));
  EXPECT_EQ(slurp(env.priv() / "9-1" / "a.txt"), "x");

  // A wider mode is narrowed again.
  ::chmod(env.priv().c_str(), 0755);
  ASSERT_TRUE(write_private_file("1-0", "b.txt", "y").ok());
  ASSERT_EQ(::stat(env.priv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateFolder, ALinkedPrivateFolderIsRefused) {
  Env env;
  fs::create_directories(env.dir.path() / "shared");
  // Here the link stands for the private folder itself. Unlike a linked per-message folder it is
  // not replaced; the write fails.
  fs::create_directory_symlink(env.dir.path() / "shared", env.priv());
  auto p = write_private_file("1-0", "a.txt", "x");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, ErrorKind::Other);
  // rfind with position 0 tests for a prefix. The cause inside the parentheses is left out of the
  // comparison.
  EXPECT_EQ(p.error().message.rfind("Det gick inte att läsa eller skriva en fil (", 0), 0u) << p.error().message;
  EXPECT_TRUE(fs::is_empty(env.dir.path() / "shared"));
  // Without XDG_RUNTIME_DIR the user's cache folder holds it.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_CACHE_HOME", (env.dir.path() / "cache").c_str(), 1);
  auto c = write_private_file("1-0", "a.txt", "x");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(*c, env.dir.path() / "cache" / "vrel-bilagor" / "1-0" / "a.txt");
  // The next Env sets XDG_RUNTIME_DIR again but not this variable, so it would otherwise leak into
  // later tests.
  unsetenv("XDG_CACHE_HOME");
}

TEST(SaveFreeName, NumbersAndLinks) {
  Env env;
  auto dl = download_folder();
  ASSERT_TRUE(dl.has_value());
  // With no user-dirs.dirs to read, the name falls back to "Downloads" under HOME.
  EXPECT_EQ(*dl, env.home() / "Downloads");
  struct Case {
    const char* name;
    std::vector<std::string> saved;  // three saves in a row
  } cases[] = {
      {"rapport.pdf", {"rapport.pdf", "rapport (1).pdf", "rapport (2).pdf"}},
      {"arkiv.tar.gz", {"arkiv.tar.gz", "arkiv.tar (1).gz", "arkiv.tar (2).gz"}},
      {"README", {"README", "README (1)", "README (2)"}},
      {".profile", {"profile", "profile (1)", "profile (2)"}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.saved.size(); ++i) {
      // The number goes before the last extension only, as in "arkiv.tar (1).gz". Each save writes
      // different data, so the check below shows that the returned name holds this save's bytes.
      auto r = save_with_free_name(*dl, c.name, "data" + std::to_string(i));
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.saved[i]);
      EXPECT_EQ(slurp(*dl / *r), "data" + std::to_string(i));
    }
  }
  // A folder or a planted link (even one pointing nowhere) takes the name; neither is followed.
  fs::create_directory(*dl / "bild.png");
  fs::path victim = env.dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, *dl / "bild (1).png");
  // fs::exists follows links and reports false for this one, so a check of that kind would take
  // the name for free, and writing through it would create "nowhere".
  fs::create_symlink(env.dir.path() / "nowhere", *dl / "bild (2).png");
  auto r = save_with_free_name(*dl, "bild.png", "png");
  ASSERT_TRUE(r.ok());
  // The folder takes the plain name and the two links take 1 and 2, which leaves 3.
  EXPECT_EQ(*r, "bild (3).png");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(env.dir.path() / "nowhere"));
}

TEST(SaveFreeName, DownloadFolderFromUserDirs) {
  Env env;
  fs::create_directories(env.dir.path() / "config");
  std::ofstream(env.dir.path() / "config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Skrivbord\"\nXDG_DOWNLOAD_DIR=\"$HOME/Hämtningar\"\n";
  // The quotes are removed and $HOME is replaced by its value; the comment and the desktop line
  // are passed over.
  EXPECT_EQ(download_folder(), std::optional<fs::path>(env.home() / "Hämtningar"));
  // A missing folder is created with its parents.
  auto r = save_with_free_name(*download_folder(), "a.txt", "x");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(fs::exists(env.home() / "Hämtningar" / "a.txt"));
}

TEST(FileMarks, QuarantineValueAndAttributes) {
  // The time is written in hexadecimal seconds: 1700000000 is 6553f100. A time before 1970 is
  // written as 0.
  EXPECT_EQ(quarantine_value(1700000000), "0081;6553f100;Vrel;");
  EXPECT_EQ(quarantine_value(-5), "0081;0;Vrel;");
  test::TempDir dir;
  fs::path f = dir.path() / "a.txt";
  std::ofstream(f) << "x";
  set_quarantine(f, {"anna@example.se", "Räkning", "abc@host"});
  char buf[256];
  ssize_t n = ::getxattr(f.c_str(), "user.vrel.quarantine", buf, sizeof buf);
  // Skipping leaves the test at once, so the remaining checks do not run on such a file system.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_GT(n, 0);
  // Only the fixed start is compared, because the time that follows differs from run to run.
  EXPECT_EQ(std::string(buf, 5), "0081;");
  n = ::getxattr(f.c_str(), "user.xdg.origin.email.from", buf, sizeof buf);
  // getxattr adds no NUL, so n alone gives the length; the condition keeps a failure of -1 from
  // turning into a huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "anna@example.se");
  // A missing file is no error.
  set_quarantine(dir.path() / "missing");
}

TEST(FileInfoRecords, NamesSizesAndJson) {
  test::TempDir dir;
  std::ofstream(dir.path() / "a.txt") << "hello";
  std::ofstream(dir.path() / "empty");
  fs::create_directory(dir.path() / "sub");
  std::string a = (dir.path() / "a.txt").string();
  struct Case {
    std::string path, name;
    uint64_t size;
  } cases[] = {
      {a, "a.txt", 5},
      {(dir.path() / "empty").string(), "empty", 0},
      {(dir.path() / "gone.pdf").string(), "gone.pdf", 0},
      {"a/b/", "b", 0},
      {"a/b/.", "b", 0},
      {"a/..", "", 0},
      {"/", "", UINT64_MAX},  // a folder: whatever size the system reports
      {".", "", UINT64_MAX},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto f = file_info(c.path);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.name, c.name) << c.path;
    // UINT64_MAX marks rows whose size depends on the system and is not compared.
    if (c.size != UINT64_MAX) {
      EXPECT_EQ(f.size, c.size) << c.path;
    }
  }
  EXPECT_EQ(write_file_infos({}), "[]");
  // Naming the same file twice gives two records. The path is pasted in unescaped, so the
  // temporary folder's name must hold nothing that JSON escapes.
  EXPECT_EQ(write_file_infos({file_info(a), file_info(a)}),
            "[{\"path\":\"" + a + "\",\"name\":\"a.txt\",\"size\":5},{\"path\":\"" + a + "\",\"name\":\"a.txt\",\"size\":5}]");
}
