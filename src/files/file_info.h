#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"

namespace vrel {

// A file chosen for attaching.
struct FileInfo {
  std::string path;
  std::string name;
  uint64_t size = 0;
  bool operator==(const FileInfo&) const = default;
};

// The last ordinary component of a path, ignoring trailing slashes and "." components (a/b/
// and a/b/. give b); empty for "", "/", "." and a path ending in "..". Bytes as in the path.
std::string last_path_component(std::string_view path);

// The record of a path: its last ordinary component as the name (empty for "", "/", "." and a
// path ending in ".."), and its size following links (0 when it cannot be read).
FileInfo file_info(const std::string& path);

// [{"path":..,"name":..,"size":..},...] without white space.
std::string write_file_infos(const std::vector<FileInfo>& infos);

inline constexpr const char* PICK_FILES_TITLE = "Välj filer eller bilder att bifoga";

// Shows the shell's open-file dialog for several files and waits; the records of the chosen
// files in the dialog's order, none for a cancelled dialog.
std::vector<FileInfo> pick_files_body(Shell& shell);

}  // namespace vrel
