/*
 * Finds, fetches and installs a newer release. The manifest offers a version, an address and a
 * signature; the archive is downloaded, its signature and signed version are checked in memory,
 * and the new program is unpacked beside the old one and renamed over it. Settings are validated
 * once at creation, and the later steps read the resulting key and version without changing them.
 * The running program's path is kept apart from this, in a process-wide value filled once.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "updater/manifest.h"
#include "updater/unpack.h"

namespace vrel::updater {

namespace {

constexpr size_t kManifestMaxBytes = 1 << 20;
constexpr size_t kArchiveMaxBytes = size_t(1) << 30;

std::string os_error(int err) { return std::strerror(err); }

std::filesystem::path g_program;
std::once_flag g_program_once;

bool fsync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

UpdaterSettings configured_settings() {
  UpdaterSettings s;
  s.endpoints = {build::kUpdateEndpoint};
  s.pubkey = build::kUpdatePubkey;
  s.current_version = build::kVersion;
  // The two test variables count only when this one is exactly "1", and an empty value leaves the
  // built-in setting in place.
  const char* automation = std::getenv("VREL_AUTOMATION");
  if (automation && std::string_view(automation) == "1") {
    if (const char* e = std::getenv("VREL_TEST_UPDATE_ENDPOINT"); e && *e) s.endpoints = {e};
    if (const char* k = std::getenv("VREL_TEST_UPDATE_PUBKEY"); k && *k) s.pubkey = k;
  }
  return s;
}

// Takes the first word, split on spaces and tabs, that starts with "version:"; "timestamp:5
// version:2.1.0" gives 2.1.0. No such word gives an empty string, which verify refuses because it
// does not parse.
std::string version_in_comment(std::string_view comment) {
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    std::string_view token = comment.substr(start, i - start);
    if (token.rfind("version:", 0) == 0) return std::string(token.substr(8));
  }
  return {};
}

Outcome<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return fail("ingen adress till uppdateringarna är inställd");
  for (const auto& e : settings.endpoints)
    if (!is_https_url(e)) return fail("adressen till uppdateringarna använder inte https (" + e + ")");
  auto key = parse_public_key(settings.pubkey);
  if (!key) return fail("den publika nyckeln kunde inte läsas: " + key.error().text);
  auto current = parse_version(settings.current_version);
  if (!current) return fail("programmets version går inte att läsa (" + settings.current_version + ")");
  return Updater(std::move(settings), *key, std::move(*current));
}

Outcome<std::optional<Update>> Updater::check() const {
  FetchLimits limits;
  limits.total_timeout_ms = settings_.request_timeout_ms;
  limits.max_bytes = kManifestMaxBytes;
  // Each failure replaces the one before, so when no endpoint works the caller sees the last
  // one's.
  Failed last{"inget svar"};
  for (const auto& endpoint : settings_.endpoints) {
    auto body = https_get(endpoint, "application/json", limits);
    if (!body) {
      last = body.error();
      continue;
    }
    auto m = parse_manifest(*body);
    if (!m) {
      last = m.error();
      continue;
    }
    auto offered = parse_version(m->version);
    // The first manifest that reads decides: an equal or older version means no update, and
    // further endpoints are not asked. An empty optional is thus a success, unlike a failure.
    if (compare_versions(*offered, current_) <= 0) return std::optional<Update>();
    Update u;
    u.version = m->version;
    u.current = settings_.current_version;
    u.notes = m->notes;
    u.pub_date = m->pub_date;
    u.url = m->url;
    u.signature = m->signature;
    u.platform = kPlatform;
    return std::optional<Update>(std::move(u));
  }
  return last;
}

Done Updater::verify(const Update& update, std::string_view archive) const {
  auto sig_text = decode_base64(update.signature);
  if (!sig_text) return fail("signaturen i manifestet går inte att läsa");
  auto comment = verify_signature(key_, *sig_text, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  if (!comment) return comment.error();
  // The manifest's version is not signed; the trusted comment is, so a feed cannot pass off an
  // older signed archive as a newer version.
  std::string signed_text = version_in_comment(*comment);
  auto signed_version = parse_version(signed_text);
  if (!signed_version) return fail("signaturen anger ingen version");
  auto offered = parse_version(update.version);
  if (!offered || compare_versions(*signed_version, *offered) != 0)
    return fail("den signerade versionen (" + signed_text + ") är inte den erbjudna (" + update.version + ")");
  // Repeats the test in check against the signed version, as the Update comes from the caller and
  // may not have passed through check.
  if (compare_versions(*signed_version, current_) <= 0)
    return fail("den signerade versionen (" + signed_text + ") är inte nyare än den installerade (" +
                settings_.current_version + ")");
  return {};
}

Outcome<std::string> Updater::download(const Update& update, const ChunkCallback& on_chunk) const {
  // The time limit covers the connection only: a large archive on a slow line still arrives,
  // while a transfer that stalls for half a minute is given up.
  FetchLimits limits;
  limits.connect_timeout_ms = settings_.request_timeout_ms;
  limits.low_speed_bytes = 1;
  limits.low_speed_seconds = 30;
  limits.max_bytes = kArchiveMaxBytes;
  auto bytes = https_get(update.url, "application/octet-stream", limits, on_chunk);
  if (!bytes) return bytes.error();
  if (auto v = verify(update, *bytes); !v) return v.error();
  return bytes;
}

Done Updater::install(const Update& update, std::string_view archive, const std::filesystem::path& program) const {
  // Verified again because the archive is passed in and need not be what download returned.
  if (auto v = verify(update, archive); !v) return v.error();
  if (program.empty()) return fail("det installerade programmet kunde inte hittas");

  struct stat installed {};
  mode_t mode = 0755;
  // Keeps the old program's permissions but makes sure the owner can run it: 0640 becomes 0740. If
  // stat fails, 0755 stands.
  if (::stat(program.c_str(), &installed) == 0) mode = (installed.st_mode & 0777) | 0700;

  // The staging folder sits beside the program because rename cannot cross file systems. mkdtemp
  // fills in the X's in place, so tmpl then holds the real name.
  std::string tmpl = (program.parent_path() / ".vrel-uppdatering-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("mappen för uppackningen kunde inte skapas (" + os_error(errno) + ")");
  std::filesystem::path staging = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };

  if (auto u = unpack_tar_gz(archive, staging); !u) {
    cleanup();
    return u.error();
  }
  std::filesystem::path fresh = staging / kProgramInArchive;
  struct stat st {};
  // lstat does not follow links, so a symbolic link under the program's name is refused.
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    cleanup();
    return fail(std::string("arkivet innehåller inget program \"") + kProgramInArchive + "\"");
  }
  // The new program reaches the disk before it takes the old one's name.
  if (::chmod(fresh.c_str(), mode) != 0 || !fsync_path(fresh, O_RDONLY)) {
    // Saved before cleanup, whose file calls may change errno.
    int err = errno;
    cleanup();
    return fail("det nya programmet kunde inte förberedas (" + os_error(err) + ")");
  }
  // rename swaps the name in one step, so the path holds either the old program or the new one; a
  // process running the old file keeps it open.
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail("det nya programmet kunde inte ersätta det gamla (" + os_error(err) + ")");
  }
  // Makes the rename itself last through a crash. Its result is not used, since the swap has
  // already happened.
  fsync_path(program.parent_path(), O_RDONLY | O_DIRECTORY);
  cleanup();
  return {};
}

void remember_running_program() {
  // Linux marks the link's target as deleted once the file is replaced, so this must first run
  // before install. A failed read leaves the path empty, which install refuses.
  std::call_once(g_program_once, [] {
    std::error_code ec;
    g_program = std::filesystem::read_symlink("/proc/self/exe", ec);
  });
}

std::filesystem::path running_program() {
  remember_running_program();
  return g_program;
}

}  // namespace vrel::updater
