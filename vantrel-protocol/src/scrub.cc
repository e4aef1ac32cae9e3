/*
 * Replaces an engine's name in text with a neutral word, and tests whether text can stand as one
 * argument: not empty, no leading dash, no control or white space characters.
 */
#include "vantrel-protocol/scrub.h"

#include <cstdint>

#include "vantrel-protocol/text.h"

namespace vantrel {

std::string scrub_engine_name(std::string_view text) {
  std::string folded(text);
  // Folds ASCII letters only, so byte offsets in the folded copy still match the original text.
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (folded.compare(i, 5, "iperf") == 0) {
      out += "engine";
      // A directly following 3 belongs to the name: "iPerf3 ok" becomes "engine ok".
      i += (i + 5 < folded.size() && folded[i + 5] == '3') ? 6 : 5;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

bool is_safe_argument(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_at(text, i);
    if (is_control(ch.cp) || is_white_space(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace vantrel
