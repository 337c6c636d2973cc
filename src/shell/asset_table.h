#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// The embedded page files, each kept as one Brotli stream. A file is unpacked on every read so
// the program holds only the compressed bytes.
class AssetTable {
 public:
  void add(std::string key, const unsigned char* data, std::size_t size);
  // The unpacked file for an exact key ("/index.html"); nothing for an unknown key or a
  // stream that does not unpack.
  std::optional<std::string> read(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::vector<unsigned char>, std::less<>> files_;
};

// The asset record main hands to build_app_context: the table and the policy's script hashes.
struct AssetRecord {
  AssetTable assets;
  std::vector<std::string> global_script_hashes;                      // the shell's injected script
  std::map<std::string, std::vector<std::string>> page_script_hashes;  // per page, "/index.html"
};

// Content type of a page file, from its extension.
std::string_view asset_content_type(std::string_view key);

// The policy's hash source of a script: "'sha256-" + base64 of its SHA-256 digest + "'".
std::string script_hash_source(std::string_view script);

}  // namespace vrel
