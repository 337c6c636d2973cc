#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "updater/minisign.h"
#include "updater/updater.h"

namespace vrel::updater {
namespace {

// A key pair and signature files written the way minisign writes them.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  explicit Signer(char id_byte) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    key_id.assign(8, id_byte);
  }

  std::string public_key_file() const {
    std::string blob = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key 4141414141414141\n" + encode_base64(blob) + "\n";
  }
  std::string configured() const { return encode_base64(public_key_file()); }

  std::string sign(const std::string& data, const std::string& comment, bool prehash = true,
                   const std::string& alg_override = "") const {
    unsigned char sig[64];
    if (prehash) {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    std::string sigs(reinterpret_cast<const char*>(sig), 64);
    std::string alg = alg_override.empty() ? (prehash ? "ED" : "Ed") : alg_override;
    unsigned char global[64];
    std::string gmsg = sigs + comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(gmsg.data()), gmsg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + encode_base64(alg + key_id + sigs) +
           "\ntrusted comment: " + comment + "\n" + encode_base64(std::string(reinterpret_cast<char*>(global), 64)) +
           "\n";
  }
};

Outcome<std::string> check(const Signer& trusted, const std::string& sig_file, const std::string& data) {
  auto key = parse_public_key(trusted.configured());
  EXPECT_TRUE(key) << key.error().text;
  return verify_signature(*key, sig_file, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  Signer s('A');
  const std::string data = "the archive bytes";
  for (bool prehash : {true, false}) {
    auto r = check(s, s.sign(data, "timestamp:1\tversion:1.0.18", prehash), data);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "timestamp:1\tversion:1.0.18");
  }
  // The key line alone is read as well as the whole file.
  EXPECT_TRUE(parse_public_key(encode_base64("Ed" + s.key_id + std::string(32, 'k'))));
}

TEST(Minisign, RefusesEveryMismatch) {
  Signer s('A');
  Signer other('B');
  Signer same_id('A');  // another key that claims the trusted key's id
  const std::string data = "the archive bytes";
  const std::string good = s.sign(data, "version:1.0.18");

  auto replace_line = [](std::string file, int line, const std::string& text) {
    size_t start = 0;
    for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
    size_t end = file.find('\n', start);
    return file.replace(start, end - start, text);
  };
  std::string tampered_comment = replace_line(good, 2, "trusted comment: version:9.9.9");
  std::string other_global = replace_line(good, 3, encode_base64(std::string(64, 'g')));

  struct Case {
    const char* what;
    std::string sig;
    std::string data;
    const char* says;
  };
  const Case cases[] = {
      {"tampered data", good, data + "!", "stämmer inte med filen"},
      {"another key id", other.sign(data, "version:1.0.18"), data, "annan nyckel"},
      {"wrong key with the trusted id", same_id.sign(data, "version:1.0.18"), data, "stämmer inte med filen"},
      {"trusted comment changed", tampered_comment, data, "betrodda kommentaren"},
      {"global signature replaced", other_global, data, "betrodda kommentaren"},
      {"unknown algorithm", s.sign(data, "c", true, "EX"), data, "okänd algoritm"},
      {"empty file", "", data, "fel form"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), data, "fel form"},
      {"no untrusted comment", replace_line(good, 0, "comment: x"), data, "fel form"},
      {"signature line not base64", replace_line(good, 1, "!!!!"), data, "fel form"},
      {"signature too short", replace_line(good, 1, encode_base64("ED" + std::string(8, 'A'))), data, "fel form"},
      {"extra line", good + "more\n", data, "fel form"},
  };
  for (const auto& c : cases) {
    auto r = check(s, c.sig, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.what << ": " << r.error().text;
  }
}

TEST(Minisign, RefusesFaultyPublicKeys) {
  Signer s('A');
  std::string blob = "Ed" + s.key_id + std::string(reinterpret_cast<const char*>(s.pk), 32);
  for (const std::string& bad :
       {std::string(), std::string("not base64!"), encode_base64("ED" + blob.substr(2)), encode_base64(blob.substr(0, 41)),
        encode_base64("untrusted comment: x\n" + encode_base64(blob) + "\nextra\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

// The signed version must be the offered one and newer than the running one.
TEST(UpdaterVerify, SignedVersionMustMatchTheOfferAndBeNewer) {
  Signer s('A');
  UpdaterSettings settings{{"https://127.0.0.1/latest.json"}, s.configured(), "1.0.17"};
  auto up = Updater::create(settings);
  ASSERT_TRUE(up) << up.error().text;
  const std::string data = "archive";

  struct Case {
    const char* offered;
    const char* comment;
    bool ok;
  };
  const Case cases[] = {
      {"1.0.18", "timestamp:1\tfile:a\tversion:1.0.18", true},
      {"1.0.18", "timestamp:1\tfile:a\tversion:1.0.16", false},  // an old signed archive offered as new
      {"1.0.18", "timestamp:1\tfile:a", false},                  // no signed version
      {"1.0.17", "version:1.0.17", false},                       // not newer than the running one
      {"1.0.16", "version:1.0.16", false},
      {"1.0.18", "version:1.0.18-beta", false},
  };
  for (const auto& c : cases) {
    Update u;
    u.version = c.offered;
    u.signature = encode_base64(s.sign(data, c.comment));
    auto r = up->verify(u, data);
    EXPECT_EQ(r.ok(), c.ok) << c.offered << " / " << c.comment << ": " << (r ? "" : r.error().text);
  }
}

TEST(UpdaterCreate, RefusesUnusableSettings) {
  Signer s('A');
  EXPECT_TRUE(Updater::create({{"https://x/latest.json"}, s.configured(), "1.0.17"}));
  EXPECT_FALSE(Updater::create({{"http://x/latest.json"}, s.configured(), "1.0.17"}));
  EXPECT_FALSE(Updater::create({{}, s.configured(), "1.0.17"}));
  EXPECT_FALSE(Updater::create({{"https://x/latest.json"}, "", "1.0.17"}));
  EXPECT_FALSE(Updater::create({{"https://x/latest.json"}, s.configured(), "1.0"}));
}

}  // namespace
}  // namespace vrel::updater
