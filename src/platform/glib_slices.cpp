#include "platform/glib_slices.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace vrel {

namespace {

constexpr const char* kSliceVariable = "G_SLICE";
constexpr const char* kMallocSlices = "always-malloc";
// Set together with G_SLICE for the start in place only: tells it that the setting is ours.
constexpr const char* kStartedMark = "VREL_MALLOC_SLICES_STARTED";

}  // namespace

void use_malloc_for_glib_slices(char** argv) {
  if (std::getenv(kStartedMark)) {
    // GLib has read the setting already; nothing started from here should inherit it.
    ::unsetenv(kStartedMark);
    ::unsetenv(kSliceVariable);
    return;
  }
  if (std::getenv(kSliceVariable)) return;
  // The file's own path, not /proc/self/exe: the process's name is the name of what it runs.
  char program[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0 || !argv || !argv[0]) return;
  program[n] = '\0';
  ::setenv(kSliceVariable, kMallocSlices, 1);
  ::setenv(kStartedMark, "1", 1);
  ::execv(program, argv);
  // Not started again (the file is gone or was replaced by one we may not run): the program
  // runs on with GLib's own slices.
  ::unsetenv(kStartedMark);
  ::unsetenv(kSliceVariable);
}

}  // namespace vrel
