#pragma once
// UTF-8 stepping and the character classes the tokenizer components rely on.
#include <cstddef>
#include <string>
#include <string_view>

namespace ost::tok {

// Decodes the code point at s[i] (s must be valid UTF-8) and advances i past it.
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  char32_t c;
  if (b < 0xE0) {
    c = ((b & 0x1F) << 6) | cont(1);
    i += 2;
  } else if (b < 0xF0) {
    c = ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
  } else {
    c = ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
  }
  return c;
}

// Byte length of the character starting with lead byte b.
inline std::size_t cp_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

inline void append_cp(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline std::size_t count_cps(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// White_Space property.
bool is_whitespace(char32_t c);
// Word character: alphabetic, mark, decimal digit, connector punctuation or join control.
bool is_word(char32_t c);
// Numeric: categories Nd, Nl, No.
bool is_numeric(char32_t c);
// ASCII punctuation or any category P*.
bool is_punctuation(char32_t c);
// Categories Cc, Cf, Cn, Co, Cs.
bool is_other(char32_t c);
// Category Zs.
bool is_space_separator(char32_t c);
// Category Mn.
bool is_nonspacing_mark(char32_t c);
// Full lowercase mapping of one character, appended to out.
void append_lower(std::string& out, char32_t c);

}  // namespace ost::tok
