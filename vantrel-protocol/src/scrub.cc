#include "vantrel-protocol/scrub.h"

#include <cstdint>

namespace vantrel {

std::string scrub_engine_name(std::string_view text) {
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (folded.compare(i, 5, "iperf") == 0) {
      out += "engine";
      i += (i + 5 < folded.size() && folded[i + 5] == '3') ? 6 : 5;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

namespace {

// Decodes one UTF-8 character; an invalid byte stands for itself (and is then refused below
// only when it is a control character, which it cannot be).
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool refused(std::uint32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // controls, space
  switch (cp) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

}  // namespace

bool is_safe_argument(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  std::size_t i = 0;
  while (i < text.size())
    if (refused(next_char(text, i))) return false;
  return true;
}

}  // namespace vantrel
