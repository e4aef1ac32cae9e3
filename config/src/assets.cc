/*
 * Finds embedded front-end files by path and unpacks them with Brotli on request. Reading one file
 * and listing them all both go through the same hash lookup, and no unpacked copy is kept between
 * calls.
 */
#include "config/assets.h"

#include <brotli/decode.h>

namespace vantrel::config {

// Copying the table copies its spans, not the arrays behind them, so those must outlive this
// object.
FrontendAssets::FrontendAssets(
    AssetTable table, std::vector<std::string> global_script_hashes,
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : table_(table),
      global_hashes_(std::move(global_script_hashes)),
      page_hashes_(std::move(page_hashes)) {}

const EmbeddedFile* FrontendAssets::find(std::string_view path) const {
  // An empty slot list would make the modulo below divide by zero.
  if (table_.slots.empty()) return nullptr;
  auto slot = table_.slots[asset_hash(path, table_.seed) % table_.slots.size()];
  if (slot < 0 || static_cast<std::size_t>(slot) >= table_.files.size()) return nullptr;
  const auto& f = table_.files[static_cast<std::size_t>(slot)];
  // An unknown path can hash to an occupied slot, so the stored path decides.
  return f.path == path ? &f : nullptr;
}

std::optional<std::string> FrontendAssets::get(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::nullopt;
  std::string out(f->raw_size, '\0');
  std::size_t decoded = out.size();
  // decoded goes in as the buffer's capacity and comes back as the bytes written.
  if (BrotliDecoderDecompress(f->size, f->data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != f->raw_size)
    return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> FrontendAssets::iterate() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Files that fail to unpack are left out.
  for (const auto& f : table_.files)
    if (auto bytes = get(f.path)) out.emplace_back(std::string(f.path), std::move(*bytes));
  return out;
}

std::vector<std::string> FrontendAssets::script_hashes(std::string_view page_path) const {
  std::vector<std::string> out = global_hashes_;
  if (auto it = page_hashes_.find(page_path); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace vantrel::config
