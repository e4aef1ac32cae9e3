#pragma once
// The front-end files carried inside the executable, compressed, found by a perfect hash.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::config {

struct EmbeddedFile {
  std::string_view path;      // "/index.html", "/assets/..."
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;           // compressed size
  std::size_t raw_size;       // size once decompressed
  std::string_view sha256;    // hex digest of the decompressed bytes
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::int32_t> slots;  // perfect-hash slots: index into files, or -1
  std::uint32_t seed = 0;
  bool fallback = false;  // true when the build had no front end and carries the fallback page
};

// The hash the generator and the lookup share.
inline std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

class FrontendAssets {
 public:
  FrontendAssets() = default;
  explicit FrontendAssets(AssetTable table, std::vector<std::string> global_script_hashes = {},
                          std::map<std::string, std::vector<std::string>, std::less<>> page_hashes =
                              {{"/index.html", {}}});

  // The files built into this program (ui/dist, or the fallback page).
  static FrontendAssets embedded();

  void setup() const {}
  // The decompressed bytes, or nothing for an unknown path or data that does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  std::vector<std::pair<std::string, std::string>> iterate() const;
  std::vector<std::string> script_hashes(std::string_view page_path) const;

  const EmbeddedFile* find(std::string_view path) const;
  std::size_t size() const { return table_.files.size(); }
  bool is_fallback() const { return table_.fallback; }

 private:
  AssetTable table_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

}  // namespace vantrel::config
