/*
 * Decodes UTF-8 one character at a time and builds the other text helpers on that step. A
 * malformed byte comes back as U+FFFD with length 1; a real U+FFFD takes three bytes, so the
 * length tells the two apart. Loops advance by the reported length, which is at least 1, so they
 * also end on malformed input.
 */
#include "vantrel-protocol/text.h"

namespace vantrel {

Utf8Char utf8_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the end
  // of the text falls through to the error result.
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned c = byte(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const char32_t cp = ((c & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    // Refuses overlong forms and UTF-16 surrogates: E0 80 80 would give 0, and ED A0 80 would give
    // D800.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = ((c & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                        (byte(3) & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {0xFFFD, 1};
}

namespace {

// The length of the longest start of a valid sequence at byte i, at least 1.
std::size_t invalid_part(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // what the second byte may be
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // These bounds must agree with the range checks in utf8_at: E0 9F and F0 8F would be overlong,
    // ED A0 a surrogate, and F4 90 above 10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t j = 1;
  for (; j < len && i + j < s.size(); ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
  }
  return j;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char ch = utf8_at(bytes, i);
    if (ch.cp == 0xFFFD && ch.len == 1) {
      out += "\xEF\xBF\xBD";
      // One mark stands for a whole cut-off sequence: E2 82 41 gives one U+FFFD, skips two bytes,
      // then copies the A.
      i += invalid_part(bytes, i);
      continue;
    }
    out.append(bytes.substr(i, ch.len));
    i += ch.len;
  }
  return out;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_at(text, i);
    if (ch.cp == 0xFFFD && ch.len == 1) return false;
    i += ch.len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char ch = utf8_at(s, begin);
    if (!is_white_space(ch.cp)) break;
    begin += ch.len;
  }
  // Forward, remembering where the last character that is not white space ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Utf8Char ch = utf8_at(s, i);
    i += ch.len;
    if (!is_white_space(ch.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // A malformed byte counts as one character.
  for (std::size_t i = 0; i < s.size(); i += utf8_at(s, i).len) ++n;
  return n;
}

}  // namespace vantrel
