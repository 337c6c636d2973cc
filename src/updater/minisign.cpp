/*
 * Decodes minisign keys and signature files and checks Ed25519 signatures with libsodium. Both
 * parsers undo base64 through the same strict decoder, then cut fixed-size blobs into algorithm,
 * key id and payload, refusing other sizes before any copy. Verification parses the signature file
 * itself, compares key ids, checks the data, and last checks the trusted comment, which is handed
 * out only when each step has passed. libsodium must be initialised before use, so the functions
 * that call it see to that themselves.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace vrel::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way to verify anything without it
  });
}

// Splits on line feeds; a carriage return before the feed is dropped. The text may end with
// one line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  // Empty lines are kept because the parsers count lines: two feeds in a row give an empty line,
  // and empty text gives a single empty one.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

Outcome<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Four characters decode to at most three bytes, and the extra three cover a remainder: a
  // 56-character key line gets 45 bytes and uses 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without reporting it, so
  // the end is compared with the text's own; a trailing line feed is therefore refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("ogiltig base64-text");
  out.resize(len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  init_sodium();
  // The length macro counts a terminating zero byte, which the resize below cuts off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Outcome<PublicKey> parse_public_key(std::string_view configured) {
  if (configured.empty()) return fail("ingen publik nyckel är inställd");
  std::string key_line(configured);
  // The whole-file form decodes to text that opens with the comment; a bare key line decodes to
  // binary starting with the algorithm, so it falls through unchanged and is decoded below.
  auto file = decode_base64(configured);
  if (file && file->rfind(kUntrusted, 0) == 0) {
    auto lines = split_lines(*file);
    if (lines.size() != 2) return fail("den publika nyckeln har fel form");
    key_line = std::string(lines[1]);
  }
  auto blob = decode_base64(key_line);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42, so the copies below stay in bounds.
  if (!blob || blob->size() != 42) return fail("den publika nyckeln har fel form");
  if (blob->compare(0, 2, "Ed") != 0) return fail("den publika nyckeln har en okänd algoritm");
  PublicKey k;
  std::memcpy(k.key_id.data(), blob->data() + 2, 8);
  std::memcpy(k.key.data(), blob->data() + 10, 32);
  return k;
}

Outcome<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return fail("signaturfilen har fel form");
  auto blob = decode_base64(lines[1]);
  // 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
  if (!blob || blob->size() != 74) return fail("signaturen har fel form");
  Signature s;
  if (blob->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (blob->compare(0, 2, "Ed") != 0)
    return fail("signaturen använder en okänd algoritm");
  std::memcpy(s.key_id.data(), blob->data() + 2, 8);
  std::memcpy(s.signature.data(), blob->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("den globala signaturen har fel form");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Outcome<std::string> verify_signature(const PublicKey& key, std::string_view signature_file, const uint8_t* data,
                                      size_t size) {
  init_sodium();
  auto sig = parse_signature(signature_file);
  if (!sig) return sig.error();
  if (sig->key_id != key.key_id) return fail("signaturen är gjord med en annan nyckel");

  int bad;
  if (sig->prehashed) {
    // In this mode the signed message is the 64-byte hash, not the file, so the hash length must
    // match the signer's.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    bad = crypto_sign_verify_detached(sig->signature.data(), hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig->signature.data(), data, size, key.key.data());
  }
  if (bad) return fail("signaturen stämmer inte med filen");

  // The global signature binds the trusted comment to this signature.
  std::string global_msg(reinterpret_cast<const char*>(sig->signature.data()), 64);
  // The comment goes in without its line prefix, as parse_signature stored it.
  global_msg += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                  global_msg.size(), key.key.data()) != 0)
    return fail("den betrodda kommentaren stämmer inte med signaturen");
  return std::move(sig->trusted_comment);
}

}  // namespace vrel::updater
