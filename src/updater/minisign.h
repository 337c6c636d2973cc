#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/error.h"

namespace vrel::updater {

// A minisign public key: algorithm "Ed", an 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads the configured key: base64 of the whole public-key file (comment line and key line),
// or the key line alone.
Outcome<PublicKey> parse_public_key(std::string_view configured);

// A parsed signature file.
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Reads the text of a signature file (untrusted comment, signature line, trusted comment,
// global signature). Anything else refuses.
Outcome<Signature> parse_signature(std::string_view file_text);

// The whole check: same key id, the signature over the data and the global signature over the
// signature and the trusted comment. On success, the trusted comment.
Outcome<std::string> verify_signature(const PublicKey& key, std::string_view signature_file,
                                      const uint8_t* data, size_t size);

// Standard base64 with padding; nothing on malformed input.
Outcome<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace vrel::updater
