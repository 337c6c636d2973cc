#pragma once
#include <filesystem>
#include <string_view>

#include "updater/error.h"

namespace vrel::updater {

// Unpacks a gzip-compressed tar archive into `dest` (an empty folder). Refused, before anything
// of that entry is written: absolute paths, "..", symbolic or hard links that lead out of the
// tree, device files, fifos and sockets. A refusal leaves what was written so far for the
// caller to remove.
Done unpack_tar_gz(std::string_view archive, const std::filesystem::path& dest);

}  // namespace vrel::updater
