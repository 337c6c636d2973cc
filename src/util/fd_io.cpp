/*
 * Repeats write(2) from where the last call stopped, since one call may take only part of the
 * bytes; empty input succeeds at once.
 */
#include "util/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace vrel {

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vrel
