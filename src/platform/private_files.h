#pragma once
#include <sys/types.h>

#include <filesystem>

#include "core/result.h"

namespace vrel {

// The data folder holds all mail: it is the user's alone. Creates the folder (0700) when it is
// missing, and takes the group and other permissions away from it and from everything under
// it (folders 0700 at most, files 0600 at most), whatever the umask was when they were made.
Status make_private_tree(const std::filesystem::path& dir);
// The folder alone: created 0700 when missing (folders above it as the umask says), else
// given mode 0700.
Status make_private_dir(const std::filesystem::path& dir);

// Everything the program and the web view's processes create from now on is the user's alone
// (folders 0700, files 0600), whatever the umask it was started with: the web view writes its
// storage and caches itself, from the first run. The umask it was started with is kept for
// what the user keeps elsewhere (saved files) and for the programs it starts. Call first in main.
void keep_new_files_private();
// The umask the program was started with.
mode_t user_umask();
// While alive, new files get the user's umask: around starting another program.
class UserUmaskScope {
 public:
  UserUmaskScope();
  ~UserUmaskScope();
  UserUmaskScope(const UserUmaskScope&) = delete;
  UserUmaskScope& operator=(const UserUmaskScope&) = delete;

 private:
  mode_t saved_;
};

// Creates the file empty with mode 0600 when it does not exist, so that whatever opens it later
// (and the files SQLite makes beside it, which copy its mode) starts private.
Status create_private_file(const std::filesystem::path& file);

}  // namespace vrel
