/*
 * Lowers A to Z byte by byte; every other byte, UTF-8 included, is kept.
 */
#include "text.h"

#include <cstdint>

namespace vantrel::api::detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace vantrel::api::detail
