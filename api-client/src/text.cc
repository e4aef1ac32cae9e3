#include "text.h"

#include <cstdint>

namespace vantrel::api::detail {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; a malformed byte counts as a
// one-byte sequence that is not white space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xe  ? 3
                  : (b >> 3) == 0x1e ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) {
    out = 0xfffd;
    return 1;
  }
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) {
      out = 0xfffd;
      return 1;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  out = c;
  return n;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t kept_end = begin;  // end of the last character that is not white space
  while (end < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, end, c);
    end += n;
    if (!is_white_space(c)) kept_end = end;
  }
  return text.substr(begin, kept_end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace vantrel::api::detail
