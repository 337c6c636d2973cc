#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace vrel::test {

// One entry of a hand-made tar archive: a file, a folder, a link or a special file.
struct TarEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;  // file content, or the link target
  bool hard = false;
  unsigned perm = 0;  // 0: 0755 for folders, 0644 otherwise
};

// A gzip-compressed tar archive of the entries, as they stand (no path is cleaned).
inline std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm ? e.perm : (e.type == AE_IFDIR ? 0755 : 0644));
    if (e.hard) {
      archive_entry_set_hardlink(en, e.data.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(en, e.data.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    } else if (e.type == AE_IFCHR || e.type == AE_IFBLK) {
      archive_entry_set_rdev(en, makedev(1, 3));
    }
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vrel::test
