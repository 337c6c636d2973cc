#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::updater {

// A semantic version (MAJOR.MINOR.PATCH[-pre][+build]); build metadata is kept but never
// takes part in the order.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;
};

std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

}  // namespace vrel::updater
