#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vrel {

namespace {
constexpr mode_t kPrivateUmask = 077;
std::atomic<mode_t> g_user_umask{022};
std::atomic<bool> g_private{false};

std::string errno_text(int err) { return std::generic_category().message(err); }

// Clears the group and other bits; symbolic links are left alone (never followed).
void tighten(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  const mode_t wanted = st.st_mode & (S_ISDIR(st.st_mode) ? 0700 : 0600);
  if ((st.st_mode & 07777) != wanted) (void)::chmod(p.c_str(), wanted);
}
}  // namespace

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return file_error(ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return file_error(errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return file_error(errno_text(errno));
  return {};
}

Status make_private_tree(const std::filesystem::path& dir) {
  if (auto s = make_private_dir(dir); !s) return s;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) tighten(it->path());
  return {};
}

void keep_new_files_private() {
  if (g_private.exchange(true)) return;  // the umask now is ours, not the user's
  g_user_umask = ::umask(kPrivateUmask);
}

mode_t user_umask() {
  if (g_private.load()) return g_user_umask.load();
  const mode_t now = ::umask(kPrivateUmask);  // umask can only be read by setting it
  ::umask(now);
  return now;
}

UserUmaskScope::UserUmaskScope() : saved_(::umask(user_umask())) {}
UserUmaskScope::~UserUmaskScope() { ::umask(saved_); }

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
