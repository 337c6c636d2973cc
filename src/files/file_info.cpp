#include "files/file_info.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace vrel {

std::string last_path_component(std::string_view p) {
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == ".") {
      p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
      continue;
    }
    return last == ".." ? std::string() : std::string(last);
  }
}

FileInfo file_info(const std::string& path) {
  FileInfo info;
  info.path = path;
  info.name = utf8_lossy(last_path_component(path));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

std::string write_file_infos(const std::vector<FileInfo>& infos) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& f : infos) arr.push_back({{"path", f.path}, {"name", f.name}, {"size", f.size}});
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<FileInfo> pick_files_body(Shell& shell) {
  std::vector<FileInfo> out;
  auto chosen = shell.choose_files(PICK_FILES_TITLE);
  if (!chosen) return out;
  for (const auto& path : *chosen) out.push_back(file_info(utf8_lossy(path)));
  return out;
}

}  // namespace vrel
