/*
 * Unpacks a gzip-compressed tar held in memory onto disk through libarchive, entry by entry. Each
 * entry's name is split into components and checked, link targets and file types are checked next,
 * and the entry is then rewritten to point below the destination before its header and data are
 * written. The first refusal or error ends the run at once, and the two archive handles free
 * themselves on each way out. Data must be read right after its header, because the reader moves
 * strictly forward.
 */
#include "updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace vrel::updater {

namespace {

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The entry's path as components inside the tree; false for an absolute path or "..".
bool inner_components(std::string_view path, std::vector<std::string>& out) {
  // Empty and "." components are dropped, so "./a//b/" gives a and b. A name such as "./" succeeds
  // with no components, which the callers test for.
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// A symbolic link stays inside when its target climbs only at its start ("../a/b", never
// "a/../b": a ".." after a name would climb out of whatever that name links to) and never above
// the top of the tree, counted from the link's own folder.
bool link_stays_inside(const std::vector<std::string>& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // A link at a/b/link starts at depth 2: "../../x" ends at 0 and is accepted, while a third ".."
  // reaches -1 and refuses.
  long depth = static_cast<long>(link_path.size()) - 1;  // the folder holding the link
  bool named = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string joined(const std::filesystem::path& dest, const std::vector<std::string>& parts) {
  std::filesystem::path p = dest;
  for (const auto& s : parts) p /= s;
  return p.string();
}

}  // namespace

Done unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest) {
  ReadPtr in(archive_read_new(), archive_read_free);
  WritePtr out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return fail("arkivet kunde inte öppnas");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Our own checks come first; these are a second line that also refuses writing through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  // libarchive reads straight from this buffer without a copy, so bytes must stay alive until the
  // loop ends.
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string("arkivet kunde inte öppnas (") + archive_error_string(in.get()) + ")");

  int entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* why = archive_error_string(in.get());
      return fail(std::string("arkivet är skadat (") + (why ? why : "okänt fel") + ")");
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::vector<std::string> parts;
    if (!inner_components(name, parts)) return fail("arkivet innehåller en otillåten sökväg (" + name + ")");
    if (parts.empty()) {
      // Skipped without being counted or written, as dest already stands for the top folder.
      if (archive_entry_filetype(e) == AE_IFDIR) continue;  // "./" itself
      return fail("arkivet innehåller en otillåten sökväg (" + name + ")");
    }

    // A hard link names its target from the top of the archive, so it is checked like an entry's
    // name and rewritten below dest. A symbolic link's target is relative to its own folder and is
    // stored as it is.
    if (const char* hard = archive_entry_hardlink(e)) {
      std::vector<std::string> target;
      if (!inner_components(hard, target) || target.empty())
        return fail("arkivet innehåller en länk ut ur mappen (" + name + ")");
      archive_entry_copy_hardlink(e, joined(dest, target).c_str());
    } else {
      switch (archive_entry_filetype(e)) {
        case AE_IFREG:
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(e);
          if (!target || !link_stays_inside(parts, target))
            return fail("arkivet innehåller en länk ut ur mappen (" + name + ")");
          break;
        }
        default: return fail("arkivet innehåller en enhetsfil eller annan särskild fil (" + name + ")");
      }
    }
    // Never set-user or set-group bits from an archive.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    // Without this, libarchive would resolve the name against the process's working directory.
    archive_entry_copy_pathname(e, joined(dest, parts).c_str());

    if (archive_write_header(out.get(), e) != ARCHIVE_OK)
      return fail(std::string("filen kunde inte packas upp (") + name + ": " + archive_error_string(out.get()) + ")");
    if (archive_entry_size(e) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        // Blocks carry their own offset, which lets sparse files keep their holes.
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK)
          return fail(std::string("arkivet är skadat (") + archive_error_string(in.get()) + ")");
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return fail(std::string("filen kunde inte skrivas (") + name + ": " + archive_error_string(out.get()) + ")");
      }
    }
    // Closes the entry's file and sets its remaining metadata, so it can fail even after each
    // block was written.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(std::string("filen kunde inte skrivas (") + name + ": " + archive_error_string(out.get()) + ")");
    ++entries;
  }
  // Closed by hand because libarchive puts off some folder permissions and times until now, and
  // the handle's own release would drop an error.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(std::string("arkivet kunde inte packas upp (") + archive_error_string(out.get()) + ")");
  // An archive holding only "./" ends here, since that entry is not counted.
  if (entries == 0) return fail("arkivet är tomt");
  return {};
}

}  // namespace vrel::updater
