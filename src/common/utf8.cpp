/*
 * Whole-string checks and repairs built on utf8_sequence, plus a boundary search that only looks
 * at continuation bits.
 */
#include "common/utf8.hpp"

namespace ost {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(p + i, s.size() - i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0, n = utf8_sequence(p + i, s.size() - i, c, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips only the maximal ill-formed prefix, so E0 80 becomes two U+FFFD: E0 needs A0..BF
      // next, and the lone 80 then fails on its own.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace ost
