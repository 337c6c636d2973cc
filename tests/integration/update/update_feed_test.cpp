// The updater against a real HTTPS feed on loopback: what it refuses leaves the installed
// program byte-identical; a correctly signed newer version replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "feed_fixture.h"
#include "tar_gz.h"
#include "updater/updater.h"

namespace vrel::updater {
namespace {

using test::LocalFeed;
using test::slurp;
using test::spit;
namespace fs = std::filesystem;

const std::string kOld = "#!/bin/sh\necho gamla programmet\n";
const std::string kNew = "#!/bin/sh\necho nya programmet 1.0.18\n";

// One feed serves the whole suite, and what a test publishes stays there until the suite ends.
// Each publication therefore uses a subfolder name of its own.
LocalFeed* g_feed = nullptr;

class UpdateFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_feed = new LocalFeed(); }
  static void TearDownTestSuite() {
    delete g_feed;
    g_feed = nullptr;
  }

  // Every test starts from an executable old program in a fresh folder, so a changed byte or an
  // extra file beside it comes from the updater.
  void SetUp() override {
    fs::create_directories(app_dir());
    spit(program(), kOld);
    fs::permissions(program(), fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(app_dir()); }

  fs::path app_dir() const { return g_feed->root() / "app"; }
  fs::path program() const { return app_dir() / "vrel"; }

  // Nothing beside the program: no staging folder was left behind.
  std::vector<std::string> app_dir_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app_dir())) names.push_back(e.path().filename().string());
    return names;
  }

  struct Attempt {
    std::string stage;  // "create", "check", "none", "download", "install" or "installed"
    std::string error;
  };

  // Runs the updater as version 1.0.17 through create, check, download and install, and stops at
  // the first step that fails. The stage tells a test where a refusal happened, not just that it
  // did. A check that succeeds without an offer is "none", which is different from a failed
  // "check".
  Attempt attempt(const std::string& endpoint, const std::string& pubkey,
                  const ChunkCallback& on_chunk = [](size_t, uint64_t) {}) const {
    auto up = Updater::create({{endpoint}, pubkey, "1.0.17"});
    if (!up) return {"create", up.error().text};
    auto found = up->check();
    if (!found) return {"check", found.error().text};
    if (!*found) return {"none", ""};
    auto bytes = up->download(**found, on_chunk);
    if (!bytes) return {"download", bytes.error().text};
    auto done = up->install(**found, *bytes, program());
    if (!done) return {"install", done.error().text};
    return {"installed", ""};
  }
};

TEST_F(UpdateFeed, InstallsACorrectlySignedNewerVersion) {
  auto manifest = g_feed->publish("good", "1.0.18", kNew, g_feed->secret_a(), {"--notes", "Nytt"});
  std::vector<std::pair<uint64_t, uint64_t>> events;
  uint64_t done = 0;
  // The callback gets the length of one chunk, not a running sum, so the test adds them up. The
  // sum must end at the archive's size on disk, and the total must be that size in every call.
  auto r = attempt(g_feed->https("/good/latest.json"), g_feed->pubkey_a(), [&](size_t len, uint64_t total) {
    done += len;
    events.emplace_back(done, total);
  });
  ASSERT_EQ(r.stage, "installed") << r.error;
  EXPECT_EQ(slurp(program()), kNew);
  // The content alone would not show a lost mode: the installed file must also be executable by
  // its owner.
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(app_dir_listing(), std::vector<std::string>{"vrel"});

  const uint64_t size = fs::file_size(LocalFeed::archive_of(manifest));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, size);
  for (const auto& [d, total] : events) EXPECT_EQ(total, size);
}

TEST_F(UpdateFeed, AcceptsLegacySignaturesRedirectsAndMissingLengths) {
  // A legacy ("Ed") signature, the manifest and the archive each behind an HTTPS redirect.
  auto manifest = g_feed->publish("legacy", "1.0.18", kNew, g_feed->secret_a(), {"--legacy"});
  // The manifest can be edited after publishing because the signature covers the archive, not the
  // manifest's address field. The archive's address now leads through the server's redirect path.
  auto m = LocalFeed::read_manifest(manifest);
  m["platforms"]["linux-x86_64"]["url"] = g_feed->https("/redirect/legacy/" + LocalFeed::archive_of(manifest).filename().string());
  LocalFeed::write_manifest(manifest, m);
  auto r = attempt(g_feed->https("/redirect/legacy/latest.json"), g_feed->pubkey_a());
  ASSERT_EQ(r.stage, "installed") << r.error;
  EXPECT_EQ(slurp(program()), kNew);

  // No Content-Length: every chunk reports total 0.
  spit(program(), kOld);
  // The old program is put back first, so this second installation does not start from the result
  // of the one above.
  auto nolength = g_feed->publish("nolen", "1.0.18", kNew + std::string(200000, '#'), g_feed->secret_a());
  auto n = LocalFeed::read_manifest(nolength);
  n["platforms"]["linux-x86_64"]["url"] =
      g_feed->https("/nolength/nolen/" + LocalFeed::archive_of(nolength).filename().string());
  LocalFeed::write_manifest(nolength, n);
  std::vector<uint64_t> totals;
  r = attempt(g_feed->https("/nolen/latest.json"), g_feed->pubkey_a(),
              [&](size_t, uint64_t total) { totals.push_back(total); });
  ASSERT_EQ(r.stage, "installed") << r.error;
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_EQ(t, 0u);
}

// Each case publishes one bad or unneeded release and names the stage that must stop it and a
// piece of the message. The stage matters: a bad signature has to be refused at download, before
// any unpacking, while a bad archive with a good signature gets as far as install.
TEST_F(UpdateFeed, RefusalsLeaveTheInstalledProgramUntouched) {
  const std::string outside = (g_feed->root() / "outside").string();
  using test::TarEntry;
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the endpoint
    std::string pubkey;
    const char* stage;
    const char* says;
  };
  // Points the manifest at the same archive under one of the server's special paths. With prefix
  // /truncated/ and the folder cut, the address becomes /truncated/cut/ plus the file name. The
  // prefix needs both slashes; the signature stays valid.
  auto archive_url = [](const fs::path& manifest, const std::string& prefix) {
    auto m = LocalFeed::read_manifest(manifest);
    m["platforms"]["linux-x86_64"]["url"] =
        g_feed->https(prefix + manifest.parent_path().filename().string() + "/" +
                      LocalFeed::archive_of(manifest).filename().string());
    LocalFeed::write_manifest(manifest, m);
  };
  // Builds an archive signed with the accepted key, so it passes the download. A proper vrel entry
  // is put first, so the refusal must come from the entries the case adds and not from a missing
  // program.
  auto evil = [&](const char* sub, std::vector<TarEntry> entries) {
    entries.insert(entries.begin(), TarEntry{"vrel", AE_IFREG, kNew, false, 0755});
    g_feed->publish_archive(sub, "1.0.18", test::tar_gz(entries), g_feed->secret_a());
    return g_feed->https(std::string("/") + sub + "/latest.json");
  };
  const std::string a = g_feed->pubkey_a();
  const Case cases[] = {
      {"tampered archive",
       [&] {
         auto m = g_feed->publish("tampered", "1.0.18", kNew, g_feed->secret_a());
         auto bytes = slurp(LocalFeed::archive_of(m));
         // Flipping one bit keeps the length the same, so the signature check has to catch it, not
         // a length check.
         bytes[bytes.size() / 2] ^= 0x01;
         spit(LocalFeed::archive_of(m), bytes);
         return g_feed->https("/tampered/latest.json");
       },
       a, "download", "stämmer inte med filen"},
      {"wrong key, the trusted key's id",
       [&] {
         auto m = g_feed->publish("wrongkey", "1.0.18", kNew, g_feed->secret_b());
         // Put key A's id into key B's signature.
         auto doc = LocalFeed::read_manifest(m);
         // The manifest holds the whole minisign signature text in base64. Its second line, from
         // l1 up to l2, is base64 again: two bytes of algorithm, eight bytes of key id, then the
         // signature.
         auto sig = *decode_base64(doc["platforms"]["linux-x86_64"]["signature"].get<std::string>());
         auto key_a = *decode_base64(a);
         // The public key text has the same layout on its second line: 2 + 8 + 32 = 42 bytes,
         // which make 56 base64 characters. The id is the eight bytes after the first two.
         auto id_a = decode_base64(key_a.substr(key_a.find('\n') + 1, 56))->substr(2, 8);
         size_t l1 = sig.find('\n') + 1, l2 = sig.find('\n', l1);
         auto blob = *decode_base64(sig.substr(l1, l2 - l1));
         // With key A's id in place the key lookup matches, so the signature itself has to fail.
         // The next case leaves key B's id as it is and expects the other message, about another
         // key.
         blob.replace(2, 8, id_a);
         sig.replace(l1, l2 - l1, encode_base64(blob));
         doc["platforms"]["linux-x86_64"]["signature"] = encode_base64(sig);
         LocalFeed::write_manifest(m, doc);
         return g_feed->https("/wrongkey/latest.json");
       },
       a, "download", "stämmer inte med filen"},
      {"signature with another key id",
       [&] {
         g_feed->publish("otherkey", "1.0.18", kNew, g_feed->secret_b());
         return g_feed->https("/otherkey/latest.json");
       },
       a, "download", "annan nyckel"},
      {"truncated download",
       [&] {
         archive_url(g_feed->publish("cut", "1.0.18", kNew + std::string(300000, 'x'), g_feed->secret_a()),
                     "/truncated/");
         return g_feed->https("/cut/latest.json");
       },
       a, "download", "avbröts"},
      {"plain-HTTP feed",
       [&] {
         g_feed->publish("plainfeed", "1.0.18", kNew, g_feed->secret_a());
         return g_feed->http("/plainfeed/latest.json");
       },
       a, "create", "https"},
      {"manifest redirected to plain HTTP",
       [&] {
         g_feed->publish("redirfeed", "1.0.18", kNew, g_feed->secret_a());
         // The endpoint is HTTPS, so create accepts it; the change to plain HTTP shows up only
         // when the manifest is fetched.
         return g_feed->https("/redirect-http/redirfeed/latest.json");
       },
       a, "check", "https"},
      {"archive redirected to plain HTTP",
       [&] {
         archive_url(g_feed->publish("redirarchive", "1.0.18", kNew, g_feed->secret_a()), "/redirect-http/");
         return g_feed->https("/redirarchive/latest.json");
       },
       a, "download", "https"},
      {"archive on plain HTTP",
       [&] {
         auto m = g_feed->publish("plainarchive", "1.0.18", kNew, g_feed->secret_a());
         auto doc = LocalFeed::read_manifest(m);
         // Here the manifest itself names a plain HTTP address, without any redirect. The check
         // still makes an offer, and the download refuses it.
         doc["platforms"]["linux-x86_64"]["url"] =
             g_feed->http("/plainarchive/" + LocalFeed::archive_of(m).filename().string());
         LocalFeed::write_manifest(m, doc);
         return g_feed->https("/plainarchive/latest.json");
       },
       a, "download", "https"},
      {"archive answered with 404",
       [&] {
         archive_url(g_feed->publish("missing", "1.0.18", kNew, g_feed->secret_a()), "/status/404/");
         return g_feed->https("/missing/latest.json");
       },
       a, "download", "status 404"},
      {"tar with ../", [&] { return evil("dotdot", {{"../outside", AE_IFREG, "x"}}); }, a, "install", "sökväg"},
      {"tar with an absolute path", [&] { return evil("absolute", {{outside, AE_IFREG, "x"}}); }, a, "install",
       "sökväg"},
      {"tar with a link out of the tree",
       [&] { return evil("link", {{"ut", AE_IFLNK, "../../outside"}, {"ut/x", AE_IFREG, "x"}}); }, a, "install",
       "länk ut"},
      {"tar with a device file", [&] { return evil("device", {{"null", AE_IFCHR}}); }, a, "install", "enhetsfil"},
      {"tar without the program",
       [&] {
         g_feed->publish_archive("noprogram", "1.0.18", test::tar_gz({{"annat", AE_IFREG, "x"}}), g_feed->secret_a());
         return g_feed->https("/noprogram/latest.json");
       },
       a, "install", "inget program"},
      {"program is a link",
       [&] {
         // An entry with the right name is not enough: vrel must be a regular file, and here it is
         // a link.
         g_feed->publish_archive("proglink", "1.0.18", test::tar_gz({{"vrel", AE_IFLNK, "annat"}}), g_feed->secret_a());
         return g_feed->https("/proglink/latest.json");
       },
       a, "install", "inget program"},
      {"older version",
       [&] {
         g_feed->publish("older", "1.0.16", kNew, g_feed->secret_a());
         return g_feed->https("/older/latest.json");
       },
       a, "none", ""},
      {"equal version",
       [&] {
         g_feed->publish("equal", "1.0.17", kNew, g_feed->secret_a());
         return g_feed->https("/equal/latest.json");
       },
       a, "none", ""},
      {"older signed archive offered as newer",
       [&] {
         auto m = g_feed->publish("replay", "1.0.16", kNew, g_feed->secret_a());
         auto doc = LocalFeed::read_manifest(m);
         // The manifest's version is changed from 1.0.16 to 1.0.18 after signing, so the check
         // offers it as newer. The archive's signature is genuine; the download has to notice that
         // the signed release is not the one offered.
         doc["version"] = "1.0.18";
         LocalFeed::write_manifest(m, doc);
         return g_feed->https("/replay/latest.json");
       },
       a, "download", "inte den erbjudna"},
      {"manifest that is not JSON",
       [&] {
         fs::create_directories(g_feed->feed() / "garbage");
         spit(g_feed->feed() / "garbage/latest.json", "<html>");
         return g_feed->https("/garbage/latest.json");
       },
       a, "check", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(program(), kOld);
    // The release is published here, as the case runs, and not when the table is built.
    auto r = attempt(c.prepare(), c.pubkey);
    EXPECT_EQ(r.stage, c.stage) << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_EQ(slurp(program()), kOld);
    EXPECT_EQ(app_dir_listing(), std::vector<std::string>{"vrel"});
    // symlink_status looks at the name itself, so a dangling link left at that path would count as
    // existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
}

TEST_F(UpdateFeed, CertificatesAreChecked) {
  g_feed->publish("untrusted", "1.0.18", kNew, g_feed->secret_a());
  // Without the test CA the feed's certificate is not trusted.
  std::string saved = getenv("SSL_CERT_FILE");
  // The system's certificate bundle does not hold the CA made for this run. The updater is created
  // inside attempt, after the switch, and the old value is put back before the results are judged,
  // because other tests in this process need it.
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  auto r = attempt(g_feed->https("/untrusted/latest.json"), g_feed->pubkey_a());
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  // create makes no connection, so the unknown certificate is first met when the manifest is
  // fetched.
  EXPECT_EQ(r.stage, "check");
  EXPECT_NE(r.error.find("certifikat"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace vrel::updater
