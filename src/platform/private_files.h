#pragma once
#include <filesystem>

#include "core/result.h"

namespace vrel {

// The data folder holds all mail: it is the user's alone. Creates the folder (0700) when it is
// missing, and takes the group and other permissions away from it and from everything under
// it (folders 0700 at most, files 0600 at most), whatever the umask was when they were made.
Status make_private_tree(const std::filesystem::path& dir);

// Creates the file empty with mode 0600 when it does not exist, so that whatever opens it later
// (and the files SQLite makes beside it, which copy its mode) starts private.
Status create_private_file(const std::filesystem::path& file);

}  // namespace vrel
