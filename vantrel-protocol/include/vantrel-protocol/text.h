// UTF-8 character helpers the whole core shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

// The character that starts at byte i. A byte that starts no valid sequence (overlong forms and
// surrogates included) reads as U+FFFD of length 1, so any text can be walked.
Utf8Char utf8_at(std::string_view text, std::size_t i);

// The bytes as text: each maximal part of a sequence that is not valid UTF-8 becomes one
// U+FFFD, so a cut-off character costs one replacement rather than one per byte.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8 throughout.
bool is_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// Leading and trailing White_Space removed; multi-byte characters are never split.
std::string_view trim_white_space(std::string_view text);

// The number of characters (Unicode scalar values) in the text.
std::size_t char_count(std::string_view text);

}  // namespace vantrel
