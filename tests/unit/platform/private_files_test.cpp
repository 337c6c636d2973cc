// The program's files are private whatever the umask it was started with, while what it starts
// keeps the user's umask. The umask is the process's, so this program sets it once for all its tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_files.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

TEST(PrivateFiles, UnderUmask000WhatTheProgramMakesIsPrivateAndOthersKeepTheUserUmask) {
  const mode_t before = ::umask(0);  // the most open a user can start the program with
  keep_new_files_private();
  keep_new_files_private();  // a second call does not take the private umask for the user's
  EXPECT_EQ(user_umask(), 0u);
  EXPECT_EQ(current_umask(), 077u);

  test::TempDir dir;
  // What anything in the process (or a child such as the web view's) creates the ordinary way.
  ASSERT_EQ(::mkdir((dir.path() / "d").c_str(), 0777), 0);
  int fd = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(dir.path() / "d"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "f"), 0600u);

  // The named folders: made 0700 level by level, and an existing open one tightened.
  ASSERT_TRUE(make_private_dir(dir.path() / "a").ok());
  ASSERT_TRUE(make_private_dir(dir.path() / "a" / "b").ok());
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  ASSERT_EQ(::chmod((dir.path() / "d").c_str(), 0777), 0);
  ASSERT_TRUE(make_private_dir(dir.path() / "d").ok());
  EXPECT_EQ(mode_of(dir.path() / "d"), 0700u);

  {
    // Around starting another program: the user's own umask, then the private one again.
    UserUmaskScope scope;
    EXPECT_EQ(current_umask(), 0u);
  }
  EXPECT_EQ(current_umask(), 077u);
  ::umask(before);
}
