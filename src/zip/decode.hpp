#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ost::zip {

// Compression methods this reader decodes (the numbers stored in the archive).
enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
};

bool method_supported(std::uint16_t method);

// Decodes an entry's compressed data. `size` is the declared uncompressed size: output beyond
// it is an error, so a small entry can never expand without bound. `lzma_end_marker` is the
// entry's flag saying that LZMA data ends with an end marker instead of at the declared size.
// Errors describe the damage; the caller adds which entry it was.
std::expected<std::string, std::string> decode(std::uint16_t method, std::string_view data,
                                               std::uint64_t size, bool lzma_end_marker);

}  // namespace ost::zip
