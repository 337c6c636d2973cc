#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vrel {

// The file error record for a system error number: its description and the number.
AppError os_file_error(int err);

// An open directory descriptor, closed when the object goes.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Where "vrel-bilagor" lives: $XDG_RUNTIME_DIR when set, else the user's cache folder.
std::optional<std::filesystem::path> private_folder_base();

// The private per-user folder "vrel-bilagor" for attachment copies, opened: created with mode
// 0700 when missing; refused when it is a symbolic link or belongs to another user; its mode is
// narrowed to 0700 when it is wider.
Result<std::pair<DirFd, std::filesystem::path>> open_private_folder();

// Writes `bytes` as the file `name` (cleaned by safe_file_name) inside the folder `sub` (one
// component) of the private folder, replacing a file of that name. A symbolic link in the way
// is removed, never followed. Answers the file's full path.
Result<std::filesystem::path> write_private_file(std::string_view sub, std::string_view name, std::string_view bytes);

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs when it names one, else
// HOME/"Downloads"; none without a home directory.
std::optional<std::filesystem::path> download_folder();

// Saves `bytes` into `dir` (created with its parents when missing) under the first free name of
// "name", "stem (1).ext", "stem (2).ext", ...; each name is taken and created in one step, so an
// existing entry or a planted link is never overwritten or followed. Answers the file name used.
Result<std::string> save_with_free_name(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

}  // namespace vrel
