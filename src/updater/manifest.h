#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"

namespace vrel::updater {

// This program's entry in a manifest's platforms object.
inline constexpr const char* kPlatform = "linux-x86_64";

// The release manifest, reduced to what the updater uses: the version, the notes, the date and
// this platform's archive.
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
};

// Reads the feed's JSON document and picks this platform's entry. Any fault refuses: not an
// object, no version (or "name"), a version or a pub_date that does not parse, no entry for
// this platform, an entry without url or signature.
Outcome<Manifest> parse_manifest(std::string_view json_text);

// RFC 3339 date-time, e.g. "2026-12-16T10:00:00Z" or "2026-12-16T10:00:00.5+01:00".
bool is_rfc3339(std::string_view s);

}  // namespace vrel::updater
