/*
 * Exercises the login entry through real files: a fixture points XDG_CONFIG_HOME at a temporary
 * folder, a test sets the program path, and the entry is written, read back as text and removed.
 * The environment variable and the path override belong to the whole process, so the fixture has
 * to exist before the entry is touched, and its destructor resets both. The quoting test is a
 * plain table and needs no folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

// Points XDG_CONFIG_HOME at a temporary folder for one test.
struct ConfigHome {
  test::TempDir dir;
  std::string old;
  // Tells an unset variable from one set to nothing, so the destructor can unset it again instead
  // of leaving an empty value behind.
  bool had = false;
  ConfigHome() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) {
      had = true;
      old = v;
    }
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  ~ConfigHome() {
    if (had)
      setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // The override outlives the test that set it, and the last test relies on there being none.
    set_own_program_path_for_tests("");
  }
  std::filesystem::path entry() const { return dir.path() / "autostart" / "se.tirva.vrel.desktop"; }
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
  // The expected texts are raw strings, so each backslash counts. One backslash in a path is
  // quoted to two and then doubled to four; a real newline becomes a backslash and an n; a percent
  // sign is doubled because it starts a field code in Exec.
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"/usr/bin/vrel", R"("/usr/bin/vrel")"},
      {"/opt/Mina program/vrel", R"("/opt/Mina program/vrel")"},
      // Quoting escapes " ` $ and \ with a backslash; the string escape then doubles every backslash.
      {R"(/a"b/vrel)", R"("/a\\"b/vrel")"},
      {"/a`b$c/vrel", R"("/a\\`b\\$c/vrel")"},
      {R"(/a\b/vrel)", R"("/a\\\\b/vrel")"},
      {"/100%/vrel", R"("/100%%/vrel")"},
      {"/a\nb/vrel", R"("/a\nb/vrel")"},
      {"/hem/åsa/vrel", R"("/hem/åsa/vrel")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

TEST(Autostart, WritesAnEntryThatStartsTheProgramAtLoginAndRemovesIt) {
  ConfigHome home;
  set_own_program_path_for_tests("/opt/Mina program/vrel");
  EXPECT_FALSE(autostart_entry_exists());

  ASSERT_TRUE(set_autostart_entry(true));
  EXPECT_TRUE(autostart_entry_exists());
  const std::string text = read_all(home.entry());
  // rfind from position 0 can only match at the very start, so this is a prefix check.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The newlines at both ends pin the whole line, which keeps the argument outside the quotes.
  EXPECT_NE(text.find("\nExec=\"/opt/Mina program/vrel\" --autostart\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.entry().string() + ".tmp"));

  ASSERT_TRUE(set_autostart_entry(true));  // again: still one entry
  ASSERT_TRUE(set_autostart_entry(false));
  EXPECT_FALSE(autostart_entry_exists());
  EXPECT_TRUE(set_autostart_entry(false));  // nothing to remove is not a failure
}

TEST(Autostart, FailuresSayWhyAndReadingNeverFails) {
  ConfigHome home;
  set_own_program_path_for_tests("/usr/bin/vrel");
  // The autostart folder cannot be made: a file stands where it should be.
  { std::ofstream(home.dir.path() / "autostart") << "x"; }
  auto s = set_autostart_entry(true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("autostart"), std::string::npos) << s.error().message;
  EXPECT_FALSE(autostart_entry_exists());

  // A path that is not UTF-8 cannot go into a desktop entry.
  std::filesystem::remove(home.dir.path() / "autostart");
  // The blocking file is gone by now, so the refusal can only come from the path: the byte 0xff
  // never occurs in UTF-8.
  set_own_program_path_for_tests("/opt/\xff/vrel");
  EXPECT_FALSE(set_autostart_entry(true));
  EXPECT_FALSE(autostart_entry_exists());
}

TEST(Autostart, TheRunningProgramsOwnPathIsUsedByDefault) {
  ConfigHome home;
  const std::string self = own_program_path();
  ASSERT_FALSE(self.empty());
  // Compares the files themselves, not the spelling of their paths, since /proc/self/exe is a
  // link.
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
  ASSERT_TRUE(set_autostart_entry(true));
  EXPECT_NE(read_all(home.entry()).find("Exec=" + desktop_exec_quote(self) + " --autostart\n"), std::string::npos);
}
