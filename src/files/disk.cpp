#include "files/disk.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "files/names.h"
#include "platform/private_files.h"
#include "util/fd_io.h"
#include "util/utf8.h"

namespace vrel {

namespace fs = std::filesystem;

AppError os_file_error(int err) {
  return file_error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

Status write_and_close(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return os_file_error(err);
  }
  if (::close(fd) != 0) return os_file_error(errno);
  return {};
}

// Opens (creating with 0700 when missing) the directory `name` under `parent` without following
// a link; a link in its place is removed first when `replace_link` is set.
Result<DirFd> open_subdir(int parent, const std::string& name, bool replace_link) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return os_file_error(errno);
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return DirFd(fd);
    int err = errno;
    struct stat st{};
    bool is_link = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (!replace_link || !is_link || attempt > 0) return os_file_error(err == ENOTDIR && is_link ? ELOOP : err);
    if (::unlinkat(parent, name.c_str(), 0) != 0) return os_file_error(errno);
  }
  return os_file_error(ELOOP);
}

std::optional<fs::path> xdg_user_download_dir(const fs::path& home) {
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  else config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    // XDG_DOWNLOAD_DIR="$HOME/Hämtningar" or an absolute path, as xdg-user-dirs writes it.
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    size_t end = line.rfind('"');
    if (end == std::string::npos || end < key.size()) continue;
    std::string value = line.substr(key.size(), end - key.size());
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    if (unescaped.rfind("$HOME/", 0) == 0) found = home / unescaped.substr(6);
    else if (unescaped == "$HOME") found = home;
    else if (!unescaped.empty() && unescaped[0] == '/') found = fs::path(unescaped);
  }
  return found;
}

}  // namespace

std::optional<fs::path> private_folder_base() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return fs::path(r);
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return fs::path(c);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

Result<std::pair<DirFd, fs::path>> open_private_folder() {
  auto base = private_folder_base();
  if (!base) return os_file_error(ENOENT);
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return file_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  fs::path path = *base / "vrel-bilagor";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_file_error(errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_file_error(errno == ENOTDIR ? ELOOP : errno);
  DirFd dir(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_file_error(errno);
  // Someone else's folder under that name could read or swap what we write.
  if (st.st_uid != ::geteuid()) return os_file_error(EPERM);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return os_file_error(errno);
  return std::pair<DirFd, fs::path>(std::move(dir), path);
}

Result<fs::path> write_private_file(std::string_view sub, std::string_view name, std::string_view bytes) {
  std::string folder = safe_file_name(sub);
  auto root = open_private_folder();
  if (!root) return root.error();
  auto dir = open_subdir(root->first.get(), folder, /*replace_link=*/true);
  if (!dir) return dir.error();
  std::string file = safe_file_name(name);
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir->get(), file.c_str(), flags, 0600);
  if (fd < 0 && errno == ELOOP) {
    // A link where our copy belongs: remove the link itself, then create the file afresh.
    if (::unlinkat(dir->get(), file.c_str(), 0) != 0) return os_file_error(errno);
    fd = ::openat(dir->get(), file.c_str(), flags | O_EXCL, 0600);
  }
  if (fd < 0) return os_file_error(errno);
  if (auto s = write_and_close(fd, bytes); !s) return s.error();
  return root->second / folder / file;
}

std::optional<fs::path> download_folder() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto xdg = xdg_user_download_dir(*home)) return xdg;
  return *home / "Downloads";
}

Result<std::string> save_with_free_name(const fs::path& dir, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  {
    UserUmaskScope user_umask;  // a folder made for the user's files is an ordinary one
    fs::create_directories(dir, ec);
  }
  if (ec) return file_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_file_error(errno);
  DirFd d(dfd);
  std::string clean = safe_file_name(name);
  auto [stem, ext] = split_extension(clean);
  std::string candidate = clean;
  for (int32_t n = 1;; ++n) {
    int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // A file the user keeps gets the user's umask, not the program's private one.
      (void)::fchmod(fd, 0666 & ~user_umask());
      if (auto s = write_and_close(fd, bytes); !s) return s.error();
      return utf8_lossy(candidate);
    }
    if (errno != EEXIST) return os_file_error(errno);
    if (n == INT32_MAX) return os_file_error(EEXIST);
    candidate = fit_file_name(stem, " (" + std::to_string(n) + ")" + ext);
  }
}

}  // namespace vrel
