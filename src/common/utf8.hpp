#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ost {

// True when s is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view s);
// s with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The largest character boundary of s that is <= n (n itself when n >= s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t n);

}  // namespace ost
