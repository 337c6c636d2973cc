#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vrel {

namespace {
std::string errno_text(int err) { return std::generic_category().message(err); }

// Clears the group and other bits; symbolic links are left alone (never followed).
void tighten(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  const mode_t wanted = st.st_mode & (S_ISDIR(st.st_mode) ? 0700 : 0600);
  if ((st.st_mode & 07777) != wanted) (void)::chmod(p.c_str(), wanted);
}
}  // namespace

Status make_private_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return file_error(ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return file_error(errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return file_error(errno_text(errno));
  auto it = std::filesystem::recursive_directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) tighten(it->path());
  return {};
}

Status create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EISDIR) return {};  // left for whoever opens it to report
    return file_error(errno_text(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace vrel
