#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.h"
#include "updater/https_get.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace vrel::updater {

// The file an update archive must hold at its top: the new program.
inline constexpr const char* kProgramInArchive = "vrel";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS addresses of the release manifest, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string current_version;         // the running program's version
  long request_timeout_ms = 3000;      // the manifest request and the archive's connection set-up
};

// The settings fixed when the program was built. Under WebDriver automation (VREL_AUTOMATION=1)
// and only then, VREL_TEST_UPDATE_ENDPOINT and VREL_TEST_UPDATE_PUBKEY replace the feed and the
// key, so tests can serve a feed of their own.
UpdaterSettings configured_settings();

// An update offered by the feed.
struct Update {
  std::string version;
  std::string current;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
  std::string platform;
};

class Updater {
 public:
  // Fails when the key does not parse, an endpoint is not HTTPS or the current version is no
  // semantic version.
  static Outcome<Updater> create(UpdaterSettings settings);

  // The manifest from the first endpoint that serves one that parses; an update only when its
  // version is higher than the running one.
  Outcome<std::optional<Update>> check() const;

  // Downloads the archive (one callback per chunk) and verifies it before handing it back.
  Outcome<std::string> download(const Update& update, const ChunkCallback& on_chunk) const;

  // The whole signature check of an archive for this update: the minisign signature with this
  // updater's key, and the signed version (the "version:" field of the trusted comment) equal
  // to the offered one and newer than the running one.
  Done verify(const Update& update, std::string_view archive) const;

  // Verifies again, unpacks into a staging folder beside `program` and renames the new
  // program over it. Any failure leaves `program` as it was.
  Done install(const Update& update, std::string_view archive, const std::filesystem::path& program) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings s, PublicKey k, Version v) : settings_(std::move(s)), key_(k), current_(std::move(v)) {}
  UpdaterSettings settings_;
  PublicKey key_;
  Version current_;
};

// The update a check found and nobody has installed yet: the updater that found it and what
// it offered.
struct PendingUpdate {
  struct Found {
    Updater updater;
    Update update;
  };
  std::mutex mu;
  std::optional<Found> found;
};

// The running program's path as it was at start. After the new program has been renamed over
// it, this still names the installed program (the kernel's own link would name the old, now
// removed file), so the restart runs the new one.
void remember_running_program();
std::filesystem::path running_program();

// The "version:" field of a trusted comment; empty when there is none.
std::string version_in_comment(std::string_view comment);

}  // namespace vrel::updater
