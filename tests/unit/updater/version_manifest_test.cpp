#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/semver.h"

namespace vrel::updater {
namespace {

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char *a, *b;
    int order;
  };
  const Case cases[] = {
      {"1.0.17", "1.0.18", -1},       {"1.0.18", "1.0.17", 1},          {"1.0.17", "1.0.17", 0},
      {"1.0.9", "1.0.10", -1},        {"1.10.0", "1.9.99", 1},          {"2.0.0", "1.99.99", 1},
      {"1.0.18-beta", "1.0.18", -1},  {"1.0.18-alpha", "1.0.18-beta", -1}, {"1.0.18-2", "1.0.18-10", -1},
      {"1.0.18-rc.1", "1.0.18-rc", 1}, {"1.0.18-1", "1.0.18-a", -1},    {"1.0.18+build.5", "1.0.18", 0},
      {"1.0.17+zzz", "1.0.18+aaa", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(Version, RefusesWhatIsNoSemanticVersion) {
  for (const char* bad : {"", "1", "1.0", "1.0.", "v1.0.18", "1.0.18.1", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.0.0-a..b", "1.0.x", " 1.0.0", "1.0.0 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
}

TEST(Manifest, ReadsBothShapesAndPicksThisPlatform) {
  auto platforms = parse_manifest(R"({"version":"1.0.18","notes":"Nytt","pub_date":"2026-12-01T10:00:00Z",
      "platforms":{"darwin-x86_64":{"url":"https://x/mac","signature":"m"},
                   "linux-x86_64":{"url":"https://x/linux","signature":"s"}}})");
  ASSERT_TRUE(platforms) << platforms.error().text;
  EXPECT_EQ(platforms->version, "1.0.18");
  EXPECT_EQ(platforms->notes, "Nytt");
  EXPECT_EQ(platforms->url, "https://x/linux");
  EXPECT_EQ(platforms->signature, "s");

  // "name" in place of "version"; url and signature at the top; no notes, no date.
  auto flat = parse_manifest(R"({"name":"1.1.0","url":"https://x/a.tar.gz","signature":"t"})");
  ASSERT_TRUE(flat) << flat.error().text;
  EXPECT_EQ(flat->version, "1.1.0");
  EXPECT_EQ(flat->notes, "");
  EXPECT_EQ(flat->url, "https://x/a.tar.gz");
}

TEST(Manifest, RefusesFaultyDocuments) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"notes":"x","url":"https://x","signature":"s"})",                             // no version
      R"({"version":18,"url":"https://x","signature":"s"})",                            // version not text
      R"({"version":"1.0","url":"https://x","signature":"s"})",                         // no semantic version
      R"({"version":"1.0.18","pub_date":"16 dec 2026","url":"https://x","signature":"s"})",
      R"({"version":"1.0.18","pub_date":"2026-02-30T10:00:00Z","url":"https://x","signature":"s"})",
      R"({"version":"1.0.18","pub_date":"","url":"https://x","signature":"s"})",
      R"({"version":"1.0.18","platforms":{"darwin-x86_64":{"url":"https://x","signature":"s"}}})",
      R"({"version":"1.0.18","platforms":{"linux-x86_64":{"url":"https://x"}}})",
      R"({"version":"1.0.18","url":"https://x"})",
      R"({"version":"1.0.18","notes":5,"url":"https://x","signature":"s"})",
  };
  for (const char* doc : bad) EXPECT_FALSE(parse_manifest(doc)) << doc;
}

TEST(Manifest, Rfc3339DateTimes) {
  for (const char* ok : {"2026-12-16T10:00:00Z", "2026-12-16t10:00:00z", "2026-12-16T10:00:00.123+01:00",
                         "2024-02-29T23:59:60-05:30", "2026-12-16 10:00:00Z"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  for (const char* bad : {"2026-12-16", "2026-12-16T10:00:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T10:00:00.Z", "2026-12-16T10:00:00+0100",
                          "2026-12-16T10:00:00Zjunk"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace vrel::updater
