#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_error.h"

namespace vrel {

// Where a written attachment came from, for the freedesktop origin attributes.
struct FileOrigin {
  std::string from;
  std::string subject;
  std::string message_id;
};

// "0081;{seconds in lower-case hex};Vrel;" (seconds before 1970 count as 0).
std::string quarantine_value(int64_t unix_seconds);

// Marks a file written from a mail, best effort: the quarantine value as "user.vrel.quarantine"
// and the freedesktop "user.xdg.origin.email.*" attributes. Failures (a file system without
// user attributes, for one) are ignored.
void set_quarantine(const std::filesystem::path& path, const FileOrigin& origin = {});

// The error record for a file no program could be started for.
AppError no_app_error();

}  // namespace vrel
