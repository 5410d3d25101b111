#pragma once
// UTF-8: the one decoder of untrusted bytes, the stepping through text already known to be valid,
// and the checks and repairs built on them.
#include <cstddef>
#include <string>
#include <string_view>

namespace ost {

// Decodes the well-formed UTF-8 sequence at s (avail bytes there, at least 1) into c and returns
// its length. Returns 0 when the bytes there are ill-formed (overlong forms, surrogates, code
// points above U+10FFFF, a sequence cut short); *bad, when given, is then set to the length of
// the maximal ill-formed prefix (at least 1).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t avail, char32_t& c,
                                 std::size_t* bad = nullptr) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    c = b;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char t = k < avail ? s[k] : 0;
    if (k >= avail || t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) {
      if (bad) *bad = k;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  c = cp;
  return len;
}

// True when s is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// s with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The largest character boundary of s that is <= n (n itself when n >= s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t n);

// Stepping through text that is valid UTF-8 already (checked once where it came in), without
// checking again: the hot loops of the tokenizer run on these.

// Byte length of the character starting with lead byte b.
inline std::size_t cp_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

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

// Appends the UTF-8 form of the code point c.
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

// The number of code points of valid UTF-8 text.
inline std::size_t count_cps(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace ost
